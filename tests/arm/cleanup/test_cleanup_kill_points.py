"""Interruptions, failing writes and two runs at once. The cleanup killed at each of its writes (before
the stand-in applies it, and once it is applied, before the answer), or meeting a failing write, leaves
what a rerun (at most two) turns into the world of a clean run: every resource the clean run removes
is gone, nothing else is, and no record is left. The worlds run side by side, each on a Resource
Manager stand-in of its own."""
import json
import os
import signal
import subprocess
import sys
import threading

import pytest

import azure_cleanup_world as cw
import azure_world as aw
from armclean_helpers import LAUNCHER
from fakes.arm import side_by_side, stand_ins

POOL = 5
RECORD = "azure-app/tmp/cleanup-record.json"


@pytest.fixture(scope="module")
def servers():
    with stand_ins(POOL) as fakes:
        yield fakes


def seed(arm):
    """app1 (rg-app) cut over and locked, with its own ExpressRoute gateway (connection c1, public IP)
    and peered (p1 / hub-to-app1) with a locked ExpressRoute hub of another subscription."""
    aw.grant(arm, aw.SUB2)
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    app = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16", tables=("app1-rt",), account=account)
    cw.cut_over(arm, app["id"])
    hub = cw.er_hub(arm, aw.SUB2, "rg-hub")
    cw.peer(arm, app["id"], "p1", hub["id"], "hub-to-app1")
    gw = cw.er_gateway(arm, app["id"], "app1-ergw")
    cw.connection(arm, gw, "c1")
    cw.lock(arm, app["id"], "app1-lock")
    cw.lock(arm, hub["id"], "hub-lock")
    return world


class Bed:
    """One seeded world on one stand-in, with the YAML and revert record in a folder of its own."""

    def __init__(self, arm, folder):
        arm.reset()
        self.arm, self.folder = arm, folder
        folder.mkdir(parents=True, exist_ok=True)
        self.output = folder / "out"
        aw.write_yaml(folder / "discovery.yaml",
                      cw.yaml_doc(self.output, seed(arm), cleanup={"delete_vnet_lock": True}))
        cw.revert_record(self.output, "azure-app")
        self.env = {**os.environ, **arm.env(), **aw.secret_env(arm)}

    def start(self, *args):
        return subprocess.Popen([sys.executable, "-c", LAUNCHER, "--yaml_file", "discovery.yaml", *args],
                                cwd=self.folder, env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True)

    def run(self, *args):
        proc = self.start(*args)
        out, err = proc.communicate(timeout=180)
        return proc.returncode, out + err

    def ids(self):
        return {k.lower() for k in self.arm.snapshot()}

    def record(self):
        path = self.output / RECORD
        return json.loads(path.read_text()) if path.exists() else None


def on_pool(servers, tmp_path, cases, check):
    """check(bed_maker, case) for every case, one stand-in per world; every failure is collected."""
    worlds = list(enumerate(cases))
    failures = side_by_side(servers, worlds,
                            lambda arm, world: check(lambda: Bed(arm, tmp_path / f"w{world[0]}"), world[1]))
    assert not failures, "\n".join(sorted(failures))


@pytest.fixture(scope="module")
def clean(servers, tmp_path_factory):
    """The clean run: its writes (method, path) and the world it leaves."""
    bed = Bed(servers[0], tmp_path_factory.mktemp("clean"))
    status, output = bed.run()
    assert status == 0, output
    writes = [(c.method, c.path) for c in bed.arm.writes()]
    return writes, bed.ids()


def test_clean_run_removes_every_leftover_and_keeps_no_record(clean):
    writes, world = clean
    removed = [p.lower().rsplit("/", 1)[-1] for _, p in writes]
    assert sorted(removed) == sorted(["app1-lock", "app1-rt", "app1-prestage", "hub-lock", "p1", "hub-to-app1",
                                      "c1", "app1-ergw", "app1-ergw-ip", "gatewaysubnet"])
    assert all(m == "DELETE" for m, _ in writes)
    assert not any("app1-ergw-ip" in i or i.endswith("/p1") or i.endswith("/hub-to-app1") for i in world)


