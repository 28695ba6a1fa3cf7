"""The class itself: its members in order, the module's collaborators, the constants, the name
deductions and the prefix filter."""
import ipaddress

import pytest
from azure.mgmt.network.models import AddressSpace, VirtualNetwork

from xv.arm import cutoverlib
from xv.arm.cutoverlib import TrafficCutover

MEMBERS = ["DryRun", "setDryRun", "isExpectedVpcPrefix", "discoverVpcCidr", "discoverSubnetAssociation",
           "isMainRtb", "discoverRoutingTable", "updateSubnetAssociation",
           "setDisableAllRoutingTablePropagationInVnet", "setDisableRoutingTablePropagation",
           "restoreRoutingTablePropagationInVnet", "getResources", "VPN", "ER", "isVnetWithVng", "deduceGwName",
           "region", "deduceGwNameWithSubnetCidr", "deduceTransitNameWithRegion", "getRemotePeering",
           "deletePeerings", "addPeerings", "disableUseRemoteGwInPeering", "restoreUseRemoteGwInPeering",
           "deleteVnetLock", "getTransitVnet", "attach_spoke_domain"]


def test_members_in_order_and_class_level():
    assert [k for k in vars(TrafficCutover) if not k.startswith("__")] == MEMBERS
    assert TrafficCutover.__module__ == "xv.arm.cutoverlib" and TrafficCutover.__mro__[1:] == (object,)
    for name in MEMBERS:
        if name not in ("DryRun", "VPN", "ER", "region"):
            assert isinstance(vars(TrafficCutover)[name], classmethod), name
    assert (TrafficCutover.VPN, TrafficCutover.ER) == ("Vpn", "ExpressRoute")
    assert list(TrafficCutover.region.items()) == [
        ("eastus", "use"), ("centralus", "usc"), ("westus", "usw"), ("westus2", "usw2"), ("northeurope", "eun"),
        ("westeurope", "euw"), ("southeastasia", "asse"), ("japaneast", "jae"), ("chinaeast2", "che2"),
        ("chinanorth2", "chn2")]


def test_collaborators_bound_in_order():
    names = [k for k in vars(cutoverlib) if not k.startswith("__")]
    assert names[:names.index("TrafficCutover")] == [
        "ipaddress", "logging", "ResourceGraphClient", "QueryRequest", "QueryRequestOptions",
        "NetworkManagementClient", "ManagementLockClient", "SurveyLib", "Terraform", "Quorvane",
        "AzureCredential", "ConfigContext", "VirtualWanOps", "Globals"]
    from azure.mgmt.resource import ManagementLockClient
    from xv.arm.surveylib import SurveyLib
    assert cutoverlib.ManagementLockClient is ManagementLockClient and cutoverlib.SurveyLib is SurveyLib


def test_dry_run_switch_stays_on(monkeypatch):
    monkeypatch.setattr(TrafficCutover, "DryRun", False)
    TrafficCutover.setDryRun()
    TrafficCutover.setDryRun()
    assert vars(TrafficCutover)["DryRun"] is True


@pytest.mark.parametrize("region, cidr, name", [
    ("eastus", "10.1.2.0/24", "azu-use-0a010200-gw"),
    ("westeurope", "172.16.0.0/16", "azu-euw-ac100000-gw"),
    ("westus2", "256.5.0.1", "azu-usw2-100050001-gw"),   # above 255: three digits; no "/": an address
    ("chinanorth2", "10.0.0.0.7/8", "azu-chn2-0a000000-gw"),
])
def test_gateway_name_from_subnet(region, cidr, name):
    assert TrafficCutover.deduceGwNameWithSubnetCidr(region, cidr) == name


def test_gateway_and_transit_names():
    assert [TrafficCutover.deduceTransitNameWithRegion(r) for r in TrafficCutover.region] == [
        f"azu-{short}-transit-gw" for short in TrafficCutover.region.values()]
    assert TrafficCutover.deduceGwName({}, "vpc-1", "web", 1234) == "web-1234-gw"
    assert TrafficCutover.deduceGwName({"vpc-1-1234": ""}, "vpc-1", "web", 1234) == ""
    for region in ("uksouth", "EastUS"):
        with pytest.raises(KeyError):
            TrafficCutover.deduceTransitNameWithRegion(region)
        with pytest.raises(KeyError):
            TrafficCutover.deduceGwNameWithSubnetCidr(region, "10.0.0.0/8")
    with pytest.raises(ValueError):
        TrafficCutover.deduceGwNameWithSubnetCidr("eastus", "10.x.0.0/16")
    with pytest.raises(IndexError):
        TrafficCutover.deduceGwNameWithSubnetCidr("eastus", "10.1/16")


def test_prefix_filter():
    allowed = [ipaddress.ip_network("10.0.0.0/8"), ipaddress.ip_network("192.168.1.0/24")]
    vnet = VirtualNetwork(address_space=AddressSpace(
        address_prefixes=["10.1.0.0/16", "172.16.0.0/16", "192.168.1.0/24", "fd00::/64", "192.168.0.0/16"]))
    assert TrafficCutover.discoverVpcCidr(vnet, {"allow_vnet_cidrs": allowed}) == ["10.1.0.0/16", "192.168.1.0/24"]
    assert TrafficCutover.isExpectedVpcPrefix("10.1.0.0/16", [ipaddress.ip_network("10.1.0.0/24")]) is False
    assert TrafficCutover.isExpectedVpcPrefix("10.1.0.0/16", []) is False
    # networks of different IP versions never match (no TypeError)
    assert TrafficCutover.isExpectedVpcPrefix("fd00::/64", [ipaddress.ip_network("0.0.0.0/0")]) is False
    assert TrafficCutover.isExpectedVpcPrefix("fd00::/64", [ipaddress.ip_network("::/0")]) is True
    with pytest.raises(KeyError):
        TrafficCutover.discoverVpcCidr(vnet, {})
