"""Test bed of the peering library and the peering-route command: moto's server seeded by
peerworld (dry runs honoured, see fakes.moto_patches), the controller fake naming the transit VPC."""
import logging
import shutil

import pytest

from fakes.controller import Answer
from peering.peerworld import ENV, REVERT_JSON, SPOKE_ACCOUNT, dump_yaml, seed, write_yaml


@pytest.fixture(autouse=True)
def _log_all(caplog):
    caplog.set_level(logging.DEBUG, logger="xv")


@pytest.fixture
def world(aws_server, controller):
    w = seed()
    controller.on("get_gateway_info", Answer.ok({"vpc_id": w.transit}))
    return w


@pytest.fixture
def workdir(tmp_path):
    """The spoke account's folder set up in Globals, as the command does per account."""
    from xv.res.Globals import Globals
    folder = tmp_path / "out" / SPOKE_ACCOUNT
    Globals.setupAccountPath(str(folder), None)
    return folder / "tmp"


@pytest.fixture(autouse=True)
def _fresh_dry_run():
    """PeerlinkLib.DryRun only ever turns on; every in-process test starts without it."""
    from xv.peerlinklib import PeerlinkLib
    PeerlinkLib.DryRun = False
    yield
    PeerlinkLib.DryRun = False


@pytest.fixture
def cmd(run, tmp_path, controller, world):
    """Runs the command with the world's YAML (written anew for each call when options change)."""
    out = tmp_path / "out"

    class Cmd:
        yaml = tmp_path / "input.yaml"
        output = out
        work = out / SPOKE_ACCOUNT / "tmp"

        def write(self, **kw):
            return write_yaml(self.yaml, out, controller.host, world, **kw)

        def dump(self, data):
            """Writes YAML data as given (the data write() returned, changed by the test)."""
            dump_yaml(self.yaml, data)

        def __call__(self, *args):
            return run.module("xv.drop_peer_route", "--yaml_file", self.yaml, *args, env=ENV)

        def log(self):
            return (out / "log" / "xv.log").read_text()

    c = Cmd()
    c.write()
    return c


@pytest.fixture
def stop_points(aws_server, controller, run, tmp_path):
    """The command run again and again on a fresh world, stopped at one of its AWS requests: fresh()
    seeds the world anew (returned), command(*args, **env) runs the command with the injector of
    sidecmds.operator_session (XV_KILL_AFTER, XV_SIGINT_AFTER, XV_COUNT_FILE), total() counts the
    requests of a whole run, reverted() runs --revert at most twice until the record is gone."""
    from sidecmds.operator_session import write_sigint_injector

    inject = write_sigint_injector(tmp_path / "inject")
    out, yaml_file = tmp_path / "out", tmp_path / "input.yaml"
    record = out / SPOKE_ACCOUNT / "tmp" / REVERT_JSON

    class StopPoints:
        @staticmethod
        def fresh():
            aws_server.reset()
            shutil.rmtree(out, ignore_errors=True)
            world = seed()
            controller.on("get_gateway_info", Answer.ok({"vpc_id": world.transit}))
            write_yaml(yaml_file, out, controller.host, world)
            return world

        @staticmethod
        def command(*args, **env):
            return run.module("xv.drop_peer_route", "--yaml_file", yaml_file, *args, env={**ENV, **inject, **env})

        @classmethod
        def total(cls):
            cls.fresh()
            count = tmp_path / "count"
            assert cls.command(XV_COUNT_FILE=str(count)).status == 0
            return int(count.read_text())

        @classmethod
        def reverted(cls, where):
            for _ in (1, 2):
                r = cls.command("--revert")
                if r.status == 0 and not record.exists():
                    return
            raise AssertionError(f"{where}: two reverts did not finish: {r.status}\n{r.output}")

    return StopPoints
