"""Test bed of the two VNet CIDR commands (see cidrworld)."""
import pytest

from arm.vnetcidr.cidrworld import seed


@pytest.fixture
def make_world(arm, run, tmp_path):
    """Seeds the world: `hub` adds the hub connection of vnet-a, `hub_b` one of vnet-b; `decoy` puts
    first on vnet-b a peering to a same-named vnet-a of another subscription."""

    def make(hub=True, decoy=False, hub_b=False):
        w = seed(arm, tmp_path, hub=hub, decoy=decoy, hub_b=hub_b)
        w.run = run
        return w

    return make


@pytest.fixture
def world(make_world):
    return make_world()
