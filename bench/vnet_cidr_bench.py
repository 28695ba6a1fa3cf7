"""Benchmark (not a test) of python -m xv.arm.vnet_cidr_ops against the Resource Manager stand-in:
widening 1, 10 and 50 VNets, each with an ordinary peering and a virtual-hub connection, then running
the same YAML again (nothing left to change), and printing the Resource Manager requests per VNet and
the wall time of each run.

    .venv/bin/python bench/vnet_cidr_bench.py [counts...] [--page N]

Per VNet it prints the widening's Resource Manager requests without operation-status polls beside
their floor (one write per change: the connection's delete and re-create, the VNet write, the remote
peering's sync; plus each listing once per run: the VNets, the hub's connections, and each remote
VNet's peerings, which find the remote end), the polls, and the identity requests of the whole run;
then the rerun's requests per VNet beside its floor (the VNets' listing once per run and each remote
VNet's peerings, which show whether the remote end is in sync) and its hub listings, which come once
per run. The stand-in pages listings like Azure does (hundreds per page; --page sets it). Waits are
patched to zero in the command, as in the tests, so the wall time is the command's own work against a
local server.
"""
import argparse
import math
import os
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

import yaml

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

import fakes.arm as fake_arm  # noqa: E402
from fakes.arm import ArmFake  # noqa: E402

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


def identity(call):
    return "oauth2" in call.path or "/token" in call.path or "openid" in call.path


def poll(call):
    return "operation" in call.path.lower()


def floor(count, page):
    """Requests per VNet a run cannot do without (polls apart)."""
    writes = 4 * count
    listings = math.ceil(2 * count / page) + math.ceil(count / page) + count
    return (writes + listings) / count


def rerun_floor(count, page):
    """Requests per VNet a rerun with nothing to change cannot do without: the VNets' listing and each
    remote VNet's peerings (hub listings apart)."""
    return (math.ceil(2 * count / page) + count) / count


def hub_listing(call):
    return call.method == "GET" and call.path.rstrip("/").lower().endswith("/hubvirtualnetworkconnections")


@dataclass
class Run:
    """What one command run sent: requests without polls, polls, token requests, hub listings."""

    requests: int
    polls: int
    tokens: int
    hub_listings: int
    wall: float


def run_once(arm, path, tmp, count):
    arm.calls.clear()
    env = {**os.environ, **arm.env(), SECRET_ENV: arm.SECRET}
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", DRIVER, str(path)], cwd=tmp, env=env,
                          capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        raise SystemExit(f"{count} VNets: exit status {proc.returncode}\n{proc.stdout}{proc.stderr}")
    calls = list(arm.calls)
    return Run(requests=sum(1 for c in calls if not identity(c) and not poll(c)),
               polls=sum(1 for c in calls if poll(c)),
               tokens=sum(1 for c in calls if identity(c) and c.method == "POST"),
               hub_listings=sum(1 for c in calls if hub_listing(c)), wall=wall)


def bench(server, count):
    """The widening of `count` seeded VNets and the rerun of the same YAML: two Runs."""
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
        return run_once(arm, path, tmp, count), run_once(arm, path, tmp, count)


def main():
    parser = argparse.ArgumentParser(prog="python bench/vnet_cidr_bench.py",
                                     description="Requests per VNet of xv.arm.vnet_cidr_ops against the stand-in.")
    parser.add_argument("counts", nargs="*", type=int, default=[1, 10, 50], help="VNet counts (default 1 10 50)")
    # --page-size as the other Azure benchmarks name it; --page, its first name, still accepted
    parser.add_argument("--page-size", "--page", dest="page", type=int, default=250, metavar="N",
                        help="items per page of the stand-in's listings (default 250, as Azure pages)")
    args = parser.parse_args()
    fake_arm.PAGE_SIZE = args.page
    server = ArmFake().start()
    print(f"{'VNets':>6} {'per VNet':>9} {'floor':>6} {'x floor':>8} {'polls/VNet':>11} {'tokens':>7} {'wall s':>7}"
          f" | {'rerun/VNet':>11} {'floor':>6} {'hub lists':>10} {'wall s':>7}")
    for count in args.counts:
        widen, again = bench(server, count)
        best = floor(count, args.page)
        print(f"{count:>6} {widen.requests / count:>9.1f} {best:>6.1f} {widen.requests / count / best:>8.2f} "
              f"{widen.polls / count:>11.1f} {widen.tokens:>7} {widen.wall:>7.2f}"
              f" | {again.requests / count:>11.2f} {rerun_floor(count, args.page):>6.2f} {again.hub_listings:>10}"
              f" {again.wall:>7.2f}")
    server.stop()


if __name__ == "__main__":
    main()
