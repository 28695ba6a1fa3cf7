"""The README's demo: the AWS traffic cut-over and its revert against local stand-ins only.

It starts moto's server and the controller stand-in on 127.0.0.1, seeds a VPC with four subnets on
two route tables and a transit gateway that routes the VPC's CIDR to its attachment, writes the
account folder that discovery would have left, runs `python -m xv.traffic_cutover` forward and with
`--revert`, and shows what changed. Exit status 0 when the revert restored everything.
"""
import json
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "scripts"))
import cutover_world as w  # noqa: E402
from demo_checks import terraform_reads_all  # noqa: E402


def show_state(title, ec2, world, folder):
    print(f"\n=== {title}")
    names = {}
    for t in ec2.describe_route_tables()["RouteTables"]:
        tags = {x["Key"]: x["Value"] for x in t.get("Tags") or []}
        names[t["RouteTableId"]] = tags.get("Name") or ("main" if any(a.get("Main") for a in t["Associations"]) else "")
    for v in world["vpcs"]:
        print(f"VPC {v['vpc_id']} ({v['cidr']})")
        for s in v["subnets"]:
            rtb = w.route_table_of(ec2, s)
            print(f"  subnet {s} -> {rtb} {names.get(rtb, '')}")
        snap = w.snapshot(ec2, world)
        print(f"  transit-gateway static routes via {v['attachment']}: {snap['tgw_routes_by_attachment'][v['attachment']]}")
        props = [p["State"] for p in snap["tgw_propagations"] if p["TransitGatewayAttachmentId"] == v["attachment"]]
        print(f"  propagation of {v['attachment']}: {props or 'none'}")
        tf = folder / f"aws-{w.REGION}-{v['vpc_id']}.tf"
        line = [x.strip() for x in tf.read_text().splitlines() if x.strip().startswith("traffic_cutover")]
        print(f"  {tf.name}: {line[0] if line else '?'} ({tf.stat().st_size} bytes)")


def run_cutover(env, cwd, *args):
    cmd = [sys.executable, "-m", "xv.traffic_cutover", *args]
    print("\n$ " + " ".join(["python", "-m", "xv.traffic_cutover", *args]))
    proc = subprocess.run(cmd, cwd=cwd, env={**os.environ, **env}, capture_output=True, text=True)
    for line in proc.stderr.splitlines():
        if line.strip() and not set(line.strip()) <= set("#+=-"):
            print("  | " + line)
    print(f"  exit status {proc.returncode}")
    return proc.returncode


def main():
    work = Path(sys.argv[1]) if len(sys.argv) > 1 else Path(tempfile.mkdtemp(prefix="xv-demo-"))
    work.mkdir(parents=True, exist_ok=True)
    with w.LocalStandIns() as local:
        ec2 = w.ec2_client()
        world = w.seed(ec2, n_vpcs=1, n_subnets=4, staged=False)
        local.serve(world)
        output = work / "output"
        folder = Path(w.write_account_folder(str(output), world))
        yaml_file = work / "discovery.yaml"
        w.write_yaml(str(yaml_file), str(output), local.controller.host, world)
        print(f"Work folder: {work}\nYAML:\n{yaml_file.read_text()}")

        before, files_before = w.snapshot(ec2, world), {p: p.read_bytes() for p in folder.glob("*.tf")}
        show_state("before the cut-over", ec2, world, folder)

        status = run_cutover(local.env, work, "--yaml_file", str(yaml_file), "--rm_static_route",
                             "--rm_propagated_route")
        show_state("after the cut-over (staged copies created by the cut-over library stand-in)", ec2, world, folder)
        print("\nrevert.json:\n" + (folder / "tmp" / "revert.json").read_text())
        print("controller requests:")
        for r in local.controller.calls():
            fields = {k: ("***" if k in ("CID", "password") else v) for k, v in r.fields if k != "action"}
            print(f"  {r.method} {r.path} {r.action} {json.dumps(fields)}")

        status |= run_cutover(local.env, work, "--yaml_file", str(yaml_file), "--revert")
        show_state("after the revert", ec2, world, folder)

        same_aws = w.without_staged_copies(w.snapshot(ec2, world)) == before
        same_files = files_before == {p: p.read_bytes() for p in folder.glob("*.tf")}
        print(f"\nAWS state as before (staged copies aside): {same_aws}")
        print(f"VPC Terraform files byte for byte as before: {same_files}")
        print(f"revert.json removed: {not (folder / 'tmp' / 'revert.json').exists()}")
        terraform_ok = terraform_reads_all(work, work)
        ok = status == 0 and same_aws and same_files and terraform_ok
        print("\nDemo " + ("succeeded" if ok else "FAILED"))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
