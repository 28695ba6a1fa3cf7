"""The peering-route command as an operator runs it, against moto and the controller fake."""

import json

import boto3
import pytest

from fakes.controller import Answer
from peering.peerworld import ENV, PEER_ACCOUNT, REGION, REVERT_JSON, SPOKE_ACCOUNT, read_revert

NINE = ["pcxId", "localAccountId", "localRegion", "localVpcId", "remoteAccountId", "remoteRegion", "remoteVpcId",
        "localRoutingTables", "remoteRoutingTables"]


def test_forward_and_revert_leave_both_vpcs_as_they_were(cmd, world):
    before = world.tables()
    r = cmd()
    assert r.status == 0, r.output
    assert world.routes(world.ec2, world.spoke_app) == world.routes(world.peer_ec2, world.peer_main) == []
    assert world.routes(world.ec2, world.spoke_main) == [("10.9.0.0/16", world.pcx_transit)]
    assert world.routes(world.ec2, world.transit_main) == [("10.1.0.0/16", world.pcx_transit)]
    spoke = f"{SPOKE_ACCOUNT}/{REGION}/{world.spoke}"
    assert (f"  S{SPOKE_ACCOUNT}/{REGION}/{world.transit} (transit) {spoke} (spoke) {world.pcx_transit} - skipped"
            in cmd.log())

    revert = read_revert(cmd.work)
    assert list(revert) == [f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]
    record = revert[f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]
    assert list(record) == NINE
    assert [record[k] for k in NINE[:7]] == [world.pcx_peer, SPOKE_ACCOUNT, REGION, world.spoke, PEER_ACCOUNT, REGION,
                                             world.peer]
    routes = [(name.split("_")[1], r["destination"], r["target"])
              for side in ("localRoutingTables", "remoteRoutingTables")
              for tables in record[side].values() for name, t in tables.items() for r in t["routes"].values()]
    assert sorted(routes) == sorted([
        (world.spoke_main, "10.2.0.0/16", world.pcx_peer), (world.spoke_app, "10.2.0.0/24", world.pcx_peer),
        (world.spoke_app, "10.2.1.0/24", world.pcx_peer), (world.peer_main, "10.1.0.0/16", world.pcx_peer),
        (world.peer_app, "10.1.0.0/24", world.pcx_peer)])

    # a second forward run is refused while the record exists
    again = cmd()
    assert again.status == 40
    assert (f"**Error** {REVERT_JSON} found for account {SPOKE_ACCOUNT}. Please revert first (xv.drop_peer_route "
            "--revert) before rerunning xv.drop_peer_route for this account.") in again.stderr

    r = cmd("--revert")
    assert r.status == 0, r.output
    assert not (cmd.work / REVERT_JSON).exists()
    assert world.tables() == before

    # nothing left to revert
    r = cmd("--revert")
    assert r.status == 0
    assert f"**Alert** {REVERT_JSON} NOT found for account {SPOKE_ACCOUNT}, nothing to revert for this account." in r.stderr


def test_refused_create_keeps_the_file_and_a_second_revert_finishes(cmd, world):
    before = world.tables()
    assert cmd().status == 0
    # someone routes one recorded destination elsewhere: its create is refused
    world.ec2.create_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.2.0.0/24",
                           VpcPeeringConnectionId=world.pcx_transit)
    r = cmd("--revert")
    assert r.status == 40
    assert f"**Error** Error detected, please try --revert again or delete {REVERT_JSON} manually." in r.stderr
    assert (cmd.work / REVERT_JSON).exists()
    # every other route is back already
    assert world.routes(world.peer_ec2, world.peer_main) == [("10.1.0.0/16", world.pcx_peer)]

    world.ec2.delete_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.2.0.0/24")
    r = cmd("--revert")
    assert r.status == 0, r.output
    assert not (cmd.work / REVERT_JSON).exists()
    assert world.tables() == before


def test_dry_run_changes_nothing_and_writes_no_file(cmd, world):
    before = world.tables()
    r = cmd("--dry_run")
    assert r.status == 0, r.output
    assert world.tables() == before
    assert not (cmd.work / REVERT_JSON).exists()
    assert f"- Delete route(s) in {PEER_ACCOUNT}/{REGION}/{world.peer} peering ['{world.pcx_peer}']" in cmd.log()


