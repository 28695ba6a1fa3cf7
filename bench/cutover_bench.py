"""Benchmark of the AWS traffic cut-over (not a timed test).

For generated accounts of 1, 10 and 50 VPCs with 20 subnets each, against moto's server and the
controller stand-in on 127.0.0.1, it runs the forward cut-over (with --rm_static_route and
--rm_propagated_route) and its revert, and prints per run:

- the AWS requests in total and per VPC, and the controller requests;
- the AWS requests per VPC by operation (an operation sent once per account or region shows as a
  fraction at 10 and 50 VPCs);
- the client's CPU time (user + system of the command's process, start-up included) in total and per
  AWS request, and the wall time;
- the bytes the command wrote into files of the account folder, per VPC (a file written whole counts
  whole, an append the bytes it adds; folders are not files and never count), apart for the
  Terraform files and scripts and for the revert record, and the temporary files its atomic replaces
  went through, by the file each replaced (the revert record, a VPC's Terraform file, any other). The
  Terraform files and scripts take only the lines each association adds, so their bytes per VPC stay
  flat from 10 to 50 VPCs; the revert record is stored whole before each change and holds every VPC
  done so far, so its bytes per VPC grow with the number of VPCs.

The floor the cut-over keeps to is checked at the end: at most FLOOR["forward"] AWS requests per VPC
forward and FLOOR["revert"] in a revert, at every size. The requests a run sends once whatever the
number of VPCs (the role of the account, the region's VPC listing, the transit gateway's route tables)
are printed apart as "once per run" and are not part of the per-VPC figure: an operation counts as
once per run when it is sent the same number of times at every size measured (with one size only:
when it is sent once). Reads that only the idempotent revert sends, to pass over what is back
already, are counted apart too (REVERT_CHECKS) and named in the table.

    .venv/bin/python bench/cutover_bench.py [sizes...]          # default: 1 10 50
    .venv/bin/python bench/cutover_bench.py --profile 50        # cProfile of the 50-VPC forward run

With --profile the forward run of that size runs under cProfile; the script prints the functions of
the package, its stand-ins and the libraries they call that take 2 % or more of the client's CPU
(cumulative), and keeps the raw statistics in the run's folder (printed) for pstats.
"""
import argparse
import json
import os
import pstats
import subprocess
import sys
import tempfile
import time
from collections import Counter
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import cutover_world as w  # noqa: E402

SUBNETS = 20
FLOOR = {"forward": 23, "revert": 20}

# Reads the revert sends only to learn whether a step was already undone (a revert run twice, or cut
# short, must not fail on what is back already). They are counted apart from the revert's floor.
REVERT_CHECKS = {
    "SearchTransitGatewayRoutes": "static routes in place already (once per recorded route table)",
    "GetTransitGatewayAttachmentPropagations": "propagations enabled already (once per recorded attachment)",
}

# What a process writes under XV_COUNT_FOLDER (the account folder): bytes of the revert record and of
# the other files, and the temporary files of its atomic replaces, by the file each replaced. It defines
# `written` and `settle_all()` (measures what is still open), and counts once it is executed.
COUNTER = r"""
import os, sys

# Bytes written into files of the account folder, seen through the interpreter's audit events whatever
# opens the file (open(), os.open, a temporary file): a file opened for writing is measured when it is
# opened again, renamed, removed, or at exit, by what it grew (from 0 when the open truncates it).
# A folder is never counted: tempfile.NamedTemporaryFile raises the "open" event with the folder it
# makes its file in (the file itself is opened by os.open, which raises its own event), and the
# folder's size is not bytes written.
folder = os.path.realpath(os.environ["XV_COUNT_FOLDER"]) + os.sep
written = {"record": 0, "terraform": 0, "temporary_files": 0,
           "replaced": {"the revert record": 0, "a VPC's Terraform file": 0, "another file": 0}}
pending = {}  # path -> its size when it was opened for writing

def inside(path):
    return (os.path.realpath(os.path.dirname(os.path.abspath(path))) + os.sep).startswith(folder)

def kind(path):
    return "record" if os.path.basename(path) == "revert.json" else "terraform"

def replaced(path):
    name = os.path.basename(path)
    if name == "revert.json":
        return "the revert record"
    if name.startswith("aws-") and name.endswith(".tf"):
        return "a VPC's Terraform file"
    return "another file"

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
        if inside(path) and not os.path.isdir(path):
            settle(path)
            pending[path] = 0 if flags & os.O_TRUNC else size(path, 0)
    elif event == "os.rename":
        src, dst = (os.path.abspath(os.fsdecode(a)) for a in args[:2])
        if src in pending:
            settle(src, onto=dst)
            name = os.path.basename(src)
            if name.startswith(".xv-") and name.endswith(".tmp"):
                written["temporary_files"] += 1
                written["replaced"][replaced(dst)] += 1
    elif event == "os.remove":
        settle(os.path.abspath(os.fsdecode(args[0])))

def settle_all():
    for path in list(pending):
        settle(path)

sys.addaudithook(audit)
"""

