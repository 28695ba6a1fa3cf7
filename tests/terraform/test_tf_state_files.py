"""revert.json, discovery.json and named JSON files of the work folder."""
import json
import logging

import pytest

from terraform.tf_helpers import VPC


def revert_map():
    return {"vpcid-tf-size": {"/o/1/aws-us-east-1-vpc-1.tf": 812}, "static": {},
            "propagated": {"tgw-rtb-1": ["tgw-attach-1"]}, "gw_adv_cidr": {"spoke-é": ["10.0.0.0/16"]}}


def test_missing_revert_record_reads_as_the_three_key_default(tf, account):
    first, second = tf.readRevertInfo(), tf.readRevertInfo()
    assert list(first) == ["vpcid-tf-size", "static", "propagated"]
    assert first == {"vpcid-tf-size": {}, "static": {}, "propagated": {}}
    first["static"]["x"] = 1
    assert second["static"] == {} and first is not second


def test_revert_record_lifecycle(tf, account, caplog):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    assert not tf.isRevertInfoExist()
    tf.storeRevertInfo(revert_map())  # creates the work folder
    path = account / "tmp" / "revert.json"
    assert tf.isRevertInfoExist()
    assert path.read_text() == json.dumps(revert_map(), indent=2)
    assert '"static": {},\n' in path.read_text() and "\\u00e9" in path.read_text()
    assert not path.read_text().endswith("\n")
    back = tf.readRevertInfo()
    assert list(back) == ["vpcid-tf-size", "static", "propagated", "gw_adv_cidr"] and back == revert_map()
    assert list(path.parent.iterdir()) == [path]  # no temporary file left behind

    tf.deleteRevertInfo()
    assert not tf.isRevertInfoExist()
    tf.deleteRevertInfo()
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", f"- Remove {account}/tmp/revert.json"),
        ("INFO", f"- Remove {account}/tmp/revert.json"),
        ("WARNING", f"  {account}/tmp/revert.json NOT found")]


def test_failed_store_keeps_the_previous_record(tf, account):
    tf.storeRevertInfo(revert_map())
    before = (account / "tmp" / "revert.json").read_bytes()
    broken = revert_map()
    broken["static"]["tgw-rtb-1"] = {1, 2}  # not JSON: fails halfway through the dump
    with pytest.raises(TypeError):
        tf.storeRevertInfo(broken)
    assert (account / "tmp" / "revert.json").read_bytes() == before
    assert [p.name for p in (account / "tmp").iterdir()] == ["revert.json"]


def test_revert_record_in_dry_run(tf, account, caplog):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    tf.setDryRun()
    tf.storeRevertInfo(revert_map())
    assert not (account / "tmp").exists()
    (account / "tmp").mkdir()
    (account / "tmp" / "revert.json").write_text("{}")
    tf.deleteRevertInfo()
    assert (account / "tmp" / "revert.json").exists()
    assert [r.levelname for r in caplog.records] == ["INFO"]


def test_store_revert_in_dry_run_needs_no_set_up(tf, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    tf.setDryRun()
    tf.storeRevertInfo(revert_map())
    assert list(tmp_path.iterdir()) == []
    with pytest.raises(AttributeError):
        tf.readRevertInfo()


def test_discovery_and_named_json_files(tf, account):
    assert tf.readDiscoveryInfo() == {} and tf.readJsonInfo("x.json") == {}
    with pytest.raises(FileNotFoundError):
        tf.storeJsonInfo("x.json", [1])  # the work folder is not created for named files
    tf.setDryRun()  # not consulted by these
    info = {"subnetResourceNames": {VPC: {"subnet-1": f"{VPC}-public-1"}},
            "mainRtbSubnetZoneRecords": {VPC: [{"subnetId": "subnet-1", "az": "us-east-1a",
                                                "explicit_association": False}]}}
    tf.storeDiscoveryInfo(info)
    assert tf.readDiscoveryInfo() == info
    tf.storeJsonInfo("x.json", [1, {"a": None}])
    assert tf.readJsonInfo("x.json") == [1, {"a": None}]
    assert (account / "tmp" / "x.json").read_text() == '[\n  1,\n  {\n    "a": null\n  }\n]'


def test_corrupt_state_file_raises(tf, account):
    (account / "tmp").mkdir()
    (account / "tmp" / "revert.json").write_text("{not json")
    with pytest.raises(json.JSONDecodeError):
        tf.readRevertInfo()


def test_a_growing_revert_record_is_written_as_json_writes_it(tf, account):
    """The record is stored before every step of every VPC; each store must give json.dumps's text,
    whatever changed since the last one (a member added, changed in place, emptied, removed)."""
    path = account / "tmp" / "revert.json"
    record = {"vpcid-tf-size": {}, "static": {}, "propagated": {}, "vpc_changes": {}}
    steps = [
        lambda r: r["vpcid-tf-size"].update({"/o/1/aws-us-east-1-vpc-1.tf": 812}),
        lambda r: r["static"].update({"tgw-rtb-1-vpc-1": [{"cidr": "10.0.0.0/16", "é": [1, 2.5, None]}]}),
        lambda r: r["static"]["tgw-rtb-1-vpc-1"].append({"cidr": "10.1.0.0/16"}),
        lambda r: r["vpc_changes"].update({"k": {"snat": True, "advertisement": []}}),
        lambda r: r["vpc_changes"]["k"].update({"snat": False}),
        lambda r: r["static"].pop("tgw-rtb-1-vpc-1"),
        lambda r: r.update({"gw_adv_cidr": ["10.0.0.0/8"]}),
    ]
    for step in steps:
        step(record)
        tf.storeRevertInfo(record)
        assert path.read_text() == json.dumps(record, indent=2)
    assert tf.readRevertInfo() == record