def test_two_peered_vpcs_both_walked_keep_the_removed_routes(cmd, world):
    """The second VPC meets the same peering with its routes already gone; the record that holds
    them stays under the key, so the revert restores everything."""
    other = world.ec2.create_vpc(CidrBlock="10.4.0.0/16")["Vpc"]["VpcId"]
    pcx = world.ec2.create_vpc_peering_connection(VpcId=world.spoke, PeerVpcId=other)["VpcPeeringConnection"][
        "VpcPeeringConnectionId"]
    world.ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx)
    world.ec2.create_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.4.0.0/16", VpcPeeringConnectionId=pcx)
    other_rtb = world.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [other]}])["RouteTables"][0]
    world.ec2.create_route(RouteTableId=other_rtb["RouteTableId"], DestinationCidrBlock="10.1.0.0/16",
                           VpcPeeringConnectionId=pcx)
    data = cmd.write()
    vpcs = data["account_info"][0]["regions"][0]["vpcs"]
    vpcs.append({**vpcs[0], "vpc_id": other})
    cmd.dump(data)
    before = world.tables(other)

    assert cmd().status == 0
    record = read_revert(cmd.work)[f"{SPOKE_ACCOUNT}_{pcx}"]
    assert record["localRoutingTables"] and record["remoteRoutingTables"]
    assert any(t for tables in record["localRoutingTables"].values() for t in tables.values())

    assert cmd("--revert").status == 0
    assert world.tables(other) == before


def test_failed_discovery_skips_the_vpc_and_ends_with_40(cmd, world, controller):
    controller.on("get_gateway_info", Answer.refuse("unknown gateway"))
    before = world.tables()
    r = cmd()
    assert r.status == 40
    assert world.tables() == before
    assert f"  **Error** peering discovery failed for VPC {world.spoke}, its peering routes are left in place" in r.stderr
    assert read_revert(cmd.work) == {}


def test_vpc_without_yaml_entry_is_skipped(cmd, world):
    data = cmd.write()
    data["account_info"][0]["regions"][0]["vpcs"] = []
    cmd.dump(data)
    before = world.tables()
    r = cmd()
    assert r.status == 0, r.output
    assert world.tables() == before
    assert f"  **Alert** VPC {world.spoke} has no entry in the YAML" in r.stderr
    assert read_revert(cmd.work) == {}


def test_revert_with_s3backup_removes_the_stores_copy(cmd, world):
    s3 = boto3.client("s3", region_name=REGION)
    s3.create_bucket(Bucket="xv-store")
    cmd.write(extra={"s3": {"account": SPOKE_ACCOUNT, "role_name": "xv-s3", "region": REGION, "name": "xv-store"}})
    key = f"xv/{SPOKE_ACCOUNT}/tmp/{REVERT_JSON}"

    def keys():
        return [o["Key"] for o in s3.list_objects_v2(Bucket="xv-store").get("Contents", [])]

    assert cmd("--s3backup").status == 0
    assert key in keys()
    assert f"xv/{SPOKE_ACCOUNT}/tmp/drop-peer-route-xv.log" in keys()
    r = cmd("--revert", "--s3backup")
    assert r.status == 0, r.output
    assert key not in keys()
    # a later download brings no stale record back: a forward run is not refused
    r = cmd("--s3download", "--dry_run")
    assert r.status == 0, r.output


@pytest.mark.parametrize("args, config, out, status", [
    ((), {"configure_gw_name": False}, None, 1),
    (("--yaml_file", ""), None, "Missing input yaml! Please use --yaml_file to specify the local filename", 1),
    (("--yaml_file", "nowhere.yaml"), None, "YAML File nowhere.yaml does not exist", 1),
])
def test_input_refused_before_any_account(cmd, run, world, args, config, out, status):
    before = world.tables()
    if config is not None:
        cmd.write(config=config)
        r = cmd()
        assert "  **Error** Only operate in configure_gw_name True mode" in r.stderr
        assert "Only operate" not in (cmd.output / "log" / "xv.alert.log").read_text()
    else:
        r = run.module("xv.drop_peer_route", *args, env=ENV)
        assert r.stdout.strip() == out
    assert r.status == status
    assert world.tables() == before


def peer_role_refused(tmp_path):
    """The environment of a command run in which the peer account's role cannot be assumed."""
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(
        "from xv.sharedlib import Common\n"
        "original = Common.get_default_role_arn.__func__\n"
        "def refuse(cls, account_id):\n"
        f"    if account_id == '{PEER_ACCOUNT}':\n"
        "        raise RuntimeError('role of the peer account cannot be assumed')\n"
        "    return original(cls, account_id)\n"
        "Common.get_default_role_arn = classmethod(refuse)\n")
    return {"PYTHONPATH": str(inject)}


