"""The peering-route command meets a damaged revert record, a controller answer that lacks what it
reads, and what a run killed inside its record write left beside the record."""
import copy
import json
import os
import re
import stat

import pytest

from fakes.controller import Answer
from peering.peerworld import ENV, PEER_ACCOUNT, REVERT_JSON, SPOKE_ACCOUNT, TRANSIT_GW, read_revert

TRACEBACK = "Traceback (most recent call last)"
KILLED = -9


def errors(text):
    return [line for line in text.splitlines() if "**Error**" in line]


# ---- damaged revert records ----------------------------------------------------------------------

def _remote_tables(rec):
    (collection,) = rec["remoteRoutingTables"].values()
    return collection


def _last_routes(rec):
    return list(_remote_tables(rec).values())[-1]["routes"]


def _last_route(rec):
    return list(_last_routes(rec).values())[-1]


def _set(mapping, key, value):
    mapping[key] = value


def _drop(mapping, key):
    del mapping[key]


def _rename_last_table(rec, name):
    tables = _remote_tables(rec)
    last = list(tables)[-1]
    tables[name] = tables.pop(last)


# (what is damaged, the change made to the record a forward run wrote (the top level it returns, if
# any, replaces the whole), what the refusal says). Each damage lies on the remote side or in the last
# table, after routes that a revert restoring entry by entry would already have created.
DAMAGED = [
    ("top level a list", lambda data, rec: [data], "top level: [{"),
    ("entry a string", lambda data, rec: data.update({k: "gone" for k in data}), ": 'gone' is not a mapping"),
    ("member missing", lambda data, rec: _drop(rec, "remoteRegion"), ": remoteRegion is missing"),
    ("account id a number", lambda data, rec: _set(rec, "remoteAccountId", 111111111111),
     ": remoteAccountId 111111111111 is not an account id"),
    ("VPC id null", lambda data, rec: _set(rec, "remoteVpcId", None), ": remoteVpcId None is not a VPC id"),
    ("route map missing", lambda data, rec: _drop(rec, "remoteRoutingTables"), ": remoteRoutingTables is missing"),
    ("route map a list", lambda data, rec: _set(rec, "remoteRoutingTables", []),
     "remoteRoutingTables: [] is not a mapping"),
    ("two route-table collections", lambda data, rec: _set(rec["remoteRoutingTables"], "more", {}),
     "remoteRoutingTables: 2 route-table collections, where a side has one"),
    ("route-table map a string",
     lambda data, rec: rec["remoteRoutingTables"].update({k: "x" for k in rec["remoteRoutingTables"]}),
     ": 'x' is not a mapping"),
    ("table named without an id", lambda data, rec: _rename_last_table(rec, "org"),
     "route table 'org': the name holds no route-table id"),
    ("routes a list", lambda data, rec: _set(list(_remote_tables(rec).values())[-1], "routes",
                                                  list(_last_routes(rec).values())),
     ", routes: [{"),
    ("route a string", lambda data, rec: _last_routes(rec).update({k: "10.1.0.0/24" for k in _last_routes(rec)}),
     ": '10.1.0.0/24' is not a mapping"),
    ("route without destination", lambda data, rec: _drop(_last_route(rec), "destination"),
     ": destination is missing"),
    ("CIDR a number", lambda data, rec: _set(_last_route(rec), "destination", 10),
     ": destination 10 is not an IPv4 CIDR"),
    ("CIDR a list", lambda data, rec: _set(_last_route(rec), "destination", ["10.1.0.0/24"]),
     ": destination ['10.1.0.0/24'] is not an IPv4 CIDR"),
    ("CIDR not IPv4", lambda data, rec: _set(_last_route(rec), "destination", "fd00::/64"),
     ": destination 'fd00::/64' is not an IPv4 CIDR"),
    ("route of an unknown kind", lambda data, rec: _set(_last_route(rec), "target", "igw-0123456789abcdef0"),
     ": target 'igw-0123456789abcdef0' is not the record's peering"),
]


