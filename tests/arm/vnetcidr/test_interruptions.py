"""Nothing lost on a kill: each CIDR command is killed at each of its writes, once before the write is
applied and once after it is applied (before the answer), then run again the way an operator would
(at most twice, the same direction or the opposite one); the world must then be that of a clean run:
every hub connection and peering back with its settings, every peering in sync, nothing recorded,
nothing deleted beyond the clean run's. The worlds run side by side, each on a stand-in of its own."""
import json
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from arm.vnetcidr.cidrworld import DRIVER, NEW, SECRET_ENV, seed
from fakes.arm import Drop, Error, Hook, Operation, side_by_side, stand_ins

POOL = 8
CIDR_RECORD = "out/log/vnet_cidr_ops-record.json"
SINGLE_RECORD = "add_qrvn_cidr-record.json"


@pytest.fixture(scope="module")
def servers():
    """Stand-ins of their own for the worlds run side by side."""
    with stand_ins(POOL) as fakes:
        yield fakes


# ---- the two commands' worlds ---------------------------------------------------------------------

class Cidr:
    """vnet_cidr_ops on two peered VNets, both connected to hub1; vnet-a changed."""

    record = CIDR_RECORD

    @staticmethod
    def seed(fake, tmp):
        w = seed(fake, tmp, hub=True, hub_b=True)
        w.yaml = w.cidr_yaml({"vnet-a": NEW})
        return w

    @staticmethod
    def argv(w, delete):
        return ["xv.arm.vnet_cidr_ops", str(w.yaml)] + (["--delete"] if delete else [])


class Single:
    """add_qrvn_cidr on vnet-a and its one peering to vnet-b."""

    record = SINGLE_RECORD

    @staticmethod
    def seed(fake, tmp):
        return seed(fake, tmp, hub=False)

    @staticmethod
    def argv(w, delete):
        return ["xv.arm.add_qrvn_cidr", w.sub, "vnet-a", NEW] + (["--delete"] if delete else [])


def environment(w):
    env = {**os.environ, **w.env, "ARM_SUBSCRIPTION_ID": w.sub, "ARM_TENANT_ID": w.arm.TENANT,
           "ARM_CLIENT_ID": w.arm.CLIENT, "ARM_CLIENT_SECRET": w.arm.SECRET, SECRET_ENV: w.arm.SECRET}
    env.pop("CURL_CA_BUNDLE", None)
    return env