# Runs the cut-over launcher with every wait at zero and, at exit, writes the AWS requests it sent
# (every HTTP request botocore sends, retries included, by operation), its CPU time and what it wrote
# (COUNTER) to the file named by XV_COUNT_FILE. With XV_PROFILE_FILE the run goes under cProfile.
DRIVER = COUNTER + r"""
import atexit, cProfile, json, runpy, threading, time
import botocore.endpoint

counts = {}
current = threading.local()
_send_request = botocore.endpoint.Endpoint._send_request
_send = botocore.endpoint.Endpoint._send

def send_request(self, request_dict, operation_model):
    current.name = operation_model.name
    return _send_request(self, request_dict, operation_model)

def send(self, request):
    name = getattr(current, "name", "?")
    counts[name] = counts.get(name, 0) + 1
    return _send(self, request)

botocore.endpoint.Endpoint._send_request = send_request
botocore.endpoint.Endpoint._send = send
time.sleep = lambda s: None

def report():
    settle_all()
    t = os.times()
    with open(os.environ["XV_COUNT_FILE"], "w") as f:
        json.dump({"aws": counts, "cpu": t.user + t.system, "written": written}, f)

atexit.register(report)
profile_file = os.environ.get("XV_PROFILE_FILE")
if profile_file:
    profiler = cProfile.Profile(time.process_time)  # CPU time: waits for the services do not count
    atexit.register(lambda: profiler.dump_stats(profile_file))
    profiler.enable()
runpy.run_module("xv.traffic_cutover", run_name="__main__", alter_sys=True)
"""


def run(local, work, yaml_file, args, profile_file=None):
    """Runs the command once; returns (requests by operation, controller requests, CPU s, wall s,
    {"terraform": bytes, "record": bytes, "temporary_files": n, "replaced": {file kind: n}} written into
    the account folder's files)."""
    count_file = work / "count.json"
    env = {**os.environ, **local.env, "XV_COUNT_FILE": str(count_file),
           "XV_COUNT_FOLDER": str(work / "output" / w.ACCOUNT_ID)}
    if profile_file:
        env["XV_PROFILE_FILE"] = str(profile_file)
    before = len(local.controller.calls())
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", DRIVER, "--yaml_file", str(yaml_file), *args],
                          cwd=work, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        raise SystemExit(f"cut-over {' '.join(args)} ended with status {proc.returncode}")
    result = json.loads(count_file.read_text())
    return Counter(result["aws"]), len(local.controller.calls()) - before, result["cpu"], wall, result["written"]


def account(local, n):
    """A fresh world of n VPCs with its account folder and YAML; returns (work folder, YAML)."""
    local.reset()
    world = w.seed(w.ec2_client(), n_vpcs=n, n_subnets=SUBNETS, staged=True)
    local.serve(world)
    work = Path(tempfile.mkdtemp(prefix=f"xv-bench-{n}-"))
    output = work / "output"
    w.write_account_folder(str(output), world)
    yaml_file = work / "discovery.yaml"
    w.write_yaml(str(yaml_file), str(output), local.controller.host, world)
    return work, yaml_file


RUNS = (("forward", ("--rm_static_route", "--rm_propagated_route")), ("revert", ("--revert",)))


def measure(sizes):
    """Runs forward and revert at each size; returns {(n, label): (ops, controller, cpu, wall, written)}."""
    results = {}
    with w.LocalStandIns() as local:
        for n in sizes:
            work, yaml_file = account(local, n)
            for label, args in RUNS:
                results[(n, label)] = run(local, work, yaml_file, args)
                ops, ctl, cpu, wall, written = results[(n, label)]
                aws = sum(ops.values())
                print(f"{n:>4} VPCs x {SUBNETS} subnets  {label:<8} AWS {aws:>6} ({aws / n:5.1f}/VPC)  "
                      f"controller {ctl:>5} ({ctl / n:4.1f}/VPC)  CPU {cpu:6.2f} s ({1000 * cpu / aws:5.2f} ms/AWS "
                      f"request)  wall {wall:6.2f} s  written per VPC: Terraform {written['terraform'] / n / 1024:5.1f} "
                      f"KiB, record {written['record'] / n / 1024:5.1f} KiB; {written['temporary_files']} temporary "
                      f"files", flush=True)
    return results


def once_per_run(results, sizes, label):
    """The operations sent as often at every size (with one size: sent once): account, region and
    transit-gateway reads that do not grow with the number of VPCs."""
    names = {op for n in sizes for op in results[(n, label)][0]}
    counts = {op: [results[(n, label)][0][op] for n in sizes] for op in names}
    if len(sizes) == 1:
        return {op for op, c in counts.items() if c == [1]}
    return {op for op, c in counts.items() if len(set(c)) == 1}