@pytest.mark.parametrize("damage, expected", [(d, e) for _, d, e in DAMAGED], ids=[c for c, _, _ in DAMAGED])
def test_damaged_record_is_refused_before_any_route_is_created(cmd, world, damage, expected):
    assert cmd().status == 0
    record = cmd.work / REVERT_JSON
    data = json.loads(record.read_text())
    (key,) = data
    replaced = damage(data, data[key])
    record.write_text(json.dumps(data if replaced is None else replaced, indent=2))
    kept, removed = record.read_bytes(), world.tables()

    r = cmd("--revert")
    assert r.status == 40, r.output
    assert TRACEBACK not in r.output
    (line,) = errors(r.stderr)
    assert line.startswith(f"**Error** cannot read {REVERT_JSON} for account {SPOKE_ACCOUNT}: {record}: ")
    assert expected in line, line
    assert "- add route to" not in cmd.log()
    assert world.tables() == removed
    assert record.read_bytes() == kept


def test_record_that_is_no_json_gets_the_same_refusal(cmd, world):
    assert cmd().status == 0
    record = cmd.work / REVERT_JSON
    record.write_text(record.read_text()[:-40])
    kept, removed = record.read_bytes(), world.tables()
    r = cmd("--revert")
    assert r.status == 40, r.output
    (line,) = errors(r.stderr)
    assert line.startswith(f"**Error** cannot read {REVERT_JSON} for account {SPOKE_ACCOUNT}: ")
    assert world.tables() == removed
    assert record.read_bytes() == kept


def test_record_that_is_a_fifo_is_refused_without_waiting(cmd, world):
    """A FIFO in the record's place is never opened to wait for a writer: the same refusal, nothing
    restored, the FIFO left where it is."""
    assert cmd().status == 0
    record = cmd.work / REVERT_JSON
    record.unlink()
    os.mkfifo(record)
    removed = world.tables()
    r = cmd("--revert")
    assert r.status == 40, r.output
    (line,) = errors(r.stderr)
    assert line.startswith(f"**Error** cannot read {REVERT_JSON} for account {SPOKE_ACCOUNT}: ")
    assert "a FIFO, not a regular file" in line, line
    assert world.tables() == removed
    assert stat.S_ISFIFO(os.lstat(record).st_mode)


# ---- records that are not this account's removal ---------------------------------------------------

# (what the entry added after the good one is, the change made to a copy of the good record, what the
# one refusal line says). The good entry comes first: a revert that checked entry by entry would have
# restored its routes before it met the other.
NOT_THE_REMOVALS = [
    ("another account's entry", lambda w, rec: rec.update(localAccountId=PEER_ACCOUNT),
     f"**Error** {REVERT_JSON} of account {SPOKE_ACCOUNT} refused, no route restored: ",
     f"localAccountId '{PEER_ACCOUNT}' is not the account {SPOKE_ACCOUNT} under revert"),
    ("a VPC peered with itself", lambda w, rec: rec.update(remoteVpcId=rec["localVpcId"]),
     f"**Error** cannot read {REVERT_JSON} for account {SPOKE_ACCOUNT}: ", "is its own localVpcId"),
    ("a peering that joins other VPCs", lambda w, rec: rec.update(remoteVpcId=w.transit),
     f"**Error** {REVERT_JSON} of account {SPOKE_ACCOUNT} refused, no route restored: ", "joins "),
]


@pytest.mark.parametrize("change, start, expected", [c[1:] for c in NOT_THE_REMOVALS],
                         ids=[c[0] for c in NOT_THE_REMOVALS])
def test_record_not_of_this_accounts_removal_is_refused_whole(cmd, world, change, start, expected):
    assert cmd().status == 0
    record = cmd.work / REVERT_JSON
    data = json.loads(record.read_text())
    (good,) = data.values()
    later = copy.deepcopy(good)
    change(world, later)
    data["later"] = later
    record.write_text(json.dumps(data, indent=2))
    kept, removed = record.read_bytes(), world.tables()

    r = cmd("--revert")
    assert r.status == 40, r.output
    assert TRACEBACK not in r.output
    (line,) = errors(r.stderr)
    assert line.startswith(f"{start}{record}: entry 'later': "), line
    assert expected in line, line
    assert "- add route to" not in cmd.log()
    assert world.tables() == removed
    assert record.read_bytes() == kept


# ---- controller answers that lack what is read ------------------------------------------------------

LACKING = [
    ("no vpc_id", lambda w: Answer.ok({}), "The answer has no results.vpc_id"),
    ("no results", lambda w: Answer.json({"return": True}), "The answer has no results.vpc_id"),
    ("vpc_id null", lambda w: Answer.ok({"vpc_id": None}), "The answer has no results.vpc_id"),
    ("vpc_id a number", lambda w: Answer.ok({"vpc_id": 7}), "The answer's results.vpc_id 7 is not a VPC id"),
    ("no return", lambda w: Answer.json({"results": {"vpc_id": w.transit}}), 'no true or false "return"'),
    ("not a mapping", lambda w: Answer.json([w.transit]), 'no true or false "return"'),
    ("not JSON", lambda w: Answer.text("<html>busy</html>"), "The answer is not JSON"),
]


