"""Test bed of the two VNet CIDR commands (see cidrworld)."""
import pytest

from arm.vnetcidr.cidrworld import seed


@pytest.fixture
def make_world(arm, run, tmp_path):
    """Seeds the world: `hub` adds the hub connection of vnet-a; `decoy` puts first on vnet-b a peering
    to a same-named vnet-a of another subscription."""

    def make(hub=True, decoy=False):
        w = seed(arm, tmp_path, hub=hub, decoy=decoy)
        w.run = run
        return w

    return make


@pytest.fixture
def world(make_world):
    return make_world()
