"""Benchmark of the Azure discovery (not a timed test).

For generated subscriptions of 1, 10 and 50 listed VNets with 20 subnets each (ten VNets to a
resource group, two route tables per VNet, a VPN gateway in every tenth), against the Resource
Manager stand-in on 127.0.0.1, it runs `python -m xv.arm.discovery` and prints the requests the
stand-in served, in total and per VNet, by kind, each per-VNet figure beside its floor: the
subscription's VNets, route tables, resource groups and each group's gateways listed once per run
(page by page), one credential (its discovery document and token), and one Resource Graph gateway
query per VNet. Listings are paged as Azure pages them, hundreds to a page (--page-size to change).
Then it pre-stages the same VNets (`python -m xv.arm.prestage`) and reverts that, and prints the
requests per VNet of each beside their floor: one credential, the subscription's VNets and route
tables listed once per run (page by page), and one write per change (each route table created or
deleted, each subnet put on or taken off it). Operation polls ("other") have no floor of their own:
the last column gives the requests per VNet without them, beside the floor.

It also prints the bytes the discovery wrote into files below terraform_output, per VNet (COUNTER:
a file written whole counts whole, an append the bytes it adds; the log folder and folders are not
counted): the two import scripts (terraform-import-subnets.sh and the work folder's undo script),
the note of their appends (.xv-script-appends) and every other file. Each VNet adds the same lines
to the scripts however many came before it, so the bytes per VNet stay flat as the subscription
grows; the last column is the ratio of the scripts' bytes per VNet to those at the smallest size.

    .venv/bin/python bench/azure_discovery_bench.py [sizes...] [--page-size N] [--discovery-only]
                                                     # default: 1 10 50, 300; --discovery-only: no pre-staging
"""
import argparse
import json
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
import azure_world as aw  # noqa: E402
from fakes import arm as fake  # noqa: E402

SUBNETS = 20
PER_GROUP = 10
# What a process writes below XV_COUNT_FOLDER (terraform_output), seen through the interpreter's audit
# events whatever opens the file (open(), os.open, a temporary file): a file opened for writing is
# measured when it is opened again, renamed, removed, or at exit, by what it grew (from 0 when the open
# truncates it); a temporary file renamed over its target counts for the target. Folders and the log
# folder never count. It defines `written` (bytes by kind of file) and `settle_all()`.
COUNTER = r"""
import os, sys

folder = os.path.realpath(os.environ["XV_COUNT_FOLDER"]) + os.sep
written = {"scripts": 0, "note": 0, "other": 0}
SCRIPTS = ("terraform-import-subnets.sh", "terraform-undo-import-subnets.sh")
pending = {}  # path -> its size when it was opened for writing

def counted(path):
    where = os.path.realpath(os.path.dirname(os.path.abspath(path))) + os.sep
    return where.startswith(folder) and not where[len(folder):].startswith("log" + os.sep)

def kind(path):
    name = os.path.basename(path)
    return "scripts" if name in SCRIPTS else "note" if name == ".xv-script-appends" else "other"

def size(path, otherwise):
    try:
        return os.stat(path).st_size
    except OSError:
        return otherwise

def settle(path, onto=None):
    start = pending.pop(path, None)
    if start is not None:
        written[kind(onto or path)] += max(0, size(path, start) - start)

def audit(event, args):
    if event == "open":
        path, _, flags = args
        if not isinstance(path, (str, bytes)) or not flags & (os.O_WRONLY | os.O_RDWR):
            return
        path = os.path.abspath(os.fsdecode(path))
        # the event comes before the open: one that cannot create a missing file fails, writing nothing
        if counted(path) and not os.path.isdir(path) and (flags & os.O_CREAT or os.path.lexists(path)):
            settle(path)
            pending[path] = 0 if flags & os.O_TRUNC else size(path, 0)
    elif event == "os.rename":
        src, dst = (os.path.abspath(os.fsdecode(a)) for a in args[:2])
        settle(dst)  # what the file it replaces grew by, before it goes
        settle(src, onto=dst)
    elif event == "os.remove":
        settle(os.path.abspath(os.fsdecode(args[0])))

def settle_all():
    for path in list(pending):
        settle(path)

sys.addaudithook(audit)
"""

