"""The two CIDR commands as an operator meets them first: usage lines, hostile names and subscription
ids refused with one line before any request, and an unusable VNet name skipped."""
import json

import pytest

from arm.vnetcidr.cidrworld import NEW, lines_of


@pytest.mark.parametrize("module", ["xv.arm.vnet_cidr_ops", "xv.arm.add_qrvn_cidr"])
def test_usage_names_the_command_as_run(run, module):
    r = run.module(module)
    assert r.status == 2
    assert r.stderr.startswith(f"usage: python -m {module} ")


@pytest.mark.parametrize("sub, vnet, line", [
    ("1", "vnet-a", "subscriptionId must be a subscription id (GUID), not '1'"),
    (None, "..", "vnetName '..' would name another resource in a request path"),
    (None, "a/b", "vnetName 'a/b' holds a path separator or a control character"),
    (None, "x" * 300, "is longer than Azure allows (90 characters)"),
])
def test_single_vnet_command_refuses_unusable_input_before_any_request(make_world, sub, vnet, line):
    world = make_world(hub=False)
    r = world.add_cidr(sub or world.sub, vnet, NEW)
    assert r.status == 1, r.output
    assert len(lines_of(r.output, line)) == 1, r.output
    assert "Traceback" not in r.output
    assert [c for c in world.arm.calls if "/subscriptions/" in c.path] == []


def test_a_vnet_named_dot_dot_is_an_error_and_the_others_go_on(world):
    world.arm.vnet(world.sub, "rg-a", "..", prefixes=("10.5.0.0/16",))
    r = world.cidr_ops(world.cidr_yaml({"..": "10.6.0.0/16", "vnet-b": "10.8.0.0/16"}))
    assert r.status == 40, r.output
    assert len(lines_of(r.output, "vnet '..' would name another resource in a request path, not changed")) == 1, r.output
    assert world.prefixes(world.b) == ["10.2.0.0/16", "10.8.0.0/16"]
    # no request reached a path other than one a resource id names
    assert not [c for c in world.arm.calls if c.path.endswith("/virtualNetworks/..") or "/../" in c.path]
    assert not [c for c in world.arm.writes() if "10.5" in str(c.body)]


def test_a_link_at_the_record_is_never_written_through_and_nothing_is_deleted(world):
    target = world.tmp / "elsewhere.json"
    target.write_text("{}")
    log = world.tmp / "out" / "log"
    log.mkdir(parents=True)
    (log / "vnet_cidr_ops-record.json").symlink_to(target)
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    assert "vnet_cidr_ops-record.json is a symbolic link" in r.output
    assert target.read_text() == "{}"
    assert world.arm.writes() == [] and world.arm.get(world.conn["id"]) is not None


def test_single_vnet_command_refuses_a_log_link(make_world):
    world = make_world(hub=False)
    target = world.tmp / "elsewhere.log"
    target.write_text("")
    (world.tmp / "xv.log").symlink_to(target)
    r = world.add_cidr(world.sub, "vnet-a", NEW)
    assert r.status == 1, r.output
    assert len(lines_of(r.output, "refusing to write the log through the symbolic link")) == 1, r.output
    assert target.read_text() == "" and world.arm.calls == []


def read_record_at(world, method, glob, record):
    """The record file as it stands when `method glob` reaches the stand-in (before it is served)."""
    seen = {}

    def look(call):
        seen["text"] = record.read_text() if record.exists() else None

    world.arm.on(method, glob, world.arm.Hook(look))
    return seen


def test_the_hub_connection_is_recorded_before_its_delete_and_dropped_once_back(world):
    record = world.tmp / "out" / "log" / "vnet_cidr_ops-record.json"
    seen = read_record_at(world, "DELETE", "*/hubVirtualNetworkConnections/conn-a", record)
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 0, r.output
    entries = json.loads(seen["text"])
    entry = entries[world.conn["id"].lower()]
    assert (entry["kind"], entry["resourceGroup"], entry["parent"], entry["name"]) == (
        "hubConnection", "rg-hub", "hub1", "conn-a")
    props = entry["body"]["properties"]
    assert props["remoteVirtualNetwork"]["id"].lower() == world.a["id"].lower()
    assert props["enableInternetSecurity"] is True
    assert world.arm.SECRET not in seen["text"] and not [t for t in world.arm.tokens if t in seen["text"]]
    assert not record.exists()


def test_both_peering_ends_are_recorded_before_the_first_delete(make_world):
    world = make_world(hub=False)
    record = world.tmp / "add_qrvn_cidr-record.json"
    seen = read_record_at(world, "DELETE", "*/virtualNetworkPeerings/a-to-b", record)
    r = world.add_cidr(world.sub, "vnet-a", NEW)
    assert r.status == 0, r.output
    entries = json.loads(seen["text"])
    local = entries[world.peering_id(world.a, "a-to-b").lower()]["body"]["properties"]
    remote = entries[world.peering_id(world.b, "b-to-a").lower()]["body"]["properties"]
    assert local["remoteVirtualNetwork"]["id"].lower() == world.b["id"].lower()
    assert remote["remoteVirtualNetwork"]["id"].lower() == world.a["id"].lower()
    assert local["allowVirtualNetworkAccess"] is True and remote["allowForwardedTraffic"] is True
    assert world.arm.SECRET not in seen["text"]
    assert not record.exists()
    # the re-created ends carry the settings they had
    assert world.arm.get(world.peering_id(world.b, "b-to-a"))["properties"]["allowForwardedTraffic"] is True
