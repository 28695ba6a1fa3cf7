"""A VNet cut over and back, for real and in dry run, through the real SDK against the stand-in."""
from armcut_helpers import args, settings

PREFIX = "qv-peer-"


def state(nc):
    """What a revert must bring back: subnets and their tables, route tables and their propagation,
    peerings and their flags, keyed by full id (lower case)."""
    out = {}
    for rg, vnet in (("rg-a", "vnet.a"), ("rg-b", "vnet-b")):
        for s in nc.subnets.list(rg, vnet):
            out[s.id.lower()] = (s.name, s.route_table.id.lower() if s.route_table else None)
        for p in nc.virtual_network_peerings.list(rg, vnet):
            out[p.id.lower()] = (p.name, p.remote_virtual_network.id.lower(), p.allow_virtual_network_access,
                                 p.allow_forwarded_traffic, p.allow_gateway_transit, p.use_remote_gateways)
    for t in nc.route_tables.list_all():
        out[t.id.lower()] = (t.name, bool(t.disable_bgp_route_propagation))
    return out


def forward(TC, nc, arm):
    vnet = nc.virtual_networks.get("rg-a", "vnet.a")
    rtb_map = {}
    staged = TC.discoverRoutingTable(nc, False, vnet, rtb_map)
    TC.updateSubnetAssociation(settings(), False, nc, vnet, rtb_map)
    props = TC.setDisableAllRoutingTablePropagationInVnet(args(False), nc, vnet, staged, rtb_map, True)
    remote_gw = TC.disableUseRemoteGwInPeering(arm.SUB, nc, vnet, PREFIX)
    pairs = TC.deletePeerings(arm.SUB, vnet, nc, PREFIX)
    return staged, rtb_map, props, remote_gw, pairs


def revert(TC, nc, props, remote_gw, pairs):
    vnet = nc.virtual_networks.get("rg-a", "vnet.a")
    rtb_map = {}
    staged = TC.discoverRoutingTable(nc, True, vnet, rtb_map)
    TC.updateSubnetAssociation(settings(), True, nc, vnet, rtb_map)
    TC.restoreRoutingTablePropagationInVnet(nc, props)
    TC.addPeerings(pairs)
    TC.restoreUseRemoteGwInPeering(nc, remote_gw)
    return staged, rtb_map


def sub_id(world, name):
    return f"{world.a}/subnets/{name}"


FORWARD_LINES = [
    "- Switch subnet to route-table association",
    "  switch app.1 from rt.orig to rt.orig-copy",
    "  associate db to vnet.a-main-1",
    "  associate bare to vnet.a-main-2",
    "  found Azure GatewaySubnet -- skipped ",
    "  files delegated to Microsoft.Netapp/volumes -- skipped",
    "  spoke gw subnet quorvane-spoke-gw.1 -- skipped",
    "  switch web.2 from rt.orig to rt.orig-copy",
    "- Disable propagate-gateway-route in UDR route table",
    "  disable propagate-gateway-route in vnet.a-main-1",
    "  disable propagate-gateway-route in rt.orig-copy",
    "- Disable use_remote_gateways in peerings",
    "  disable use_remote_gateways in peering to-b",
    "- Delete peerings",
    "  local peering name: to-b",
    "  remote peering name: to-a",
    "  delete peering to-b",
    "  delete peering to-a",
]

REVERT_LINES = [
    "- Switch subnet to route-table association",
    "  switch app.1 from rt.orig-copy to rt.orig",
    "  re-associate db from vnet.a-main-1 to vnet.a-prestage",
    "  re-associate bare from vnet.a-main-2 to vnet.a-prestage",
    "  found Azure GatewaySubnet -- skipped ",
    "  files delegated to Microsoft.Netapp/volumes -- skipped",
    "  spoke gw subnet quorvane-spoke-gw.1 -- skipped",
    "  switch web.2 from rt.orig-copy to rt.orig",
    "- Restore propagate-gateway-route in UDR route table",
    "  enable propagate-gateway-route in vnet.a-main-1",
    "  enable propagate-gateway-route in rt.orig-copy",
    "- Restore peerings",
    "  add local peering to-b to vnet.a",
    "  add remote peering to-a to vnet-b",
    "- Restore use_remote_gateways in peering",
    "  set use_remote_gateways to True in to-b",
]


def association(world, subnet, table, ref, rname):
    return ("createSubnetAssociationTf", {
        "vnet_name": "vnet.a", "subnet_id": sub_id(world, subnet), "subnet_ref": f"azurerm_subnet.vnet_a_{subnet.replace('.', '_')}.id",
        "route_table_id": world.tables[table], "route_table_ref": ref, "rname": rname, "provider": "sub_a"})


