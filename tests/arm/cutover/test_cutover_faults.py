"""Skips and failures of the cut-over steps, with their lines; an ERROR ends a process with 40."""
import textwrap

import pytest
from armcut_helpers import SECRET_ENV, args, grant, settings

PREFIX = "qv-peer-"
HUB_VNET = "HV_hub-1_12345678-1234-1234-1234-123456789abc"


def vnet_a(nc):
    return nc.virtual_networks.get("rg-a", "vnet.a")


def peering_writes(arm):
    return [(c.method, c.path.rsplit("/", 1)[-1]) for c in arm.writes() if "virtualNetworkPeerings" in c.path]


# Each case: how to change the world, what deletePeerings logs beyond its opening line, whether
# the pair is recorded and which peering ends are deleted.
def excluded(arm, world):
    arm.peering(world.a, "qv-peer-spoke", world.b)


def hub(arm, world):
    h = arm.vnet(arm.SUB, "rg-b", HUB_VNET, prefixes=("10.8.0.0/16",))
    arm.peering(world.a, "to-hub", h["id"], useRemoteGateways=True)


def no_credential(arm, world):
    arm.principal(subscriptions=("sub-far",))
    arm.group("sub-far", "rg-f")
    far = arm.vnet("sub-far", "rg-f", "vnet-far", prefixes=("10.7.0.0/16",))
    arm.peering(world.a, "to-far", far["id"])
    arm.peering(far["id"], "back", world.a)


def one_sided(arm, world):
    c = arm.vnet(arm.SUB, "rg-b", "vnet-c", prefixes=("10.6.0.0/16",))
    arm.peering(world.a, "to-c", c["id"])


@pytest.mark.parametrize("change, logged, errors", [
    (excluded, ["  controller created peering qv-peer-spoke -- skipped"], []),
    (hub, ["  virtual hub connection to-hub -- skipped"], []),
    (no_credential, [],
     ["  **Error** Cannot delete peering. Missing credential for remote subscription sub-far"]),
    (one_sided, ["  local peering name: to-c", "  failed to found remote peering info"],
     ["  **Error** remote end of peering to-c not found -- peering kept"]),
], ids=["controller-prefix", "hub", "no-remote-credential", "remote-end-missing"])
def test_peerings_left_in_place(TC, nc, arm, world, lines, change, logged, errors):
    change(arm, world)
    pairs = TC.deletePeerings(arm.SUB, vnet_a(nc), nc, PREFIX)
    assert [p["localPeeringName"] for p in pairs] == ["to-b"]
    skipped = [m for m in lines.info if "to-b" not in m and "to-a" not in m and m != "  remote peering name: to-a"]
    assert skipped == ["- Delete peerings"] + logged
    assert lines.errors == errors
    assert peering_writes(arm) == [("DELETE", "to-b"), ("DELETE", "to-a")]


def test_delete_and_create_failures_go_on_with_the_other_end(TC, nc, arm, world, lines):
    arm.on("DELETE", "*/virtualNetworkPeerings/to-b", arm.Error(403, "AuthorizationFailed", "no delete for you"))
    pairs = TC.deletePeerings(arm.SUB, vnet_a(nc), nc)
    assert len(pairs) == 1 and lines.errors[0].startswith("  **Error** Failed to delete peering to-b -")
    assert "no delete for you" in lines.errors[0]
    assert arm.get(f"{world.a}/virtualNetworkPeerings/to-b") and not arm.get(f"{world.b}/virtualNetworkPeerings/to-a")
    lines.clear()
    arm.on("PUT", "*/virtualNetworkPeerings/to-b", arm.Operation("Failed"))
    TC.addPeerings(pairs)
    assert lines.errors and lines.errors[0].startswith("  **Error** Failed to add peering to-b -")
    assert "  add remote peering to-a to vnet-b" in lines.info
    assert arm.get(f"{world.b}/virtualNetworkPeerings/to-a")


def test_missing_credentials(TC, arm, world, lines):
    grant()  # the configuration context knows no subscription
    from azure.mgmt.network.models import VirtualNetwork
    assert TC.deletePeerings(arm.SUB, VirtualNetwork(id=world.a)) == []
    assert lines.errors == [f"  **Error** Cannot delete peering. Missing credential for subscription {arm.SUB}"]
    lines.clear()
    record = {"localSubscriptionId": "sub-x", "localRgName": "rg-a", "localVnetName": "vnet.a",
              "localPeeringName": "p1", "localPeering": {}, "remoteSubscriptionId": "sub-y", "remoteRgName": "rg-b",
              "remoteVnetName": "vnet-b", "remotePeeringName": "p2", "remotePeering": {}}
    TC.addPeerings([record, dict(record, localPeeringName="p3", remotePeeringName="p4")])
    assert lines.errors == [f"  **Error** Cannot add peering {p}. Missing credential for subscription {s}"
                            for p, s in (("p1", "sub-x"), ("p2", "sub-y"), ("p3", "sub-x"), ("p4", "sub-y"))]
    assert arm.writes() == []


