"""The record files of the two CIDR commands as a rerun finds them: one the current code wrote is taken
and finished; one that parses but is not of a record's form ends the run before any request that
changes something, with one line naming the file and what is wrong, the file kept as it is; the
temporary file of a writer killed inside the record write is gone after the next run."""
import json
import os
import stat

import pytest

from arm.vnetcidr.cidrworld import NEW, lines_of

CIDR_RECORD = ("out", "log", "vnet_cidr_ops-record.json")
SINGLE_RECORD = ("add_qrvn_cidr-record.json",)


def cidr_run(world):
    return world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))


def single_run(world):
    return world.add_cidr(world.sub, "vnet-a", NEW)


KINDS = {
    # command run, its record, whether the world has a hub connection, the write before which the
    # record is complete
    "vnet_cidr_ops": (cidr_run, CIDR_RECORD, True, ("DELETE", "*/hubVirtualNetworkConnections/conn-a")),
    "add_qrvn_cidr": (single_run, SINGLE_RECORD, False, ("DELETE", "*/virtualNetworkPeerings/b-to-a")),
}


def record_as_written(world, kind):
    """The record file's text as the command wrote it, read when its last delete reaches the stand-in;
    the run itself ends clean."""
    command, parts, _, (method, glob) = KINDS[kind]
    path = world.tmp.joinpath(*parts)
    seen = {}
    world.arm.on(method, glob, world.arm.Hook(lambda call: seen.setdefault("text", path.read_text())))
    r = command(world)
    assert r.status == 0, r.output
    assert not path.exists()
    return seen["text"]


@pytest.fixture(params=list(KINDS))
def kind(request):
    return request.param


@pytest.fixture
def kind_world(make_world, kind):
    return make_world(hub=KINDS[kind][2])


def test_a_record_the_command_wrote_is_taken_and_finished(kind_world, kind):
    world = kind_world
    text = record_as_written(world, kind)
    entries = json.loads(text)
    assert entries and all(e["kind"] in ("hubConnection", "peering") for e in entries.values())
    # left behind by a run stopped after its deletes, with the resources already back
    path = world.tmp.joinpath(*KINDS[kind][1])
    path.write_text(text)
    world.arm.calls.clear()
    r = KINDS[kind][0](world)
    assert r.status == 0, r.output
    assert "**Error**" not in r.output
    in_place = lines_of(r.output, "is in place")
    for entry in entries.values():
        shown = ("connection " if entry["kind"] == "hubConnection" else "peering ") + entry["name"] + " of "
        assert [line for line in in_place if shown in line], r.output
    assert not path.exists()


def damage_top_level(entries):
    return list(entries.values())


def entry_as_text(entries):
    key = next(iter(entries))
    return {**entries, key: "hubConnection " + key}


def without(member):
    def damage(entries):
        key = next(iter(entries))
        entry = dict(entries[key])
        entry.pop(member)
        return {**entries, key: entry}
    return damage


def with_value(member, value):
    def damage(entries):
        key = next(iter(entries))
        return {**entries, key: {**entries[key], member: value}}
    return damage


def under_another_key(entries):
    key = next(iter(entries))
    return {**{k: v for k, v in entries.items() if k != key}, key + "-x": entries[key]}


DAMAGES = {
    # how the record is altered, the text that says what is wrong
    "not json": (None, "cannot be read; move it away"),
    "top level a list": (damage_top_level, "its top level is a list, not a mapping"),
    "entry a string": (entry_as_text, "is a str, not a mapping"),
    "entry without subscriptionId": (without("subscriptionId"), 'has no "subscriptionId"'),
    "entry without body": (without("body"), 'has no "body"'),
    "resource group a number": (with_value("resourceGroup", 5), '"resourceGroup" is an int, not text'),
    "body a list": (with_value("body", []), '"body" is a list, not a mapping'),
    "unknown kind": (with_value("kind", "gateway"), '"kind" \'gateway\' is neither hubConnection nor peering'),
    "id not a resource id": (with_value("id", "conn-a"), "is no id of a"),
    "subscription not a guid": (with_value("subscriptionId", "sub-1"), '"subscriptionId" must be a GUID text'),
    "name other than its id": (with_value("name", "other"), '"name" \'other\' is not the one its id names'),
    "filed under another key": (under_another_key, "is filed under another key than its id"),
}


@pytest.mark.parametrize("damage", list(DAMAGES))
def test_a_damaged_record_ends_the_run_before_any_change(kind_world, kind, damage):
    world = kind_world
    entries = json.loads(record_as_written(world, kind))
    alter, what = DAMAGES[damage]
    path = world.tmp.joinpath(*KINDS[kind][1])
    text = '{"truncated": {"kind": "hub' if alter is None else json.dumps(alter(entries), indent=2)
    path.write_bytes(text.encode())
    before = world.arm.snapshot()
    world.arm.calls.clear()
    r = KINDS[kind][0](world)
    # the status the command gives a record it cannot read at all
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = lines_of(r.output, "**Error**")
    assert len(errors) == 1 and str(path) in errors[0] and what in errors[0], r.output
    assert world.arm.writes() == []
    assert world.arm.snapshot() == before
    assert path.read_bytes() == text.encode()


def test_a_record_that_is_a_fifo_ends_the_run_without_waiting(kind_world, kind):
    """A FIFO in the record's place is never opened to wait for a writer: the refusal of a record that
    cannot be read, before any change, the FIFO left where it is."""
    world = kind_world
    path = world.tmp.joinpath(*KINDS[kind][1])
    path.parent.mkdir(parents=True, exist_ok=True)
    os.mkfifo(path)
    before = world.arm.snapshot()
    world.arm.calls.clear()
    r = KINDS[kind][0](world)
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = lines_of(r.output, "**Error**")
    assert len(errors) == 1 and str(path) in errors[0] and "cannot be read; move it away" in errors[0], r.output
    assert world.arm.writes() == []
    assert world.arm.snapshot() == before
    assert stat.S_ISFIFO(os.lstat(path).st_mode)


def test_a_killed_writers_temporary_file_is_gone_after_the_next_run(kind_world, kind):
    world = kind_world
    folder = world.tmp.joinpath(*KINDS[kind][1]).parent
    folder.mkdir(parents=True, exist_ok=True)
    # what a run killed inside its record write (before the rename) leaves: its process is gone
    leftover = folder / ".xv-999999-k1ll3d.tmp"
    leftover.write_text('{"half": ')
    # one of a writer still running stays
    live = folder / f".xv-{os.getpid()}-alive.tmp"
    live.write_text("{}")
    r = KINDS[kind][0](world)
    assert r.status == 0, r.output
    assert sorted(p.name for p in folder.glob(".xv-*.tmp")) == [live.name]
    assert not folder.joinpath(KINDS[kind][1][-1]).exists()