def test_forward_then_revert_restores_the_vnet(TC, nc, arm, world, lines):
    from xv.arm.terraform import Terraform
    before = state(nc)

    staged, rtb_map, props, remote_gw, pairs = forward(TC, nc, arm)
    assert staged == ["vnet.a-main-1:rg-a", "vnet.a-main-2:rg-a", "rt.orig-copy:rg-a"]
    assert rtb_map == {"rt.orig": "rt.orig-copy"}
    assert lines.info == FORWARD_LINES and not lines.errors and not lines.alerts
    copy_ref = 'module.vnet.a.azurerm_route_table_quorvane_managed["rt.orig-copy"].id'
    assert Terraform.calls == [
        association(world, "app.1", "rt.orig-copy", copy_ref, "vnet_a_app_1_rt_orig-copy"),
        association(world, "db", "vnet.a-main-1", "module.vnet.a.azurerm_route_table_quorvane_managed_main[0].id",
                    "vnet_a_db_vnet_a-main-1"),
        association(world, "bare", "vnet.a-main-2", "module.vnet.a.azurerm_route_table_quorvane_managed_main[1].id",
                    "vnet_a_bare_vnet_a-main-2"),
        association(world, "web.2", "rt.orig-copy", copy_ref, "vnet_a_web_2_rt_orig-copy"),
    ]
    assert props == [
        {"vnet": "vnet.a", "resource_group": "rg-a", "route_table_name": "vnet.a-main-1",
         "disable_bgp_route_propagation": False},
        {"vnet": "vnet.a", "resource_group": "rg-a", "route_table_name": "rt.orig-copy",
         "disable_bgp_route_propagation": False}]
    to_b, to_a = f"{world.a}/virtualNetworkPeerings/to-b", f"{world.b}/virtualNetworkPeerings/to-a"
    assert remote_gw == [{"localSubscriptionId": arm.SUB, "localRgName": "rg-a", "localVnetName": "vnet.a",
                          "localPeeringName": "to-b", "localPeering": {
                              "id": to_b, "name": "to-b", "allow_virtual_network_access": True,
                              "allow_forwarded_traffic": True, "allow_gateway_transit": False,
                              "use_remote_gateways": True, "remote_virtual_network": {"id": world.b}}}]
    assert pairs == [{
        "localSubscriptionId": arm.SUB, "localRgName": "rg-a", "localVnetName": "vnet.a", "localPeeringName": "to-b",
        "localPeering": dict(remote_gw[0]["localPeering"], use_remote_gateways=False),
        "remoteSubscriptionId": arm.SUB, "remoteRgName": "rg-b", "remoteVnetName": "vnet-b",
        "remotePeeringName": "to-a", "remotePeering": {
            "id": to_a, "name": "to-a", "allow_virtual_network_access": True, "allow_forwarded_traffic": False,
            "allow_gateway_transit": True, "use_remote_gateways": False, "remote_virtual_network": {"id": world.a}}}]
    middle = state(nc)
    assert middle[sub_id(world, "db").lower()][1] == world.tables["vnet.a-main-1"].lower()
    assert arm.get(to_b) is None and arm.get(to_a) is None

    lines.clear()
    staged, rtb_map = revert(TC, nc, props, remote_gw, pairs)
    assert staged == ["vnet.a-main-1:rg-a", "vnet.a-main-2:rg-a", "rt.orig-copy:rg-a"]
    assert rtb_map == {"rt.orig-copy": "rt.orig"}
    assert lines.info == REVERT_LINES and not lines.errors and not lines.alerts
    assert len(Terraform.calls) == 4  # no record on revert

    after = state(nc)
    bare = sub_id(world, "bare").lower()
    # the table-less subnet ends on the pre-stage default table: nothing told it from one that was there
    assert before[bare] == ("bare", None) and after[bare] == ("bare", world.tables["vnet.a-prestage"].lower())
    after[bare] = before[bare]
    assert after == before


def test_dry_run_gives_the_same_records_and_lines_and_only_reads(TC, nc, arm, world, lines, monkeypatch):
    from xv.arm.terraform import Terraform
    before = state(nc)
    monkeypatch.setattr(TC, "DryRun", True)
    start = len(arm.calls)
    dry = forward(TC, nc, arm)
    dry_lines, dry_records = list(lines.records), list(Terraform.calls)
    dry_calls = arm.calls[start:]
    assert dry_calls and all(c.method == "GET" for c in dry_calls if "/providers/Microsoft.Network/" in c.path)
    assert arm.writes() == [] and state(nc) == before

    monkeypatch.setattr(TC, "DryRun", False)
    lines.clear()
    Terraform.calls.clear()
    real = forward(TC, nc, arm)
    assert real[:4] == dry[:4] and lines.records == dry_lines and Terraform.calls == dry_records
    # the dry run left use_remote_gateways on, so the peering pair it recorded still shows it on
    dry_pairs = dry[4]
    dry_pairs[0]["localPeering"]["use_remote_gateways"] = False
    assert real[4] == dry_pairs
    assert arm.writes()

    _, _, props, remote_gw, pairs = real
    monkeypatch.setattr(TC, "DryRun", True)
    lines.clear()
    middle = state(nc)
    dry_revert = revert(TC, nc, props, remote_gw, pairs)
    dry_lines = list(lines.records)
    assert state(nc) == middle
    monkeypatch.setattr(TC, "DryRun", False)
    lines.clear()
    assert revert(TC, nc, props, remote_gw, pairs) == dry_revert
    # the dry run re-created no peering, so the remote-gateway restore could not read it back
    assert lines.records[:-1] == dry_lines[:-1] and lines.records[-1] == ("INFO", "  set use_remote_gateways to True in to-b")
    assert dry_lines[-1][0] == "WARNING" and "ResourceNotFound" in dry_lines[-1][1]


def test_subnet_updates_and_peering_operations_are_awaited(TC, nc, arm, world, lines):
    """Each long-running operation reports in progress twice before it succeeds: every one is polled
    to the end before the next dependent request."""
    for method, glob in (("PUT", "*/subnets/*"), ("DELETE", "*/virtualNetworkPeerings/*"),
                         ("PUT", "*/routeTables/*"), ("PUT", "*/virtualNetworkPeerings/*")):
        arm.on(method, glob, *[arm.Operation("InProgress", polls=2)] * 8)
    staged, rtb_map, props, remote_gw, pairs = forward(TC, nc, arm)
    revert(TC, nc, props, remote_gw, pairs)
    writes = [c for c in arm.calls if c.method in ("PUT", "DELETE")]
    for write, following in zip(writes, writes[1:]):
        polls = [c for c in arm.calls[arm.calls.index(write) + 1:arm.calls.index(following)] if c.method == "GET"]
        assert len([p for p in polls if "operation" in p.path.lower()]) >= 3, write.path
