"""The record files of the two CIDR commands checked for what they mean, not only for their form: an
entry that would re-create another resource than the one it names (a body without its remote VNet, a
hub connection to another VNet or to the hub, a peering to its own VNet, a body of another resource, a
name Azure never gives) ends the run before any change, like a malformed record: one line naming the
file and what is wrong, the file kept byte for byte. An entry in the form earlier runs wrote (a hub
connection without "vnetId") is still taken."""
import copy
import functools
import json

import pytest

from arm.vnetcidr import test_records as records
from arm.vnetcidr.cidrworld import hub_vnet_id, lines_of
from arm.vnetcidr.test_records import KINDS, kind_world, record_as_written  # noqa: F401 (fixture)

HUB, PEERING = "vnet_cidr_ops", "add_qrvn_cidr"


def first(entries):
    """The first entry's key and a copy of the entry (the hub connection conn-a; the peering a-to-b of
    vnet-a, whose remote is vnet-b)."""
    key = next(iter(entries))
    return key, copy.deepcopy(entries[key])


def replaced(entries, key, entry):
    return {**entries, key: entry}


def with_remote(remote_of, drop_vnet_id=False):
    """The first entry's body naming `remote_of(world)` as its remote VNet."""
    def damage(world, entries):
        key, entry = first(entries)
        entry["body"]["properties"]["remoteVirtualNetwork"]["id"] = remote_of(world)
        if drop_vnet_id:
            entry.pop("vnetId")
        return replaced(entries, key, entry)
    return damage


def empty_body(world, entries):
    key, entry = first(entries)
    entry["body"] = {}
    return replaced(entries, key, entry)


def body_of_another_resource(world, entries):
    key, entry = first(entries)
    entry["body"]["id"] = entry["id"].rsplit("/", 1)[0] + "/other"
    return replaced(entries, key, entry)


# where each name of an entry stands in its id
POSITION = {"resourceGroup": 4, "parent": 8, "name": 10}


def renamed(member, new_name):
    """The first entry with its `member` named `new_name(old)` wherever it stands: the member, its id
    (and so its key), its body's id and name; the record stays of a record's form."""
    def damage(world, entries):
        key, entry = first(entries)
        new = new_name(entry[member])

        def moved(rid):
            parts = rid.split("/")
            parts[POSITION[member]] = new
            return "/".join(parts)

        entry[member] = new
        entry["id"] = moved(entry["id"])
        body = entry["body"]
        if "id" in body:
            body["id"] = moved(body["id"])
        if member == "name" and "name" in body:
            body["name"] = new
        return {entry["id"].lower(): entry, **{k: v for k, v in entries.items() if k != key}}
    return damage


DAMAGES = [
    # kinds the case applies to, the case, how the record is altered, the text that says what is wrong
    ((HUB, PEERING), "empty body", empty_body, '"body" names no remote VNet'),
    ((HUB,), "connection to another VNet", with_remote(lambda w: w.b["id"]),
     "not the VNet it was recorded for"),
    ((HUB,), "connection to the hub's own VNet", with_remote(lambda w: hub_vnet_id("hub1")),
     "not the VNet it was recorded for"),
    ((HUB,), "connection to the hub", with_remote(lambda w: w.hub["id"]), "is no VNet id"),
    ((HUB,), "earlier run's connection to the hub", with_remote(lambda w: w.hub["id"], drop_vnet_id=True),
     "is no VNet id"),
    ((HUB, PEERING), "remote VNet not an id", with_remote(lambda w: "vnet-b"), "is no resource id"),
    ((PEERING,), "peering to its own VNet", with_remote(lambda w: w.a["id"]), "names its own VNet"),
    ((HUB, PEERING), "body of another resource", body_of_another_resource, '"body" names id'),
    ((HUB, PEERING), "percent-encoded name", renamed("name", lambda n: n + "%2D1"),
     "%2D1' is no valid Azure resource name"),
    ((HUB, PEERING), "percent-encoded parent", renamed("parent", lambda n: n[:-1] + "%31"),
     "%31' is no valid Azure resource name"),
    ((HUB, PEERING), "name of 81 characters", renamed("name", lambda n: "c" * 81),
     "is no valid Azure resource name"),
    ((HUB, PEERING), "percent-encoded resource group", renamed("resourceGroup", lambda n: n.replace("-", "%2D")),
     "is no valid Azure resource group name"),
]


@pytest.mark.parametrize("kind, damage, what", [
    pytest.param(kind, alter, what, id=f"{kind}-{case}")
    for kinds, case, alter, what in DAMAGES for kind in kinds])
def test_a_record_that_would_recreate_another_resource_ends_the_run_unchanged(kind_world, kind, damage, what,
                                                                              monkeypatch):
    # the one check of a refused record (status, one line, no write, file kept), on this damage
    monkeypatch.setitem(records.DAMAGES, "meaning", (functools.partial(damage, kind_world), what))
    records.test_a_damaged_record_ends_the_run_before_any_change(kind_world, kind, "meaning")


@pytest.mark.parametrize("kind", [HUB])
def test_a_connection_recorded_without_its_vnet_id_is_still_taken(kind_world, kind):
    """The record in the form earlier runs wrote, left by a run stopped after its deletes with the
    connection already back: the rerun finds conn-a in place and finishes the record."""
    world = kind_world
    entries = json.loads(record_as_written(world, kind))
    key, entry = first(entries)
    assert entry["vnetId"].lower() == world.a["id"].lower()
    entry.pop("vnetId")
    path = world.tmp.joinpath(*KINDS[kind][1])
    path.write_text(json.dumps(replaced(entries, key, entry)))
    r = KINDS[kind][0](world)
    assert r.status == 0, r.output
    assert "**Error**" not in r.output
    assert lines_of(r.output, "recorded connection conn-a of hub1"), r.output
    assert not path.exists()


def test_a_peering_end_under_a_name_azure_never_gives_is_not_recorded_nor_changed(make_world):
    """vnet-b's end of the peering renamed to a percent-encoded name: an entry of that name would be
    refused by the next run's check, so none is written and nothing is taken down."""
    world = make_world(hub=False)
    vnet = world.arm.get(world.b["id"])
    for peering in vnet["properties"]["virtualNetworkPeerings"]:
        if peering["name"] == "b-to-a":
            peering["name"] = "b%2Dto-a"
            peering["id"] = world.peering_id(world.b, "b%2Dto-a")
    world.arm.seed(world.b["id"], vnet)
    before = world.arm.snapshot()
    world.arm.calls.clear()
    r = KINDS[PEERING][0](world)
    assert r.status == 40, r.output
    errors = lines_of(r.output, "**Error**")
    assert len(errors) == 1 and "peering not recorded, nothing changed" in errors[0], r.output
    assert "'b%2Dto-a' is no valid Azure resource name" in errors[0], r.output
    assert world.arm.writes() == [] and world.arm.snapshot() == before
    assert not world.tmp.joinpath(*KINDS[PEERING][1]).exists()
