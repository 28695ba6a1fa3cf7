"""The per-zone split of a VPC's route tables and the Terraform map variable of the staged copies."""
import io

import hcl2
import pytest

from xv.res.RoutingTableZoneGroup import RoutingTableAzManager, RoutingTableZoneGroup
from xv.res.SubnetZoneRecord import SubnetZoneRecord
from xv.route import Route
from xv.routingtable import RoutingTable
from xv.routingtables import RoutingTables


def table(rtb_id, name=None, main=False, managed=True, spoke=False, zones=()):
    """A route table with one subnet zone record per (subnet, zone) pair."""
    tags = [{"Key": "Name", "Value": name}] if name else []
    rtb = RoutingTable(rtb_id, tags, main=main, ctrlManaged=managed, spokeRtb=spoke)
    rtb.add(Route({"DestinationCidrBlock": "0.0.0.0/0", "NatGatewayId": "nat-1"}))
    for sid, az in zones:
        rtb.addSubnetZoneRecord(SubnetZoneRecord(sid, az, not main))
    return rtb


def collection(vpc_id, *tables):
    rtbs = RoutingTables(vpc_id)
    for t in tables:
        rtbs.add(t)
    return rtbs


def write(vpc_id, ident=0):
    out = io.StringIO()
    RoutingTableAzManager.toHcl(vpc_id, out, ident)
    return out.getvalue()


@pytest.fixture(autouse=True)
def empty_store():
    RoutingTableAzManager.getRtbAzGroup().clear()
    yield
    RoutingTableAzManager.getRtbAzGroup().clear()


def test_split_keys_order_and_copies():
    main = table("rtb-m", name="web", main=True,
                 zones=[("s1", "us-east-1a"), ("s2", "us-east-1b"), ("s3", "us-east-1a")])
    other = table("rtb-x", zones=[("s4", "us-east-1b")])
    RoutingTableAzManager.createRtbAzGroup(collection("vpc-1", main, other))
    store = RoutingTableAzManager.getRtbAzGroup()
    assert list(store) == ["us-east-1a:rtb-m", "us-east-1b:rtb-m", "rtb-m", "us-east-1b:rtb-x"]
    assert [g.getSubnetIds() for g in store.values()] == [["s1", "s3"], ["s2"], [], ["s4"]]
    assert [g.rtb_az_key for g in store.values()] == list(store)

    zone_a = store["us-east-1a:rtb-m"].getRoutingTable()
    whole = store["rtb-m"].getRoutingTable()
    assert (zone_a.getName(), zone_a.isMain(), zone_a.getAz()) == ("web-A", False, "us-east-1a")
    assert (whole.getName(), whole.isMain(), whole.getAz()) == ("web", True, None)
    # unnamed source: unnamed copies
    assert store["us-east-1b:rtb-x"].getRoutingTable().getName() is None
    # copies are independent of each other and of the source
    assert len({id(g.getRoutingTable()) for g in store.values()} | {id(main), id(other)}) == 6
    zone_a.routes.clear()
    assert main.count == 1 and len(main.routes) == 1 and len(whole.routes) == 1
    assert main.getName() == "web" and main.isMain() is True

    text = write("vpc-1")
    parsed = hcl2.loads(text)
    entries = parsed["route_tables_vpc-1"]
    assert [k.strip('"') for k in entries] == ["org_rtb-m_A", "org_rtb-m_B", "org_rtb-m", "org_rtb-x_B"]
    assert text.startswith("route_tables_vpc-1 = {\n") and text.endswith("\n}\n")


@pytest.mark.parametrize("tables", [
    [],
    [table("rtb-1", managed=False, main=True, zones=[("s1", "us-east-1a")])],   # unmanaged main
    [table("rtb-2")],                                                             # no subnets, not main
])
def test_nothing_to_stage_writes_opening_and_closing_line_only(tables):
    RoutingTableAzManager.createRtbAzGroup(collection("vpc-9", *tables))
    assert RoutingTableAzManager.getRtbAzGroup() == {}
    assert write("vpc-9") == "route_tables_vpc-9 = {\n}\n"


