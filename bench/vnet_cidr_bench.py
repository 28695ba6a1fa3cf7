"""Benchmark (not a test) of python -m xv.arm.vnet_cidr_ops against the Resource Manager stand-in:
widening 1, 10 and 50 VNets, each with an ordinary peering and a virtual-hub connection, and printing
the Resource Manager requests per VNet and the wall time of the command.

    .venv/bin/python bench/vnet_cidr_bench.py [counts...]

Identity requests are not counted; operation-status polls are. Waits are patched to zero in the
command, as in the tests, so the wall time is the command's own work against a local server.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import yaml

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

from fakes.arm import ArmServer  # noqa: E402

DRIVER = ("import runpy, sys, time\n"
          "time.sleep = lambda s: None\n"
          "runpy.run_module('xv.arm.vnet_cidr_ops', run_name='__main__', alter_sys=True)\n")
SECRET_ENV = "XV_BENCH_ARM_SECRET"


def seed(arm, count):
    """count VNets vnet-i, each peered both ways with peer-i and connected to hub1 (the connection
    brings the hub's peering)."""
    sub = arm.SUB
    for rg in ("rg-spokes", "rg-peers", "rg-hub"):
        arm.group(sub, rg)
    hub = arm.hub(sub, "rg-hub", "hub1")
    vnets = {}
    for i in range(count):
        spoke = arm.vnet(sub, "rg-spokes", f"vnet-{i}", prefixes=(f"10.{i}.0.0/16",))
        peer = arm.vnet(sub, "rg-peers", f"peer-{i}", prefixes=(f"10.{100 + i}.0.0/16",))
        arm.peering(spoke["id"], f"to-peer-{i}", peer["id"], peeringState="Connected")
        arm.peering(peer["id"], f"to-vnet-{i}", spoke["id"], peeringState="Connected")
        arm.hub_connection(hub["id"], f"conn-{i}", spoke["id"])
        vnets[f"vnet-{i}"] = f"172.16.{i}.0/24"
    return vnets


def counted(call):
    return "oauth2" not in call.path and "/token" not in call.path and "openid" not in call.path


def bench(server, count):
    arm = server.fake if hasattr(server, "fake") else server
    arm.reset()
    vnets = seed(arm, count)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "vnet_cidr.yaml"
        path.write_text(yaml.safe_dump({
            "label": "VNET_CIDR_OPS", "log_output": tmp,
            "vnet_cidr": [{"arm_subscription_id": arm.SUB, "arm_directory_id": arm.TENANT,
                           "arm_application_id": arm.CLIENT, "arm_application_secret_env": SECRET_ENV,
                           "vwan": {"subscription_id": arm.SUB, "resource_group": "rg-hub", "vhub": "hub1"},
                           "vnets": vnets}]}))
        env = {**os.environ, **arm.env(), SECRET_ENV: arm.SECRET}
        start = time.perf_counter()
        proc = subprocess.run([sys.executable, "-c", DRIVER, str(path)], cwd=tmp, env=env,
                              capture_output=True, text=True)
        wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{count} VNets: exit status {proc.returncode}\n{proc.stdout}{proc.stderr}")
    requests = sum(1 for c in arm.calls if counted(c))
    return requests, wall


def main():
    counts = [int(a) for a in sys.argv[1:]] or [1, 10, 50]
    server = ArmServer().start()
    print(f"{'VNets':>6} {'requests':>9} {'per VNet':>9} {'wall s':>8}")
    for count in counts:
        requests, wall = bench(server, count)
        print(f"{count:>6} {requests:>9} {requests / count:>9.1f} {wall:>8.2f}")


if __name__ == "__main__":
    main()