# Runs the discovery launcher with its waits at zero and, at exit, writes what it wrote (COUNTER) to
# the file named by XV_COUNT_FILE.
DRIVER = COUNTER + r"""
import atexit, json, runpy, time
time.sleep = lambda seconds: None

def report():
    settle_all()
    with open(os.environ["XV_COUNT_FILE"], "w") as f:
        json.dump(written, f)

atexit.register(report)
runpy.run_module("xv.arm.discovery", run_name="__main__", alter_sys=True)
"""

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
    """Runs one command against the stand-in; (requests by kind, wall time, route tables before it,
    writes by kind, bytes written by kind of file). The discovery runs through DRIVER, which counts
    the bytes it writes below work/out; the other commands' bytes are not counted (None)."""
    tables = sum(1 for r in arm.snapshot().values() if r.get("type") == "Microsoft.Network/routeTables")
    arm.calls.clear()
    count_file = work / "count.json"
    env = {**os.environ, **arm.env(), **aw.secret_env(arm), "XV_COUNT_FILE": str(count_file),
           "XV_COUNT_FOLDER": str(work / "out")}
    counting = argv[0] == "xv.arm.discovery"
    line = [sys.executable, "-c", DRIVER, *argv[1:]] if counting else [sys.executable, "-m", *argv]
    start = time.perf_counter()
    proc = subprocess.run(line, cwd=work, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        print(proc.stdout[-2000:], proc.stderr[-4000:])
        raise SystemExit(f"{' '.join(argv)} ended {proc.returncode}")
    written = json.loads(count_file.read_text()) if counting else None
    return Counter(kind(c) for c in arm.calls), wall, tables, Counter(kind(c) for c in arm.writes()), written


def run(arm, vnets, discovery_only=False):
    """The discovery, the pre-staging and its revert of `vnets` VNets (the discovery alone with
    `discovery_only`)."""
    arm.reset()
    world = aw.scale(arm, vnets, subnets=SUBNETS, per_group=PER_GROUP)
    with tempfile.TemporaryDirectory(prefix="xv-azure-bench-") as tmp:
        work = Path(tmp)
        aw.write_yaml(work / "discovery.yaml", aw.yaml_doc(work / "out", world))
        steps = [command(arm, work, "xv.arm.discovery", "discovery.yaml")]
        if discovery_only:
            return steps
        return steps + [
                command(arm, work, "xv.arm.prestage", "--yaml_file", "discovery.yaml"),
                command(arm, work, "xv.arm.prestage", "--yaml_file", "discovery.yaml", "--revert")]


def discovery_floor(vnets, page):
    """The fewest requests of each kind a discovery of `vnets` VNets needs, in total."""
    pages = lambda items: max(1, math.ceil(items / page))  # noqa: E731
    groups = math.ceil(vnets / PER_GROUP)
    return {
        "token": 2,  # the identity's discovery document and one token
        "vnet/subnet reads": pages(vnets),
        "route-table listing": pages(2 * vnets),
        "resource groups and gateways": pages(groups) + groups,  # the groups, then each group's gateways
        "resource graph": vnets,
        "other": 0,
    }


def prestage_floor(vnets, page, tables, writes):
    """The fewest requests of each kind a pre-staging (either direction) of `vnets` VNets needs, in
    total, with `tables` route tables in the subscription before it and `writes` its changes by kind."""
    pages = lambda items: max(1, math.ceil(items / page))  # noqa: E731
    return {
        "token": 2,  # the identity's discovery document and one token
        "vnet/subnet reads": pages(vnets) + writes["vnet/subnet reads"],
        "route-table listing": pages(tables) + writes["route-table listing"],
        "resource groups and gateways": 0,
        "resource graph": 0,
        "other": 0,
    }


def main(argv=None):
    parser = argparse.ArgumentParser(prog="bench/azure_discovery_bench.py",
                                     description="Requests of the Azure discovery (and the pre-staging) "
                                                 "per VNet against the Resource Manager stand-in, beside "
                                                 "the discovery's floor.")
    parser.add_argument("sizes", nargs="*", type=int, default=[1, 10, 50], help="numbers of VNets (1 10 50)")
    parser.add_argument("--page-size", type=int, default=300,
                        help="items per listing page, as Azure pages them (default 300)")
    parser.add_argument("--discovery-only", action="store_true",
                        help="run the discovery alone, without the pre-staging and its revert")
    args = parser.parse_args(argv)
    fake.PAGE_SIZE = args.page_size
    arm = fake.ArmFake().start()
    try:
        print(f"Azure discovery against the Resource Manager stand-in: {SUBNETS} subnets per VNet, "
              f"{PER_GROUP} VNets per resource group, page size {fake.PAGE_SIZE}")
        header = f"{'VNets':>5} {'wall s':>7} {'requests':>8} {'per VNet (floor)':>17}  " + "  ".join(
            f"{k} (per VNet, floor)" for k in KINDS) + "  without polls (per VNet, floor)"
        results = {n: run(arm, n, args.discovery_only) for n in args.sizes}
        steps = (("discovery", 0),) if args.discovery_only else \
            (("discovery", 0), ("pre-staging", 1), ("pre-staging revert", 2))
        for label, step in steps:
            print(f"\n{label}")
            print(header)
            for n, steps in results.items():
                counts, wall, tables, changes, _ = steps[step]
                floor = discovery_floor(n, fake.PAGE_SIZE) if step == 0 else \
                    prestage_floor(n, fake.PAGE_SIZE, tables, changes)
                total = sum(counts.values())
                cells = "  ".join(f"{counts[k]} ({counts[k] / n:.2f}, {floor[k] / n:.2f})" for k in KINDS)
                all_floor = f"{sum(floor.values()) / n:.2f}"
                no_polls = total - counts["other"]
                print(f"{n:>5} {wall:>7.2f} {total:>8} {total / n:>8.2f} ({all_floor:>6})  {cells}  "
                      f"{no_polls / n:.2f} ({(sum(floor.values()) - floor['other']) / n:.2f})")
        written_table(results)
    finally:
        arm.stop()


def written_table(results):
    """Bytes the discovery wrote per VNet, by kind of file, at each size."""
    print("\ndiscovery: bytes written per VNet")
    print(f"{'VNets':>5} {'scripts':>9} {'note':>7} {'other files':>12} {'scripts x smallest':>19}")
    first = None
    for n, steps in results.items():
        written = steps[0][4]
        scripts = written["scripts"] / n
        first = first or scripts
        print(f"{n:>5} {scripts:>9.0f} {written['note'] / n:>7.0f} {written['other'] / n:>12.0f} "
              f"{scripts / first:>19.2f}")


if __name__ == "__main__":
    main()
