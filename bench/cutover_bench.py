"""Benchmark of the AWS traffic cut-over (not a timed test).

For generated accounts of 1, 10 and 50 VPCs with 20 subnets each, against moto's server and the
controller stand-in on 127.0.0.1, it runs the forward cut-over (with --rm_static_route and
--rm_propagated_route) and its revert, and prints per run the AWS requests and controller requests,
in total and per VPC, and the wall time. The requests per VPC stay flat when the work grows
linearly with the number of VPCs (and, per VPC, with its subnets).

    .venv/bin/python bench/cutover_bench.py [sizes...]     # default: 1 10 50
"""
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import cutover_world as w  # noqa: E402

SUBNETS = 20


def run(local, work, yaml_file, *args):
    count_file = work / "count.json"
    env = {**os.environ, **local.env, "XV_COUNT_FILE": str(count_file)}
    before = len(local.controller.calls())
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, "-c", w.COUNTING_DRIVER, "--yaml_file", str(yaml_file), *args],
                          cwd=work, env=env, capture_output=True, text=True)
    wall = time.perf_counter() - start
    if proc.returncode != 0:
        sys.stderr.write(proc.stderr[-4000:])
        raise SystemExit(f"cut-over {' '.join(args)} ended with status {proc.returncode}")
    aws = json.loads(count_file.read_text())["aws"]
    return aws, len(local.controller.calls()) - before, wall


def main(sizes):
    rows = []
    with w.LocalStandIns() as local:
        for n in sizes:
            local.reset()
            ec2 = w.ec2_client()
            world = w.seed(ec2, n_vpcs=n, n_subnets=SUBNETS, staged=True)
            local.serve(world)
            work = Path(tempfile.mkdtemp(prefix=f"xv-bench-{n}-"))
            output = work / "output"
            w.write_account_folder(str(output), world)
            yaml_file = work / "discovery.yaml"
            w.write_yaml(str(yaml_file), str(output), local.controller.host, world)
            for label, args in (("forward", ("--rm_static_route", "--rm_propagated_route")), ("revert", ("--revert",))):
                aws, ctl, wall = run(local, work, yaml_file, *args)
                rows.append((n, label, aws, ctl, wall))
                print(f"{n:>4} VPCs x {SUBNETS} subnets  {label:<8} AWS {aws:>6} ({aws / n:7.1f}/VPC)  "
                      f"controller {ctl:>5} ({ctl / n:5.1f}/VPC)  wall {wall:7.2f} s ({wall / n:6.3f} s/VPC)",
                      flush=True)
    return rows


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1, 10, 50])
