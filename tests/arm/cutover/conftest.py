"""Test bed of the Azure cut-over library: the library with its class state reset, its log lines,
credentials of the Resource Manager stand-in's principal, and a seeded VNet world.

The world (subscription `arm.SUB`): VNet "vnet.a" in "rg-a" with subnets on an original route
table ("rt.orig", copied as "rt.orig-copy" by tag), on the pre-stage default table, on none, a
gateway subnet, a NetApp-delegated subnet and a spoke-gateway subnet; its two main tables; and
VNet "vnet-b" in "rg-b", peered with "vnet.a" in both directions ("vnet.a" using b's gateway).
"""
import logging
import sys
import types
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from armcut_helpers import SECRET_ENV, grant  # noqa: E402

LOGGER = "xv.arm.cutoverlib"


class Lines(logging.Handler):
    """The library's log records as (level name, message)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def at(self, level):
        return [m for lv, m in self.records if lv == level]

    @property
    def info(self):
        return self.at("INFO")

    @property
    def errors(self):
        return self.at("ERROR")

    @property
    def alerts(self):
        return self.at("WARNING")

    def clear(self):
        self.records.clear()


@pytest.fixture
def lines():
    handler = Lines()
    logger = logging.getLogger(LOGGER)
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def TC(arm, monkeypatch):
    """TrafficCutover with DryRun off, the Terraform stand-in emptied, no real waits, and the
    configuration context holding the stand-in principal's credential for its subscriptions."""
    from xv.arm import cutoverlib
    from xv.arm.res.ConfigContext import ConfigContext
    from xv.arm.terraform import Terraform

    monkeypatch.setattr(cutoverlib.TrafficCutover, "DryRun", False)
    monkeypatch.setattr(Terraform, "calls", [])
    monkeypatch.setattr("time.sleep", lambda s: None)
    monkeypatch.setenv(SECRET_ENV, arm.SECRET)
    grant(arm.SUB)
    return cutoverlib.TrafficCutover


@pytest.fixture
def cred(TC, arm):
    from xv.arm.res.ConfigContext import ConfigContext
    return ConfigContext().generateAzureCredential(arm.SUB)


@pytest.fixture(autouse=True)
def known_secrets(monkeypatch):
    """The process's known secrets, empty at the start of each test and put back after it."""
    import xv
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    return xv._secrets


@pytest.fixture
def fresh_nc(cred):
    """Makes a network client of the subscription as the cut-over command makes it (one that has
    listed nothing yet)."""
    from xv.arm import cutoverlib
    from xv.arm.res.ConfigContext import armEndpoint, armScope
    return lambda: cutoverlib.NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint(),
                                                      credential_scopes=[armScope()])


@pytest.fixture
def nc(fresh_nc):
    """The network client of the subscription for the test's run."""
    return fresh_nc()


@pytest.fixture
def world(arm):
    """The seeded VNets; returns their ids and the ids of the tables."""
    sub = arm.SUB
    arm.group(sub, "rg-a")
    arm.group(sub, "rg-b")
    a = arm.vnet(sub, "rg-a", "vnet.a", prefixes=("10.1.0.0/16",))
    b = arm.vnet(sub, "rg-b", "vnet-b", prefixes=("10.2.0.0/16",))
    t = {name: arm.route_table(sub, "rg-a", name, **kw)["id"] for name, kw in [
        ("vnet.a-main-1", {}), ("vnet.a-main-2", {"disable_bgp": True}),
        ("rt.orig", {}), ("rt.orig-copy", {"tags": {"Org_RT": "org_rt.orig"}}),
        ("vnet.a-prestage", {}), ("rt.other", {})]}
    arm.subnet(a["id"], "app.1", "10.1.1.0/24", route_table=t["rt.orig"])
    arm.subnet(a["id"], "db", "10.1.2.0/24", route_table=t["vnet.a-prestage"])
    arm.subnet(a["id"], "bare", "10.1.3.0/24")
    arm.subnet(a["id"], "GatewaySubnet", "10.1.4.0/24")
    arm.subnet(a["id"], "files", "10.1.5.0/24", route_table=t["rt.orig"],
               delegations=[{"name": "netapp", "properties": {"serviceName": "Microsoft.Netapp/volumes"}}])
    arm.subnet(a["id"], "quorvane-spoke-gw.1", "10.1.6.0/24", route_table=t["rt.orig"])
    arm.subnet(a["id"], "web.2", "10.1.7.0/24", route_table=t["rt.orig"])
    arm.subnet(b["id"], "GatewaySubnet", "10.2.0.0/24")
    ip = arm.public_ip(sub, "rg-b", "gw-ip", address="127.0.0.9")
    arm.gateway(sub, "rg-b", "gw-b", b["id"], gateway_type="Vpn", public_ip_id=ip["id"])
    arm.peering(a["id"], "to-b", b["id"], useRemoteGateways=True, allowForwardedTraffic=True,
                allowVirtualNetworkAccess=True, allowGatewayTransit=False, peeringState="Connected")
    arm.peering(b["id"], "to-a", a["id"], useRemoteGateways=False, allowForwardedTraffic=False,
                allowVirtualNetworkAccess=True, allowGatewayTransit=True, peeringState="Connected")
    return types.SimpleNamespace(a=a["id"], b=b["id"], tables=t)
