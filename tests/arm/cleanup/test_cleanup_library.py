"""CleanUp in-process: the bounded wait with scripted pollers, a gateway left for a later run when a
connection or the gateway itself does not go, the original-table lookup by full VNet id, and the
refusal of quotes before a Resource Graph query."""
import types

import pytest

import azure_cleanup_world as cw
import azure_world as aw


class ScriptedPoller:
    """A long-running-operation handle: done after `finish_after` waits (None: never); `error` is
    raised by every wait (a failed operation)."""

    def __init__(self, finish_after=None, error=None):
        self.finish_after, self.error, self.waits = finish_after, error, []

    def wait(self, timeout=None):
        self.waits.append(timeout)
        if self.error is not None:
            raise self.error

    def done(self):
        return self.finish_after is not None and len(self.waits) >= self.finish_after


def rechecks(counts):
    return [f"  deleting, recheck in 30 sec - retry count {n}" for n in counts]


@pytest.mark.parametrize("finish_after, max_retry, waits, counts, alert, result", [
    (1, 20, [10], [], False, True),                       # done within the first 10 seconds
    (None, 20, [10] + [30] * 20, range(20, 0, -1), True, False),
    (21, 20, [10] + [30] * 20, range(20, 0, -1), False, True),  # done during the last wait
    (None, 0, [10], [], True, False),
    (None, -1, [10], [], False, False),
])
def test_wait_poller_bounds(CU, lines, finish_after, max_retry, waits, counts, alert, result):
    poller = ScriptedPoller(finish_after)
    assert CU.waitPoller(poller, 30, max_retry, "deleting", "to delete c1") is result
    assert poller.waits == waits
    assert lines.at("INFO") == rechecks(counts)
    assert lines.at("WARNING") == (["  **Alert** failed to delete c1"] if alert else [])


def test_wait_poller_lets_a_failed_operation_through(CU, lines):
    with pytest.raises(RuntimeError, match="operation failed"):
        CU.waitPoller(ScriptedPoller(error=RuntimeError("operation failed")), 30, 20, "deleting", "x")


@pytest.fixture
def gw_world(arm):
    """app1 in rg-app with an ExpressRoute gateway (public IP in rg-ip) and its connection c1."""
    world = aw.World(arm)
    vnet = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16")
    gw = cw.er_gateway(arm, vnet["id"], "app1-ergw", ip_group="rg-ip")
    cw.connection(arm, gw, "c1")
    return types.SimpleNamespace(vnet=vnet["id"], gw=gw["id"], ip=gw["properties"]["ipConfigurations"][0][
        "properties"]["publicIPAddress"]["id"], subnet=f"{vnet['id']}/subnets/GatewaySubnet",
        conn=f"/subscriptions/{arm.SUB}/resourceGroups/rg-app/providers/Microsoft.Network/connections/c1")


# how the ERROR lines name the gateway of gw_world
GATEWAY = "VNG app1-ergw of VNet app1 in resource group rg-app"


def deleted(arm):
    return [c.path.lower() for c in arm.calls if c.method == "DELETE"]


def test_connection_never_finishing_leaves_the_gateway_for_a_later_run(CU, lines, arm, nc, cred, gw_world,
                                                                        monkeypatch):
    poller = ScriptedPoller()
    monkeypatch.setattr(nc.virtual_network_gateway_connections, "begin_delete", lambda rg, name, **options: poller)
    vnet = nc.virtual_networks.get("rg-app", "app1")
    CU.deleteVngInVnet(nc, cred, vnet, "ExpressRoute")
    assert poller.waits == [10] + [30] * 20
    assert lines.at("INFO") == ["- Delete VNG ExpressRoute", "  vnet app1 has VNG ExpressRoute",
                                "  Delete connection c1 in resource group rg-app"] + rechecks(range(20, 0, -1))
    assert lines.at("WARNING") == ["  **Alert** failed to delete c1"]
    assert lines.at("ERROR") == [f"  **Error** {GATEWAY} left for a later run: deletion of c1 not finished"]
    assert deleted(arm) == []
    assert all(arm.get(i) for i in (gw_world.gw, gw_world.ip, gw_world.subnet))


@pytest.mark.parametrize("failing, whose, kept", [
    ("connections/c1", f"connection c1 of {GATEWAY}", ("gw", "ip", "subnet")),
    ("virtualNetworkGateways/app1-ergw", GATEWAY, ("ip", "subnet")),
])
def test_failed_deletion_leaves_what_depends_on_it(CU, lines, arm, nc, cred, gw_world, failing, whose, kept):
    arm.on("DELETE", f"*/{failing}".lower(), arm.Operation("Failed", message="deletion failed in the test"))
    vnet = nc.virtual_networks.get("rg-app", "app1")
    CU.deleteVngInVnet(nc, cred, vnet, "ExpressRoute")
    name = failing.rsplit("/", 1)[1]
    errors = lines.at("ERROR")
    # the fixed line, the line naming what the resource belongs to, and the gateway left
    assert len(errors) == 3 and errors[0].startswith(f"  **Error** Failed to delete {name} ")
    assert "deletion failed in the test" in errors[0]
    assert errors[1] == f"  **Error** {whose} not deleted"
    assert errors[2] == f"  **Error** {GATEWAY} left for a later run: deletion of {name} failed"
    for key in kept:
        assert arm.get(getattr(gw_world, key)) is not None, key
    assert not [p for p in deleted(arm) if p.endswith(("/app1-ergw-ip", "/gatewaysubnet"))]


