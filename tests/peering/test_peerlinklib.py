"""The peering library against moto: discovery, removal on both sides, restore and the revert file."""
import json

import boto3
import pytest

from fakes.controller import Answer
from peering.peerworld import PEER_ACCOUNT, REGION, REVERT_JSON, SPOKE_ACCOUNT, TRANSIT_GW, client_of, sample_revert
from xv.peerlinklib import PeerlinkLib

API = "https://127.0.0.1/v1/"


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records
            if r.name == "xv.peerlinklib" and (level is None or r.levelname == level)]


def spoke_resource():
    return boto3.resource("ec2", region_name=REGION)


def discover(world, controller, names=(TRANSIT_GW,)):
    vpc = spoke_resource().Vpc(world.spoke)
    return PeerlinkLib.discoverPeeringInfo(world.ec2, "https://" + controller.host + "/v1/", "cid-1", vpc,
                                           list(names))


# ---- discovery ---------------------------------------------------------------------------------

def test_discovery_skips_the_transit_peering_and_records_the_other_side(world, controller, caplog):
    infos = discover(world, controller)
    assert [vars(i)["pcxId"] for i in infos] == [world.pcx_peer]
    (rec,) = infos
    assert (rec.getLocalAccountId(), rec.getLocalVpcId(), rec.getLocalRegion()) == (SPOKE_ACCOUNT, world.spoke, REGION)
    assert (rec.getRemoteAccountId(), rec.getRemoteVpcId(), rec.getRemoteRegion()) == (PEER_ACCOUNT, world.peer,
                                                                                         REGION)
    spoke = f"{SPOKE_ACCOUNT}/{REGION}/{world.spoke}"
    transit = f"{SPOKE_ACCOUNT}/{REGION}/{world.transit}"
    peer = f"{PEER_ACCOUNT}/{REGION}/{world.peer}"
    # in the order EC2 lists the peerings; the transit VPC requested its peering, so the
    # requester's triple is the transit's
    assert messages(caplog, "INFO") == [
        "- Discover Peering Info",
        f"  {spoke} {peer} {world.pcx_peer}",
        f"  S{transit} (transit) {spoke} (spoke) {world.pcx_transit} - skipped",
    ]
    (call,) = controller.calls("get_gateway_info")
    assert call.value("gateway_name") == TRANSIT_GW and call.value("CID") == "cid-1"


def test_discovery_without_transit_names_returns_every_active_peering(world, controller):
    world.ec2.delete_vpc_peering_connection(VpcPeeringConnectionId=world.pcx_transit)
    infos = discover(world, controller, names=())
    assert [i.getPcxId() for i in infos] == [world.pcx_peer]
    assert controller.calls("get_gateway_info") == []


def test_refused_transit_lookup_gives_nothing_and_reads_no_peering(world, controller, caplog):
    controller.on("get_gateway_info", Answer.ok({"vpc_id": world.transit}), Answer.refuse("no such gateway"))
    assert discover(world, controller, names=(TRANSIT_GW, "egress")) is None
    assert messages(caplog, "ERROR") == [
        "  **Error** Failed to get transit gateway egress VPC info from controller. no such gateway",
        "  **Error** Cannot verify peering info, failed to discover peering info",
    ]


# ---- removal -----------------------------------------------------------------------------------

def test_removal_deletes_the_routes_on_both_sides_and_records_them(world, controller, caplog):
    infos = discover(world, controller)
    PeerlinkLib.removePeeringRoute(spoke_resource(), spoke_resource().Vpc(world.spoke), infos,
                                   {"retain_peering_cidrs": []})
    # the transit peering and the spoke gateway's table are untouched
    assert world.routes(world.ec2, world.spoke_main) == [("10.9.0.0/16", world.pcx_transit)]
    assert world.routes(world.ec2, world.spoke_app) == []
    assert world.routes(world.ec2, world.spoke_gw_rtb) == [("10.2.0.0/16", world.pcx_peer)]
    assert world.routes(world.peer_ec2, world.peer_main) == world.routes(world.peer_ec2, world.peer_app) == []

    rec = infos[0].toDict()[f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]
    (local,) = rec["localRoutingTables"].values()
    assert {k.split("_")[1]: sorted(r["destination"] for r in v["routes"].values()) for k, v in local.items()} == {
        world.spoke_main: ["10.2.0.0/16"], world.spoke_app: ["10.2.0.0/24", "10.2.1.0/24"]}
    (remote,) = rec["remoteRoutingTables"].values()
    assert {k.split("_")[1]: [r["destination"] for r in v["routes"].values()] for k, v in remote.items()} == {
        world.peer_main: ["10.1.0.0/16"], world.peer_app: ["10.1.0.0/24"]}
    assert all(r["target"] == world.pcx_peer for t in [*local.values(), *remote.values()] for r in t["routes"].values())
    info = messages(caplog, "INFO")
    assert info.count(f"- Delete route(s) in {SPOKE_ACCOUNT}/{REGION}/{world.spoke} peering ['{world.pcx_peer}']") == 1
    assert f"  10.2.1.0/24 to {world.pcx_peer} in {world.spoke_app}" in info
    assert f"- Delete route(s) in {PEER_ACCOUNT}/{REGION}/{world.peer} peering ['{world.pcx_peer}']" in info


