"""The cleanup command's steps chosen by `cleanup.resources`, and its scripted faults: each is
reported and the run goes on as far as is safe (subprocess, real SDK against the stand-in)."""
import pytest

import azure_cleanup_world as cw
import azure_world as aw
from armclean_helpers import assert_clean_output, deletes, rid

S1, S2 = "00000000-0000-0000-0000-000000000001", aw.SUB2
APP = rid(S1, "rg-app", "virtualNetworks", "app1")
HUB = rid(S2, "rg-hub", "virtualNetworks", "hub")
GATEWAY_QUERY = "| project id, resourceGroup, name, properties.gatewayType, properties.ipConfigurations"


def graph_queries(arm):
    return [c.body["query"] for c in arm.calls if c.path.lower() == "/providers/microsoft.resourcegraph/resources"]


@pytest.mark.parametrize("resources, peering_read, gateway_query", [
    (None, True, True),          # no `resources`: both steps
    ([], False, False),
    (["PEERING"], True, False),
    (["VNG_ER"], False, True),
])
def test_resources_choose_the_peering_and_gateway_steps(arm, cleanup, resources, peering_read, gateway_query):
    app = cw.app1(arm)
    cleanup.write(app.world, cleanup={} if resources is None else {"resources": resources})
    r = cleanup("--yaml_file", cleanup.yaml.name, "--dry_run")
    assert r.status == 0, r.output
    reads = [c.path.lower() for c in arm.calls if c.method == "GET"]
    assert (APP + "/virtualnetworkpeerings/p1" in reads) is peering_read
    own = [q for q in graph_queries(arm) if q.endswith(GATEWAY_QUERY) and f"{app.app}/subnets/GatewaySubnet" in q]
    assert bool(own) is gateway_query
    # the route-table steps do not depend on `resources`
    assert "  Delete route table rg-app:app1-web-rt" in r.stderr
    assert "  Delete route table rg-app2:app1-prestage" in r.stderr


def test_refused_route_table_delete_is_reported_and_every_vnet_is_done(arm, cleanup):
    app = cw.app1(arm)
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    arm.on("DELETE", "*/routetables/app1-web-rt", arm.Error(409, "Conflict", "refused by the test"))
    r = cleanup()
    assert r.status == 40, r.output
    assert_clean_output(r, arm)
    assert "  **Error** Failed to delete rg-app:app1-web-rt (Conflict) refused by the test" in r.stderr
    done = deletes(arm)
    assert rid(S1, "rg-app", "routeTables", "app1-db-rt") in done
    assert APP + "/subnets/gatewaysubnet" in done
    assert rid(S1, "rg-app2", "routeTables", "app1b-rt") in done


def test_failing_local_peering_delete_stops_that_vnet_only(arm, cleanup):
    app = cw.app1(arm)
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True})
    arm.on("DELETE", "*/virtualnetworkpeerings/p1", arm.Error(409, "Conflict", "peering refused by the test"))
    r = cleanup()
    assert r.status == 40, r.output
    assert_clean_output(r, arm)
    assert ("  **Error** cleanup of VNet app1 stopped: deletion of peering p1 of VNet app1 failed: (Conflict) "
            "peering refused by the test") in r.stderr
    done = deletes(arm)
    # the remote end and app1's gateway stay; the second app1 is cleaned
    assert HUB + "/virtualnetworkpeerings/hub-to-app1" not in done
    assert arm.get(app.gateway) is not None and arm.get(f"{app.hub}/virtualNetworkPeerings/hub-to-app1")
    assert rid(S1, "rg-app2", "routeTables", "app1b-rt") in done
    assert "  Delete route table rg-app2:app1-prestage" in r.stderr


