"""Test bed of the two VNet CIDR commands (see cidrworld)."""
import pytest

from arm.vnetcidr.cidrworld import OTHER_SUB, SECRET_ENV, World


@pytest.fixture
def make_world(arm, run, tmp_path):
    """Seeds the world: `hub` adds the hub connection of vnet-a; `decoy` puts first on vnet-b a peering
    to a same-named vnet-a of another subscription."""

    def make(hub=True, decoy=False):
        w = World(arm=arm, run=run, tmp=tmp_path, env={**arm.env(), SECRET_ENV: arm.SECRET})
        sub = arm.SUB
        for rg in ("rg-a", "rg-b", "rg-hub"):
            arm.group(sub, rg)
        w.a = arm.vnet(sub, "rg-a", "vnet-a", prefixes=("10.1.0.0/16",))
        w.b = arm.vnet(sub, "rg-b", "vnet-b", prefixes=("10.2.0.0/16",))
        if decoy:
            twin = w.a["id"].replace(sub, OTHER_SUB)
            arm.peering(w.b["id"], "b-to-twin", twin, peeringState="Connected",
                        remoteAddressSpace={"addressPrefixes": ["10.1.0.0/16"]})
        arm.peering(w.a["id"], "a-to-b", w.b["id"], peeringState="Connected", allowVirtualNetworkAccess=True,
                    remoteAddressSpace={"addressPrefixes": ["10.2.0.0/16"]})
        arm.peering(w.b["id"], "b-to-a", w.a["id"], peeringState="Connected", allowForwardedTraffic=True,
                    remoteAddressSpace={"addressPrefixes": ["10.1.0.0/16"]})
        if hub:
            # the connection adds the hub's peering to vnet-a, as Azure does
            w.hub = arm.hub(sub, "rg-hub", "hub1")
            w.conn = arm.hub_connection(w.hub["id"], "conn-a", w.a["id"])
        return w

    return make


@pytest.fixture
def world(make_world):
    return make_world()
