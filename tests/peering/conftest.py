"""Test bed of the peering library and the peering-route command: moto's server seeded by
peerworld (dry runs honoured, see fakes.moto_patches), the controller fake naming the transit VPC."""
import logging

import pytest

from fakes.controller import Answer
from peering.peerworld import ENV, SPOKE_ACCOUNT, dump_yaml, seed, write_yaml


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
