"""An AWS error that ends a cut-over part way (a write refused for the second of three VPCs) leaves the
VPCs after it, the later regions and the later accounts untouched: one ERROR line names every one of
them before the launcher's line, the status stays 40, and the revert restores exactly."""
import json

import boto3
import pytest

import cutover_world as w
from cutover.test_cutover_partial_yaml import OTHER_ACCOUNT, add_account, add_region

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
UNREACHED = "**Error** the run ends here without reaching "


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def without_staged_copies_of(acc, v):
    """Deletes the staged copies of one VPC, so that its forward run asks AWS to create them."""
    for table in w.staged_copies(acc.ec2, v["vpc_id"]).values():
        acc.ec2.delete_route_table(RouteTableId=table)


# case: what lies beyond the region of the refused VPC: (a later region, a later account)
BEYOND = {
    "the VPC after it": (False, False),
    "and a later region and a later account": (True, True),
}


@pytest.mark.parametrize("case", BEYOND)
def test_a_refused_write_names_what_the_run_did_not_reach(make_account, inject, case):
    later_region, later_account = BEYOND[case]
    acc = make_account(n_vpcs=3, n_subnets=2)
    first, refused, third = acc.visit_order()
    without_staged_copies_of(acc, refused)
    region = add_region(acc) if later_region else None
    account = add_account(acc, {}, True, False) if later_account else None
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS, env={**inject, "XV_REFUSE": json.dumps({"CreateRouteTable": "UnauthorizedOperation"})})

    assert r.status == 40, r.output
    [named, launcher] = errors(r)
    assert named.startswith(UNREACHED), r.output
    assert "CreateRouteTable" in launcher and "UnauthorizedOperation" in launcher, launcher
    assert f"{third['vpc_id']} ({w.REGION})" in named
    assert first["vpc_id"] not in named and refused["vpc_id"] not in named
    if later_region:
        assert f"{region.world['vpcs'][0]['vpc_id']} ({region.region})" in named
    if later_account:
        assert named.endswith(f"; accounts {OTHER_ACCOUNT}"), named
        assert "traffic_cutover = false" in account.tf(account.world["vpcs"][0]).read_text()
    # the first VPC was cut over, the ones named were not touched
    assert "traffic_cutover = true" in acc.tf(first).read_text()
    assert acc.tf(third).read_bytes() == files_before[str(acc.tf(third))]
    for s in third["subnets"]:
        assert w.route_table_of(acc.ec2, s) == w.route_table_of_in(before, s)

    acc.revert_restores(before, files_before)


def test_a_run_that_ends_after_its_last_vpc_names_nothing(make_account, inject):
    """An error once every VPC was walked (the store's DeleteObject of a revert, refused after the
    folder was archived) leaves nothing unreached: no line names any."""
    bucket = "xv-refusing-deletes"
    boto3.client("s3", region_name=w.REGION).create_bucket(Bucket=bucket)
    acc = make_account(n_vpcs=2, n_subnets=2,
                       extra={"s3": {"account": w.ACCOUNT_ID, "role_name": "xv-s3", "region": w.REGION,
                                     "name": bucket}})
    assert acc.cutover(*OPTIONS).status == 0
    r = acc.cutover("--revert", env={**inject, "XV_REFUSE": json.dumps({"DeleteObject": "AccessDenied"})})
    assert r.status == 40, r.output
    assert not [line for line in errors(r) if UNREACHED in line], r.output
    assert any("AccessDenied" in line and "DeleteObject" in line for line in errors(r)), r.output