def test_dry_run_logs_every_step_of_the_gateway_and_changes_nothing(CU, lines, arm, nc, cred, gw_world,
                                                                    monkeypatch):
    monkeypatch.setattr(CU, "DryRun", True)
    CU.deleteVngInVnet(nc, cred, nc.virtual_networks.get("rg-app", "app1"), "ExpressRoute")
    assert lines.at("INFO") == ["- Delete VNG ExpressRoute", "  vnet app1 has VNG ExpressRoute",
                                "  Delete connection c1 in resource group rg-app",
                                "  Delete VNG ExpressRoute app1-ergw", "  Delete public IP app1-ergw-ip",
                                "  Delete subnet GatewaySubnet"]
    assert arm.writes() == []


def test_original_tables_found_by_full_vnet_id(CU, lines, arm, nc):
    world = aw.World(arm)
    mine = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16", tables=("rt-a", "rt-b", "rt-c", "rt-d"))
    # a VNet of the same name in another group, with a staged table of its own
    twin = cw.vnet(arm, world, arm.SUB, "rg-twin", "app1", "10.2.0.0/16", tables=("rt-twin",))
    cw.cut_over(arm, mine["id"], default=None)
    cw.cut_over(arm, twin["id"], default=None)
    # Org_RT values that name no original: exactly "org_", and the prefix in capitals
    for table, value in (("rt-c-staged", "org_"), ("rt-d-staged", "ORG_rt-d")):
        found = arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/"
                        f"{table}")
        found["tags"] = {"Org_RT": value}
        arm.seed(found["id"], found)
    vnet = nc.virtual_networks.get("rg-app", "app1")

    found = {}
    CU.lookupOrgRoutingTable(nc, vnet, found)
    assert found == {"rt-a": "rt-a-staged", "rt-b": "rt-b-staged"}
    staged = "/subscriptions/{}/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/{}"
    assert lines.at("WARNING") == [
        "  **Alert** cannot find org_<routingTableId> in the Org_RT tag of new route table " + staged.format(arm.SUB, t)
        for t in ("rt-c-staged", "rt-d-staged")]

    # handed the subscription's listing, it lists nothing itself
    listed = list(nc.route_tables.list_all())
    before = len(arm.calls)
    again = {}
    CU.lookupOrgRoutingTable(nc, vnet, again, listed)
    assert again == found and len(arm.calls) == before


def test_a_vnet_id_with_a_quote_never_enters_a_query(CU, arm, cred):
    vnet = types.SimpleNamespace(id=f"/subscriptions/{arm.SUB}/resourceGroups/rg/providers/Microsoft.Network/"
                                    f"virtualNetworks/x' or 1==1 or name=~'y", name="x")
    with pytest.raises(ValueError, match="quote"):
        CU.isVngInVnet(cred, vnet, "ExpressRoute")
    assert not [c for c in arm.calls if "resourcegraph" in c.path.lower()]


@pytest.mark.parametrize("dry_run", [False, True])
def test_revert_record_removed_unless_dry_run_and_a_link_is_never_the_record(tmp_path, monkeypatch, caplog,
                                                                             dry_run):
    from xv.arm.res.Globals import Globals
    from xv.arm.terraform import Terraform

    monkeypatch.setattr(Terraform, "calls", [])
    monkeypatch.setattr(Terraform, "DryRun", dry_run)
    for holder, names in ((Globals, ("accountPath", "tmpPath", "relativeTmpPath")), (Terraform, ("base", "tmp"))):
        for name in names:
            monkeypatch.setattr(holder, name, getattr(holder, name))
    Globals.setupAccountPath(str(tmp_path / "acct"))
    Terraform.setTrafficCutoverTargetFolder()
    record = tmp_path / "acct" / "tmp" / "revert.json"
    assert not Terraform.isRevertInfoExist()

    record.parent.mkdir(parents=True)
    record.write_text("{}")
    assert Terraform.isRevertInfoExist()
    with caplog.at_level("INFO", logger="xv.arm.terraform"):
        Terraform.deleteRevertInfo()
    assert f"- Remove {record}" in caplog.messages
    assert record.exists() is dry_run

    # a symbolic link in its place is not the record: not found, and what it points at stays
    outside = tmp_path / "elsewhere.json"
    outside.write_text("keep")
    record.unlink(missing_ok=True)
    record.symlink_to(outside)
    assert not Terraform.isRevertInfoExist()
    caplog.clear()
    with caplog.at_level("INFO", logger="xv.arm.terraform"):
        Terraform.deleteRevertInfo()
    assert caplog.messages == [f"{record} NOT found"]
    assert record.is_symlink() and outside.read_text() == "keep"
