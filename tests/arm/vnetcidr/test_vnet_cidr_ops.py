"""python -m xv.arm.vnet_cidr_ops against the Resource Manager stand-in: the address-space change with
the hub connection taken down and back, the remote peering synced, dry run, injected faults and bad
input."""
import pytest

from arm.vnetcidr.cidrworld import NEW, OTHER_SUB, disconnect_hub_peering, hub_vnet_id, lines_of

WRITES = [("DELETE", "conn-a"), ("PUT", "vnet-a"), ("PUT", "b-to-a"), ("PUT", "conn-a")]


def without_polls_and_lists(journal):
    return [c for c in journal if c[1] not in ("poll", "list", "graph")]


def test_widening_keeps_the_hub_connection_and_syncs_the_remote_peering(world):
    arm = world.arm
    before = arm.get(world.conn["id"])
    # each write stays in progress for two polls: the next step must wait for it
    arm.on("DELETE", "*/hubVirtualNetworkConnections/conn-a", arm.Operation("InProgress", polls=2))
    arm.on("PUT", "*/virtualNetworks/vnet-a", arm.Operation("InProgress", polls=2))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 0, r.output

    assert world.writes() == WRITES
    # the SDK reads a created connection back once its operation ended
    steps = [c for c in without_polls_and_lists(world.journal()) if c != ("GET", "conn-a")]
    # the local peering comes from the VNet's listing and the remote end from its VNet's: neither is
    # read again
    assert steps == [("DELETE", "conn-a"), ("GET", "vnet-a"), ("PUT", "vnet-a"), ("PUT", "b-to-a"), ("PUT", "conn-a")]
    # the connection delete and the VNet write were awaited: their polls come before the next step
    journal = world.journal()
    for write, following in ((("DELETE", "conn-a"), ("GET", "vnet-a")), (("PUT", "vnet-a"), ("GET", "list"))):
        start = journal.index(write)
        between = journal[start + 1:journal.index(following, start)]
        assert between.count(("GET", "poll")) >= 3, journal

    sync = [c for c in arm.calls if c.method == "PUT" and c.path.endswith("/b-to-a")][0]
    assert sync.query == {"syncRemoteAddressSpace": "true", "api-version": "2021-02-01"}
    headers = {k.lower(): v for k, v in sync.headers.items()}
    assert headers["authorization"].startswith("Bearer ") and headers["content-type"] == "application/json"
    vnet_put = [c for c in arm.calls if c.method == "PUT" and c.path.endswith("/vnet-a")][0]
    assert vnet_put.query == {"api-version": "2021-02-01"}
    assert vnet_put.body["properties"]["addressSpace"]["addressPrefixes"] == ["10.1.0.0/16", NEW]
    recreate = [c for c in arm.calls if c.method == "PUT" and c.path.endswith("/conn-a")][0]
    assert recreate.body["name"] == "conn-a" and recreate.body["id"].lower() == world.conn["id"].lower()
    assert recreate.body["properties"]["remoteVirtualNetwork"]["id"].lower() == world.a["id"].lower()

    assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]
    assert world.remote_space(world.b, "b-to-a") == ["10.1.0.0/16", NEW]
    after = arm.get(world.conn["id"])
    assert after["properties"]["remoteVirtualNetwork"] == before["properties"]["remoteVirtualNetwork"]
    world.assert_no_secret(r)

    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}), "--delete")
    assert r.status == 0, r.output
    assert world.prefixes(world.a) == ["10.1.0.0/16"]
    assert world.remote_space(world.b, "b-to-a") == ["10.1.0.0/16"]
    assert arm.get(world.conn["id"]) is not None
    world.assert_no_secret(r)