def test_retained_cidr_keeps_the_whole_peering(world, controller, caplog):
    infos = discover(world, controller)
    PeerlinkLib.removePeeringRoute(spoke_resource(), spoke_resource().Vpc(world.spoke), infos,
                                   {"retain_peering_cidrs": ["10.2.1.0/24", "10.2.0.0/20"]})
    assert world.routes(world.ec2, world.spoke_app) == [("10.2.0.0/24", world.pcx_peer), ("10.2.1.0/24", world.pcx_peer)]
    assert world.routes(world.peer_ec2, world.peer_main) == [("10.1.0.0/16", world.pcx_peer)]
    assert infos[0].toDict()[f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]["localRoutingTables"] == {}
    assert messages(caplog, "INFO")[-2:] == [f"  Retain route 10.2.1.0/24 to {world.pcx_peer} in {world.spoke_app}",
                                             f"  Retain peering {world.pcx_peer}"]


def test_dry_run_removal_changes_nothing_but_records_and_logs(world, controller, caplog):
    before = world.tables()
    infos = discover(world, controller)
    PeerlinkLib.setDryRun()
    PeerlinkLib.removePeeringRoute(spoke_resource(), spoke_resource().Vpc(world.spoke), infos,
                                   {"retain_peering_cidrs": []})
    assert world.tables() == before
    assert messages(caplog, "ERROR") == []
    rec = infos[0].toDict()[f"{SPOKE_ACCOUNT}_{world.pcx_peer}"]
    assert rec["localRoutingTables"] and rec["remoteRoutingTables"]


def test_refused_delete_is_logged_and_the_route_stays_recorded(world, controller, caplog):
    vpc = spoke_resource().Vpc(world.spoke)
    routes = PeerlinkLib.removePeeringRouteInVpc(_RefusingClient(world.ec2, "delete_route"), SPOKE_ACCOUNT, REGION,
                                                 vpc, [world.pcx_peer])
    (tables,) = routes.values()
    assert sum(len(t["routes"]) for t in tables.values()) == 3
    assert len(messages(caplog, "ERROR")) == 3
    assert all(m.startswith("**Error** ") and "UnauthorizedOperation" in m for m in messages(caplog, "ERROR"))


def test_failed_table_read_ends_the_removal_before_any_route_is_deleted(world, controller):
    """A table read that fails after another table was read (here: the VPC's last table gone
    between listing and reading) must not leave deleted routes that no record holds."""
    before = world.tables()
    vpc = spoke_resource().Vpc(world.spoke)
    # both of these tables route to the peering; the spoke gateway's table is never read
    last = [t.id for t in vpc.route_tables.all() if t.id in (world.spoke_main, world.spoke_app)][-1]

    class VanishingTable:
        def __init__(self, client):
            self._client = client

        def __getattr__(self, name):
            return getattr(self._client, name)

        def describe_route_tables(self, **kw):
            if kw.get("RouteTableIds") == [last]:
                from botocore.exceptions import ClientError
                raise ClientError({"Error": {"Code": "InvalidRouteTableID.NotFound", "Message": "gone"}},
                                  "DescribeRouteTables")
            return self._client.describe_route_tables(**kw)

    with pytest.raises(Exception, match="InvalidRouteTableID.NotFound"):
        PeerlinkLib.removePeeringRouteInVpc(VanishingTable(world.ec2), SPOKE_ACCOUNT, REGION, vpc, [world.pcx_peer])
    assert world.tables() == before