def test_two_vpcs_in_a_row_do_not_leak():
    RoutingTableAzManager.createRtbAzGroup(collection("vpc-1", table("rtb-1", zones=[("s1", "us-east-1a")])))
    store = RoutingTableAzManager.getRtbAzGroup()
    first = write("vpc-1")
    RoutingTableAzManager.createRtbAzGroup(collection("vpc-2", table("rtb-2", zones=[("s2", "us-east-1c")])))
    second = write("vpc-2")
    assert "rtb-1" in first and "rtb-2" not in first
    assert "rtb-2" in second and "rtb-1" not in second
    # emptied in place: a reference taken earlier sees the new VPC's groups
    assert RoutingTableAzManager.getRtbAzGroup() is store and list(store) == ["us-east-1c:rtb-2"]


def test_spoke_tables_left_out_and_indent():
    RoutingTableAzManager.createRtbAzGroup(collection(
        "vpc-1",
        table("rtb-1", zones=[("s1", "us-east-1a")]),
        table("rtb-s", spoke=True, zones=[("s2", "us-east-1a")]),
        table("rtb-3", zones=[("s3", "us-east-1b")])))
    assert len(RoutingTableAzManager.getRtbAzGroup()) == 3
    text = write("vpc-1", 4)
    lines = text.splitlines()
    assert lines[0] == "    route_tables_vpc-1 = {" and lines[-1] == "    }"
    assert lines[1] == '      "org_rtb-1_A" = {'
    assert "rtb-s" not in text
    assert [k.strip('"') for k in hcl2.loads(text)["route_tables_vpc-1"]] == ["org_rtb-1_A", "org_rtb-3_B"]


def test_tables_asked_to_write_at_indent_plus_two():
    seen = []

    class Recorder:
        def __init__(self):
            self.main = False

        def getId(self): return "rtb-r"
        def isCtrlManaged(self): return True
        def isMain(self): return True
        def getSubnetZoneRecords(self): return []
        def isSpokeRtb(self): return False
        def toHcl(self, outfile, ident): seen.append(ident)

    RoutingTableAzManager.createRtbAzGroup(collection("vpc-1", Recorder()))
    write("vpc-1", 4)
    assert seen == [6]


def test_group_record_operations():
    group = RoutingTableZoneGroup("us-east-1a:rtb-1")
    assert list(vars(group).items()) == [("rtb_az_key", "us-east-1a:rtb-1"), ("subnetIds", []), ("rtb", None)]
    group.addSubnet("s1")
    group.addSubnet(subnetId="s1")
    assert group.getSubnetIds() is group.subnetIds and group.subnetIds == ["s1", "s1"]
    with pytest.raises(TypeError, match=r"^Argument 'subnetId' has incorrect type \(expected str, got NoneType\)$"):
        group.addSubnet(None)
    assert group.subnetIds == ["s1", "s1"]
    group.addRoutingTable("a")
    group.addRoutingTable("b")
    assert group.getRoutingTable() == "b"


def test_error_leaves_groups_built_so_far():
    bad = table("rtb-2", zones=[("s2", "us-east-1b")])
    bad.getSubnetZoneRecords().append(SubnetZoneRecord("s9", "us-east-1c"))
    bad.getSubnetZoneRecords()[-1].subnetId = None     # reassigned to a non-text id
    with pytest.raises(TypeError):
        RoutingTableAzManager.createRtbAzGroup(collection("vpc-1", table("rtb-1", zones=[("s1", "us-east-1a")]), bad))
    assert list(RoutingTableAzManager.getRtbAzGroup()) == ["us-east-1a:rtb-1", "us-east-1b:rtb-2", "us-east-1c:rtb-2"]