def table(results, sizes):
    """Requests per VPC by operation, forward and revert, one column per size; the floor check."""
    print()
    ok = True
    for label, _ in RUNS:
        ops = {n: results[(n, label)][0] for n in sizes}
        checks = set(REVERT_CHECKS) if label == "revert" else set()
        fixed = once_per_run(results, sizes, label) - checks
        names = sorted({op for n in sizes for op in ops[n]})
        header = f"{label + ': AWS requests per VPC':<50}" + "".join(f"{str(n) + ' VPCs':>10}" for n in sizes)
        print(header)
        print("-" * len(header))
        for op in names:
            if op not in fixed and op not in checks:
                print(f"  {op:<48}" + "".join(f"{ops[n][op] / n:>10.2f}" for n in sizes))
        per_vpc = [sum(c for op, c in ops[n].items() if op not in fixed and op not in checks) / n for n in sizes]
        print(f"  {'per VPC (floor ' + str(FLOOR[label]) + ')':<48}" + "".join(f"{x:>10.2f}" for x in per_vpc))
        for op in sorted(checks & set(names)):
            print(f"  {op + ' (idempotent revert)':<48}" + "".join(f"{ops[n][op] / n:>10.2f}" for n in sizes))
            print(f"      {REVERT_CHECKS[op]}")
        print(f"  {'once per run, in total:':<48}" + "".join(f"{'':>10}" for n in sizes))
        for op in sorted(fixed):
            print(f"    {op:<46}" + "".join(f"{ops[n][op]:>10d}" for n in sizes))
        print(f"  {'all AWS requests per VPC':<48}" + "".join(f"{sum(ops[n].values()) / n:>10.2f}" for n in sizes))
        cpu = [1000 * results[(n, label)][2] / sum(ops[n].values()) for n in sizes]
        print(f"  {'client CPU per AWS request (ms)':<48}" + "".join(f"{x:>10.2f}" for x in cpu))
        written = [results[(n, label)][4] for n in sizes]
        print(f"  {'bytes per VPC: Terraform files and scripts':<48}" + "".join(f"{x['terraform'] / n:>10.0f}"
                                                                                for x, n in zip(written, sizes)))
        print(f"  {'bytes per VPC: revert record (stored whole)':<48}" + "".join(f"{x['record'] / n:>10.0f}"
                                                                                 for x, n in zip(written, sizes)))
        print(f"  {'temporary files (atomic replaces)':<48}" + "".join(f"{x['temporary_files']:>10d}"
                                                                      for x in written))
        print(f"  {'temporary files per VPC':<48}" + "".join(f"{x['temporary_files'] / n:>10.2f}"
                                                            for x, n in zip(written, sizes)))
        for what in written[0]["replaced"]:
            print(f"    {'of them replacing ' + what:<46}" + "".join(f"{x['replaced'][what]:>10d}" for x in written))
        print()
        ok = ok and all(x <= FLOOR[label] for x in per_vpc)
    print("floor kept" if ok else "FLOOR EXCEEDED")
    return ok


OWN = ("/xv/", "cutover_world", "jinja2", "boto3", "botocore", "yaml", "logging", "json", "copy")


def profile(n, share=0.02):
    """Runs the n-VPC forward cut-over under cProfile and prints the heavy functions."""
    with w.LocalStandIns() as local:
        work, yaml_file = account(local, n)
        stats_file = work / "forward.pstats"
        ops, _, cpu, _, _ = run(local, work, yaml_file, RUNS[0][1], profile_file=stats_file)
    stats = pstats.Stats(str(stats_file))
    total = max((v[3] for v in stats.stats.values()), default=0.0)  # the launcher's cumulative CPU
    print(f"{n} VPCs forward under cProfile: {sum(ops.values())} AWS requests, client CPU {cpu:.2f} s, "
          f"profiled {total:.2f} s; statistics in {stats_file}")
    print(f"{'cumulative':>10} {'share':>6} {'own':>8} {'calls':>8}  function")
    rows = []
    for (path, line, name), (_cc, nc, tt, ct, _callers) in stats.stats.items():
        if ct / total >= share and (any(p in path for p in OWN) or path == "~"):
            rows.append((ct, tt, nc, f"{name}  ({Path(path).name}:{line})" if path != "~" else name))
    for ct, tt, nc, label in sorted(rows, reverse=True)[:60]:
        print(f"{ct:>10.2f} {100 * ct / total:>5.1f}% {tt:>8.2f} {nc:>8}  {label}")


def main(argv):
    parser = argparse.ArgumentParser(prog="bench/cutover_bench.py", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog="Run it with the interpreter of ./.venv (made by scripts/demo.sh or "
                                            "scripts/test.sh): .venv/bin/python bench/cutover_bench.py ...")
    parser.add_argument("sizes", nargs="*", type=int, help="numbers of VPCs (default: 1 10 50)")
    parser.add_argument("--profile", type=int, metavar="N", help="profile the N-VPC forward run instead")
    args = parser.parse_args(argv)
    if args.profile:
        profile(args.profile)
        return 0
    sizes = args.sizes or [1, 10, 50]
    return 0 if table(measure(sizes), sizes) else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