@pytest.mark.parametrize("answer", ["refused", "failed"])
def test_refused_or_failed_updates_are_errors_without_record(TC, nc, arm, world, lines, answer):
    bad = (lambda: arm.Error(409, "Conflict", "busy")) if answer == "refused" else (lambda: arm.Operation("Failed"))
    arm.on("PUT", "*/routeTables/rt.orig-copy", bad())
    arm.on("PUT", "*/virtualNetworkPeerings/to-b", bad())
    vnet = vnet_a(nc)
    props = TC.setDisableAllRoutingTablePropagationInVnet(
        args(False), nc, vnet, ["vnet.a-main-1:rg-a", "vnet.a-main-2:other-rg"], {"rt.orig": "rt.orig-copy"}, True)
    assert [p["route_table_name"] for p in props] == ["vnet.a-main-1"]
    assert len(lines.errors) == 1 and lines.errors[0].startswith("  **Error** propagation of rt.orig-copy not changed: ")
    assert TC.disableUseRemoteGwInPeering(arm.SUB, nc, vnet) == []
    assert lines.errors[1].startswith("  **Error** use_remote_gateways of peering to-b not changed: ")


def test_missing_tables_and_peerings_are_not_errors(TC, nc, arm, world, lines):
    vnet = vnet_a(nc)
    assert TC.setDisableRoutingTablePropagation(nc, vnet, "gone", True) is None
    assert lines.records[-2:] == [("INFO", "  **Alert** gone not found"), ("DEBUG", lines.records[-1][1])]
    lines.clear()
    TC.restoreRoutingTablePropagationInVnet(nc, [{"resource_group": "rg-a", "route_table_name": "gone"},
                                                 {"resource_group": "rg-a", "route_table_name": "vnet.a-main-2",
                                                  "disable_bgp_route_propagation": False}])
    assert lines.info == ["- Restore propagate-gateway-route in UDR route table", "  **Alert** gone not found",
                          "  enable propagate-gateway-route in vnet.a-main-2"]
    assert arm.get(world.tables["vnet.a-main-2"])["properties"]["disableBgpRoutePropagation"] is False
    lines.clear()
    record = {"localRgName": "rg-a", "localVnetName": "vnet.a", "localPeeringName": "gone",
              "localPeering": {"use_remote_gateways": True}}
    TC.restoreUseRemoteGwInPeering(nc, [record, dict(record, localPeeringName="to-b")])
    assert len(lines.alerts) == 1 and not lines.errors
    assert lines.info[-1] == "  set use_remote_gateways to True in to-b"


def test_subnet_switch_skips_and_unreadable_tables(TC, nc, arm, world, lines):
    """A second forward run moves nothing; a copy that cannot be read skips its subnet; a missing
    main table stops the run."""
    vnet = vnet_a(nc)
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt.orig": "rt.orig-copy"})
    lines.clear()
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt.orig": "rt.orig-copy"})
    assert lines.alerts == ["  **Alert** app.1 associated to rt.orig-copy not copied -- skipped",
                            "  **Alert** db associated to vnet.a-main-1 not copied -- skipped",
                            "  **Alert** bare associated to vnet.a-main-2 not copied -- skipped",
                            "  **Alert** web.2 associated to rt.orig-copy not copied -- skipped"]
    lines.clear()
    arm.subnet(world.a, "late", "10.1.9.0/24", route_table=world.tables["rt.other"])
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt.other": "no-such-copy"})
    assert len(lines.errors) == 1 and lines.errors[0].startswith("  **Error** ")
    lines.clear()
    arm.subnet(world.a, "naked", "10.1.10.0/24")
    writes = len(arm.writes())
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {})
    # "naked" goes to main-1 (the counter starts at 0 in each call)
    assert lines.info[-1] == "  associate naked to vnet.a-main-1"
    assert len(arm.writes()) == writes + 1


def test_copy_outside_the_vnet_group_is_not_staged(TC, nc, arm, world, lines):
    arm.route_table(arm.SUB, "rg-b", "rt.far-copy", tags={"Org_RT": "org_rt.orig"})
    arm.route_table(arm.SUB, "rg-b", "vnet.a-main-1")  # a main table's name in another group: no main table
    rtb_map = {}
    staged = TC.discoverRoutingTable(nc, False, vnet_a(nc), rtb_map)
    far = arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg-b/providers/Microsoft.Network/routeTables/rt.far-copy")
    assert staged == ["vnet.a-main-1:rg-a", "vnet.a-main-2:rg-a", "rt.orig-copy:rg-a"]
    assert rtb_map == {"rt.orig": "rt.orig-copy"}
    assert lines.alerts == [f"  **Alert** copy {far['id']} is not in resource group rg-a -- skipped"]


