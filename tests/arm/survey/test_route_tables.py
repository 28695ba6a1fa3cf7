"""Route-table discovery of one VNet against the Resource Manager stand-in: the log lines, the records
and their Terraform text, identity by full id, duplicate names, and one listing per subscription."""
import io
import logging

import hcl2
import pytest

from xv.arm.surveylib import SurveyLib


RULE = "    " + "." * 63
HEADING = "    Prefix                   Next hop type                 Next hop IP"


def route(name, prefix, hop, ip=None):
    r = {"name": name, "addressPrefix": prefix, "nextHopType": hop}
    return r if ip is None else {**r, "nextHopIpAddress": ip}


def settings(**over):
    s = {"default_route_table": "udr", "copy_quad_zero_route": False,
         "route_table_tags": [{"Key": "team", "Value": "net"}], "configure_private_subnet": False}
    s.update(over)
    return s


def unquote(value):
    return value[1:-1] if isinstance(value, str) and value[:1] == value[-1:] == '"' else value


def route_table_listings(arm):
    """The page requests of route-table listings."""
    return [c for c in arm.calls if c.method == "GET" and c.path.lower().endswith("/routetables")]


def test_spoke_route_tables_logged_and_recorded(arm, world, cred, logs, vnet_of):
    vnet = vnet_of("rg1", "spoke1")
    answer = SurveyLib.discover_route_tables(cred, settings(), vnet)

    assert logs.lines() == [
        "- vnet spoke1 has VNG - Vpn",
        "- Discover route table(s):",
        "  route table: rt-app",
        "    subnet: spoke1/app",
        # the other group's spoke1 shares the name, not the identity
        "    **Alert** route table used by other vnet spoke1 web",
        "    route(s):", RULE, HEADING, RULE,
        "    0.0.0.0/0                VirtualAppliance              10.0.0.4",
        "    ** 0.0.0.0/0 with nexthop VirtualAppliance -- skipped",
        "    10.0.0.0/8               VirtualAppliance              10.0.0.4",
        "    ** RFC1918 route -- skipped",
        "    172.16.5.0/24            VirtualAppliance              10.0.0.4",
        "    203.0.113.0/24           Internet                      None",
        "  route table: org_rt-app -- skipped (quorvane created)",
        "  route table: spoke1-udr -- skipped (quorvane created default)",
        "  route table: rt-app",
        "  **Error** route table name rt-app used in resource groups rg1 and rg2",
        "    subnet: spoke1/db2",
        "    route(s):", RULE, HEADING, RULE,
        "    198.51.100.0/24          Internet                      None",
        "  route table: rt-empty",
        "    subnet: spoke1/empty",
        "    **Alert** empty UDR route table rt-empty",
        "  route table: rt-v6",
        "    subnet: spoke1/v6",
        "    route(s):", RULE, HEADING, RULE,
        "    ::/0                     Internet                      None",
        "    fd00:1::/64              VirtualAppliance              fd00::4",
    ]
    assert logs.at(logging.ERROR) == ["  **Error** route table name rt-app used in resource groups rg1 and rg2"]
    assert "  **Alert** " + "eastus rt-orphan (rg1) has no subnet association" not in logs.lines()

    assert list(answer) == ["spoke1"]
    tables = answer["spoke1"]
    assert tables.getRoutingTableCount() == 3
    app = tables.get("rt-app")
    # the first same-named table is kept, with the routes the filter accepted
    assert [r.dest for r in app.routes.values()] == ["172.16.5.0/24", "203.0.113.0/24"]
    assert app.tags == {"env": "prod", "Name": "quorvane-rt-app", "team": "net"}
    # the VNet has a VPN gateway: each table keeps its own propagation setting
    assert app.disableBgpPropagation is False and app.region == "eastus"
    assert tables.get("rt-empty").routes == {}

    out = io.StringIO()
    tables.toHcl(out)
    parsed = hcl2.loads(out.getvalue())
    entries = {unquote(k): v for k, v in parsed["route_tables_spoke1"].items()}
    assert list(entries) == ["org_rt-app", "org_rt-empty", "org_rt-v6"]
    app_routes = entries["org_rt-app"]["routes"]
    assert [unquote(r["destination"]) for r in app_routes.values()] == ["172.16.5.0/24", "203.0.113.0/24"]
    assert unquote(entries["org_rt-v6"]["routes"]["route_2"]["target"]) == "fd00::4"
    assert unquote(entries["org_rt-app"]["region"]) == "East US"


def test_other_group_vnet_of_same_name_has_its_own_tables(arm, world, cred, logs, vnet_of):
    vnet = vnet_of("rg2", "spoke1")
    answer = SurveyLib.discover_route_tables(cred, settings(default_route_table=None), vnet)
    tables = answer["spoke1"]
    assert [t.getId() for t in tables.rTables.values()] == ["rt-app", "rt-other"]
    assert "    subnet: spoke1/web" in logs.lines()
    assert "    **Alert** route table used by other vnet spoke1 app" in logs.lines()
    # ExpressRoute only: no VPN gateway, so every table disables propagation
    assert logs.lines()[0] == "- vnet spoke1 has VNG but NOT type Vpn"
    assert all(t.disableBgpPropagation is True for t in tables.rTables.values())


