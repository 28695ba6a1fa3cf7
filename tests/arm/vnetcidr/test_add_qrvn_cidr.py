"""python -m xv.arm.add_qrvn_cidr against the Resource Manager stand-in: one VNet, its one peering
taken down on both ends and put back, every step awaited; refusals that change nothing; the
re-creation of both ends after a failed VNet update."""
import pytest

from arm.vnetcidr.cidrworld import NEW, OTHER_SUB, hub_vnet_id, lines_of

ORDER = [("DELETE", "a-to-b"), ("DELETE", "b-to-a"), ("PUT", "vnet-a"), ("PUT", "a-to-b"), ("PUT", "b-to-a")]


def test_one_peering_taken_down_and_put_back_around_the_change(make_world):
    world = make_world(hub=False)
    arm = world.arm
    for method, glob in (("DELETE", "*/a-to-b"), ("DELETE", "*/b-to-a"), ("PUT", "*/virtualNetworks/vnet-a"),
                         ("PUT", "*/a-to-b")):
        arm.on(method, glob, arm.Operation("InProgress", polls=2))
    r = world.add_cidr(world.sub, "vnet-a", NEW)
    assert r.status == 0, r.output
    sub = world.sub
    assert r.stdout.splitlines() == [
        "- found vnet-a",
        "- getRemotePeering:",
        f"  local subscription id: {sub}",
        "  local resource group: rg-a",
        "  local vnet name: vnet-a",
        "  local peering name: a-to-b",
        f"  expected remote subscription id: {sub}",
        "  expected remote resource group: rg-b",
        "  expected remote vnet name: vnet-b",
        "  found remote peering name: b-to-a",
        "- delete peering a-to-b",
        "- delete peering b-to-a",
        f"- add cidr {NEW}",
        "- add peering a-to-b",
        "- add peering b-to-a",
    ]
    assert world.writes() == ORDER
    journal = world.journal()
    # every step waits for the one before: its polls lie between it and the next write
    positions = [journal.index(w) for w in ORDER]
    for start, end in zip(positions, positions[1:]):
        assert journal[start + 1:end].count(("GET", "poll")) >= 3, journal
    assert world.prefixes(world.a) == ["10.1.0.0/16", NEW]
    assert arm.get(world.peering_id(world.a, "a-to-b")) is not None
    assert arm.get(world.peering_id(world.b, "b-to-a")) is not None
    world.assert_no_secret(r)

    r = world.add_cidr(world.sub, "vnet-a", NEW, "--delete")
    assert r.status == 0, r.output
    assert f"- remove cidr {NEW}" in r.stdout
    assert world.prefixes(world.a) == ["10.1.0.0/16"]


@pytest.mark.parametrize("args, line", [
    (("10.1.0.0/16",), "  10.1.0.0/16 already existed in vnet-a"),
    (("10.7.0.0/16", "--delete"), "  10.7.0.0/16 not found in vnet-a"),
])
def test_nothing_to_do_after_the_listing(make_world, args, line):
    world = make_world(hub=False)
    r = world.add_cidr(world.sub, "vnet-a", *args)
    assert r.status == 0, r.output
    assert r.stdout.splitlines() == ["- found vnet-a", line]
    assert world.writes() == []


def test_vnet_without_peering_is_one_update(make_world):
    world = make_world(hub=False)
    world.arm.vnet(world.sub, "rg-a", "vnet-lone", prefixes=("10.5.0.0/16",))
    r = world.add_cidr(world.sub, "vnet-lone", "10.6.0.0/16")
    assert r.status == 0, r.output
    assert r.stdout.splitlines() == ["- found vnet-lone", "- add cidr 10.6.0.0/16"]
    assert world.writes() == [("PUT", "vnet-lone")]
    assert world.prefixes({"id": world.a["id"].replace("vnet-a", "vnet-lone")}) == ["10.5.0.0/16", "10.6.0.0/16"]


def more_peerings(world):
    c = world.arm.vnet(world.sub, "rg-b", "vnet-c", prefixes=("10.3.0.0/16",))
    world.arm.peering(world.a["id"], "a-to-c", c["id"])
    world.arm.peering(c["id"], "c-to-a", world.a["id"])


def hub_peering(world):
    lone = world.arm.vnet(world.sub, "rg-a", "vnet-h", prefixes=("10.4.0.0/16",))
    world.arm.peering(lone["id"], "RemoteVnetToHubPeering_1", hub_vnet_id("hub1"))