def test_an_error_ends_the_process_with_forty(run, arm, world, TC):
    lock = arm.lock(world.a, "keep-me")
    arm.on("DELETE", "*/locks/keep-me", arm.Error(403, "AuthorizationFailed", "no rights"))
    driver = textwrap.dedent(f"""
        import logging.config, sys, time
        time.sleep = lambda s: None
        from xv.logsetup import logging_config
        logging.config.dictConfig(logging_config)
        from xv.arm.res.ConfigContext import ConfigContext
        from xv.arm.cutoverlib import TrafficCutover, NetworkManagementClient
        from xv.arm.res.ConfigContext import armEndpoint
        from xv.core.ProcessExitStatus import ProcessExitStatus
        ConfigContext().setSubscriptionMap({{"{arm.SUB}": {{"secret_env": "{SECRET_ENV}", "app_id": "{arm.CLIENT}",
                                                          "dir_id": "{arm.TENANT}"}}}})
        cred = ConfigContext().generateAzureCredential("{arm.SUB}")
        vnet = NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint()).virtual_networks.get("rg-a", "vnet.a")
        TrafficCutover.deleteVnetLock(cred, vnet)
        sys.exit(ProcessExitStatus().getStatus())
    """)
    result = run.code(driver, env={**arm.env(), SECRET_ENV: arm.SECRET})
    assert result.status == 40, result.output
    errors = [line for line in result.output.splitlines() if "**Error**" in line]
    assert len(errors) == 2 and "no rights" in errors[0], result.output
    assert errors[1] == "  **Error** lock of VNet vnet.a in resource group rg-a not removed"
    assert arm.get(lock["id"])
    assert arm.SECRET not in result.output and not any(t in result.output for t in arm.tokens)


def test_propagation_read_refused_and_recorded_value_restored(TC, nc, arm, world, lines):
    vnet = vnet_a(nc)
    arm.on("GET", "*/routeTables/vnet.a-main-1", arm.Error(403, "AuthorizationFailed", "no read"))
    assert TC.setDisableRoutingTablePropagation(nc, vnet, "vnet.a-main-1", True) is None
    assert lines.errors == [lines.errors[0]] and lines.errors[0].startswith(
        "  **Error** propagation of vnet.a-main-1 not changed: ") and "no read" in lines.errors[0]
    lines.clear()
    # a record of a table that had propagation off gets it off again, and the line says so
    TC.restoreRoutingTablePropagationInVnet(nc, [{"vnet": "vnet.a", "resource_group": "rg-a",
                                                  "route_table_name": "vnet.a-main-1",
                                                  "disable_bgp_route_propagation": True}])
    assert lines.info[-1] == "  disable propagate-gateway-route in vnet.a-main-1"
    assert arm.get(world.tables["vnet.a-main-1"])["properties"]["disableBgpRoutePropagation"] is True


def test_revert_without_default_table_dissociates(TC, nc, arm, world, lines):
    vnet = vnet_a(nc)
    TC.updateSubnetAssociation(settings(), False, nc, vnet, {"rt.orig": "rt.orig-copy"})
    lines.clear()
    TC.updateSubnetAssociation(settings(default="missing"), True, nc, vnet, {"rt.orig-copy": "rt.orig"})
    assert lines.info[:2] == ["- Switch subnet to route-table association", "  **Alert** vnet.a-missing not found"]
    assert "  re-associate db from vnet.a-main-1 to None" in lines.info
    assert "routeTable" not in arm.get(f"{world.a}/subnets/db")["properties"]


def test_remote_end_is_the_peering_back_to_this_very_vnet(TC, cred, arm, world, lines):
    """A peering of the remote VNet to a VNet of the same group and name in another subscription is
    not the remote end; letter case of the ids plays no part."""
    other = world.a.replace(arm.SUB, "00000000-0000-0000-0000-0000000000ee")
    arm.peering(world.b, "decoy", other)
    local_peer = f"{world.a}/virtualNetworkPeerings/to-b"
    rg, name, peering, obj = TC.getRemotePeering(cred, world.b, local_peer.upper())
    assert (rg, name, peering, obj.name) == ("rg-b", "vnet-b", "to-a", "to-a")
    assert TC.getRemotePeering(cred, world.b, other + "/virtualNetworkPeerings/x")[2] == "decoy"


def test_failed_subnet_update_reaches_the_caller(TC, nc, arm, world, lines):
    from azure.core.exceptions import HttpResponseError
    from xv.arm.terraform import Terraform
    arm.on("PUT", "*/subnets/db", arm.Operation("Failed"))
    with pytest.raises(HttpResponseError):
        TC.updateSubnetAssociation(settings(), False, nc, vnet_a(nc), {"rt.orig": "rt.orig-copy"})
    # app.1 moved before the failure and stays moved; db's record was handed over before its update
    assert [r["subnet_id"].rsplit("/", 1)[-1] for _, r in Terraform.calls] == ["app.1", "db"]
    assert arm.get(f"{world.a}/subnets/app.1")["properties"]["routeTable"]["id"] == world.tables["rt.orig-copy"]
    assert arm.get(f"{world.a}/subnets/db")["properties"]["routeTable"]["id"] == world.tables["vnet.a-prestage"]
