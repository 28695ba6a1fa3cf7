"""The rules that need no Resource Manager: which peerings belong to a virtual hub, and whether a
CIDR list changes a VNet's address space."""
import argparse
import logging

import pytest
from azure.mgmt.network.models import AddressSpace, VirtualNetwork

from xv.arm.res.VirtualWanOps import VirtualWanOps
from xv.arm.vnetkeeper import VnetManager

GUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
VNET_ID = "/subscriptions/s1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/"


@pytest.mark.parametrize("name, hub", [
    (f"HV_hub1_{GUID}", "hub1"),
    (f"HV_my_hub-2_{GUID}", "my_hub-2"),
    (f"hv_hub1_{GUID}", None),               # prefix is case-sensitive
    (f"HV__{GUID}", None),                   # nothing between the prefix and the GUID
    ("HV_hub1_0f1e2d3c-4b5a-6978-8796", None),  # not the 8-4-4-4-12 shape
    ("vnet-b", None),
])
def test_hub_name_from_a_peerings_remote_vnet(name, hub):
    assert VirtualWanOps.getVHubNameFromPeering(VNET_ID + name) == hub
    assert VirtualWanOps.getVHubNameFromPeering(vnetId=VNET_ID + name) == hub


def vnet(*prefixes):
    v = VirtualNetwork(id=VNET_ID + "vnet-a", address_space=AddressSpace(address_prefixes=list(prefixes)))
    v.name = "vnet-a"
    return v


@pytest.mark.parametrize("delete, prefixes, cidrs, needed, lines", [
    (False, ["10.1.0.0/16"], "10.1.0.0/24", False, ["  10.1.0.0/24 already existed in vnet-a"]),
    (False, ["10.1.0.0/16"], "10.1.0.0/16", False, ["  10.1.0.0/16 already existed in vnet-a"]),
    (False, ["10.1.0.0/16"], "10.0.0.0/8", True, []),  # contains the prefix, is not inside it
    (False, ["10.1.0.0/16"], "10.1.0.0/24,10.2.0.0/16", True, ["  10.1.0.0/24 already existed in vnet-a"]),
    (False, ["10.1.0.0/16"], "10.2.0.0/16,10.1.0.0/24", True, []),
    (False, ["10.1.0.0/16", "fd00::/48"], "fd00::/64", False, ["  fd00::/64 already existed in vnet-a"]),
    (False, ["0.0.0.0/0"], "::/0", True, []),  # another IP version is never inside
    (True, ["10.1.0.0/16", "10.2.0.0/16"], "10.2.0.0/16", True, []),
    (True, ["10.1.0.0/16"], "10.3.0.0/16", False, ["  10.3.0.0/16 not found in vnet-a"]),
    # inside a prefix but not one of them word for word: nothing that could be taken out
    (True, ["10.1.0.0/16"], "10.1.0.0/24", False, ["  10.1.0.0/24 not found in vnet-a"]),
])
def test_cidr_change_test(caplog, delete, prefixes, cidrs, needed, lines):
    caplog.set_level(logging.DEBUG, logger="xv")
    assert VnetManager._isUpdateCidrNeeded(argparse.Namespace(delete=delete), cidrs, vnet(*prefixes)) is needed
    assert [r.getMessage() for r in caplog.records if r.name == "xv.arm.vnetkeeper"] == lines


@pytest.mark.parametrize("cidrs", ["10.1.0.1/24", " 10.1.0.0/24", "ten/8"])
def test_cidr_test_raises_on_a_piece_that_is_no_strict_network(cidrs):
    with pytest.raises(ValueError):
        VnetManager._isUpdateCidrNeeded(argparse.Namespace(delete=False), "10.1.0.0/24," + cidrs, vnet("10.1.0.0/16"))


def test_serialise_and_dry_run_flag():
    assert VirtualWanOps.getSerialize([]) == []
    assert VnetManager.DryRun is False
    assert VnetManager.setDryRun() is None and VnetManager.setDryRun() is None
    assert VnetManager.DryRun is True
    VnetManager.DryRun = False