@pytest.mark.parametrize("private, routes, added", [
    (True, (route("web", "203.0.113.0/24", "Internet"),), True),
    (True, (route("nva", "0.0.0.0/0", "VirtualAppliance", "10.0.0.4"),), True),
    (True, (route("out", "0.0.0.0/0", "Internet"),), False),
    (False, (route("web", "203.0.113.0/24", "Internet"),), False),
])
def test_private_subnet_default_none_route(arm, cred, logs, private, routes, added, vnet_of):
    arm.group(arm.SUB, "rg1")
    rt = arm.route_table(arm.SUB, "rg1", "rt-a", routes=routes)
    vnet = arm.vnet(arm.SUB, "rg1", "vnet-a")
    arm.subnet(vnet["id"], "s1", "10.0.1.0/24", route_table=rt["id"])
    answer = SurveyLib.discover_route_tables(cred, settings(configure_private_subnet=private),
                                             vnet_of("rg1", "vnet-a"))
    table = answer["vnet-a"].get("rt-a")
    defaults = [r for r in table.routes.values() if r.name == "Default"]
    assert bool(defaults) is added
    assert (logs.lines()[-1] == "    configure private subnet -- add 0.0.0.0/0 to None route") is added
    if added:
        assert (defaults[0].dest, defaults[0].type, defaults[0].target) == ("0.0.0.0/0", "None", None)
        assert table.isPublic() is False


def test_vnet_without_tables_gives_empty_answer(arm, world, cred, logs, vnet_of):
    answer = SurveyLib.discover_route_tables(cred, settings(), vnet_of("rg1", "hub1"))
    assert answer == {}
    assert logs.lines() == ["- vnet hub1 has no VNG", "- Discover route table(s):"]


def test_listing_made_once_per_subscription(arm, world, cred, network, logs, vnet_of):
    listing = list(network.route_tables.list_all())
    before = len(route_table_listings(arm))
    for rg in ("rg1", "rg2"):
        vnet = vnet_of(rg, "spoke1")
        SurveyLib.discover_route_table_without_subnet_in_region(network, vnet.location, listing)
        SurveyLib.discover_route_tables(cred, settings(), vnet, listing)
    assert len(route_table_listings(arm)) == before
    # the same result as listing anew
    fresh = SurveyLib.discover_route_tables(cred, settings(), vnet_of("rg1", "spoke1"))
    assert list(fresh["spoke1"].rTables) == ["rt-app", "rt-empty", "rt-v6"]
    assert len(route_table_listings(arm)) == 2 * before


def test_tables_without_subnets_in_region(arm, world, network, logs):
    SurveyLib.discover_route_table_without_subnet_in_region(network, "eastus")
    assert logs.lines() == ["- Discover route table without subnet association in region eastus",
                            "  **Alert** eastus rt-orphan (rg1) has no subnet association"]
    assert logs.at(logging.WARNING) == logs.lines()[1:]


def test_table_in_use_by_vnet_compares_full_ids(arm, world, network, vnet_of):
    app = network.route_tables.get("rg1", "rt-app")
    other = network.route_tables.get("rg2", "rt-other")
    spoke1, spoke1b, hub = (vnet_of(rg, n) for rg, n in (("rg1", "spoke1"), ("rg2", "spoke1"),
                                                                       ("rg1", "hub1")))
    assert SurveyLib.isRoutingTableUsedInVnet(app, spoke1) is True
    assert SurveyLib.isRoutingTableUsedInVnet(app, spoke1b) is True
    assert SurveyLib.isRoutingTableUsedInVnet(other, spoke1) is False
    assert SurveyLib.isRoutingTableUsedInVnet(app, hub) is False
    # letter case of the ids plays no part
    spoke1.id = spoke1.id.upper()
    assert SurveyLib.isRoutingTableUsedInVnet(app, spoke1) is True
    assert SurveyLib.isRoutingTableUsedInVnet(network.route_tables.get("rg1", "rt-orphan"), spoke1) is False


def test_default_routing_table_added(arm, world, vnet_of):
    vnet = vnet_of("rg1", "spoke1")
    tables = {}
    SurveyLib.addDefaultRoutingTable(vnet, "spoke1-udr", settings(), tables)
    SurveyLib.addDefaultRoutingTable(vnet, "spoke1-udr", settings(route_table_tags=[]), tables)
    record = tables["spoke1"].get("spoke1-udr")
    assert tables["spoke1"].getRoutingTableCount() == 1
    assert record.tags == {"Name": "quorvane-spoke1-udr"}
    assert (record.region, record.disableBgpPropagation, record.routes) == ("eastus", True, {})


def test_sdk_errors_reach_the_caller(arm, world, cred, vnet_of, graph_queries):
    from azure.core.exceptions import HttpResponseError
    arm.on("GET", "*/routeTables", arm.Error(400, "InvalidRequest", "listing refused"))
    with pytest.raises(HttpResponseError, match="listing refused"):
        SurveyLib.discover_route_tables(cred, settings(), vnet_of("rg1", "spoke1"))
    arm.on("POST", "/providers/Microsoft.ResourceGraph/resources", arm.Error(400, "BadRequest", "query refused"))
    with pytest.raises(HttpResponseError, match="query refused"):
        SurveyLib.isVnetWithVng(cred, vnet_of("rg1", "spoke1"), SurveyLib.VPN)
    assert graph_queries()