@pytest.mark.parametrize("args, cidr, line", [
    ((), "10.1.0.0/24", "  10.1.0.0/24 already existed in vnet-a"),
    (("--delete",), "10.1.0.0/24", "  10.1.0.0/24 not found in vnet-a"),
    (("--delete",), "10.7.0.0/16", "  10.7.0.0/16 not found in vnet-a"),
])
def test_nothing_to_change_writes_nothing(world, args, cidr, line):
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": cidr}), *args)
    assert r.status == 0, r.output
    assert line in r.stderr + r.stdout
    assert world.writes() == []
    assert "Lookup virtual HUB" not in world.logs()


def test_accounts_without_vnets_log_the_banner_only(world):
    r = world.cidr_ops(world.cidr_yaml({}))
    assert r.status == 0, r.output
    assert "xv.arm.vnet_cidr_ops " in r.stderr and "Subscription ID" not in r.stderr
    assert world.arm.calls == []


def test_dry_run_reads_and_logs_the_same_steps_and_changes_nothing(world):
    before = world.arm.snapshot()
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}), "--dry_run")
    assert r.status == 0, r.output
    log = world.logs()
    for line in ("  delete connection conn-a in hub1", "- to add cidr " + NEW, "- update cidr(s) in vnet",
                 "  sync peering b-to-a to a-to-b", "  create connection conn-a to hub1"):
        assert line in log
    assert world.writes() == []
    assert {c.method for c in world.arm.calls if c.path.endswith(("vnet-a", "b-to-a", "conn-a"))} == {"GET"}
    assert world.arm.snapshot() == before


def refuse_vnet_put(world):
    world.arm.on("PUT", "*/virtualNetworks/vnet-a", world.arm.Error(400, "InvalidAddressSpace", "refused by the test"))


def fail_vnet_put(world):
    world.arm.on("PUT", "*/virtualNetworks/vnet-a", world.arm.Operation("Failed"))


def refuse_vnet_get(world):
    # a 500 is asked again: a refusal that lasts through every try
    world.arm.on("GET", "*/virtualNetworks/vnet-a", *[world.arm.Error(500, "InternalError", "read refused by the test")] * 5)


def refuse_remote_peering_read(world):
    world.arm.on("GET", "*/virtualNetworks/vnet-b/virtualNetworkPeerings",
                 world.arm.Error(404, "NotFound", "remote read refused"))


def second_hub_without_connection(world):
    world.arm.hub(world.sub, "rg-hub", "hub2")
    world.arm.peering(world.a["id"], "RemoteVnetToHubPeering_2", hub_vnet_id("hub2"), peeringState="Connected")


@pytest.mark.parametrize("fault, hub_name, status, error, vnet_written, synced", [
    (refuse_vnet_put, None, 40, "refused by the test", False, True),
    (fail_vnet_put, None, 40, "update of vnet vnet-a ended Failed", False, True),
    (refuse_vnet_get, None, 40, "read refused by the test", False, False),
    # an error answer is no peering to send back
    (refuse_remote_peering_read, None, 40, "remote read refused", True, False),
    (None, "hub9", 1, "vnet vnet-a is connected to hub1, not hub9 given in YAML", False, False),
    (second_hub_without_connection, None, 1, "connected to hub2, but cannot find the connection in", False, False),
])
def test_injected_faults(world, fault, hub_name, status, error, vnet_written, synced):
    if fault:
        fault(world)
    hub = None
    if hub_name:
        hub = {"subscription_id": world.sub, "resource_group": "rg-hub", "vhub": hub_name}
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}, vwan=hub))
    assert r.status == status, r.output
    assert len(lines_of(r.stderr + r.stdout, error)) == 1, r.output
    writes = world.writes()
    if status == 1:
        assert writes == [] and world.arm.get(world.conn["id"]) is not None
        return
    assert writes[0] == ("DELETE", "conn-a") and writes[-1] == ("PUT", "conn-a")
    assert (("PUT", "b-to-a") in writes) is synced
    assert world.arm.get(world.conn["id"]) is not None
    assert world.prefixes(world.a) == (["10.1.0.0/16", NEW] if vnet_written else ["10.1.0.0/16"])
    world.assert_no_secret(r)


