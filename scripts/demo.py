"""The README's demo: the AWS traffic cut-over and its revert against local stand-ins only.

It starts moto's server and the controller stand-in on 127.0.0.1, seeds a VPC with four subnets on
two route tables and a transit gateway that routes the VPC's CIDR to its attachment, and an S3 store
for account folders (a bucket in moto), writes the account folder that discovery would have left, runs
`python -m xv.traffic_cutover` forward (archiving the folder in the store, `--s3backup`) and with
`--revert` (which removes the revert record's copy from the store), and shows what changed. Exit
status 0 when the revert restored everything.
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


# The S3 store of the demo's YAML: a bucket in moto, reached through a role of moto's account.
STORE = {"account": w.ACCOUNT_ID, "role_name": "xv-s3-role", "region": w.REGION, "name": "xv-demo-account-folders"}


def store_keys():
    """The keys the demo's S3 store holds."""
    import boto3
    listing = boto3.client("s3", region_name=STORE["region"]).list_objects_v2(Bucket=STORE["name"])
    return sorted(o["Key"] for o in listing.get("Contents") or [])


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
        import boto3
        boto3.client("s3", region_name=STORE["region"]).create_bucket(Bucket=STORE["name"])
        w.write_yaml(str(yaml_file), str(output), local.controller.host, world, extra={"s3": STORE})
        print(f"Work folder: {work}\nYAML:\n{yaml_file.read_text()}")

        before, files_before = w.snapshot(ec2, world), {p: p.read_bytes() for p in folder.glob("*.tf")}
        show_state("before the cut-over", ec2, world, folder)

        status = run_cutover(local.env, work, "--yaml_file", str(yaml_file), "--rm_static_route",
                             "--rm_propagated_route", "--s3backup")
        show_state("after the cut-over (staged copies created by the cut-over library stand-in)", ec2, world, folder)
        print("\nrevert.json:\n" + (folder / "tmp" / "revert.json").read_text())
        print(f"S3 store {STORE['name']} (--s3backup):\n" + "\n".join("  " + k for k in store_keys()))
        print("controller requests:")
        for r in local.controller.calls():
            fields = {k: ("***" if k in ("CID", "password") else v) for k, v in r.fields if k != "action"}
            print(f"  {r.method} {r.path} {r.action} {json.dumps(fields)}")

        status |= run_cutover(local.env, work, "--yaml_file", str(yaml_file), "--revert")
        show_state("after the revert", ec2, world, folder)

        record_copy = f"xv/{folder.name}/tmp/revert.json"
        print(f"\nS3 store {STORE['name']} after the revert:\n" + "\n".join("  " + k for k in store_keys()))
        same_aws = w.without_staged_copies(w.snapshot(ec2, world)) == before
        same_files = files_before == {p: p.read_bytes() for p in folder.glob("*.tf")}
        print(f"\nAWS state as before (staged copies aside): {same_aws}")
        print(f"VPC Terraform files byte for byte as before: {same_files}")
        record_gone = not (folder / "tmp" / "revert.json").exists() and record_copy not in store_keys()
        print(f"revert.json removed, here and from the S3 store: {record_gone}")
        terraform_ok = terraform_reads_all(work, work)
        ok = status == 0 and same_aws and same_files and record_gone and terraform_ok
        print("\nDemo " + ("succeeded" if ok else "FAILED"))
        return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
