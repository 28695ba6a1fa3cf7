"""Test bed of the Azure discovery command: the command run as a subprocess against the Resource
Manager stand-in (real SDK over HTTPS), its YAML written by scripts/azure_world.py, and the Terraform
writer's journal (``Terraform.calls``) dumped by a small launcher when the process ends.
"""
import json
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "scripts"))

import azure_world as aw  # noqa: E402

# Runs the command as its launcher does, with the SDK's waits patched away and Terraform.calls written
# to the file named by the first argument when the process ends (whatever the status). The records
# the writer receives are kept as plain values: a VNet as its id, subnets as their names, route tables
# as their dictionary form.
LAUNCHER = r"""
import atexit, json, sys, time
time.sleep = lambda seconds: None
from xv.arm.terraform import Terraform

def plain(value):
    if hasattr(value, "getRoutingTableCount"):
        return {"RoutingTables": value.toDict()}
    if hasattr(value, "getSubnets"):
        return {"Subnets": [s.getName() for s in value.getSubnets()]}
    if hasattr(value, "address_space"):
        return {"VNet": value.id}
    return repr(value)

def dump(path=sys.argv[1]):
    with open(path, "w") as f:
        json.dump(Terraform.calls, f, default=plain)

atexit.register(dump)
sys.argv = ["xv.arm.discovery"] + sys.argv[2:]
from xv.arm._discovery import main
main()
"""


class Discovery:
    """Writes the YAML and runs the command in the test's folder."""

    def __init__(self, run, arm, tmp_path):
        self.run, self.arm, self.tmp = run, arm, tmp_path
        self.output = tmp_path / "out"
        self.yaml = tmp_path / "discovery.yaml"
        self.calls_file = tmp_path / "calls.json"

    def env(self, **extra):
        return {**self.arm.env(), **aw.secret_env(self.arm), **extra}

    def write(self, world, **kw):
        doc = aw.yaml_doc(self.output, world, **kw)
        aw.write_yaml(self.yaml, doc)
        return doc

    def __call__(self, *args, env=None, prelude=""):
        """The command's run; `prelude` is Python run in the process before the command starts."""
        if self.calls_file.exists():
            self.calls_file.unlink()
        argv = list(args) if args else [self.yaml.name]
        return self.run.code(prelude + LAUNCHER, self.calls_file, *argv, env=self.env(**(env or {})))

    def calls(self):
        return json.loads(self.calls_file.read_text()) if self.calls_file.exists() else []

    def account(self, name):
        return self.output / name


@pytest.fixture
def discovery(run, arm, tmp_path):
    return Discovery(run, arm, tmp_path)


@pytest.fixture
def world(arm):
    return aw.standard(arm)
