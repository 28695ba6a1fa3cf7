"""Benchmark of the Azure cleanup (not a timed test).

For generated subscriptions of 1, 10 and 50 listed VNets with 20 subnets each (ten VNets to a
resource group, azure_cleanup_world.scale): every VNet cut over (two staged route tables tagged
Org_RT, two unused originals, the pre-staging table), with its own ExpressRoute gateway, public IP
and connection, and peered with one ExpressRoute hub of another subscription. Against the Resource
Manager stand-in on 127.0.0.1 it runs the cleanup command (real SDK over HTTPS) and prints, per kind,
the requests the stand-in served per VNet beside that kind's floor, and the wall time. The floor is
what the cleanup cannot do without: one write per resource it removes, one poll per long-running
operation, the local peering's fresh read, the hub VNet's one read and the two gateway queries per
VNet, and each listing (VNets, route tables, a group's connections) once per run, paged as the
stand-in pages it; one identity discovery and one token per identity and run. Per VNet every kind
stays flat as the number of VNets grows. Listings are paged as Azure pages them (hundreds per page; --page-size).

The SDK's polling waits (the stand-in answers Retry-After: 1) are patched away in the command's
process, as in the tests, so the wall time is the command's own work and the stand-in's; the time the
stand-in spends answering is shown below it (its route-table listings and Resource Graph queries scan
the whole store, so that share grows with the store).

    .venv/bin/python bench/azure_cleanup_bench.py [--page-size N] [sizes...]     # default: 1 10 50
"""
import argparse
import math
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
import azure_cleanup_world as cw  # noqa: E402
import azure_world as aw  # noqa: E402
from fakes import arm as fake  # noqa: E402

SUBNETS = 20
LAUNCHER = r"""
import sys, time
time.sleep = lambda seconds: None
sys.argv = ["xv.arm.cleanup"] + sys.argv[1:]
from xv.arm._cleanup import main
main()
"""
RESOURCES = (("/providers/microsoft.authorization/locks", "locks"), ("/virtualnetworkpeerings", "peerings"),
             ("/subnets", "subnets"), ("/virtualnetworkgateways", "gateways"), ("/connections", "connections"),
             ("/publicipaddresses", "public IPs"), ("/routetables", "route tables"),
             ("/virtualnetworks", "VNets"))
KINDS = ("token", "resource graph", "GET VNets", "GET peerings", "GET route tables", "GET connections",
         "DELETE route tables",
         "DELETE peerings", "DELETE connections", "DELETE gateways", "DELETE public IPs", "DELETE subnets",
         "operation polls", "other")


def kind(call):
    path = call.path.lower()
    if "/oauth2/" in path or "openid-configuration" in path:
        return "token"
    if "microsoft.resourcegraph" in path:
        return "resource graph"
    if "/operations/" in path or "/operationresults/" in path:
        return "operation polls"
    found = next((label for part, label in RESOURCES if part in path), None)
    label = f"{call.method} {found}"
    return label if label in KINDS else "other"


def timed(arm):
    """Has the stand-in add the time it spends answering to arm.serving (seconds)."""
    serve = arm._serve

    def answer(call):
        start = time.perf_counter()
        try:
            return serve(call)
        finally:
            arm.serving += time.perf_counter() - start
    arm._serve = answer


def run(arm, vnets):
    arm.reset()
    arm.serving = 0.0
    world = cw.scale(arm, vnets, subnets=SUBNETS)
    with tempfile.TemporaryDirectory(prefix="xv-azure-cleanup-bench-") as tmp:
        work = Path(tmp)
        aw.write_yaml(work / "discovery.yaml", cw.yaml_doc(work / "out", world))
        cw.revert_record(work / "out", "azure-bench")
        env = {**os.environ, **arm.env(), **aw.secret_env(arm)}
        start = time.perf_counter()
        proc = subprocess.run([sys.executable, "-c", LAUNCHER, "--yaml_file", "discovery.yaml"], cwd=work, env=env,
                              capture_output=True, text=True)
        wall = time.perf_counter() - start
    if proc.returncode != 0:
        print(proc.stdout[-2000:], proc.stderr[-4000:])
        raise SystemExit(f"cleanup of {vnets} VNets ended {proc.returncode}")
    return Counter(kind(c) for c in arm.calls), wall, arm.serving


def floors(n, page):
    """Requests per VNet the cleanup of n VNets cannot do without, by kind."""
    groups = math.ceil(n / 10)
    tables = 5 * n  # per VNet two originals, their staged copies and the pre-staging table
    return {
        "token": 2 / n,                                        # one identity: its discovery, one token
        "resource graph": 2,                                   # own gateway, hub's gateway check
        "GET VNets": math.ceil(n / page) / n + 1,              # the listing, the hub's one read
        "GET peerings": 1,                                     # the local peering read afresh
        "GET route tables": math.ceil(tables / page) / n,      # the listing
        "GET connections": groups * math.ceil(min(n, 10) / page) / n,  # once per group and run
        "DELETE route tables": 3, "DELETE peerings": 2, "DELETE connections": 1, "DELETE gateways": 1,
        "DELETE public IPs": 1, "DELETE subnets": 1,
        "operation polls": 9,                                  # one per long-running delete
        "other": 0,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/azure_cleanup_bench.py", description=(
        "Runs the Azure cleanup against the Resource Manager stand-in for generated subscriptions and "
        "prints the requests per VNet by kind beside each kind's floor, and the wall time."))
    parser.add_argument("sizes", nargs="*", type=int, default=[1, 10, 50], help="numbers of VNets (default: 1 10 50)")
    parser.add_argument("--page-size", type=int, default=200,
                        help="items per page of the stand-in's listings (default 200, as Azure pages them)")
    args = parser.parse_args(argv)
    if args.page_size < 1 or any(n < 1 for n in args.sizes):
        parser.error("sizes and --page-size must be positive")
    fake.PAGE_SIZE = args.page_size
    sizes = args.sizes
    arm = fake.ArmFake().start()
    timed(arm)
    try:
        results = [(n, *run(arm, n)) for n in sizes]
    finally:
        arm.stop()
    print(f"Azure cleanup against the Resource Manager stand-in: {SUBNETS} subnets per VNet, ten VNets per "
          f"resource group, page size {fake.PAGE_SIZE}; requests per VNet")
    print(f"{'kind':<22}" + "".join(f"{str(n) + ' VNets (floor)':>22}" for n in sizes))
    for k in KINDS:
        print(f"{k:<22}" + "".join(f"{counts[k] / n:>12.2f} ({floors(n, fake.PAGE_SIZE)[k]:>6.2f})"
                                   for n, counts, _, _ in results))
    print(f"{'all requests':<22}" + "".join(
        f"{sum(counts.values()) / n:>12.2f} ({sum(floors(n, fake.PAGE_SIZE).values()):>6.2f})"
        for n, counts, _, _ in results))
    print(f"{'  without polls':<22}" + "".join(
        f"{(sum(counts.values()) - counts['operation polls']) / n:>12.2f} "
        f"({sum(floors(n, fake.PAGE_SIZE).values()) - 9:>6.2f})" for n, counts, _, _ in results))
    print(f"{'wall time s':<22}" + "".join(f"{wall:>12.2f}" for _, _, wall, _ in results))
    print(f"{'  stand-in answering':<22}" + "".join(f"{serving:>12.2f}" for _, _, _, serving in results))


if __name__ == "__main__":
    main()
