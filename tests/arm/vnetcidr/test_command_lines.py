"""The two CIDR commands as an operator meets them first: usage lines, hostile names and subscription
ids refused with one line before any request, and an unusable VNet name skipped."""
import pytest

from arm.vnetcidr.cidrworld import NEW, lines_of


@pytest.mark.parametrize("module", ["xv.arm.vnet_cidr_ops", "xv.arm.add_qrvn_cidr"])
def test_usage_names_the_command_as_run(run, module):
    r = run.module(module)
    assert r.status == 2
    assert r.stderr.startswith(f"usage: python -m {module} ")


@pytest.mark.parametrize("sub, vnet, line", [
    ("1", "vnet-a", "subscriptionId must be a subscription id (GUID), not '1'"),
    (None, "..", "vnetName '..' cannot stand in a resource path"),
    (None, "a/b", "vnetName 'a/b' holds a path separator or control character"),
    (None, "x" * 300, "is longer than an Azure name may be"),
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
    assert len(lines_of(r.output, "vnet '..' cannot stand in a resource path, not changed")) == 1, r.output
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
