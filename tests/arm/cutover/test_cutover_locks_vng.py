"""VNet lock removal and the gateway check."""
import pytest
from azure.mgmt.network.models import VirtualNetwork


def lock_writes(arm):
    return [c for c in arm.writes() if "/providers/Microsoft.Authorization/locks/" in c.path]


def test_two_locks_are_removed_one_per_call(TC, nc, arm, world, cred, lines):
    arm.lock(world.a, "first")
    arm.lock(world.a, "second")
    vnet = nc.virtual_networks.get("rg-a", "vnet.a")
    for _ in range(3):
        TC.deleteVnetLock(cred, vnet)
    deletes = lock_writes(arm)
    assert [(c.method, c.path.rsplit("/", 1)[-1]) for c in deletes] == [("DELETE", "first"), ("DELETE", "second")]
    # addressed at the VNet with an empty parent path
    assert all("/providers/Microsoft.Network//virtualNetworks/vnet.a/" in c.path for c in deletes)
    assert lines.info == ["- Delete vnet lock in vnet.a", "  delete lock first",
                          "- Delete vnet lock in vnet.a", "  delete lock second",
                          "- Delete vnet lock in vnet.a", "  no vnet lock found"]


def test_lock_left_alone(TC, nc, arm, world, cred, lines, monkeypatch):
    arm.lock(world.a, "keep")
    vnet = nc.virtual_networks.get("rg-a", "vnet.a")
    start = len(arm.calls)
    TC.deleteVnetLock(None, vnet)
    TC.deleteVnetLock(cred, None)
    assert arm.calls[start:] == [] and lines.records == []

    monkeypatch.setattr(TC, "DryRun", True)
    TC.deleteVnetLock(cred, vnet)
    assert lines.info == ["- Delete vnet lock in vnet.a", "  delete lock keep"] and lock_writes(arm) == []

    monkeypatch.setattr(TC, "DryRun", False)
    lines.clear()
    other = VirtualWithSub(vnet, "00000000-0000-0000-0000-0000000000ff")
    start = len(arm.calls)
    TC.deleteVnetLock(cred, other)
    assert lines.errors == [f"  **Error** credential of subscription {arm.SUB} does not hold vnet {other.id} "
                            "-- lock not deleted"]
    assert arm.calls[start:] == []


def VirtualWithSub(vnet, sub):
    """The same VNet as seen in another subscription."""
    parts = vnet.id.split("/")
    parts[2] = sub
    other = VirtualNetwork(id="/".join(parts))
    other.name = vnet.name
    return other


def test_gateway_check(TC, nc, arm, world, cred, lines):
    b = nc.virtual_networks.get("rg-b", "vnet-b")
    a = nc.virtual_networks.get("rg-a", "vnet.a")
    assert TC.isVnetWithVng(cred, b, TC.VPN) is True
    assert TC.isVnetWithVng(cred, b, TC.ER) is False
    assert TC.isVnetWithVng(cred, a, TC.VPN) is False
    assert lines.info == ["- vnet vnet-b has VNG - Vpn", "- vnet vnet-b has VNG but NOT type ExpressRoute",
                          "- vnet vnet.a has no VNG"]
    graph = [c for c in arm.calls if c.path.endswith("/providers/Microsoft.ResourceGraph/resources")]
    assert len(graph) == 3 and all(c.body["subscriptions"] == [arm.SUB] for c in graph)
    assert graph[0].body["options"]["resultFormat"] == "objectArray"


@pytest.mark.parametrize("bad", ["rg'x", "rg\\x"])
def test_gateway_check_refuses_a_quote(TC, arm, cred, lines, bad):
    vnet = VirtualNetwork(id=f"/subscriptions/{arm.SUB}/resourceGroups/{bad}/providers/Microsoft.Network/virtualNetworks/v")
    start = len(arm.calls)
    assert TC.isVnetWithVng(cred, vnet, TC.VPN) is False
    assert len(lines.errors) == 1 and lines.errors[0].startswith(
        "  **Error** value for a Resource Graph query holds a quote or a backslash: ")
    assert arm.calls[start:] == []