def test_peer_in_another_region_of_the_same_account_is_reached_in_its_region(aws_server, controller):
    ec2, west = client_of(SPOKE_ACCOUNT), client_of(SPOKE_ACCOUNT, "us-west-2")
    spoke = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
    far = west.create_vpc(CidrBlock="10.3.0.0/16")["Vpc"]["VpcId"]
    pcx = ec2.create_vpc_peering_connection(VpcId=spoke, PeerVpcId=far, PeerRegion="us-west-2")[
        "VpcPeeringConnection"]["VpcPeeringConnectionId"]
    west.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx)
    far_rtb = west.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [far]}])["RouteTables"][0]
    west.create_route(RouteTableId=far_rtb["RouteTableId"], DestinationCidrBlock="10.1.0.0/16",
                      VpcPeeringConnectionId=pcx)
    infos = PeerlinkLib.discoverPeeringInfo(ec2, API, "cid", spoke_resource().Vpc(spoke), [])
    assert infos[0].getRemoteRegion() == "us-west-2"
    PeerlinkLib.removePeeringRoute(spoke_resource(), spoke_resource().Vpc(spoke), infos,
                                   {"retain_peering_cidrs": []})
    routes = west.describe_route_tables(RouteTableIds=[far_rtb["RouteTableId"]])["RouteTables"][0]["Routes"]
    assert [r for r in routes if r.get("VpcPeeringConnectionId")] == []


# ---- restore -----------------------------------------------------------------------------------

def removed(world, controller):
    infos = discover(world, controller)
    PeerlinkLib.removePeeringRoute(spoke_resource(), spoke_resource().Vpc(world.spoke), infos,
                                   {"retain_peering_cidrs": []})
    revert = {}
    for i in infos:
        revert.update(i.toDict())
    return json.loads(json.dumps(revert))


def test_restore_recreates_every_route(world, controller, caplog):
    before = world.tables()
    revert = removed(world, controller)
    assert world.tables() != before
    assert PeerlinkLib.restorePeeringRoute(revert) is False
    assert world.tables() == before
    assert messages(caplog, "ERROR") == []
    # repeating the restore finds every route in place: nothing to report
    assert PeerlinkLib.restorePeeringRoute(revert, SPOKE_ACCOUNT) is False
    assert world.tables() == before


def test_restore_reports_a_refused_route_and_goes_on(world, controller, caplog):
    before = world.tables()
    revert = removed(world, controller)
    # another route now holds one recorded destination
    world.ec2.create_route(RouteTableId=world.spoke_app, DestinationCidrBlock="10.2.0.0/24",
                           VpcPeeringConnectionId=world.pcx_transit)
    assert PeerlinkLib.restorePeeringRoute(revert) is True
    (err,) = messages(caplog, "ERROR")
    assert err.startswith("  **Error** ") and "RouteAlreadyExists" in err
    after = {t["RouteTableId"]: t for t in world.tables()}
    for t in before:
        if t["RouteTableId"] != world.spoke_app:
            assert after[t["RouteTableId"]] == t


@pytest.mark.parametrize("case", ["other account", "peering gone"])
def test_restore_skips_a_record_that_no_longer_applies(world, controller, caplog, case):
    revert = removed(world, controller)
    (key,) = revert
    account = SPOKE_ACCOUNT
    if case == "other account":
        account = PEER_ACCOUNT
    else:
        world.ec2.delete_vpc_peering_connection(VpcPeeringConnectionId=world.pcx_peer)
    assert PeerlinkLib.restorePeeringRoute(revert, account) is True
    assert world.routes(world.ec2, world.spoke_app) == []
    assert world.routes(world.peer_ec2, world.peer_main) == []
    (err,) = messages(caplog, "ERROR")
    assert key in err and err.startswith("  **Error** ")


def test_restore_refuses_a_damaged_map_before_any_route(world, controller, caplog, monkeypatch):
    """The good record comes first; a later one lacks its remote region: nothing is set up or created."""
    revert = removed(world, controller)
    (key,) = revert
    damaged = json.loads(json.dumps(revert[key]))
    del damaged["remoteRegion"]
    revert["later"] = damaged
    monkeypatch.setattr(PeerlinkLib, "getAccountEc2ClientAccess",
                        classmethod(lambda cls, a, r: pytest.fail("no access expected")))
    assert PeerlinkLib.restorePeeringRoute(revert) is True
    assert messages(caplog, "ERROR") == [
        "  **Error** peering revert map refused, nothing restored: entry 'later': remoteRegion is missing"]
    assert world.routes(world.ec2, world.spoke_app) == []


