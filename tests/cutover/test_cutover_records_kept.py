"""What the cut-over keeps and reads of its records: an account whose run changed nothing keeps no
revert.json (locally or in the store), so the next forward run goes on; a revert reads discovery.json
only for the per-zone switch back, so a whole-table revert restores everything past a damaged one."""
import boto3
import pytest

import cutover_world as w

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
STORE = {"s3": {"account": w.ACCOUNT_ID, "role_name": "xv-s3", "region": w.REGION, "name": "xv-folders"}}


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def stored_keys():
    s3 = boto3.client("s3", region_name=w.REGION)
    return [o["Key"] for o in s3.list_objects_v2(Bucket="xv-folders").get("Contents", [])]


def flag(acc, v, value):
    text = acc.tf(v).read_text()
    acc.tf(v).write_text(text.replace(f"traffic_cutover = {'false' if value else 'true'}",
                                      f"traffic_cutover = {'true' if value else 'false'}"))


@pytest.mark.parametrize("store", [False, True], ids=["local", "with --s3backup"])
def test_an_account_whose_every_vpc_is_skipped_keeps_no_record(make_account, store):
    acc = make_account(n_vpcs=2, n_subnets=2, extra=STORE)
    boto3.client("s3", region_name=w.REGION).create_bucket(Bucket="xv-folders")
    for v in acc.world["vpcs"]:
        flag(acc, v, True)  # as a VPC cut over and cleaned up before
    before = acc.snapshot()
    backup = ("--s3backup",) if store else ()

    r = acc.cutover(*OPTIONS, *backup)

    assert r.status == 40, r.output
    assert len(errors(r)) == 2 and all("already set to true" in line for line in errors(r))
    assert not acc.revert_json().exists()
    assert acc.snapshot() == before
    if store:
        keys = stored_keys()
        assert f"xv/{w.ACCOUNT_ID}/tmp/switch-xv.log" in keys  # the folder was archived ...
        assert not [k for k in keys if k.endswith("revert.json")]  # ... without a record

    # the next forward run is not told to revert first (with the store: the store's copy of the folder,
    # which --s3download brings back, holds no record either)
    for v in acc.world["vpcs"]:
        flag(acc, v, False)
        if store:
            boto3.client("s3", region_name=w.REGION).put_object(
                Bucket="xv-folders", Key=f"xv/{w.ACCOUNT_ID}/{acc.tf(v).name}", Body=acc.tf(v).read_bytes())
    r = acc.cutover(*OPTIONS, *(("--s3download",) + backup if store else ()))
    assert r.status == 0, r.output
    assert "Please revert first" not in r.output
    assert acc.revert_json().exists()
    for v in acc.world["vpcs"]:
        assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == []


def test_a_run_that_skips_some_vpcs_keeps_the_record_of_the_others(make_account):
    acc = make_account(n_vpcs=2, n_subnets=2)
    cut, skipped = acc.visit_order()
    flag(acc, skipped, True)
    r = acc.cutover(*OPTIONS)
    assert r.status == 40, r.output
    assert acc.revert_json().exists()
    assert "Please revert first" in acc.cutover(*OPTIONS).output


# case: (options of the VPCs, the revert reads discovery.json, status of the revert)
REVERTS = {
    "whole tables, import_resources": ({}, False, 0),
    "per zone": ({"az_affinity": True}, True, 1),
}


@pytest.mark.parametrize("damage", ['{"subnetResourceNames": {', "[]"], ids=["not JSON", "a list"])
@pytest.mark.parametrize("case", list(REVERTS))
def test_a_revert_checks_discovery_json_only_where_it_reads_it(make_account, case, damage):
    vpc_options, reads, status = REVERTS[case]
    acc = make_account(n_vpcs=2, n_subnets=4, staged=not vpc_options, config={"import_resources": True},
                       vpc_options=vpc_options)
    before, files_before = acc.snapshot(), acc.files()
    assert acc.cutover(*OPTIONS).status == 0
    cut, files_cut = acc.snapshot(), acc.files()
    discovery = acc.folder / "tmp" / "discovery.json"
    discovery.write_text(damage)

    r = acc.cutover("--revert")

    assert r.status == status, r.output
    assert "Traceback" not in r.output
    if reads:  # refused as before, before any change: one line naming the file
        [line] = errors(r)
        assert str(discovery) in line
        assert acc.snapshot() == cut
        assert {p: b for p, b in acc.files().items() if p != str(discovery)} == \
            {p: b for p, b in files_cut.items() if p != str(discovery)}
        assert acc.revert_json().exists()
    else:  # the whole-table switch back reads no subnet names: everything restored
        assert errors(r) == []
        assert acc.snapshot() == before
        now = acc.files()
        assert all(now.get(p) == b for p, b in files_before.items() if p != str(discovery))
        assert not acc.revert_json().exists()