@pytest.mark.parametrize("answer, expected", [(a, e) for _, a, e in LACKING], ids=[c for c, _, _ in LACKING])
def test_controller_answer_lacking_the_transit_vpc_stops_that_vpc(cmd, world, controller, answer, expected):
    """The spoke's gateway gets the lacking answer; a second walked VPC, peered with the spoke and
    served by another gateway, still has its peering taken out of routing."""
    other = world.ec2.create_vpc(CidrBlock="10.4.0.0/16")["Vpc"]["VpcId"]
    pcx = world.ec2.create_vpc_peering_connection(VpcId=other, PeerVpcId=world.spoke)["VpcPeeringConnection"][
        "VpcPeeringConnectionId"]
    world.ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx)
    (other_main,) = world.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [other]}])["RouteTables"]
    world.ec2.create_route(RouteTableId=other_main["RouteTableId"], DestinationCidrBlock="10.1.0.0/16",
                           VpcPeeringConnectionId=pcx)
    data = cmd.write()
    vpcs = data["account_info"][0]["regions"][0]["vpcs"]
    vpcs.append({**vpcs[0], "vpc_id": other, "transit_gw_name": "transit-other"})
    cmd.dump(data)
    controller.on("get_gateway_info", answer(world), when={"gateway_name": TRANSIT_GW})
    controller.on("get_gateway_info", Answer.ok({"vpc_id": world.transit}), when={"gateway_name": "transit-other"})
    spoke_before = world.routes(world.ec2, world.spoke_main), world.routes(world.ec2, world.spoke_app)

    r = cmd()
    assert r.status == 40, r.output
    assert TRACEBACK not in r.output
    (line,) = [e for e in errors(r.stderr) if TRANSIT_GW in e]
    assert line == f"  **Error** Failed to get transit gateway {TRANSIT_GW} VPC info from controller. " + line.split(
        "from controller. ", 1)[1]
    assert expected in line
    assert f"  **Error** peering discovery failed for VPC {world.spoke}, its peering routes are left in place" in r.stderr
    # the spoke's own pass stopped; the other VPC's pass went on
    assert (world.routes(world.ec2, world.spoke_main), world.routes(world.ec2, world.spoke_app)) == spoke_before
    assert world.routes(world.peer_ec2, world.peer_main) == [("10.1.0.0/16", world.pcx_peer)]
    assert world.routes(world.ec2, other_main["RouteTableId"]) == []
    assert list(read_revert(cmd.work)) == [f"{SPOKE_ACCOUNT}_{pcx}"]


# ---- a kill inside the record write ----------------------------------------------------------------

KILL_IN_RECORD_WRITE = '''
import os, signal
_replace = os.replace
_writes = [0]


def replace(src, dst, *args, **kwargs):
    if str(dst).endswith("/{record}"):
        _writes[0] += 1
        if _writes[0] == int(os.environ["XV_KILL_IN_WRITE"]):
            os.kill(os.getpid(), signal.SIGKILL)
    return _replace(src, dst, *args, **kwargs)


os.replace = replace
'''


@pytest.mark.parametrize("write", [1, 2], ids=["first write, no record yet", "second write, over the record"])
def test_kill_inside_the_record_write_leaves_nothing_after_the_rerun(cmd, world, run, tmp_path, write):
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(KILL_IN_RECORD_WRITE.replace("{record}", REVERT_JSON))
    before = world.tables()
    killed = run.module("xv.drop_peer_route", "--yaml_file", cmd.yaml,
                        env={**ENV, "PYTHONPATH": str(inject), "XV_KILL_IN_WRITE": str(write)})
    assert killed.status == KILLED, killed.output
    (left,) = cmd.work.glob(".xv-*.tmp")
    assert re.fullmatch(r"\.xv-[0-9]+-\w+\.tmp", left.name), left.name

    record = cmd.work / REVERT_JSON
    rerun = cmd("--revert") if record.exists() else cmd()
    assert rerun.status == 0, rerun.output
    assert list(cmd.work.glob(".xv-*.tmp")) == []
    if record.exists():
        assert cmd("--revert").status == 0
    assert not record.exists()
    assert world.tables() == before
