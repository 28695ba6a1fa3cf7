"""The VPC file through a cut-over and its revert: flag line, size record, appended association
blocks, cut back by size."""
import logging
import os

import pytest

from terraform.tf_helpers import REGION, VPC, assert_hcl, resources

VPC_TF = f"aws-{REGION}-{VPC}.tf"
SUBNET = "subnet-0123456789abcdef0"
RTB = "rtb-0fedcba9876543210"


def assoc(subnet=SUBNET, rtb=RTB, key="rtb-00000000000000001"):
    return {
        "region": REGION, "vpc_id": VPC, "rname": f"{subnet}_{rtb}",
        "subnet_id_ref": f"aws_subnet.{VPC}-private-1.id",
        "route_table_id_ref": f'module.{VPC}.aws_route_table_quorvane_managed["org_{key}"].id',
        "subnet_id": subnet, "route_table_id": rtb, "provider": "aws.spoke_us_east_1",
        "import_resources": True,
    }


def main_assoc(rtb=RTB):
    return {
        "region": REGION, "rname": f"{VPC}_{rtb}", "vpc_id": VPC, "route_table_id": rtb,
        "route_table_id_ref": f'module.{VPC}.aws_route_table_quorvane_managed["org_{rtb}"].id',
        "provider": "aws.spoke_us_east_1", "import_resources": True,
    }


def flag(tf, value):
    tf.updateTrafficCutover({"vpc_id": VPC, "region": REGION, "traffic_cutover": value})


def new_revert_map():
    return {"vpcid-tf-size": {}, "static": {}, "propagated": {}, "gw_adv_cidr": {}}


def test_cutover_and_revert_give_the_vpc_file_back_byte_for_byte(tf, account):
    tf.storeDiscoveryInfo({"subnetResourceNames": {VPC: {SUBNET: f"{VPC}-private-1"}}})
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION, "igw_id": "igw-0123456789abcdef0",
                      "spoke_gw_name": "spoke-app1"})
    vpc_file = account / VPC_TF
    discovered = vpc_file.read_bytes()
    assert b"\n  traffic_cutover = false\n" in discovered

    # forward run
    revert = new_revert_map()
    flag(tf, True)
    tf.storeFileSize(VPC_TF, revert)
    flipped = vpc_file.read_bytes()
    assert flipped == discovered.replace(b"traffic_cutover = false", b"traffic_cutover = true")
    tf.createSubnetAssociationTf(assoc())
    tf.createSubnetAssociationTf(assoc(subnet="subnet-0aaaaaaaaaaaaaaaa"))
    tf.createMainRtbAssociationTf(main_assoc())
    assert [t for t, _ in resources(assert_hcl(vpc_file))] == [
        "aws_internet_gateway", "aws_route_table_association", "aws_route_table_association",
        "aws_main_route_table_association"]
    tf.storeRevertInfo(revert)

    # revert run, from the stored record
    stored = tf.readRevertInfo()
    assert stored == {"vpcid-tf-size": {str(vpc_file): len(flipped)}, "static": {}, "propagated": {},
                      "gw_adv_cidr": {}}
    tf.revertFile(VPC_TF, stored)
    assert vpc_file.read_bytes() == flipped
    flag(tf, False)
    assert vpc_file.read_bytes() == discovered
    tf.deleteRevertInfo()
    assert not tf.isRevertInfoExist()


@pytest.mark.terraform_unchecked(VPC_TF, reason="a hand-written file with odd lines on purpose")
def test_flag_rewrite_keeps_indentation_and_every_other_byte(tf, account):
    text = ("module \"m\" {\n"
            "  traffic_cutover = false\r\n"          # CRLF kept as it is
            "traffic_cutover = false # second\n"
            "  traffic_cutover=false\n"              # not the exact text: left alone
            "  other = \"traffic_cutover = false\"\n"  # not a flag line
            "}")
    vpc_file = account / VPC_TF
    vpc_file.write_bytes(text.encode())
    flag(tf, True)
    expected = text.replace("  traffic_cutover = false\r", "  traffic_cutover = true\r").replace(
        "traffic_cutover = false # second", "traffic_cutover = true # second")
    assert vpc_file.read_bytes() == expected.encode()
    assert len(expected) == len(text) - 2
    assert not (account / (VPC_TF + ".output")).exists()
    flag(tf, True)  # already true: unchanged
    assert vpc_file.read_bytes() == expected.encode()
    flag(tf, False)
    assert vpc_file.read_bytes() == text.encode()


def test_flag_rewrite_replaces_the_file_in_one_step(tf, account, monkeypatch):
    vpc_file = account / VPC_TF
    vpc_file.write_text("traffic_cutover = false\n")
    vpc_file.chmod(0o640)
    flag(tf, True)
    assert vpc_file.read_text() == "traffic_cutover = true\n"
    assert vpc_file.stat().st_mode & 0o777 == 0o640

    # a failure while the rewrite takes the file's place leaves the VPC file whole
    def fail(src, dst):
        raise OSError(28, "No space left on device")
    monkeypatch.setattr(os, "replace", fail)
    with pytest.raises(OSError):
        flag(tf, False)
    assert vpc_file.read_text() == "traffic_cutover = true\n"


@pytest.mark.parametrize("value,word", [(True, "true"), (0, "false")])
def test_flag_rewrite_messages_and_missing_file(tf, account, caplog, value, word):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    flag(tf, value)
    path = f"{account}/{VPC_TF}"
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", f"- Set traffic_cutover to {word} in {path}"),
        ("ERROR", f"  **Error** {path} NOT found")]
    assert sorted(os.listdir(account)) == []


