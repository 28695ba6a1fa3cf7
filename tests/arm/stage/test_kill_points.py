"""The pre-staging and the staging killed at representative writes, before the write is applied and
after it (before the answer): the rerun gives the world of a clean run, in either direction."""
import json
import os
import signal
import subprocess
import sys

import yaml

from arm.stage.armpool import on_pool, run_module
from arm.stage.stageworld import SECRET_ENV, azure_yaml, state
from arm.stage.test_stage import PASSWORD, rt_json, staging_yaml


def killed_run(fake, glob, method, after, argv, cwd, env, stdin=None):
    """Runs the command and SIGKILLs it when it sends its first `method` request matching `glob`;
    the status (-9 when the kill came)."""
    holder = {}
    fake.on(method, glob, fake.Hook(lambda call: os.kill(holder["pid"], signal.SIGKILL), after=after))
    full = {k: v for k, v in {**os.environ, **env}.items() if v is not None}
    proc = subprocess.Popen([sys.executable, "-m", *map(str, argv)], cwd=cwd, env=full, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, text=True)
    holder["pid"] = proc.pid
    proc.communicate(stdin, timeout=300)
    return proc.returncode


def world(fake):
    vnets = [fake.vnet(fake.SUB, f"rg{i}", f"spoke{i}", prefixes=(f"10.{i}.0.0/16",)) for i in (1, 2)]
    for i, vnet in enumerate(vnets, 1):
        fake.subnet(vnet["id"], "app", f"10.{i}.1.0/24")
        fake.subnet(vnet["id"], "db", f"10.{i}.2.0/24")
    return vnets


def comes_back(fake, point, folder, env, forward, argv, stdin=None):
    """The clean world of `argv` (after a forward run for a revert), then the run killed at the point
    and rerun at most twice: the rerun ends 0 with that clean world."""
    direction, method, glob, after = point
    untouched = state(fake)
    assert run_module(*forward, cwd=folder, env=env, stdin=stdin)[0] == 0
    staged = state(fake)
    if direction == "revert":
        clean = untouched
    else:
        fake.reset()
        world(fake)
        clean = staged
    assert killed_run(fake, glob, method, after, argv, folder, env, stdin) == -signal.SIGKILL, point
    for _ in range(2):
        status, out, err = run_module(*argv, cwd=folder, env=env, stdin=stdin)
        if status == 0 and state(fake) == clean:
            break
    assert status == 0 and "Traceback" not in out + err, (point, out + err)
    assert state(fake) == clean, point


PRESTAGE_POINTS = [(d, m, g, a) for d, m, g in [
    ("forward", "PUT", "*/routeTables/spoke1-rt0"),
    ("forward", "PUT", "*/virtualNetworks/spoke1/subnets/db"),
    ("revert", "PUT", "*/virtualNetworks/spoke1/subnets/app"),
    ("revert", "DELETE", "*/routeTables/spoke1-rt0"),
] for a in (False, True)]


def test_prestage_comes_back_from_a_kill(tmp_path):
    def check(fake, point):
        direction, method, glob, after = point
        folder = tmp_path / "-".join([direction, method, glob.rsplit("/", 1)[-1], str(after)])
        folder.mkdir()
        world(fake)
        accounts = [{"subscription_id": fake.SUB, "vnets": [{"vnet_name": "spoke1"}, {"vnet_name": "spoke2"}]}]
        path = folder / "discovery.yaml"
        path.write_text(yaml.safe_dump(azure_yaml(fake, folder / "out", accounts)))
        env = {**fake.env(), SECRET_ENV: fake.SECRET}
        argv = ["xv.arm.prestage", "--yaml_file", path, *(["--revert"] if direction == "revert" else [])]
        comes_back(fake, point, folder, env, argv[:3], argv)

    on_pool(PRESTAGE_POINTS, check)


STAGE_POINTS = [(d, m, g, a) for d, m, g in [
    ("forward", "PUT", "*/routeTables/stage-rt1"),
    ("forward", "PUT", "*/virtualNetworks/spoke1/subnets/quorvane-spoke-gw-subnet"),
    ("revert", "DELETE", "*/virtualNetworks/spoke1/subnets/quorvane-spoke-gw-subnet"),
] for a in (False, True)]


def test_stage_comes_back_from_a_kill(controller, tmp_path):
    def check(fake, point):
        direction, method, glob, after = point
        folder = tmp_path / "-".join([direction, method, glob.rsplit("/", 1)[-1], str(after)])
        folder.mkdir()
        world(fake)
        (folder / "rt.json").write_text(json.dumps(rt_json(fake, fake.SUB)))
        (folder / "stage.yaml").write_text(yaml.safe_dump(staging_yaml(fake, controller)))
        env = {**fake.env(), "AZURE_SUBSCRIPTION_ID": fake.SUB, "AZURE_TENANT_ID": fake.TENANT,
               "AZURE_CLIENT_ID": fake.CLIENT, "AZURE_CLIENT_SECRET": fake.SECRET}
        forward = ["xv.arm.stage", "stage.yaml", "--ctrl_user", "operator"]
        argv = forward if direction == "forward" else ["xv.arm.stage", "stage.yaml", "--revert"]
        comes_back(fake, point, folder, env, forward, argv, PASSWORD + "\n")

    on_pool(STAGE_POINTS, check)