def rerun_to_clean(bed, world, first):
    """Reruns (at most two) until one ends 0; the world must then be the clean run's."""
    outputs = [first]
    for _ in range(2):
        status, output = bed.run()
        outputs.append(output)
        assert "Traceback" not in output, output
        if status == 0:
            break
        assert status == 40, output
    assert status == 0, "\n----\n".join(outputs)
    assert bed.ids() == world, (sorted(bed.ids() - world), sorted(world - bed.ids()))
    assert bed.record() is None
    assert not (bed.output / "azure-app/tmp/revert.json").exists()


@pytest.mark.parametrize("after", [False, True], ids=["before-applied", "after-applied"])
def test_killed_at_any_write_the_rerun_gives_the_clean_world(servers, tmp_path, clean, after):
    writes, world = clean

    def check(make, index):
        bed = make()
        method, path = writes[index]
        started = threading.Event()
        holder = {}

        def kill(call):
            started.wait(30)
            os.kill(holder["proc"].pid, signal.SIGKILL)

        # killed before the write: the stand-in never applies it
        bed.arm.on(method, path, bed.arm.Hook(kill, after=after, serve=after))
        holder["proc"] = bed.start()
        started.set()
        out, err = holder["proc"].communicate(timeout=180)
        assert holder["proc"].returncode == -signal.SIGKILL, out + err
        rerun_to_clean(bed, world, out + err)

    on_pool(servers, tmp_path, range(len(writes)), check)


def fault_answers(arm, kind):
    """The answers that make one write fail as `kind` says (the SDK retries 429, 5xx and dropped
    connections three more times)."""
    return {
        "409": [arm.Error(409, "Conflict", "refused by the test")],
        "429 once": [arm.Error(429, "TooManyRequests", "slow down")],
        "500 x4": [arm.Error(500, "InternalServerError", "broken")] * 4,
        "dropped": [arm.Drop()] * 4,
        "operation Failed": [arm.Operation("Failed")],
    }[kind]


@pytest.mark.parametrize("kind", ["409", "429 once", "500 x4", "dropped", "operation Failed"])
def test_failing_write_ends_40_with_error_or_finishes_and_the_rerun_finishes(servers, tmp_path, clean, kind):
    writes, world = clean

    def check(make, index):
        bed = make()
        method, path = writes[index]
        bed.arm.on(method, path, *fault_answers(bed.arm, kind))
        status, output = bed.run()
        assert "Traceback" not in output, output
        if status == 0:
            # the write went through on a retry: the change is complete
            assert bed.ids() == world, output
            assert bed.record() is None
            return
        assert status == 40, output
        assert "**Error**" in output
        name = path.rstrip("/").rsplit("/", 1)[-1]
        # the failing resource is named in an ERROR line (a lock's failure names its VNet)
        errors = [line for line in output.splitlines() if "**Error**" in line]
        assert any(name in line or "lock" in line.lower() for line in errors), (name, errors)
        rerun_to_clean(bed, world, output)

    on_pool(servers, tmp_path, range(len(writes)), check)


def test_failed_remote_peering_delete_is_finished_from_the_record(servers, tmp_path):
    """The remote end's delete fails after the local end is gone: the record keeps the pair, and the
    rerun removes the remote end although the local VNet lists no peering any more."""
    bed = Bed(servers[1], tmp_path / "w")
    bed.arm.on("DELETE", "*/virtualnetworkpeerings/hub-to-app1", bed.arm.Operation("Failed"))
    status, output = bed.run()
    assert status == 40, output
    assert "deletion of peering hub-to-app1 of VNet hub failed" in output
    [pair] = bed.record()["peerings"]
    assert (pair["localPeeringName"], pair["remotePeeringName"], pair["remoteVnetName"]) == ("p1", "hub-to-app1",
                                                                                               "hub")
    assert bed.record()["publicIps"] == []
    hub_end = f"/subscriptions/{aw.SUB2}/resourceGroups/rg-hub/providers/Microsoft.Network/virtualNetworks/hub" \
              "/virtualNetworkPeerings/hub-to-app1"
    assert bed.arm.get(hub_end) is not None
    # a dry run shows what the record leaves to do, and changes nothing
    record, writes = bed.record(), len(bed.arm.writes())
    status, output = bed.run("--dry_run")
    assert status == 0, output
    assert "  Delete peering hub-to-app1" in output
    assert bed.record() == record and len(bed.arm.writes()) == writes
    status, output = bed.run()
    assert status == 0, output
    assert "recorded by an earlier run" in output
    assert bed.arm.get(hub_end) is None and bed.record() is None


