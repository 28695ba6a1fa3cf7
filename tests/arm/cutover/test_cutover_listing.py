"""The subscription's route tables listed once per network client and direction, the subnet switch
served from that listing and the listing kept true to the library's own moves; long-running
operations polled at the interval Azure asks."""
import pytest
from armcut_helpers import settings
from azure.core.exceptions import HttpResponseError
from test_cutover_roundtrip import forward, revert


@pytest.fixture
def vnet_c(arm, world):
    """VNet vnet-c (rg-a): its main tables, rt-c copied as rt-c-copy, c1 and c2 on rt-c, c3 on none; no
    pre-stage table."""
    sub = arm.SUB
    vnet = arm.vnet(sub, "rg-a", "vnet-c", prefixes=("10.3.0.0/16",))
    for name in ("vnet-c-main-1", "vnet-c-main-2", "rt-c"):
        arm.route_table(sub, "rg-a", name)
    arm.route_table(sub, "rg-a", "rt-c-copy", tags={"Org_RT": "org_rt-c"})
    rt_c = f"/subscriptions/{sub}/resourceGroups/rg-a/providers/Microsoft.Network/routeTables/rt-c"
    arm.subnet(vnet["id"], "c1", "10.3.1.0/24", route_table=rt_c)
    arm.subnet(vnet["id"], "c2", "10.3.2.0/24", route_table=rt_c)
    arm.subnet(vnet["id"], "c3", "10.3.3.0/24")
    return vnet


def listings(arm, since=0):
    """The subscription-wide route-table listings (first pages) sent since `since`."""
    return [c for c in arm.calls[since:] if c.method == "GET" and "$skiptoken" not in c.query
            and c.path.rstrip("/").lower().endswith("/providers/microsoft.network/routetables")
            and "/resourcegroups/" not in c.path.lower()]


def table_reads(arm, since=0):
    """The names of the route tables read one by one since `since`."""
    return [c.path.rsplit("/", 1)[-1] for c in arm.calls[since:]
            if c.method == "GET" and "/routeTables/" in c.path and "/routes" not in c.path]


def tables_of(arm, vnet_id, names):
    return [((arm.get(f"{vnet_id}/subnets/{n}")["properties"].get("routeTable") or {}).get("id") or "")
            .rsplit("/", 1)[-1] for n in names]


def test_one_listing_per_client_and_direction(TC, nc, arm, world, vnet_c, lines):
    for revert_run, expected in ((False, ["rt-c-copy", "rt-c-copy", "vnet-c-main-1"]), (True, ["rt-c", "rt-c", ""])):
        start = len(arm.calls)
        for name in ("vnet.a", "vnet-c"):
            vnet = nc.virtual_networks.get("rg-a", name)
            rtb_map = {}
            TC.discoverRoutingTable(nc, revert_run, vnet, rtb_map)
            TC.updateSubnetAssociation(settings(), revert_run, nc, vnet, rtb_map)
        assert len(listings(arm, start)) == 1
        # every target came from the listing; only vnet-c's pre-stage table, which it lacks, was asked for
        assert table_reads(arm, start) == ["vnet-c-prestage"]
        assert tables_of(arm, vnet_c["id"], ["c1", "c2", "c3"]) == expected
    assert not lines.errors and not lines.alerts


def test_the_listing_follows_the_switch(TC, nc, fresh_nc, arm, world, vnet_c):
    vnet = nc.virtual_networks.get("rg-a", "vnet-c")
    first = {}
    TC.discoverRoutingTable(nc, False, vnet, first)
    assert first == {"rt-c": "rt-c-copy"}
    TC.updateSubnetAssociation(settings(), False, nc, vnet, first)
    start = len(arm.calls)
    again, fresh = {}, {}
    staged = TC.discoverRoutingTable(nc, False, vnet, again)
    assert listings(arm, start) == []
    # what a new listing shows: rt-c serves no subnet of vnet-c any more, so its copy is not staged
    assert (staged, again) == (TC.discoverRoutingTable(fresh_nc(), False, vnet, fresh), fresh)
    assert staged == ["vnet-c-main-1:rg-a", "vnet-c-main-2:rg-a"] and again == {}


def test_after_a_failed_move_the_next_discovery_lists_anew(TC, nc, arm, world, vnet_c):
    vnet = nc.virtual_networks.get("rg-a", "vnet-c")
    TC.discoverRoutingTable(nc, False, vnet, {})
    arm.on("PUT", "*/subnets/c2", arm.Operation("Failed"))
    with pytest.raises(HttpResponseError):
        TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt-c": "rt-c-copy"})
    start = len(arm.calls)
    rtb_map = {}
    TC.discoverRoutingTable(nc, False, vnet, rtb_map)
    assert len(listings(arm, start)) == 1 and rtb_map == {"rt-c": "rt-c-copy"}


def test_a_table_the_listing_lacks_is_read_once(TC, nc, arm, world, vnet_c, lines):
    vnet = nc.virtual_networks.get("rg-a", "vnet-c")
    TC.discoverRoutingTable(nc, False, vnet, {})
    arm.route_table(arm.SUB, "rg-a", "rt-c-late")
    start = len(arm.calls)
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt-c": "rt-c-late"})
    assert table_reads(arm, start) == ["vnet-c-prestage", "rt-c-late"]
    assert tables_of(arm, vnet_c["id"], ["c1", "c2", "c3"]) == ["rt-c-late", "rt-c-late", "vnet-c-main-1"]
    assert lines.info[-3:] == ["  switch c1 from rt-c to rt-c-late", "  switch c2 from rt-c to rt-c-late",
                               "  associate c3 to vnet-c-main-1"]


def test_operations_are_polled_at_the_interval_azure_asks(TC, nc, arm, world, monkeypatch):
    """Each operation reports in progress twice: three polls each, every wait the Retry-After the
    stand-in sends (1 s), and the resource is not read back once its operation ended."""
    waits = []
    monkeypatch.setattr("time.sleep", waits.append)
    for method, glob in (("PUT", "*/subnets/*"), ("DELETE", "*/virtualNetworkPeerings/*"),
                         ("PUT", "*/routeTables/*"), ("PUT", "*/virtualNetworkPeerings/*")):
        arm.on(method, glob, *[arm.Operation("InProgress", polls=2)] * 8)
    revert(TC, nc, *forward(TC, nc, arm)[2:])
    calls = list(arm.calls)
    operations = [c for c in calls if c.operation]
    assert len(operations) == 18  # nine writes each way
    for op in operations:
        polls = [i for i, c in enumerate(calls) if op.operation in c.path]
        assert len(polls) == 3, op.path
        if "/routeTables/" in op.path:
            following = calls[polls[-1] + 1] if polls[-1] + 1 < len(calls) else None
            assert following is None or (following.method, following.path.lower()) != ("GET", op.path.lower())
    # no subnet is read alone: the switch never reads back what it wrote
    assert not [c for c in calls if c.method == "GET" and "/subnets/" in c.path]
    assert waits == [1] * 3 * len(operations)