def start(w, kind, delete):
    return subprocess.Popen([sys.executable, "-c", DRIVER, *kind.argv(w, delete)], cwd=w.tmp, env=environment(w),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def run(w, kind, delete):
    proc = start(w, kind, delete)
    out, err = proc.communicate(timeout=120)
    return proc.returncode, out + err


PEERING_SETTINGS = ("allowVirtualNetworkAccess", "allowForwardedTraffic", "allowGatewayTransit",
                    "useRemoteGateways", "peeringState", "peeringSyncLevel")


def world_of(fake):
    """What a run must leave as a clean run does, by resource id: each VNet's address space; each
    peering's remote VNet, settings, state, sync level and whether it knows the remote VNet's address
    space; each hub connection's properties; any other resource whole."""
    store = fake.snapshot()
    prefixes = {rid.lower(): (res.get("properties", {}).get("addressSpace") or {}).get("addressPrefixes")
                for rid, res in store.items() if res.get("type", "").endswith("/virtualNetworks")}
    world = {}
    for rid, res in store.items():
        props = res.get("properties", {})
        kind = res.get("type", "")
        if kind.endswith("/virtualNetworks"):
            world[rid.lower()] = ("vnet", prefixes[rid.lower()])
        elif kind.endswith("/virtualNetworkPeerings"):
            remote = (props.get("remoteVirtualNetwork") or {}).get("id", "").lower()
            known = (props.get("remoteAddressSpace") or {}).get("addressPrefixes")
            world[rid.lower()] = ("peering", remote, tuple(props.get(k) for k in PEERING_SETTINGS),
                                  remote not in prefixes or known == prefixes[remote])
        elif kind.endswith("/hubVirtualNetworkConnections"):
            world[rid.lower()] = ("connection", {k: v for k, v in props.items() if k != "provisioningState"})
        else:
            world[rid.lower()] = res
    return world


def write_points(fake, tmp, kind, delete):
    """The world, the store after one clean run of the direction, and the run's writes."""
    w = kind.seed(fake, tmp)
    if delete:
        status, out = run(w, kind, False)
        assert status == 0, out
    fake.calls.clear()
    status, out = run(w, kind, delete)
    assert status == 0, out
    writes = [(c.method, c.path) for c in fake.writes()]
    return w, world_of(fake), writes


def kill_and_rerun(fake, tmp, kind, delete, writes, index, after, rerun_delete, expected):
    """Kills the command at writes[index] (after=True: once applied), reruns it in the direction
    `rerun_delete` at most twice; None when the world is then `expected`, else what differs."""
    w = kind.seed(fake, tmp)
    if delete:
        status, out = run(w, kind, False)
        if status != 0:
            return "forward run before the delete failed: " + out
    method, path = writes[index]
    earlier = sum(1 for m, p in writes[:index] if (m, p) == (method, path))
    victim = {}

    def kill(call):
        os.kill(victim["pid"], signal.SIGKILL)

    passing = [Hook(lambda call: None)] * earlier
    # killed before the write: the stand-in never applies it, the connection just drops
    fake.on(method, path, *passing, Hook(kill, after=after, serve=after))
    proc = start(w, kind, delete)
    victim["pid"] = proc.pid
    proc.communicate(timeout=120)
    if proc.returncode != -signal.SIGKILL:
        return f"not killed at {method} {path} (status {proc.returncode})"
    outputs = []
    for _ in range(2):
        status, out = run(w, kind, rerun_delete)
        outputs.append(out)
        if "Traceback" in out:
            return "traceback: " + out
        if status == 0 and world_of(fake) == expected and not (tmp / kind.record).exists():
            return None
    got, want = world_of(fake), expected
    diff = sorted((k.rsplit("/", 1)[-1], got.get(k), want.get(k)) for k in set(got) | set(want)
                  if got.get(k) != want.get(k))
    return f"after {method} {path}: world differs at {diff}; record kept: {(tmp / kind.record).exists()}; " \
           f"last output: {outputs[-1][-2000:]}"


CASES = [
    # (command, killed direction, rerun direction)
    pytest.param(Cidr, False, False, id="vnet_cidr_ops-forward-rerun"),
    pytest.param(Cidr, False, True, id="vnet_cidr_ops-forward-then-delete"),
    pytest.param(Cidr, True, True, id="vnet_cidr_ops-delete-rerun"),
    pytest.param(Single, False, False, id="add_qrvn_cidr-forward-rerun"),
    pytest.param(Single, False, True, id="add_qrvn_cidr-forward-then-delete"),
    pytest.param(Single, True, True, id="add_qrvn_cidr-delete-rerun"),
]


@pytest.mark.parametrize("kind, delete, rerun_delete", CASES)
def test_killed_at_every_write_the_rerun_gives_the_clean_world(servers, tmp_path, kind, delete, rerun_delete):
    clean = tmp_path / "clean"
    clean.mkdir()
    servers[0].reset()
    w, expected, writes = write_points(servers[0], clean, kind, delete)
    assert writes
    if rerun_delete != delete:
        # the opposite direction after a killed run: the world of a clean run there and back
        status, out = run(w, kind, rerun_delete)
        assert status == 0, out
        expected = world_of(servers[0])
    points = [(i, applied) for i in range(len(writes)) for applied in (False, True)]

    def check(fake, point):
        i, applied = point
        tmp = tmp_path / f"w{i}-{int(applied)}"
        tmp.mkdir()
        return kill_and_rerun(fake, tmp, kind, delete, writes, i, applied, rerun_delete, expected)

    failures = side_by_side(servers, points, check)
    assert not failures, "\n".join(failures)


# ---- Ctrl-C while the VNet write is in flight ---------------------------------------------------------

HELD = "in flight is awaited to its end"


def wait_until(condition, deadline=120):
    """Polls `condition` (the generous deadline is a safety net only); False when it never held."""
    end = time.monotonic() + deadline
    while not condition():
        if time.monotonic() > end:
            return False
        time.sleep(0.02)
    return True


def logs_of(tmp):
    return "".join(p.read_text() for p in tmp.rglob("xv*.log"))


def connection_put(fake):
    return any(c.method == "PUT" and "/hubvirtualnetworkconnections/" in c.path.lower() for c in list(fake.calls))


def interrupt_in_flight(fake, tmp, delete, interrupts, expected):
    """SIGINT (once or twice) while vnet-a's address-space PUT is in flight: the stand-in holds the write
    until the command has said it waits for it (or has moved on: re-created the connection, or ended),
    and only then applies and answers it, as a service that answers a moment later. Then reruns, at
    most twice; None when the world is then `expected`, else what went wrong."""
    w = Cidr.seed(fake, tmp)
    if delete:
        status, out = run(w, Cidr, False)
        if status != 0:
            return "forward run before the delete failed: " + out
        fake.calls.clear()
    victim = {}

    def interrupt(call):
        proc = victim["proc"]
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: HELD in logs_of(tmp) or connection_put(fake) or proc.poll() is not None)
        if interrupts == 2 and HELD in logs_of(tmp):
            proc.send_signal(signal.SIGINT)
            wait_until(lambda: proc.poll() is not None)

    fake.on("PUT", "*/virtualNetworks/vnet-a", Hook(interrupt))
    proc = start(w, Cidr, delete)
    victim["proc"] = proc
    out = "".join(proc.communicate(timeout=120))
    if proc.returncode != 130 or "interrupted" not in out or "Traceback" in out:
        return f"interrupted run ended {proc.returncode}: {out[-2000:]}"
    record = tmp / Cidr.record
    problems = []
    if HELD not in out:
        problems.append("no line about the write in flight")
    hub_peering = any("RemoteVnetToHubPeering_" in rid for rid in fake.snapshot() if "/vnet-a/" in rid.lower())
    if interrupts == 1 and (record.exists() or not hub_peering):
        # the write was awaited, then the connection came back, and its peering stays
        problems.append("after one interrupt the connection is not back whole")
    if interrupts == 2 and (not record.exists() or connection_put(fake)):
        problems.append("after two interrupts the connection was put back while the write was in flight")
    outputs = [out]
    for _ in range(2):
        status, out = run(w, Cidr, delete)
        outputs.append(out)
        if status == 0 and world_of(fake) == expected and not record.exists():
            break
    else:
        got = world_of(fake)
        problems.append("world differs at " + str(sorted(
            (k.rsplit("/", 1)[-1], got.get(k), expected.get(k)) for k in set(got) | set(expected)
            if got.get(k) != expected.get(k))))
    return "; ".join(problems) + ": " + outputs[-1][-2000:] if problems else None