def _tables_of(record, side):
    (tables,) = record[side].values()
    return tables


@pytest.mark.parametrize("form", ["table without routes", "routes null", "empty route-table map",
                                  "further members"])
def test_restore_takes_the_forms_it_always_took(world, controller, caplog, form):
    """Record forms a restore has always handled: a route-table entry without routes (or with null),
    a side whose route-table map is empty, further members of a table and of a route."""
    before = world.tables()
    revert = removed(world, controller)
    (record,) = revert.values()
    local = _tables_of(record, "localRoutingTables")
    if form == "table without routes":
        local["org_rtb-0a1b2c3d4e5f60718"] = {"name": None}
    elif form == "routes null":
        local["org_rtb-0a1b2c3d4e5f60718_A"] = {"routes": None}
    elif form == "empty route-table map":
        local.clear()
    else:
        for table in local.values():
            table["az"] = "us-east-1a"
            for route in table["routes"].values():
                route["origin"] = "CreateRoute"
    assert PeerlinkLib.restorePeeringRoute(revert) is False
    assert messages(caplog, "ERROR") == []
    if form == "empty route-table map":
        # a side with nothing recorded has nothing put back; the other side is restored
        assert world.routes(world.ec2, world.spoke_app) == []
        assert world.routes(world.peer_ec2, world.peer_main) == [("10.1.0.0/16", world.pcx_peer)]
    else:
        assert world.tables() == before


def test_restore_of_an_empty_map_sets_nothing_up(monkeypatch):
    monkeypatch.setattr(PeerlinkLib, "getAccountEc2ClientAccess",
                        classmethod(lambda cls, a, r: pytest.fail("no access expected")))
    assert PeerlinkLib.restorePeeringRoute({}) is False


def test_access_is_set_up_once_per_account_and_region(world, controller, monkeypatch):
    revert = removed(world, controller)
    calls = []
    original = PeerlinkLib.getAccountEc2ClientAccess.__func__

    def counting(cls, account, region):
        calls.append((account, region))
        return original(cls, account, region)

    monkeypatch.setattr(PeerlinkLib, "getAccountEc2ClientAccess", classmethod(counting))
    second = json.loads(json.dumps(revert))
    revert.update({"copy_" + k: v for k, v in second.items()})
    assert PeerlinkLib.restorePeeringRoute(revert) is False
    assert sorted(calls) == [(PEER_ACCOUNT, REGION), (SPOKE_ACCOUNT, REGION)]


# ---- revert file -------------------------------------------------------------------------------

def test_revert_file_round_trip(workdir):
    assert PeerlinkLib.isRevertInfoExist() is False
    assert PeerlinkLib.readRevertInfo() == {}
    assert not workdir.exists()
    PeerlinkLib.storeRevertInfo({})
    assert (workdir / REVERT_JSON).read_text() == "{}"
    assert PeerlinkLib.isRevertInfoExist() is True
    # a route-table name with a suffix holding underscores; a further member of a route is kept
    data = sample_revert(table_name="org_rtb-0a1b2c3d4e5f60718_x_y", route_extra={"note": "caf\u00e9"})
    PeerlinkLib.storeRevertInfo(data)
    text = (workdir / REVERT_JSON).read_text()
    assert text == json.dumps(data, indent=2) and "\\u00e9" in text
    assert PeerlinkLib.readRevertInfo() == data
    (key,) = data
    assert list(PeerlinkLib.readRevertInfo()[key]) == list(data[key])
    assert [p.name for p in workdir.iterdir()] == [REVERT_JSON]


def test_revert_file_in_dry_run_is_neither_written_nor_deleted(workdir, caplog):
    PeerlinkLib.setDryRun()
    PeerlinkLib.storeRevertInfo({"x": {}})
    assert not workdir.exists()
    workdir.mkdir(parents=True)
    (workdir / REVERT_JSON).write_text('{"kept": {}}')
    PeerlinkLib.storeRevertInfo({})
    PeerlinkLib.deleteRevertInfo()
    assert (workdir / REVERT_JSON).read_text() == '{"kept": {}}'
    assert messages(caplog) == [f"- Remove {workdir}/{REVERT_JSON}"]


