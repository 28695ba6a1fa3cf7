"""What the cleanup asks Azure, beyond what it must: each delete polled at the interval Azure asks and
ended by its operation's outcome (no read of its Location), a Failed operation an ERROR naming the
resource, the hub VNet read once per peering, a group's connections listed once per run, and the
record the library keeps of what a later run must finish."""
import json

import pytest

import azure_cleanup_world as cw
import azure_world as aw


def polls(arm, since=0):
    return [c for c in arm.calls[since:] if "/operations/" in c.path.lower() or "/operationresults/" in c.path.lower()]


@pytest.mark.parametrize("in_progress", [0, 3])
def test_a_delete_is_polled_at_the_interval_azure_asks_until_its_end(CU, arm, nc, monkeypatch, in_progress):
    waits = []
    monkeypatch.setattr("time.sleep", waits.append)
    arm.route_table(arm.SUB, "rg-app", "old-rt")
    if in_progress:
        arm.on("DELETE", "*/routetables/old-rt", arm.Operation("InProgress", polls=in_progress))
    before = len(arm.calls)
    CU.deleteRoutingTable(nc, "rg-app", "old-rt")
    # one poll per answer of the operation, none of its Location; after the first, each one after the
    # wait Azure asked (Retry-After: 1)
    assert len(polls(arm, before)) == in_progress + 1
    served = [c.method for c in arm.calls[before:] if "/oauth2/" not in c.path and "/.well-known/" not in c.path]
    assert served == ["DELETE"] + ["GET"] * (in_progress + 1)
    assert waits == [1] * in_progress


@pytest.mark.parametrize("kind, seed, call", [
    ("route table", lambda arm, g: arm.route_table(arm.SUB, "rg-app", "old-rt"),
     lambda CU, nc, cred, g: CU.deleteRoutingTable(nc, "rg-app", "old-rt")),
    ("public IP", None, lambda CU, nc, cred, g: CU.deleteVngInVnet(nc, cred, nc.virtual_networks.get("rg-app", "app1"),
                                                                  "ExpressRoute")),
    ("GatewaySubnet", None, lambda CU, nc, cred, g: CU.deleteVngInVnet(
        nc, cred, nc.virtual_networks.get("rg-app", "app1"), "ExpressRoute")),
    ("connection", None, lambda CU, nc, cred, g: CU.deleteVngInVnet(
        nc, cred, nc.virtual_networks.get("rg-app", "app1"), "ExpressRoute")),
    ("VNG", None, lambda CU, nc, cred, g: CU.deleteVngInVnet(nc, cred, nc.virtual_networks.get("rg-app", "app1"),
                                                            "ExpressRoute")),
])
def test_an_operation_ending_failed_is_an_error_naming_the_resource(CU, lines, arm, nc, cred, kind, seed, call):
    world = aw.World(arm)
    vnet = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16")
    gw = cw.er_gateway(arm, vnet["id"], "app1-ergw")
    cw.connection(arm, gw, "c1")
    if seed:
        seed(arm, gw)
    glob, name = {"route table": ("*/routetables/old-rt", "rg-app:old-rt"),
                  "public IP": ("*/publicipaddresses/app1-ergw-ip", "app1-ergw-ip"),
                  "GatewaySubnet": ("*/subnets/gatewaysubnet", "GatewaySubnet"),
                  "connection": ("*/connections/c1", "c1"),
                  "VNG": ("*/virtualnetworkgateways/app1-ergw", "app1-ergw")}[kind]
    arm.on("DELETE", glob, arm.Operation("Failed", message="failed by the test"))
    call(CU, nc, cred, gw)
    errors = lines.at("ERROR")
    assert any(f"Failed to delete {name} " in e and "failed by the test" in e for e in errors), errors