def test_a_cidr_inside_one_added_before_in_the_same_list_is_not_added_again(world):
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": f"{NEW},10.9.1.0/24,{NEW}"}))
    assert r.status == 0, r.output
    assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]
    assert "  10.9.1.0/24 already existed in vnet-a" in world.logs()


def test_same_named_vnet_of_another_subscription_listed_first_is_not_synced(make_world):
    world = make_world(decoy=True)
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 0, r.output
    assert ("PUT", "b-to-a") in world.writes() and ("PUT", "b-to-twin") not in world.writes()
    assert world.remote_space(world.b, "b-to-a") == ["10.1.0.0/16", NEW]


def test_azure_yaml_with_the_default_credential_and_a_missing_and_a_doubled_vnet(world):
    world.arm.vnet(world.sub, "rg-a", "vnet-c", prefixes=("10.3.0.0/16",))
    world.arm.vnet(world.sub, "rg-b", "vnet-c", prefixes=("10.4.0.0/16",))
    path = world.azure_yaml({"vnet-gone": "10.5.0.0/16", "vnet-c": "10.6.0.0/16", "vnet-b": "10.8.0.0/16"})
    r = world.cidr_ops(path)
    assert r.status == 40, r.output
    out = r.stdout + r.stderr
    assert "**Error** vnet vnet-gone not found" in out
    assert "**Error** vnet vnet-c is held by more than one resource group (rg-a, rg-b), not changed" in out
    assert world.prefixes(world.b) == ["10.2.0.0/16", "10.8.0.0/16"]
    assert world.remote_space(world.a, "a-to-b") == ["10.2.0.0/16", "10.8.0.0/16"]
    assert (world.tmp / "tf" / "log" / "xv.log").is_file()
    # one listing of the subscription's VNets for the three names
    listings = [c for c in world.arm.calls if c.method == "GET" and c.path.endswith("/virtualNetworks")]
    assert len([c for c in listings if set(c.query) == {"api-version"}]) == 1, listings
    world.assert_no_secret(r)


def azure_doc(world, account, azure_cred=None):
    return {"label": "AZURE", "terraform": {"terraform_output": str(world.tmp)},
            "azure_cred": azure_cred or {"x": {"arm_subscription_id": [OTHER_SUB], "arm_application_id": "a",
                                               "arm_application_secret_env": "E", "arm_directory_id": "t"}},
            "account_info": [account]}


