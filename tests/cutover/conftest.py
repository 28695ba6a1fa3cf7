"""Test bed of the traffic cut-over: moto's server (its gaps filled, see fakes.moto_patches), the
controller stand-in with the answers the cut-over needs, and a seeded account with its folder and YAML."""
import glob
import os
import sys
from dataclasses import dataclass, field
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))

import cutover_world as world_mod  # noqa: E402
from fakes.controller import CREDENTIAL_ENV, Answer  # noqa: E402

# Runs the launcher with every wait at zero (the controller client's retries wait through time.sleep).
DRIVER = ("import time, runpy\n"
          "time.sleep = lambda s: None\n"
          "runpy.run_module('xv.traffic_cutover', run_name='__main__', alter_sys=True)\n")


@dataclass
class Account:
    """A seeded account: its AWS world, folder, YAML and the runner of the command."""

    run: object
    ec2: object
    world: dict
    output: Path
    folder: Path
    yaml: Path
    controller: object
    env: dict = field(default_factory=dict)

    def requests(self, action=None):
        """The controller requests as field maps (the login and listing included when action is None)."""
        return [r.as_dict() for r in self.controller.calls(action)]

    def refuse(self, action, **when):
        """The controller refuses `action` from now on for the requests whose fields match `when`."""
        self.controller.on(action, Answer.refuse("refused by the test"), when=when)

    def accept(self, action, **when):
        """The controller accepts `action` again for those requests."""
        self.controller.on(action, Answer.ok(), when=when)

    def cutover(self, *args, env=None, yaml_file=None):
        """Runs the command with the account's YAML (or `yaml_file`); `env` as the runner takes it."""
        return self.run.code(DRIVER, "--yaml_file", str(yaml_file or self.yaml), *args,
                             env={**self.env, **(env or {})})

    def snapshot(self):
        return world_mod.snapshot(self.ec2, self.world)

    def files(self):
        """Bytes of every file of the account folder (the log folder lies outside it)."""
        return {p: Path(p).read_bytes() for p in glob.glob(str(self.folder / "**"), recursive=True)
                if os.path.isfile(p)}

    def revert_restores(self, before, files_before):
        """Runs --revert and checks it ends cleanly with AWS state and every file back as they were
        and the record gone."""
        r = self.cutover("--revert")
        assert r.status == 0, r.output
        assert not self.revert_json().exists()
        assert self.snapshot() == before
        files_now = self.files()
        for path, data in files_before.items():
            assert files_now[path] == data, path
        return r

    def tf(self, v):
        return self.folder / f"aws-{world_mod.REGION}-{v['vpc_id']}.tf"

    def revert_json(self):
        return self.folder / "tmp" / "revert.json"

    def visit_order(self):
        """The seeded VPCs in the order EC2 lists them (the order the command visits them)."""
        by_id = {v["vpc_id"]: v for v in self.world["vpcs"]}
        return [by_id[v["VpcId"]] for v in self.ec2.describe_vpcs()["Vpcs"] if v["VpcId"] in by_id]


@pytest.fixture
def make_account(run, aws_server, controller, tmp_path):
    """Seeds an account in moto and writes its folder and YAML: make_account(n_vpcs, n_subnets). The
    controller stand-in lists every seeded spoke gateway with its VPC's CIDR as advertised."""

    def make(n_vpcs=1, n_subnets=4, staged=True, config=None, vpc_options=None, extra=None):
        ec2 = world_mod.ec2_client()
        world = world_mod.seed(ec2, n_vpcs, n_subnets, staged=staged)
        output = tmp_path / "output"
        folder = Path(world_mod.write_account_folder(str(output), world))
        yaml_path = tmp_path / "discovery.yaml"
        world_mod.serve(controller, world)
        world_mod.write_yaml(str(yaml_path), str(output), controller.host, world, config=config,
                             vpc_extra={v["vpc_id"]: dict(vpc_options or {}) for v in world["vpcs"]}, extra=extra)
        return Account(run, ec2, world, output, folder, yaml_path, controller, dict(CREDENTIAL_ENV))

    return make


from cutover.pool import POOL  # noqa: E402


@pytest.fixture(scope="session")
def moto_pool():
    from cutover.pool import MotoProcess
    servers = [MotoProcess() for _ in range(POOL)]
    for server in servers:
        server.start()
    yield servers
    for server in servers:
        server.stop()


@pytest.fixture
def pooled_account(moto_pool, run, controller, tmp_path):
    """pooled_account(i, n_vpcs, n_subnets): an account seeded anew on server i of the pool, with its
    folder, YAML and runner under tmp_path/w<i>; safe to call from worker threads, one per i."""
    import shutil

    import boto3

    def make(i, n_vpcs=2, n_subnets=2):
        server = moto_pool[i]
        server.reset()
        home = tmp_path / f"w{i}"
        shutil.rmtree(home, ignore_errors=True)
        home.mkdir()
        ec2 = boto3.client("ec2", region_name=world_mod.REGION, endpoint_url=server.url)
        world = world_mod.seed(ec2, n_vpcs, n_subnets)
        output = home / "output"
        folder = Path(world_mod.write_account_folder(str(output), world))
        yaml_path = home / "discovery.yaml"
        world_mod.serve(controller, world)
        world_mod.write_yaml(str(yaml_path), str(output), controller.host, world)
        return Account(type(run)(home), ec2, world, output, folder, yaml_path, controller,
                       {**CREDENTIAL_ENV, "AWS_ENDPOINT_URL": server.url})

    return make


@pytest.fixture
def inject(tmp_path):
    """The environment that loads the AWS-call injector (cutover_world.INJECTOR) into a command run."""
    return world_mod.write_injector(str(tmp_path / "inject"))