def test_delete_of_a_missing_revert_file_warns(workdir, caplog):
    PeerlinkLib.storeRevertInfo({})
    PeerlinkLib.deleteRevertInfo()
    assert not (workdir / REVERT_JSON).exists()
    PeerlinkLib.deleteRevertInfo()
    path = f"{workdir}/{REVERT_JSON}"
    assert messages(caplog) == [f"- Remove {path}", f"- Remove {path}", f"  {path} NOT found"]
    assert messages(caplog, "WARNING") == [f"  {path} NOT found"]


class _RefusingClient:
    """An EC2 client whose one operation is refused as AWS refuses a missing permission."""

    def __init__(self, client, refused):
        self._client, self._refused = client, refused

    def __getattr__(self, name):
        if name != self._refused:
            return getattr(self._client, name)

        def refuse(**kw):
            from botocore.exceptions import ClientError
            raise ClientError({"Error": {"Code": "UnauthorizedOperation", "Message": "not allowed"}}, name)
        return refuse


# ---- deletion of peerings and subnet associations ----------------------------------------------

def peering_states(world):
    return {p["VpcPeeringConnectionId"]: p["Status"]["Code"]
            for p in world.ec2.describe_vpc_peering_connections()["VpcPeeringConnections"]}


@pytest.mark.parametrize("dry_run, options, deleted, line", [
    (False, {"retain_peering_cidrs": [], "retain_peerings": []}, True, None),
    (True, {"retain_peering_cidrs": [], "retain_peerings": []}, False, None),
    (False, {"retain_peering_cidrs": [], "retain_peerings": ["PEER"]}, False, "  Retain peering PEER"),
    (False, {"retain_peering_cidrs": ["10.2.1.0/24"], "retain_peerings": []}, False, "  Retain peering PEER"),
])
def test_delete_peering_keeps_transit_and_retained_peerings(world, controller, caplog, dry_run, options, deleted,
                                                            line):
    options = {k: [world.pcx_peer if v == "PEER" else v for v in vs] for k, vs in options.items()}
    if dry_run:
        PeerlinkLib.setDryRun()
    PeerlinkLib.deletePeering(world.ec2, "https://" + controller.host + "/v1/", "cid", [TRANSIT_GW],
                              spoke_resource().Vpc(world.spoke), options)
    states = peering_states(world)
    assert states[world.pcx_transit] == "active"
    assert states[world.pcx_peer] == ("deleted" if deleted else "active")
    info = messages(caplog, "INFO")
    assert f"  Skip peering {world.pcx_transit} between Spoke {world.spoke} and transit {world.transit}" in info
    if line:
        assert line.replace("PEER", world.pcx_peer) in info
    else:
        # the deletion's progress line goes out at ERROR, in a dry run too; nothing else is an error
        assert messages(caplog, "ERROR") == [f"  Delete peering {world.pcx_peer}"]


@pytest.mark.parametrize("answer", [Answer.refuse("down"), Answer.ok({})], ids=["refused", "no vpc_id"])
def test_delete_peering_stops_when_a_transit_lookup_is_refused(world, controller, caplog, answer):
    """A refusal and an answer that names no VPC alike: the transit peering cannot be told apart."""
    controller.on("get_gateway_info", answer)
    PeerlinkLib.deletePeering(world.ec2, API.replace("127.0.0.1", controller.host), "cid", [TRANSIT_GW],
                              spoke_resource().Vpc(world.spoke), {"retain_peering_cidrs": []})
    assert set(peering_states(world).values()) == {"active"}
    assert messages(caplog, "ERROR")[-1] == "  **Error** Cannot verify peering info, skip peering deletion"


def test_subnet_associations_are_recorded_and_counted(world):
    from xv.routingtables import RoutingTables
    subnets = [world.ec2.create_subnet(VpcId=world.spoke, CidrBlock=f"10.1.{i}.0/24")["Subnet"]["SubnetId"]
               for i in range(2)]
    for s in subnets:
        world.ec2.associate_route_table(RouteTableId=world.spoke_main, SubnetId=s)
    tables = RoutingTables(world.spoke)
    res = spoke_resource()
    assert PeerlinkLib.discoverSubnetAssociations(tables, res.RouteTable(world.spoke_main), [subnets[0]]) == (True, 2, 1)
    assert tables.subnetRtbAssociations == {s: world.spoke_main for s in subnets}
    assert PeerlinkLib.discoverSubnetAssociations(tables, res.RouteTable(world.spoke_app), []) == (False, 0, 0)