def test_two_runs_together_one_ends_1_naming_the_lock(servers, tmp_path, clean):
    _, world = clean
    bed = Bed(servers[2], tmp_path / "w")
    # the first run waits inside its first write until the second has ended
    second = {}
    done = threading.Event()

    def start_second(call):
        second["proc"] = bed.start()
        second["out"] = second["proc"].communicate(timeout=180)
        done.set()

    bed.arm.on("DELETE", "*", bed.arm.Hook(start_second))
    first = bed.start()
    out, err = first.communicate(timeout=180)
    assert done.wait(60)
    assert first.returncode == 0, out + err
    assert second["proc"].returncode == 1, second["out"]
    lines = [line for line in second["out"][0].splitlines() if line]
    assert len(lines) == 1 and "another run holds the lock of the log folder" in lines[0], second["out"]
    assert str(bed.output / "log") in lines[0]
    assert "Traceback" not in "".join(second["out"])
    assert bed.ids() == world


@pytest.mark.parametrize("kind", ["409", "500 x4"])
def test_a_run_stopped_by_a_lock_is_finished_by_one_rerun_without_error(servers, tmp_path, clean, kind):
    """A lock delete that fails (app1's or the hub's) stops the peering pair behind it; the rerun removes
    the lock before it finishes the recorded pair, and ends 0 with the clean world."""
    _, world = clean

    def check(make, lock):
        bed = make()
        bed.arm.on("DELETE", f"*/locks/{lock}", *fault_answers(bed.arm, kind))
        status, output = bed.run()
        assert status == 40, output
        vnet = lock.split("-")[0]
        errors = [line for line in output.splitlines() if "**Error**" in line]
        assert f"  **Error** lock of VNet {vnet} in resource group rg-{vnet[:3]} not removed" in errors, errors
        assert bed.record() is not None, output
        status, output = bed.run()
        assert (status, "**Error**" in output, "Traceback" in output) == (0, False, False), output
        assert bed.ids() == world, (sorted(bed.ids() - world), sorted(world - bed.ids()))
        assert bed.record() is None
        # app1's lock went with the recorded pair; the VNet's own step does not look for another
        assert ("- Delete vnet lock in app1: removed already by this run" in output) is (vnet == "app1"), output

    on_pool(servers, tmp_path, ["app1-lock", "hub-lock"], check)


def test_every_error_of_a_failing_write_names_its_vnet(servers, tmp_path, clean):
    """Each write of the clean run refused in turn: an ERROR line names the VNet the write concerns and
    the resource (a lock: the word), and every ERROR line that does not name a VNet (a text the
    command keeps as it is) is followed at once by one that does."""
    writes, _ = clean

    def check(make, index):
        bed = make()
        method, path = writes[index]
        bed.arm.on(method, path, bed.arm.Error(409, "Conflict", "refused by the test"))
        status, output = bed.run()
        assert status == 40, output
        errors = [line for line in output.splitlines() if "**Error**" in line]
        vnet = "hub" if "/virtualnetworks/hub/" in path.lower() else "app1"
        name = "lock" if "/locks/" in path.lower() else path.rstrip("/").rsplit("/", 1)[-1].lower()
        assert any(f"VNet {vnet} " in line and name in line.lower() for line in errors), (path, errors)
        for i, line in enumerate(errors):
            assert "VNet " in line or (i + 1 < len(errors) and "VNet " in errors[i + 1]), (path, errors)

    on_pool(servers, tmp_path, range(len(writes)), check)