GOOD = {"vnet-a": NEW}
BAD_CASES = {
    "no file": (lambda w: (w.tmp / "absent.yaml",), 1, "YAML File does not exist", {}),
    "wrong label": (lambda w: (w.write({"label": "azure", "vnet_cidr": []}),), 1,
                    "**Alert** expecting VNET_CIDR_OPS or AZURE type yaml", {}),
    "no label": (lambda w: (w.write({"vnet_cidr": []}),), 1, "**Alert** expecting VNET_CIDR_OPS or AZURE type yaml", {}),
    "no secret": (lambda w: (w.cidr_yaml(GOOD),), 1, "XV_TEST_ARM_SECRET", {"XV_TEST_ARM_SECRET": None}),
    "bad cidr": (lambda w: (w.cidr_yaml({"vnet-a": "10.9.0.1/16"}),), 1, "has host bits set", {}),
    "cidr list with a blank": (lambda w: (w.cidr_yaml({"vnet-a": "10.9.0.0/16, 10.8.0.0/16"}),), 1,
                               "**Error** vnet vnet-a", {}),
    "missing key": (lambda w: (w.cidr_yaml(GOOD, arm_directory_id=None),), 1,
                    "input.yaml: missing arm_directory_id of vnet_cidr entry 1", {}),
    "azure without credential": (lambda w: (w.write(azure_doc(w, {"subscription_id": w.sub, "vnets": []})),), 1,
                                 "has neither an 'azure_cred' entry of its own nor 'quorvane'", {}),
    "azure vnet without cidr": (lambda w: (w.write(azure_doc(w, {"subscription_id": w.sub,
                                                                 "vnets": [{"vnet_name": "v"}]})),), 1,
                                "input.yaml: missing qrvn_cidr of vnet v of account_info entry 1", {}),
    "no credential for the hub": (lambda w: (w.cidr_yaml(GOOD, vwan={"subscription_id": OTHER_SUB,
                                                                      "resource_group": "rg", "vhub": "h"}),),
                                  1, f"no Azure credential for subscription {OTHER_SUB} (virtual hub)", {}),
    # every value's type and form before the first request
    "subscription id as a number": (lambda w: (w.cidr_yaml(GOOD, arm_subscription_id=1),), 1,
                                    "arm_subscription_id of vnet_cidr entry 1 must be a subscription id (GUID text)", {}),
    "subscription id not a guid": (lambda w: (w.cidr_yaml(GOOD, arm_subscription_id="sub-1"),), 1,
                                   "arm_subscription_id of vnet_cidr entry 1 must be a subscription id", {}),
    "secret variable as a list": (lambda w: (w.cidr_yaml(GOOD, arm_application_secret_env=["X"]),), 1,
                                  "arm_application_secret_env of vnet_cidr entry 1 must be a non-empty text", {}),
    "cidr as a list": (lambda w: (w.cidr_yaml({"vnet-a": ["10.9.0.0/16"]}),), 1,
                       "the CIDRs of vnet vnet-a of vnet_cidr entry 1 must be a non-empty text", {}),
    "hub group as a list": (lambda w: (w.cidr_yaml(GOOD, vwan={"subscription_id": w.sub, "resource_group": ["rg"],
                                                               "vhub": "h"}),), 1,
                            "resource_group of vwan of vnet_cidr entry 1 must be a non-empty text", {}),
    "account_name a path": (lambda w: (w.cidr_yaml(GOOD, account_name="../x"),), 1,
                            "account_name '../x' must be a plain folder name", {}),
    "azure subscription id as a number": (lambda w: (w.write(azure_doc(w, {"subscription_id": 1, "vnets": []})),),
                                          1, "subscription_id of account_info entry 1 must be a subscription id", {}),
    "azure vnet name as a list": (lambda w: (w.write(azure_doc(w, {"subscription_id": w.sub, "vnets": [
        {"vnet_name": ["v"], "qrvn_cidr": NEW}]})),), 1, "vnet_name of a vnet of account_info entry 1 must be", {}),
    "azure credential subscription not a guid": (lambda w: (w.write(azure_doc(w, {"subscription_id": w.sub}, {
        "x": {"arm_subscription_id": ["other"], "arm_application_id": "a", "arm_application_secret_env": "E",
              "arm_directory_id": "t"}})),), 1, "arm_subscription_id of azure_cred entry x must be a subscription id", {}),
    "not a mapping": (lambda w: (w.write(["label", "VNET_CIDR_OPS"]),), 1, "does not hold a mapping at its top level", {}),
    "broken yaml": (lambda w: (w.tmp / "broken.yaml",), 1, "broken.yaml cannot be read", {}),
    "unknown option": (lambda w: (w.cidr_yaml(GOOD), "--force"), 2, "unrecognized arguments: --force", {}),
}


@pytest.mark.parametrize("case", list(BAD_CASES))
def test_bad_input_one_line_and_no_request(world, case):
    make_args, status, line, env = BAD_CASES[case]
    (world.tmp / "broken.yaml").write_text("label: [VNET_CIDR_OPS\n")
    before = world.arm.snapshot()
    r = world.cidr_ops(*make_args(world), env=env)
    assert r.status == status, r.output
    assert "Traceback" not in r.output
    assert len(lines_of(r.output, line)) == 1, r.output
    # no other problem line beside it
    assert all(line in l for l in lines_of(r.output, "**Error**", "**Alert**", "error:")), r.output
    assert world.arm.calls == []
    assert world.arm.snapshot() == before


