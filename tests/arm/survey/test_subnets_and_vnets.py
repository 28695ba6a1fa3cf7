"""Subnet discovery, the VNet table, peerings and gateways against the Resource Manager stand-in."""

import logging

import pytest

from xv.arm.surveylib import SurveyLib


RULE = "  " + "." * 63
SUB2 = "00000000-0000-0000-0000-000000000009"
ALERT = "xv.arm.alert"


def test_subnets_logged_and_recorded(arm, world, logs, vnet_of):
    settings = {"default_route_table": "udr", "provider": "azurerm.spokes"}
    vnet = vnet_of("rg1", "spoke1")
    subnets = SurveyLib.discoverSubnets(vnet, settings)

    assert logs.lines() == [
        "- Discover subnet: 8 subnet(s)",
        "  Found Azure GatewaySubnet (rg1) -- skipped ",
        "  app (rg1)",
        "    address_prefix: 10.1.1.0/24",
        "    network_security_group: nsg-app (rg-sec)",
        "    route_table: rt-app (rg1)",
        "    delegations: []",
        "    service_endpoint: Microsoft.Storage",
        "  app2 (rg1)",
        "    address_prefix: 10.1.2.0/24",
        "    network_security_group: None",
        "    route_table: org_rt-app (rg1)",
        "    delegations: []",
        "    service_endpoints: None",
        "  db (rg1)",
        "    address_prefix: 10.1.3.0/24",
        "    network_security_group: None",
        "    route_table: spoke1-udr (rg1)",
        "    delegations: []",
        "    service_endpoints: None",
        "  db2 (rg1)",
        "    address_prefix: 10.1.4.0/24",
        "    network_security_group: None",
        "    route_table: rt-app (rg2)",
        "    delegations: []",
        "    service_endpoints: None",
        "  empty (rg1)",
        "    address_prefix: 10.1.5.0/24",
        "    network_security_group: None",
        "    route_table: rt-empty (rg1)",
        "    delegations: []",
        "    service_endpoints: None",
        "  v6 (rg1)",
        "    address_prefix: 10.1.6.0/24",
        "    network_security_group: None",
        "    route_table: rt-v6 (rg1)",
        "    delegations: []",
        "    service_endpoints: None",
        "  plain (rg1)",
        "    address_prefix: 10.1.7.0/24",
        "    network_security_group: None",
        "    route_table: None",
        "    delegation: d-web",
        "    delegation: d-sql",
        "    service_endpoints: None",
    ]
    # "plain" has no table, "db" is on the default table
    assert settings["main_rt_count"] == 2
    assert [s.subnet.name for s in subnets] == ["app", "app2", "db", "db2", "empty", "v6", "plain"]
    assert {s.provider for s in subnets} == {"azurerm.spokes"} and subnets.vnetName == "spoke1"


@pytest.mark.parametrize("subnets, default, count", [
    ((), "udr", 0),
    (("GatewaySubnet",), "udr", 0),
    (("a", "b", "c"), None, 2),
    (("a", "gatewaysubnet"), None, 2),
    (("a", "on-default"), "udr", 2),
    (("a", "on-default"), None, 1),
])
def test_main_route_table_count(arm, logs, subnets, default, count, vnet_of):
    arm.group(arm.SUB, "rg1")
    arm.group(arm.SUB, "rg2")
    # a table of the default's name in another group counts too: the name alone is compared
    default_table = arm.route_table(arm.SUB, "rg2", "v-udr")
    vnet = arm.vnet(arm.SUB, "rg1", "v")
    for i, name in enumerate(subnets):
        arm.subnet(vnet["id"], name, f"10.0.{i}.0/24",
                   route_table=default_table["id"] if name == "on-default" else None)
    settings = {"default_route_table": default, "provider": "p"}
    collection = SurveyLib.discoverSubnets(vnet_of("rg1", "v"), settings)
    assert settings["main_rt_count"] == count
    assert logs.lines()[0] == f"- Discover subnet: {len(subnets)} subnet(s)"
    assert len(collection) == len([n for n in subnets if n != "GatewaySubnet"])


def test_vnet_table(arm, world, network, logs, alerts_off):
    alerts_off.AlertTable["vnet_name_length"] = 5
    arm.group(arm.SUB, "rg3")
    arm.vnet(arm.SUB, "rg3", "bare", prefixes=())
    SurveyLib.list_vnet(network, {"spoke1": {}, "hub1": {}, "bare": {}, "Hub1": {}, "missing": {}})
    assert logs.lines("xv.arm.surveylib", ALERT) == [
        "- Discover Vnets:",
        RULE,
        "  Vnet cidr                Vnet name (rg)           ",
        RULE,
        "  10.1.0.0/16              spoke1  (rg1)",
        "  **Alert** vnet name spoke1 has more than 5 chars",
        "  10.9.0.0/16              spoke1  (rg2)",
        "  **Alert** vnet name spoke1 has more than 5 chars",
        "  10.100.0.0/16            hub1  (rg1)",
        "  None                     bare  (rg3)",
    ]


def test_vnet_table_without_listed_vnets(arm, world, network, logs):
    SurveyLib.list_vnet(network, {"elsewhere": {}})
    assert logs.lines() == ["- Discover Vnets:", RULE, "  Vnet cidr                Vnet name (rg)           ", RULE]