def single_interrupt_in_flight(fake, tmp, delete, expected):
    """add_qrvn_cidr: SIGINT while vnet-a's write is in flight (both peering ends down). The stand-in
    holds the write until the command has said it waits for it (or has ended); the command must await
    the write to its end before it stops, and the rerun gives the clean world."""
    w = Single.seed(fake, tmp)
    if delete:
        status, out = run(w, Single, False)
        if status != 0:
            return "forward run before the delete failed: " + out
    victim = {}

    def interrupt(call):
        victim["call"] = call
        proc = victim["proc"]
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: HELD in logs_of(tmp) or proc.poll() is not None)

    fake.on("PUT", "*/virtualNetworks/vnet-a", Hook(interrupt))
    proc = start(w, Single, delete)
    victim["proc"] = proc
    out = "".join(proc.communicate(timeout=120))
    problems = []
    if proc.returncode != 130 or HELD not in out or "Traceback" in out:
        problems.append(f"interrupted run ended {proc.returncode}")
    if "call" not in victim or fake.finished(victim["call"]) is None:
        problems.append("the write was not awaited to its end")
    if not (tmp / Single.record).exists():
        problems.append("nothing recorded of the peering ends still down")
    status, rerun_out = run(w, Single, delete)
    if status != 0 or world_of(fake) != expected or (tmp / Single.record).exists():
        problems.append(f"rerun ended {status}, world clean: {world_of(fake) == expected}")
    return "; ".join(problems) + ": " + out[-1500:] + rerun_out[-1500:] if problems else None


@pytest.mark.parametrize("kind, delete", [
    pytest.param(Cidr, False, id="vnet_cidr_ops-forward"),
    pytest.param(Cidr, True, id="vnet_cidr_ops-delete"),
    pytest.param(Single, False, id="add_qrvn_cidr-forward"),
    pytest.param(Single, True, id="add_qrvn_cidr-delete"),
])
def test_ctrl_c_while_the_vnet_write_is_in_flight_loses_nothing(servers, tmp_path, kind, delete):
    clean = tmp_path / "clean"
    clean.mkdir()
    servers[0].reset()
    _, expected, _ = write_points(servers[0], clean, kind, delete)

    def check(fake, interrupts):
        tmp = tmp_path / f"sigint-{interrupts}"
        tmp.mkdir()
        if kind is Single:
            return single_interrupt_in_flight(fake, tmp, delete, expected)
        return interrupt_in_flight(fake, tmp, delete, interrupts, expected)

    # once: the write is awaited; twice: the run stops at once, the write left in flight
    failures = side_by_side(servers, [1] if kind is Single else [1, 2], check)
    assert not failures, "\n".join(failures)


