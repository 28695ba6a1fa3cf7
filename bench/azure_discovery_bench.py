"""Benchmark of the Azure discovery (not a timed test).

For generated subscriptions of 1, 10 and 50 listed VNets with 20 subnets each (ten VNets to a
resource group, two route tables per VNet, a VPN gateway in every tenth), against the Resource
Manager stand-in on 127.0.0.1, it runs `python -m xv.arm.discovery` and prints the requests the
stand-in served, in total and per VNet, by kind, with the stand-in's page size and the wall time.
Per VNet every kind stays flat as the number of VNets grows: the subscription's VNets, route tables
and gateways are listed once per subscription, never once per VNet. Then it pre-stages the same
VNets (`python -m xv.arm.prestage`) and reverts that, and prints the requests per VNet of each.

    .venv/bin/python bench/azure_discovery_bench.py [sizes...]     # default: 1 10 50
"""
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "scripts"))
import azure_world as aw  # noqa: E402
from fakes import arm as fake  # noqa: E402

SUBNETS = 20
PER_GROUP = 10
KINDS = ("token", "vnet/subnet reads", "route-table listing", "resource groups and gateways", "resource graph",
         "other")


def kind(call):
    path = call.path.lower()
    if "/oauth2/" in path or "openid-configuration" in path:
        return "token"
    if "microsoft.resourcegraph" in path:
        return "resource graph"
    if "/virtualnetworkgateways" in path or path.endswith("/resourcegroups"):
        return "resource groups and gateways"
    if "/routetables" in path:
        return "route-table listing"
    if "/virtualnetworks" in path:
        return "vnet/subnet reads"
    return "other"


def command(arm, work, *argv):
    """Runs one command against the stand-in; (requests by kind, wall time)."""
    arm.calls.clear()
    env = {**os.environ, **arm.env(), **aw.secret_env(arm)}
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-m", *argv], cwd=work, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        print(proc.stdout[-2000:], proc.stderr[-4000:])
        raise SystemExit(f"{' '.join(argv)} ended {proc.returncode}")
    return Counter(kind(c) for c in arm.calls), wall


def run(arm, vnets):
    """The discovery, the pre-staging and its revert of `vnets` VNets."""
    arm.reset()
    world = aw.scale(arm, vnets, subnets=SUBNETS, per_group=PER_GROUP)
    with tempfile.TemporaryDirectory(prefix="xv-azure-bench-") as tmp:
        work = Path(tmp)
        aw.write_yaml(work / "discovery.yaml", aw.yaml_doc(work / "out", world))
        return [command(arm, work, "xv.arm.discovery", "discovery.yaml"),
                command(arm, work, "xv.arm.prestage", "--yaml_file", "discovery.yaml"),
                command(arm, work, "xv.arm.prestage", "--yaml_file", "discovery.yaml", "--revert")]


def main(sizes):
    arm = fake.ArmFake().start()
    try:
        print(f"Azure discovery against the Resource Manager stand-in: {SUBNETS} subnets per VNet, "
              f"{PER_GROUP} VNets per resource group, page size {fake.PAGE_SIZE}")
        header = f"{'VNets':>5} {'wall s':>7} {'requests':>8} {'per VNet':>8}  " + "  ".join(
            f"{k} (per VNet)" for k in KINDS)
        print(header)
        results = {n: run(arm, n) for n in sizes}
        for label, step in (("discovery", 0), ("pre-staging", 1), ("pre-staging revert", 2)):
            print(f"\n{label}")
            print(header)
            for n, steps in results.items():
                counts, wall = steps[step]
                total = sum(counts.values())
                cells = "  ".join(f"{counts[k]} ({counts[k] / n:.2f})" for k in KINDS)
                print(f"{n:>5} {wall:>7.2f} {total:>8} {total / n:>8.2f}  {cells}")
    finally:
        arm.stop()


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1, 10, 50])
