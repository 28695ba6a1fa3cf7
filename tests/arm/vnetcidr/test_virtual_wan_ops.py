"""VirtualWanOps in-process against the Resource Manager stand-in: a hub name that could break the
Resource Graph query, dry run, and the re-creation that fails for one record only."""
import json
import logging

import pytest
from azure.mgmt.network import NetworkManagementClient

from arm.vnetcidr.cidrworld import GUID, OTHER_SUB, SECRET_ENV
from xv.arm.res.ConfigContext import ConfigContext, armEndpoint, makeCredential
from xv.arm.res.VirtualWanOps import VirtualWanOps
from xv.arm.vnetkeeper import VnetManager

LOGGER = "xv.arm.res.VirtualWanOps"


@pytest.fixture
def ctx(arm, monkeypatch, caplog):
    monkeypatch.setattr("time.sleep", lambda s: None)
    monkeypatch.setenv(SECRET_ENV, arm.SECRET)
    caplog.set_level(logging.DEBUG, logger="xv")
    context = ConfigContext()
    context.setSubscriptionMap({arm.SUB: {"secret_env": SECRET_ENV, "app_id": arm.CLIENT, "dir_id": arm.TENANT}})
    return context


def network(arm):
    return NetworkManagementClient(makeCredential(arm.TENANT, arm.CLIENT, arm.SECRET), arm.SUB,
                                   base_url=armEndpoint())


def vnet_model(arm, name):
    return VnetManager.getVnet(name, network(arm))


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER and (level is None or r.levelno == level)]


def test_hub_name_with_a_quote_never_reaches_the_query(arm, ctx, caplog):
    a = arm.vnet(arm.SUB, "rg-a", "vnet-a")
    arm.peering(a["id"], "to-hub", f"/subscriptions/{OTHER_SUB}/resourceGroups/rg/providers/Microsoft.Network/"
                                    f"virtualNetworks/HV_hub' or name contains '_{GUID}")
    found = VirtualWanOps.deleteVHubConnection(vnet_model(arm, "vnet-a"), {"vwan": None})
    assert found == []
    errors = messages(caplog, logging.ERROR)
    # the failure's line, then the line naming the VNet it concerns
    assert len(errors) == 2 and "holds a quote" in errors[0]
    assert errors[1] == "  **Error** concerns vnet vnet-a (its peering to-hub)"
    assert not [c for c in arm.calls if "resourcegraph" in c.path.lower()]
    assert arm.writes() == []


def test_dry_run_finds_the_connection_and_deletes_nothing(arm, ctx, caplog):
    a = arm.vnet(arm.SUB, "rg-a", "vnet-a")
    hub = arm.hub(arm.SUB, "rg-hub", "hub1")
    conn = arm.hub_connection(hub["id"], "conn-a", a["id"])
    ctx.setDryRun()
    found = VirtualWanOps.deleteVHubConnection(vnet_model(arm, "vnet-a"), {"vwan": None})
    assert [c.id.lower() for c in found] == [conn["id"].lower()]
    records = VirtualWanOps.getSerialize(found)
    VirtualWanOps.restoreVhcConnection(vnet_model(arm, "vnet-a"), {}, records)
    assert arm.writes() == []
    assert "  delete connection conn-a in hub1 (rg-hub in " + arm.SUB + ")" in messages(caplog)
    assert "  create connection conn-a to hub1 (rg-hub in " + arm.SUB + ")" in messages(caplog)


def test_a_failed_recreation_logs_its_record_and_the_next_one_follows(arm, ctx, caplog):
    a = arm.vnet(arm.SUB, "rg-a", "vnet-a")
    hub1 = arm.hub(arm.SUB, "rg-hub", "hub1")
    hub2 = arm.hub(arm.SUB, "rg-hub2", "hub2")
    arm.hub_connection(hub1["id"], "conn-1", a["id"])
    arm.hub_connection(hub2["id"], "conn-2", a["id"], enableInternetSecurity=True)
    context = {"vwan": None}  # each hub found through the Resource Graph
    vnet = vnet_model(arm, "vnet-a")
    records = VirtualWanOps.getSerialize(VirtualWanOps.deleteVHubConnection(vnet, context))
    assert [r["name"] for r in records] == ["conn-1", "conn-2"]
    assert json.loads(json.dumps(records)) == records  # plain JSON, storable as it is
    assert arm.get(f"{hub1['id']}/hubVirtualNetworkConnections/conn-1") is None
    assert arm.get(f"{hub2['id']}/hubVirtualNetworkConnections/conn-2") is None

    arm.on("PUT", "*/hubVirtualNetworkConnections/conn-1", arm.Error(400, "Conflict", "refused by the test"))
    VirtualWanOps.restoreVhcConnection(vnet, context, records)
    errors = messages(caplog, logging.ERROR)
    # the failure's own line is "  **Error** " and the service's text, nothing after it; the VNet and
    # the record to re-create the connection from come on the line right after it
    assert len(errors) == 2, errors
    assert errors[0].startswith("  **Error** (Conflict) refused by the test"), errors
    assert errors[0].endswith("Message: refused by the test") and "conn-1" not in errors[0], errors
    assert errors[1].startswith("  **Error** concerns vnet vnet-a (connection conn-1 not re-created"), errors
    assert json.dumps(records[0]) in errors[1]
    assert arm.get(f"{hub1['id']}/hubVirtualNetworkConnections/conn-1") is None
    again = arm.get(f"{hub2['id']}/hubVirtualNetworkConnections/conn-2")
    assert again["properties"]["enableInternetSecurity"] is True


def test_two_peerings_to_one_hub_take_its_connection_down_once(arm, ctx):
    a = arm.vnet(arm.SUB, "rg-a", "vnet-a")
    hub = arm.hub(arm.SUB, "rg-hub", "hub1")
    arm.hub_connection(hub["id"], "conn-a", a["id"])
    arm.peering(a["id"], "second-to-hub", f"/subscriptions/{OTHER_SUB}/resourceGroups/rg/providers/"
                                          f"Microsoft.Network/virtualNetworks/HV_hub1_{GUID}")
    found = VirtualWanOps.deleteVHubConnection(vnet_model(arm, "vnet-a"), {"vwan": None})
    assert [c.name for c in found] == ["conn-a"]
    assert [(c.method, c.path.rsplit("/", 1)[1]) for c in arm.writes()] == [("DELETE", "conn-a")]