def test_flag_rewrite_in_dry_run_only_logs(tf, account, caplog):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    (account / VPC_TF).write_text("traffic_cutover = false\n")
    tf.setDryRun()
    flag(tf, True)
    flag(tf, True)  # and a missing VPC file: no error
    (account / VPC_TF).unlink()
    flag(tf, True)
    assert [r.levelname for r in caplog.records] == ["INFO"] * 3
    assert os.listdir(account) == []


@pytest.mark.terraform_unchecked("x.tf", reason="placeholder bytes of a given size")
def test_store_file_size(tf, account, caplog):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    f = account / "x.tf"
    f.write_bytes(b"a" * 1234)
    revert = new_revert_map()
    tf.storeFileSize("x.tf", revert)
    assert revert["vpcid-tf-size"] == {f"{account}/x.tf": 1234}
    assert caplog.records[-1].getMessage() == f"- Store {account}/x.tf size 1234 in revert info"
    f.write_bytes(b"b" * 10)
    tf.storeFileSize("x.tf", revert)
    assert revert["vpcid-tf-size"] == {f"{account}/x.tf": 10}
    assert f.read_bytes() == b"b" * 10


def test_store_file_size_works_in_dry_run_and_needs_the_size_map(tf, account):
    tf.setDryRun()
    revert = new_revert_map()
    tf.storeFileSize("new.tf", revert)  # a missing file is created empty and recorded as 0
    assert revert["vpcid-tf-size"] == {f"{account}/new.tf": 0}
    assert (account / "new.tf").read_bytes() == b""
    with pytest.raises(KeyError):
        tf.storeFileSize("new.tf", {"static": {}})


def test_recorded_size_zero_deletes_the_file(tf, account, caplog):
    caplog.set_level(logging.INFO, logger="xv.terraform")
    revert = new_revert_map()
    (account / "tmp").mkdir()
    tf.storeFileSize(VPC_TF, revert)  # no file yet: created empty, 0 recorded
    tf.createSubnetAssociationTf(assoc())
    assert tf.revertFile(VPC_TF, revert) is True
    assert not (account / VPC_TF).exists()
    assert caplog.records[-1].getMessage() == f"- Revert {account}/{VPC_TF}"
    assert tf.revertFile(VPC_TF, revert) is True  # already gone: a warning, nothing fails
    assert caplog.records[-1].levelname == "WARNING"
    # what is not the cut-over's own goes nowhere
    (account / "new.tf").write_text("resource \"a\" \"b\" {}\n")
    tf.storeFileSize("new.tf", {"vpcid-tf-size": {}})
    assert tf.revertFile("new.tf", {"vpcid-tf-size": {f"{account}/new.tf": 0}}) is False
    assert (account / "new.tf").read_text() == "resource \"a\" \"b\" {}\n"


@pytest.mark.parametrize("revert", [
    {"vpcid-tf-size": {}},
    {"static": {}},
    {"vpcid-tf-size": {"/elsewhere/aws-us-east-1-vpc-1.tf": 10}},
    {"vpcid-tf-size": {"KEY": "10"}},
], ids=["no-entry", "no-size-map", "other-folder", "not-a-number"])
def test_revert_without_recorded_size_leaves_file_and_flag_flip_still_runs(tf, account, caplog, revert):
    vpc_file = account / VPC_TF
    revert = {k: {(f"{account}/{VPC_TF}" if kk == "KEY" else kk): v for kk, v in m.items()}
              for k, m in revert.items()}
    vpc_file.write_text("traffic_cutover = true\nresource \"a\" \"b\" {}\n")
    tf.revertFile(VPC_TF, revert)
    errors = [r.getMessage() for r in caplog.records if r.levelname == "ERROR"]
    assert errors == [f"  **Error** {account}/{VPC_TF} has no recorded size; left unchanged"]
    assert "no recorded size" in errors[0]
    flag(tf, False)
    assert vpc_file.read_text() == "traffic_cutover = false\nresource \"a\" \"b\" {}\n"


def test_revert_never_pads_or_recreates_a_file(tf, account, caplog):
    vpc_file = account / VPC_TF
    revert = {"vpcid-tf-size": {f"{account}/{VPC_TF}": 100}}
    vpc_file.write_bytes(b"short\n")
    tf.revertFile(VPC_TF, revert)
    assert vpc_file.read_bytes() == b"short\n"
    vpc_file.unlink()
    tf.revertFile(VPC_TF, revert)
    assert not vpc_file.exists()
    assert [r.levelname for r in caplog.records] == ["ERROR", "ERROR"]


@pytest.mark.terraform_unchecked(VPC_TF, reason="placeholder bytes")
def test_revert_in_dry_run_does_nothing(tf, account, caplog):
    caplog.set_level(logging.DEBUG, logger="xv.terraform")
    (account / VPC_TF).write_bytes(b"0123456789")
    tf.setDryRun()
    tf.revertFile(VPC_TF, {})  # not even looked up
    tf.revertFile(VPC_TF, {"vpcid-tf-size": {f"{account}/{VPC_TF}": 0}})
    assert (account / VPC_TF).read_bytes() == b"0123456789"
    assert caplog.records == []


@pytest.mark.terraform_unchecked("bad.tf", reason="not HCL on purpose")
def test_read_vpc_tf_vars(tf, account):
    assert tf.readVpcTfVars("absent.tf") is None
    (account / "vars.tf").write_text('route_tables = {\n  a = "b"\n}\n')
    assert tf.readVpcTfVars("vars.tf")["route_tables"]["a"] in ("b", '"b"')  # quoting varies by hcl2 version
    (account / "bad.tf").write_text("this is { not hcl\n")
    with pytest.raises(Exception):
        tf.readVpcTfVars("bad.tf")