@pytest.mark.parametrize("rg, name, peering_alert, lines", [
    ("rg1", "spoke1", True, [
        "- Discover peerings",
        "  **Alert** vnet peering found in spoke1",
        "  p-hub hub1 (00000000-0000-0000-0000-000000000001/rg1)",
        f"  p-remote hub9 ({SUB2}/rg9)",
        "- Discover VNG",
        # the other group's spoke1 has a gateway listed later: it is not this VNet's
        "  gw-vpn Vpn (rg1)",
    ]),
    ("rg2", "spoke1", True, ["- Discover peerings", "  peerings: None", "- Discover VNG",
                             "  gw-er ExpressRoute (rg2)"]),
    ("rg1", "hub1", False, ["- Discover peerings", "  peerings: None", "- Discover VNG", "  VNG not found"]),
])
def test_peerings_and_gateway(arm, world, cred, logs, alerts_off, rg, name, peering_alert, lines, vnet_of):
    alerts_off.AlertTable["vnet_peering"] = peering_alert
    SurveyLib.discoverVnet(vnet_of(rg, name), cred)
    assert logs.lines("xv.arm.surveylib", ALERT) == lines


def test_gateway_map_made_once_per_subscription(arm, world, cred, logs, vnet_of):
    groups = SurveyLib.getAllResourceGroup(cred)
    assert groups[:2] == ["rg1", "rg2"]
    gateways = SurveyLib.deduceVnet2VngMap(cred, groups)
    assert {k: g.name for k, g in gateways.items()} == {
        world.spoke1["id"].lower(): "gw-vpn", world.spoke1b["id"].lower(): "gw-er"}
    before = len(arm.calls)
    SurveyLib.discoverVnet(vnet_of("rg1", "spoke1"), cred, gateways)
    SurveyLib.discoverVnet(vnet_of("rg2", "spoke1"), cred, gateways)
    assert [c.path for c in arm.calls[before:] if "virtualNetworkGateways" in c.path or
            c.path.endswith("/resourcegroups")] == []
    assert logs.lines().count("  gw-vpn Vpn (rg1)") == 1 and logs.lines().count("  gw-er ExpressRoute (rg2)") == 1


def test_listing_error_reaches_caller_before_any_line(arm, world, cred, logs, vnet_of):
    from azure.core.exceptions import HttpResponseError
    vnet = vnet_of("rg1", "spoke1")
    arm.on("GET", "*/resourcegroups", arm.Error(403, "AuthorizationFailed", "no groups for you"))
    with pytest.raises(HttpResponseError, match="no groups for you"):
        SurveyLib.discoverVnet(vnet, cred)
    assert logs.lines() == []


def test_groups_that_cannot_be_a_path_segment_are_not_asked(arm, world, cred, logs):
    """A group named "..", "." or holding "/" would send the gateway listing to another path: an ERROR
    for it, and the other groups' gateways are listed as before."""
    before = len(arm.calls)
    gateways = SurveyLib.deduceVnet2VngMap(cred, ["..", ".", "a/b", "rg1"])
    assert {g.name for g in gateways.values()} == {"gw-vpn"}
    paths = [c.path for c in arm.calls[before:] if "virtualNetworkGateways" in c.path]
    assert paths == [f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworkGateways"]
    assert logs.at(logging.ERROR) == [
        "  **Error** resource group '..' cannot be a segment of a request path -- its gateways not listed",
        "  **Error** resource group '.' cannot be a segment of a request path -- its gateways not listed",
        "  **Error** resource group 'a/b' holds a '/' -- its gateways not listed"]


def test_listings_handed_in_are_not_read_again(arm, world, network, cred, logs, vnet_of):
    """The discovery lists the VNets once per run and asks the gateway query once per VNet."""
    vnets = list(network.virtual_networks.list_all())
    tables = list(network.route_tables.list_all())
    before = len(arm.calls)
    SurveyLib.list_vnet(network, {"spoke1": {}}, vnets)
    assert arm.calls[before:] == []
    vnet = vnet_of("rg1", "spoke1")
    before = len(arm.calls)
    answer = SurveyLib.discover_route_tables(cred, {"default_route_table": None, "copy_quad_zero_route": False,
                                                    "route_table_tags": [], "configure_private_subnet": False},
                                             vnet, tables, True)
    assert arm.calls[before:] == []
    assert answer["spoke1"].getRoutingTableCount() > 0
    assert "  10.1.0.0/16              spoke1  (rg1)" in logs.lines()


def test_names_with_line_ends_are_logged_on_one_line(arm, world, cred, logs, vnet_of):
    arm.group(arm.SUB, "rg\nforged")
    v = arm.vnet(arm.SUB, "rg\nforged", "two\nlines")
    arm.subnet(v["id"], "sub\rnet", "10.0.1.0/24")
    SurveyLib.discoverSubnets(vnet_of("rg\nforged", "two\nlines"), {"default_route_table": None, "provider": "p"})
    assert "  sub\\rnet (rg\\nforged)" in logs.lines()
    assert not any("\n" in line or "\r" in line for line in logs.lines())