def test_failure_on_the_remote_side_keeps_the_local_routes_restorable(cmd, world, run, tmp_path):
    """The peer account cannot be reached after the spoke's routes were deleted: the run stops, but
    what it deleted is in the revert file and the revert puts it back."""
    before = world.tables()
    r = run.module("xv.drop_peer_route", "--yaml_file", cmd.yaml, env={**ENV, **peer_role_refused(tmp_path)})
    # nothing in main catches it: the traceback and status 1, as for the traffic cut-over
    assert r.status == 1
    assert "Traceback (most recent call last):" in r.stderr
    assert "RuntimeError: role of the peer account cannot be assumed" in r.stderr
    assert world.routes(world.ec2, world.spoke_app) == []
    record = read_revert(cmd.work)[f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]
    assert record["localRoutingTables"] and record["remoteRoutingTables"] == {}

    r = cmd("--revert")
    assert r.status == 0, r.output
    assert world.tables() == before


# ---- a revert that cannot restore every entry ------------------------------------------------------

def _take_a_recorded_destination(world, tmp_path):
    """Another route holds one destination the spoke's peering with the peer had: its create is refused."""
    world.ec2.create_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.2.0.0/24",
                           VpcPeeringConnectionId=world.pcx_transit)
    return {}


def _give_the_destination_back(world):
    world.ec2.delete_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.2.0.0/24")


def _peer_account_out_of_reach(world, tmp_path):
    """The peer account's role cannot be assumed: the remote side of that peering is not restored."""
    return peer_role_refused(tmp_path)


@pytest.mark.parametrize("spoil, mend", [
    (_take_a_recorded_destination, _give_the_destination_back),
    (_peer_account_out_of_reach, lambda world: None),
], ids=["create refused", "peer account out of reach"])
def test_entries_not_restored_stay_in_the_record_and_its_store_copy(cmd, world, run, tmp_path, spoil, mend):
    """Two peerings recorded; the revert restores one and not the other: the file (and the store's
    copy) keeps just the other, and the next revert, once the cause is gone, restores it."""
    other = world.ec2.create_vpc(CidrBlock="10.4.0.0/16")["Vpc"]["VpcId"]
    pcx = world.ec2.create_vpc_peering_connection(VpcId=world.spoke, PeerVpcId=other)["VpcPeeringConnection"][
        "VpcPeeringConnectionId"]
    world.ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx)
    world.ec2.create_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.4.0.0/16", VpcPeeringConnectionId=pcx)
    (other_rtb,) = world.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [other]}])["RouteTables"]
    world.ec2.create_route(RouteTableId=other_rtb["RouteTableId"], DestinationCidrBlock="10.1.0.0/16",
                           VpcPeeringConnectionId=pcx)
    s3 = boto3.client("s3", region_name=REGION)
    s3.create_bucket(Bucket="xv-store")
    cmd.write(extra={"s3": {"account": SPOKE_ACCOUNT, "role_name": "xv-s3", "region": REGION, "name": "xv-store"}})
    store_key = f"xv/{SPOKE_ACCOUNT}/tmp/{REVERT_JSON}"
    before = world.tables(other)
    assert cmd("--s3backup").status == 0
    unrestored, restored = f"{SPOKE_ACCOUNT}_{world.pcx_peer}", f"{SPOKE_ACCOUNT}_{pcx}"
    assert sorted(read_revert(cmd.work)) == sorted([unrestored, restored])
    recorded = read_revert(cmd.work)[unrestored]

    r = run.module("xv.drop_peer_route", "--yaml_file", cmd.yaml, "--revert", "--s3backup",
                   env={**ENV, **spoil(world, tmp_path)})
    assert r.status == 40, r.output
    assert f"  {REVERT_JSON} keeps what was not restored: {unrestored!r}\n" in r.stderr
    assert read_revert(cmd.work) == {unrestored: recorded}
    assert json.loads(s3.get_object(Bucket="xv-store", Key=store_key)["Body"].read()) == {unrestored: recorded}
    assert world.routes(world.ec2, other_rtb["RouteTableId"]) == [("10.1.0.0/16", pcx)]

    mend(world)
    r = cmd("--revert", "--s3backup")
    assert r.status == 0, r.output
    assert not (cmd.work / REVERT_JSON).exists()
    assert store_key not in [o["Key"] for o in s3.list_objects_v2(Bucket="xv-store").get("Contents", [])]
    assert world.tables(other) == before