# ---- failed writes ----------------------------------------------------------------------------------

FAULTS = {
    "409": lambda: [Error(409, "Conflict", "conflict scripted by the test")],
    "429 once": lambda: [Error(429, "TooManyRequests", "throttled by the test")],
    "500 three times": lambda: [Error(500, "InternalServerError", "failed by the test")] * 3,
    "dropped connection": lambda: [Drop()],
    "operation Failed": lambda: [Operation("Failed")],
}


def fault_then_rerun(fake, tmp, kind, write, fault, expected):
    """Runs the command with `fault` on `write`: it must end 0 with the clean world, or 40 with an
    ERROR line and then a rerun must give the clean world; None when so, else what went wrong."""
    w = kind.seed(fake, tmp)
    method, path = write
    fake.on(method, path, *FAULTS[fault]())
    status, out = run(w, kind, False)
    if "Traceback" in out:
        return "traceback: " + out
    if status == 0:
        return None if world_of(fake) == expected else "status 0 but the change is not done: " + out[-1500:]
    if status != 40 or "**Error**" not in out:
        return f"status {status}: {out[-1500:]}"
    status, out = run(w, kind, False)
    if status != 0 or world_of(fake) != expected or (tmp / kind.record).exists():
        return f"rerun status {status}, world clean: {world_of(fake) == expected}: {out[-1500:]}"
    return None


@pytest.mark.parametrize("kind", [pytest.param(Cidr, id="vnet_cidr_ops"), pytest.param(Single, id="add_qrvn_cidr")])
def test_a_failed_write_is_finished_now_or_by_the_rerun(servers, tmp_path, kind):
    clean = tmp_path / "clean"
    clean.mkdir()
    servers[0].reset()
    _, expected, writes = write_points(servers[0], clean, kind, False)
    # each kind of write once (the first of each method and resource type)
    seen, chosen = set(), []
    for method, path in writes:
        key = (method, path.split("/")[-2])
        if key not in seen and writes.count((method, path)) == 1:
            seen.add(key)
            chosen.append((method, path))
    cases = [(write, fault) for write in chosen for fault in FAULTS]

    def check(fake, case):
        (method, path), fault = case
        tmp = tmp_path / f"{method}-{path.rsplit('/', 1)[-1]}-{fault.replace(' ', '_')}"
        tmp.mkdir()
        return fault_then_rerun(fake, tmp, kind, (method, path), fault, expected)

    failures = side_by_side(servers, cases, check)
    assert not failures, "\n".join(failures)


# ---- two runs at once -------------------------------------------------------------------------------

@pytest.mark.parametrize("kind", [pytest.param(Cidr, id="vnet_cidr_ops"), pytest.param(Single, id="add_qrvn_cidr")])
def test_two_runs_at_once_one_refused_by_the_lock_the_other_clean(servers, tmp_path, kind):
    clean = tmp_path / "clean"
    clean.mkdir()
    fake = servers[0]
    fake.reset()
    _, expected, _ = write_points(fake, clean, kind, False)
    fake.reset()
    both = tmp_path / "both"
    both.mkdir()
    w = kind.seed(fake, both)
    # the first run is held at its first request, lock taken, until the second has ended
    held, release = threading.Event(), threading.Event()

    def hold(call):
        held.set()
        release.wait(timeout=120)

    fake.on("GET", "*/virtualNetworks", Hook(hold))
    first = start(w, kind, False)
    try:
        assert held.wait(timeout=120), "the first run never listed the VNets"
        second = start(w, kind, False)
        refused_out = second.communicate(timeout=120)
    finally:
        release.set()
    first_out = first.communicate(timeout=120)
    results = [(first.returncode, "".join(first_out)), (second.returncode, "".join(refused_out))]
    assert [status for status, _ in results] == [0, 1], results
    refused = results[1][1]
    folder = both / "out" / "log" if kind is Cidr else both
    lines = [line for line in refused.splitlines() if line.strip() and "#####" not in line]
    assert any("another run holds the lock of " + str(folder) in line for line in lines), refused
    assert "Traceback" not in refused
    assert world_of(fake) == expected


# ---- secrets echoed by the Resource Manager ----------------------------------------------------------

def echo_request(fake, call):
    """A refusal that quotes the request: its bearer token, and the client secret in JSON form."""
    auth = {k.lower(): v for k, v in call.headers.items()}.get("authorization", "")
    return 400, {}, {"error": {"code": "Echo", "message": f"refused {auth} for {json.dumps(fake.SECRET)}"}}