def test_the_public_ip_is_recorded_before_the_gateway_goes_and_deleted_by_the_next_run(CU, lines, arm, nc, cred,
                                                                                        tmp_path, monkeypatch):
    record = tmp_path / "acct" / "tmp" / "cleanup-record.json"
    monkeypatch.setattr(CU, "RecordPath", str(record))
    monkeypatch.setattr(CU, "RecordBase", str(tmp_path))
    world = aw.World(arm)
    vnet = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16")
    gw = cw.er_gateway(arm, vnet["id"], "app1-ergw", ip_group="rg-ip")
    ip = gw["properties"]["ipConfigurations"][0]["properties"]["publicIPAddress"]["id"]
    seen = {}
    arm.on("DELETE", "*/virtualnetworkgateways/app1-ergw",
           arm.Hook(lambda call: seen.setdefault("record", json.loads(record.read_text()))))
    arm.on("DELETE", "*/publicipaddresses/app1-ergw-ip", arm.Error(409, "Conflict", "not now"))
    CU.deleteVngInVnet(nc, cred, nc.virtual_networks.get("rg-app", "app1"), "ExpressRoute")
    assert seen["record"] == {"peerings": [], "publicIps": [{"gatewayId": gw["id"], "publicIpId": ip,
                                                            "vnetName": "app1"}]}
    assert arm.get(gw["id"]) is None and arm.get(ip) is not None
    assert json.loads(record.read_text())["publicIps"][0]["publicIpId"] == ip

    # the next run no longer finds the gateway; the record names the public IP
    CU.finishRecorded()
    assert arm.get(ip) is None
    assert not record.exists()
    assert "  VNG app1-ergw already removed, its public IP recorded by an earlier run" in lines.at("INFO")


def test_a_record_behind_a_link_is_neither_read_nor_written(CU, arm, tmp_path, monkeypatch):
    outside = tmp_path / "outside.json"
    outside.write_text(json.dumps({"peerings": [], "publicIps": [{"gatewayId": "x", "publicIpId": "y"}]}))
    record = tmp_path / "acct" / "tmp" / "cleanup-record.json"
    record.parent.mkdir(parents=True)
    record.symlink_to(outside)
    monkeypatch.setattr(CU, "RecordPath", str(record))
    monkeypatch.setattr(CU, "RecordBase", str(tmp_path / "acct"))
    with pytest.raises(ValueError, match="symbolic link"):
        CU.finishRecorded()
    assert record.is_symlink() and "publicIpId" in outside.read_text()


def test_the_hub_is_read_once_per_peering_and_connections_once_per_group(arm, cleanup):
    """Two listed VNets of one group, each with a gateway and a connection, both peered with one hub."""
    aw.grant(arm, aw.SUB2)
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    hub = cw.er_hub(arm, aw.SUB2, "rg-hub")
    for i in range(2):
        v = cw.vnet(arm, world, arm.SUB, "rg-app", f"app{i}", f"10.{i + 1}.0.0/16", tables=(f"app{i}-rt",),
                    account=account)
        cw.cut_over(arm, v["id"])
        cw.connection(arm, cw.er_gateway(arm, v["id"], f"app{i}-ergw"), f"c{i}")
        cw.peer(arm, v["id"], f"p{i}", hub["id"], f"hub-to-app{i}")
    cleanup.write(world)
    r = cleanup()
    assert r.status == 0, r.output
    gets = [c.path.lower() for c in arm.calls if c.method == "GET"]
    assert gets.count(hub["id"].lower()) == 2  # once per peering, not twice
    listings = [p for p in gets if p.endswith("/resourcegroups/rg-app/providers/microsoft.network/connections")]
    assert len(listings) == 1
    assert arm.get(f"{hub['id']}/virtualNetworkPeerings/hub-to-app0") is None
    assert arm.get(f"{hub['id']}/virtualNetworkPeerings/hub-to-app1") is None
    # every delete polled once: eight long-running deletes per VNet, one poll each
    assert len(polls(arm)) == len([c for c in arm.writes() if c.method == "DELETE"]) == 16