def no_remote_end(world):
    lone = world.arm.vnet(world.sub, "rg-a", "vnet-r", prefixes=("10.4.0.0/16",))
    world.arm.peering(lone["id"], "r-to-b", world.b["id"])


def twin_vnet(world):
    world.arm.vnet(world.sub, "rg-b", "vnet-a", prefixes=("10.6.0.0/16",))


@pytest.mark.parametrize("vnet, cidr, setup, env, line", [
    ("vnet-a", NEW, None, {"ARM_CLIENT_SECRET": None}, "Failed to get Azure account credential from environment variables"),
    ("vnet-a", NEW, None, {"ARM_TENANT_ID": None}, "Failed to get Azure account credential from environment variables"),
    ("vnet-x", NEW, None, {}, "**Error** vnet vnet-x not found in subscription"),
    ("vnet-a", "10.9.0.1/16", None, {}, "**Error** bad CIDR: 10.9.0.1/16 has host bits set"),
    ("vnet-a", NEW, more_peerings, {}, "has 2 peerings; this command handles one, use xv.arm.vnet_cidr_ops"),
    ("vnet-h", NEW, hub_peering, {}, "goes to virtual hub hub1; use xv.arm.vnet_cidr_ops"),
    ("vnet-r", NEW, no_remote_end, {}, "**Error** remote end of peering r-to-b not found in"),
    ("vnet-a", NEW, twin_vnet, {}, "**Error** vnet vnet-a is held by more than one resource group (rg-a, rg-b)"),
])
def test_refusals_change_nothing(make_world, vnet, cidr, setup, env, line):
    world = make_world(hub=False)
    if setup:
        setup(world)
    before = world.arm.snapshot()
    r = world.add_cidr(world.sub, vnet, cidr, env=env)
    assert r.status == 1, r.output
    assert "Traceback" not in r.output
    assert len(lines_of(r.output, line)) == 1, r.output
    assert len(r.stderr.strip().splitlines()) == 1, r.stderr
    assert world.arm.writes() == []
    assert world.arm.snapshot() == before
    world.assert_no_secret(r)


@pytest.mark.parametrize("fault", ["refused", "failed"])
def test_failed_vnet_update_recreates_both_ends(make_world, fault):
    world = make_world(hub=False)
    arm = world.arm
    answer = arm.Error(400, "InvalidAddressSpace", "refused by the test") if fault == "refused" else arm.Operation("Failed")
    arm.on("PUT", "*/virtualNetworks/vnet-a", answer)
    r = world.add_cidr(world.sub, "vnet-a", NEW)
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    assert r.stdout.splitlines()[-2:] == ["- restore peering a-to-b", "- restore peering b-to-a"]
    assert world.writes() == ORDER[:3] + [("PUT", "a-to-b"), ("PUT", "b-to-a")]
    assert world.prefixes(world.a) == ["10.1.0.0/16"]
    for vnet, name, remote in ((world.a, "a-to-b", world.b), (world.b, "b-to-a", world.a)):
        props = arm.get(world.peering_id(vnet, name))["properties"]
        assert props["remoteVirtualNetwork"]["id"].lower() == remote["id"].lower()
    world.assert_no_secret(r)


def test_remote_end_is_listed_in_the_subscription_of_the_remote_vnet(make_world):
    world = make_world(hub=False)
    arm = world.arm
    arm.principal(tenant=arm.TENANT, client=arm.CLIENT, secret=arm.SECRET, subscriptions=(arm.SUB, OTHER_SUB))
    arm.group(OTHER_SUB, "rg-o")
    far = arm.vnet(OTHER_SUB, "rg-o", "vnet-far", prefixes=("10.20.0.0/16",))
    lone = arm.vnet(world.sub, "rg-a", "vnet-near", prefixes=("10.21.0.0/16",))
    arm.peering(lone["id"], "near-to-far", far["id"])
    arm.peering(far["id"], "far-to-near", lone["id"])
    r = world.add_cidr(world.sub, "vnet-near", "10.22.0.0/16", env={"ARM_SUBSCRIPTION_ID": "ignored"})
    assert r.status == 0, r.output
    assert f"  expected remote subscription id: {OTHER_SUB}" in r.stdout
    assert "  found remote peering name: far-to-near" in r.stdout
    deletes = [c.path for c in arm.writes() if c.method == "DELETE"]
    assert OTHER_SUB in deletes[1] and deletes[1].endswith("/far-to-near")
