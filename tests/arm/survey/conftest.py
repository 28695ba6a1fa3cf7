"""The Azure discovery library against the Resource Manager stand-in: a credential of the stand-in's
principal, a network client, captured log lines, and one seeded subscription (`world`)."""
import logging
import time
from types import SimpleNamespace

import pytest

SUB2 = "00000000-0000-0000-0000-000000000009"
NSG = "/subscriptions/00000000-0000-0000-0000-000000000001/resourceGroups/rg-sec/providers/Microsoft.Network/networkSecurityGroups/nsg-app"


@pytest.fixture(autouse=True)
def no_waits(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda seconds: None)


@pytest.fixture(autouse=True)
def alerts_off(monkeypatch):
    """The alert switches are process-wide: every test starts from the defaults (all off)."""
    from xv.arm.alert import Alert
    monkeypatch.setattr(Alert, "AlertTable", {"vnet_name_length": 0, "vnet_peering": False, "vcpu_limit": False})
    return Alert


@pytest.fixture
def cred(arm):
    from xv.arm.res.ConfigContext import AzureCredential
    return AzureCredential(arm.SUB, arm.TENANT, arm.CLIENT, arm.SECRET)


@pytest.fixture
def network(arm, cred):
    from azure.mgmt.network import NetworkManagementClient
    return NetworkManagementClient(cred.getCSC(), arm.SUB, base_url=arm.url)


class Logs:
    """Messages logged on a logger of the system, in order."""

    def __init__(self, caplog):
        self.caplog = caplog

    def lines(self, *names):
        names = names or ("xv.arm.surveylib",)
        return [r.getMessage() for r in self.caplog.records if r.name in names]

    def at(self, level, name="xv.arm.surveylib"):
        return [r.getMessage() for r in self.caplog.records if r.name == name and r.levelno == level]

    def all_text(self):
        return "\n".join(r.getMessage() for r in self.caplog.records)


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    return Logs(caplog)


@pytest.fixture
def graph_queries(arm):
    """The query texts sent to Resource Graph so far, in order."""
    return lambda: [c.body["query"] for c in arm.calls
                    if c.method == "POST" and c.path.lower() == "/providers/microsoft.resourcegraph/resources"]


@pytest.fixture
def vnet_of(network):
    """The SDK's model of a VNet, as the network client gives it."""
    return lambda rg, name: network.virtual_networks.get(rg, name)


def route(name, prefix, hop, ip=None):
    r = {"name": name, "addressPrefix": prefix, "nextHopType": hop}
    if ip is not None:
        r["nextHopIpAddress"] = ip
    return r


@pytest.fixture
def world(arm):
    """Two groups with a VNet "spoke1" each, a hub, VPN and ExpressRoute gateways, and route tables
    of every kind the discovery meets: taken, tool-made, default, duplicate name, empty, IPv6,
    without subnets, and one serving only the other group's spoke1."""
    sub = arm.SUB
    arm.group(sub, "rg1")
    arm.group(sub, "rg2")
    rt_app = arm.route_table(sub, "rg1", "rt-app", tags={"env": "prod"}, disable_bgp=False, routes=(
        route("default", "0.0.0.0/0", "VirtualAppliance", "10.0.0.4"),
        route("rfc", "10.0.0.0/8", "VirtualAppliance", "10.0.0.4"),
        route("onprem", "172.16.5.0/24", "VirtualAppliance", "10.0.0.4"),
        route("web", "203.0.113.0/24", "Internet"),
    ))
    rt_org = arm.route_table(sub, "rg1", "org_rt-app", routes=(route("x", "0.0.0.0/0", "Internet"),))
    rt_default = arm.route_table(sub, "rg1", "spoke1-udr", routes=(route("x", "0.0.0.0/0", "Internet"),))
    rt_dup = arm.route_table(sub, "rg2", "rt-app", routes=(route("dup", "198.51.100.0/24", "Internet"),))
    rt_empty = arm.route_table(sub, "rg1", "rt-empty")
    rt_v6 = arm.route_table(sub, "rg1", "rt-v6", routes=(
        route("v6-default", "::/0", "Internet"),
        route("v6-app", "fd00:1::/64", "VirtualAppliance", "fd00::4"),
    ))
    arm.route_table(sub, "rg1", "rt-orphan")
    arm.route_table(sub, "rg1", "rt-west", location="westus")
    rt_other = arm.route_table(sub, "rg2", "rt-other", routes=(route("o", "198.51.100.0/24", "Internet"),))

    spoke1 = arm.vnet(sub, "rg1", "spoke1", prefixes=("10.1.0.0/16", "10.2.0.0/16"))
    spoke1b = arm.vnet(sub, "rg2", "spoke1", prefixes=("10.9.0.0/16",))
    hub = arm.vnet(sub, "rg1", "hub1", prefixes=("10.100.0.0/16",))
    remote_hub = f"/subscriptions/{SUB2}/resourceGroups/rg9/providers/Microsoft.Network/virtualNetworks/hub9"

    gw_subnet = arm.subnet(spoke1["id"], "GatewaySubnet", "10.1.255.0/27")
    arm.subnet(spoke1["id"], "app", "10.1.1.0/24", route_table=rt_app["id"],
               networkSecurityGroup={"id": NSG}, serviceEndpoints=[{"service": "Microsoft.Storage"}])
    arm.subnet(spoke1["id"], "app2", "10.1.2.0/24", route_table=rt_org["id"])
    arm.subnet(spoke1["id"], "db", "10.1.3.0/24", route_table=rt_default["id"])
    arm.subnet(spoke1["id"], "db2", "10.1.4.0/24", route_table=rt_dup["id"])
    arm.subnet(spoke1["id"], "empty", "10.1.5.0/24", route_table=rt_empty["id"])
    arm.subnet(spoke1["id"], "v6", "10.1.6.0/24", route_table=rt_v6["id"])
    arm.subnet(spoke1["id"], "plain", "10.1.7.0/24", delegations=[
        {"name": "d-web", "properties": {"serviceName": "Microsoft.Web/serverFarms"}},
        {"name": "d-sql", "properties": {"serviceName": "Microsoft.Sql/managedInstances"}},
    ])
    er_subnet = arm.subnet(spoke1b["id"], "GatewaySubnet", "10.9.255.0/27")
    arm.subnet(spoke1b["id"], "web", "10.9.1.0/24", route_table=rt_app["id"])
    arm.subnet(spoke1b["id"], "web2", "10.9.2.0/24", route_table=rt_other["id"])
    arm.peering(spoke1["id"], "p-hub", hub["id"])
    arm.peering(spoke1["id"], "p-remote", remote_hub)

    ip1 = arm.public_ip(sub, "rg1", "gw-vpn-ip", address="198.51.100.10")
    ip2 = arm.public_ip(sub, "rg2", "gw-er-ip", address="198.51.100.11")
    arm.gateway(sub, "rg1", "gw-vpn", spoke1["id"], gateway_type="Vpn", public_ip_id=ip1["id"])
    arm.gateway(sub, "rg2", "gw-er", spoke1b["id"], gateway_type="ExpressRoute", public_ip_id=ip2["id"])
    return SimpleNamespace(sub=sub, spoke1=spoke1, spoke1b=spoke1b, hub=hub, rt_app=rt_app, rt_dup=rt_dup,
                           remote_hub=remote_hub, gw_subnet=gw_subnet, er_subnet=er_subnet)