@pytest.mark.parametrize("kind", [pytest.param(Cidr, id="vnet_cidr_ops"), pytest.param(Single, id="add_qrvn_cidr")])
def test_an_error_echoing_the_token_and_secret_is_shown_masked(servers, tmp_path, kind):
    fake = servers[0]
    fake.reset()
    w = kind.seed(fake, tmp_path)
    fake.route("PUT", r".*/virtualNetworks/vnet-a", echo_request)
    try:
        status, out = run(w, kind, False)
    finally:
        # routes stay for the stand-in's life: this one goes with the test
        fake.unroute("PUT", r".*/virtualNetworks/vnet-a")
    assert status == 40, out
    assert "refused" in out and "Traceback" not in out
    seen = out + "".join(p.read_text() for p in tmp_path.rglob("*") if p.is_file() and p.suffix in (".log", ".json"))
    assert fake.tokens and not [t for t in fake.tokens if t in seen]
    assert fake.SECRET not in seen
    # whatever the run took down is back
    assert not (tmp_path / kind.record).exists()


# ---- a write that lands after the rerun put the connection back -----------------------------------

def late_landing(fake, tmp, vwan):
    """Ctrl-C twice while vnet-a's address-space PUT is in flight: the run stops with conn-a recorded
    and down. The stand-in applies that PUT (which carries vnet-a's peerings without the hub's) only
    once the rerun has put conn-a back from the record, and the rerun lists the VNets only after it
    landed. The rerun must end with the hub peering back; None when so, else what went wrong."""
    w = Cidr.seed(fake, tmp)
    if vwan:
        w.yaml = w.cidr_yaml({"vnet-a": NEW}, vwan={"subscription_id": w.sub, "resource_group": "rg-hub",
                                                    "vhub": "hub1"})
    armed, recreated = threading.Event(), threading.Event()
    victim = {}

    def landed():
        return NEW in w.prefixes(w.a)

    def hold_the_write(call):
        proc = victim["proc"]
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: HELD in logs_of(tmp) or proc.poll() is not None)
        proc.send_signal(signal.SIGINT)
        wait_until(lambda: proc.poll() is not None)
        # the rerun's requests: its re-create of conn-a lets this write land; its VNet listing waits
        # for the landing
        fake.on("PUT", "*/hubVirtualNetworkConnections/conn-a", Hook(lambda c: recreated.set(), after=True))
        fake.on("GET", "*/virtualNetworks", Hook(lambda c: wait_until(landed)))
        armed.set()
        recreated.wait(timeout=120)

    fake.on("PUT", "*/virtualNetworks/vnet-a", Hook(hold_the_write))
    proc = start(w, Cidr, False)
    victim["proc"] = proc
    out = "".join(proc.communicate(timeout=120))
    # the rerun starts once the stand-in holds the write and waits for it
    if not armed.wait(timeout=120) or proc.returncode != 130 or not (tmp / Cidr.record).exists():
        return f"interrupted run ended {proc.returncode}, record kept: {(tmp / Cidr.record).exists()}: {out[-1500:]}"
    status, out = run(w, Cidr, False)
    problems = []
    if not recreated.is_set() or not landed():
        problems.append("the rerun did not put conn-a back before the write landed")
    hub_peerings = [res for rid, res in fake.snapshot().items()
                    if "/vnet-a/virtualnetworkpeerings/remotevnettohubpeering_" in rid.lower()]
    if status != 0 or [p["properties"]["peeringState"] for p in hub_peerings] != ["Connected"]:
        problems.append(f"rerun ended {status} with hub peerings {hub_peerings}")
    repaired = "- re-create connection conn-a of hub1 (rg-hub in %s): its peering on vnet vnet-a is missing" % w.sub
    if len([line for line in out.splitlines() if repaired in line]) != 1:
        problems.append("not one line about the connection re-created")
    if (tmp / Cidr.record).exists() or w.remote_space(w.b, "b-to-a") != ["10.1.0.0/16", NEW]:
        problems.append("record kept or remote peering not in sync")
    return "; ".join(problems) + ": " + out[-2000:] if problems else None


def test_a_write_landing_after_the_rerun_put_the_connection_back_is_repaired_by_that_rerun(servers, tmp_path):
    def check(fake, vwan):
        tmp = tmp_path / f"vwan-{vwan}"
        tmp.mkdir()
        return late_landing(fake, tmp, vwan)

    failures = side_by_side(servers, [False, True], check)
    assert not failures, "\n".join(failures)