def test_missing_remote_credential_skips_that_peering_and_the_next_is_handled(arm, cleanup):
    app = cw.app1(arm)
    hub1 = cw.er_hub(arm, S1, "rg-hub1", name="hub1", prefix="10.110.0.0/16")
    cw.peer(arm, app.app, "p2", hub1["id"], "hub1-to-app1")
    # credentials for the first subscription only: the hub's subscription has none
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True},
                  azure_cred={"app": aw.credential(arm, [S1])})
    r = cleanup()
    assert r.status == 40, r.output
    assert_clean_output(r, arm)
    assert f"  **Error** Cannot delete peering. Missing credential for remote subscription {S2}" in r.stderr
    done = deletes(arm)
    assert APP + "/virtualnetworkpeerings/p1" not in done
    assert APP + "/virtualnetworkpeerings/p2" in done
    assert rid(S1, "rg-hub1", "virtualNetworks", "hub1") + "/virtualnetworkpeerings/hub1-to-app1" in done
    assert arm.get(f"{app.app}/virtualNetworkPeerings/p1") is not None


def small_world(arm, listed_hub=False, public_ip=True):
    """app1 (rg-app) peered with an ExpressRoute hub of the same subscription (rg-hub); app1 with its
    own ExpressRoute gateway, with or without public IP."""
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    app = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16", tables=("app1-rt",), account=account)
    cw.cut_over(arm, app["id"])
    hub = cw.er_hub(arm, arm.SUB, "rg-hub")
    if listed_hub:
        account["vnets"].append("hub")
    cw.peer(arm, app["id"], "p1", hub["id"], "hub-to-app1")
    gw = cw.er_gateway(arm, app["id"], "app1-ergw", public_ip=public_ip)
    return world, app, hub, gw


def test_both_ends_listed_second_end_finds_its_peering_already_removed(arm, cleanup):
    world, app, hub, _ = small_world(arm, listed_hub=True)
    cleanup.write(world)
    r = cleanup()
    assert r.status == 0, r.output
    assert "  peering hub-to-app1 already removed -- skipped" in r.stderr
    assert f"**Alert** revert.json NOT found for account {arm.SUB}" in r.stderr
    assert arm.get(f"{app['id']}/virtualNetworkPeerings/p1") is None
    assert arm.get(f"{hub['id']}/virtualNetworkPeerings/hub-to-app1") is None


def test_gateway_without_public_ip_is_an_alert_and_its_subnet_still_goes(arm, cleanup):
    world, app, _, gw = small_world(arm, public_ip=False)
    cleanup.write(world, cleanup={"resources": ["VNG_ER"]})
    r = cleanup()
    assert r.status == 0, r.output
    assert "  **Alert** VNG app1-ergw has no public IP -- skipped" in r.stderr
    assert "  Delete public IP" not in r.stderr
    assert arm.get(gw["id"]) is None
    assert arm.get(f"{app['id']}/subnets/GatewaySubnet") is None
    assert rid(S1, "rg-app", "virtualNetworks", "app1") + "/subnets/gatewaysubnet" in deletes(arm)


def test_refused_listing_stops_its_subscription_only_and_keeps_its_revert_record(arm, cleanup):
    aw.grant(arm, S2)
    world = aw.World(arm)
    for sub, account, name in ((S1, "azure-one", "app1"), (S2, "azure-two", "app2")):
        entry = world.account(sub, account)
        made = cw.vnet(arm, world, sub, "rg-app", name, "10.1.0.0/16", tables=(f"{name}-rt",), account=entry)
        cw.cut_over(arm, made["id"])
        cw.revert_record(cleanup.output, account)
    cleanup.write(world)
    arm.on("GET", f"/subscriptions/{S1}/providers/microsoft.network/virtualnetworks",
           arm.Error(403, "AuthorizationFailed", "listing refused by the test"))
    r = cleanup()
    assert r.status == 40, r.output
    assert f"  **Error** cleanup of subscription {S1} stopped: (AuthorizationFailed) listing refused" in r.stderr
    assert (cleanup.output / "azure-one/tmp/revert.json").exists()
    assert not (cleanup.output / "azure-two/tmp/revert.json").exists()
    assert deletes(arm) == [rid(S2, "rg-app", "routeTables", "app2-rt"),
                            rid(S2, "rg-app", "routeTables", "app2-prestage")]