def hub_peerings(world, vnet=None):
    peerings = world.arm.get((vnet or world.a)["id"])["properties"].get("virtualNetworkPeerings") or []
    return [p for p in peerings if p["name"].startswith("RemoteVnetToHubPeering_")]


def drop_hub_peering(world, vnet=None):
    vnet = vnet or world.a
    doc = world.arm.get(vnet["id"])
    props = doc["properties"]
    props["virtualNetworkPeerings"] = [p for p in props["virtualNetworkPeerings"] if p not in hub_peerings(world, vnet)]
    world.arm.seed(vnet["id"], doc)


@pytest.mark.parametrize("damage, hub_named, line", [
    # a late write of the VNet document took the hub's peering away: the hub named in the YAML lists
    # the connection, which is put back
    (drop_hub_peering, True, "its peering on vnet vnet-a is missing"),
    # without a hub in the YAML, the VNet's connection is found among the subscription's hubs
    (drop_hub_peering, False, "its peering on vnet vnet-a is missing"),
    (disconnect_hub_peering, True, "its peering on vnet vnet-a is in state Disconnected"),
    # without a hub in the YAML the VNet's own peering leads to the connection
    (disconnect_hub_peering, False, "its peering on vnet vnet-a is in state Disconnected"),
    (None, True, None),
])
def test_a_rerun_puts_back_a_hub_connection_whose_peering_is_gone(world, damage, hub_named, line):
    vwan = {"subscription_id": world.sub, "resource_group": "rg-hub", "vhub": "hub1"} if hub_named else None
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}, vwan=vwan))
    assert r.status == 0, r.output
    if damage:
        damage(world)
    world.arm.calls.clear()
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}, vwan=vwan))
    assert r.status == 0, r.output
    recreated = lines_of(r.output, "- re-create connection conn-a of hub1")
    if line is None:
        assert recreated == [] and world.writes() == []
        return
    assert len(recreated) == 1 and line in recreated[0], r.output
    assert world.writes() == [("PUT", "conn-a")]
    assert [p["properties"]["peeringState"] for p in hub_peerings(world)] == ["Connected"]
    assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]


def graph_queries(world):
    return [c.body["query"] for c in world.arm.calls if c.method == "POST" and c.path.lower().endswith("/resources")]


@pytest.mark.parametrize("hubs, dropped", [
    # both VNets connected, both hub peerings gone: one query finds both connections
    (("a", "b"), ("a", "b")),
    # one VNet never connected, the other's hub peering gone
    (("a",), ("a",)),
    # nothing connected at all: the query finds no hub, nothing is written
    ((), ()),
])
def test_without_a_hub_in_the_yaml_one_query_serves_every_vnet(make_world, hubs, dropped):
    world = make_world(hub="a" in hubs, hub_b="b" in hubs)
    vnets = {"vnet-a": NEW, "vnet-b": "10.8.0.0/16"}
    r = world.cidr_ops(world.cidr_yaml(vnets))
    assert r.status == 0, r.output
    for name in dropped:
        drop_hub_peering(world, world.a if name == "a" else world.b)
    world.arm.calls.clear()
    r = world.cidr_ops(world.cidr_yaml(vnets))
    assert r.status == 0, r.output
    assert len(graph_queries(world)) == 1, graph_queries(world)
    assert sorted(world.writes()) == sorted(("PUT", f"conn-{name}") for name in dropped)
    for name in hubs:
        vnet = world.a if name == "a" else world.b
        assert [p["properties"]["peeringState"] for p in hub_peerings(world, vnet)] == ["Connected"], name
        assert len(lines_of(r.output, f"- re-create connection conn-{name} of hub1")) == 1, r.output
