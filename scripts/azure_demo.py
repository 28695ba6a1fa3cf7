"""The README's Azure demo: the discovery of two VNets against local stand-ins only.

It starts the Resource Manager stand-in (tests/fakes/arm.py) on 127.0.0.1, seeds one subscription
with two VNets (one behind a VPN gateway), writes the AZURE YAML, runs `python -m xv.arm.discovery`
and prints the files of the account folder and one VNet's Terraform; then it pre-stages the two VNets
(`python -m xv.arm.prestage`) and reverts that again; last it seeds what a final cut-over leaves
behind (the revert record with its copy in the account folders' S3 store, a bucket in moto's server
on 127.0.0.1), shows what the cleanup will remove of it, and cleans up (`python -m xv.arm.cleanup`, a
dry run, then the real one). Last it shows the account folder's files and one VNet's Terraform. Exit
status 0 only when every command ended 0, the revert left every subnet on its table of before, the
dry run changed nothing, the cleanup removed exactly what was announced, and every .tf/.tfvars file
is read by Terraform (`terraform fmt -`, where it is on PATH) and every .tf by python-hcl2.
"""
import os
import subprocess
import sys
import tempfile
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))
sys.path.insert(0, str(REPO / "scripts"))
import azure_cleanup_world as cw  # noqa: E402
import azure_world as aw  # noqa: E402
import hcl2  # noqa: E402
from demo_checks import terraform_reads_all  # noqa: E402
from fakes.arm import ArmFake  # noqa: E402
from fakes.moto_server import MotoServer, offline_settings, variables_to_drop  # noqa: E402

# The account folders' S3 store of the cleanup's YAML: a bucket in moto, reached through a role of
# moto's default account.
STORE = {"account": "123456789012", "role_name": "xv-s3-role", "region": "us-east-1", "name": "xv-demo-account-folders"}


def s3():
    import boto3
    return boto3.client("s3", region_name=STORE["region"])


def store_keys():
    """The keys the demo's S3 store holds."""
    return sorted(o["Key"] for o in s3().list_objects_v2(Bucket=STORE["name"]).get("Contents") or [])


def aws_stand_in():
    """moto's server on 127.0.0.1 with the store's bucket; this process and the commands it starts
    reach it (fake credentials, no profile or config file of the operator's, every proxy variable at a
    closed local port so nothing leaves 127.0.0.1)."""
    import logging
    logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no access log lines
    moto = MotoServer()
    moto.start()
    for name in variables_to_drop(os.environ):
        del os.environ[name]
    os.environ.update({"AWS_ENDPOINT_URL": moto.url, **offline_settings(os.devnull, STORE["region"])})
    s3().create_bucket(Bucket=STORE["name"])
    return moto


def command(work, env, module, *args, dry_run=False):
    """Runs one command as an operator does, shows its output (a dry run's marked as one), and returns
    its status."""
    mark = "  [DRY RUN: logs what it would do, changes nothing]" if dry_run else ""
    print(f"\n$ python -m {module} {' '.join(args)}{mark}")
    proc = subprocess.run([sys.executable, "-m", module, *args], cwd=work, env=env, capture_output=True, text=True)
    prefix = "  | dry run | " if dry_run else "  | "
    for line in (proc.stdout + proc.stderr).splitlines():
        if line.strip() and not set(line.strip()) <= set("#+=-"):
            print(prefix + line)
    print(f"  exit status {proc.returncode}")
    return proc.returncode


def associations(arm):
    """subnet name -> name of its route table (or None), for every subnet of the stand-in."""
    out = {}
    for rid, res in arm.snapshot().items():
        if res.get("type") == "Microsoft.Network/virtualNetworks/subnets":
            table = (res["properties"].get("routeTable") or {}).get("id")
            out[rid.split("/")[-3] + "/" + res["name"]] = table.rsplit("/", 1)[-1] if table else None
    return out


def short(resource_id):
    """A resource id as the demo prints it: its kind and name, with the VNet for a subnet or peering."""
    segs = resource_id.split("/")
    if len(segs) > 10:  # a child of a VNet
        return f"{segs[-2]} {segs[-1]} of {segs[8]} ({segs[4]})"
    return f"{segs[-2]} {segs[-1]} ({segs[4]})"


def tops(ids):
    """The ids that are not children of another id of the set (a deleted route table's routes, ...);
    resource groups left out."""
    ids = {i for i in ids if i.split("/")[-2] != "resourceGroups"}
    lowered = {i.lower() for i in ids}
    return {i for i in ids if not any(i.lower().startswith(p + "/") for p in lowered if p != i.lower())}


def find(snapshot, kind, name, group=None):
    """The id of the seeded resource of that kind ("routeTables", "subnets", ...) and name."""
    found = [rid for rid in snapshot if rid.split("/")[-2].lower() == kind.lower()
             and rid.split("/")[-1] == name and (group is None or rid.split("/")[4] == group)]
    assert len(found) == 1, (kind, name, found)
    return found[0]


def cleanup(arm, world, work, output, env):
    """What a final cut-over leaves behind (staged route tables tagged Org_RT, the pre-staging tables;
    data-vnet peered with an ExpressRoute hub and holding an ExpressRoute gateway with a connection;
    the revert record), shown with what the cleanup will remove of it; then the cleanup: a dry run
    (which must change nothing), then the real one (which must remove exactly what was announced).
    Returns the two statuses and whether both held."""
    seeded_before = set(arm.snapshot())
    app, data = (world.vnet_ids[(arm.SUB, name)][0] for name in ("app-vnet", "data-vnet"))
    originals = {name: cw.cut_over(arm, vnet_id) for name, vnet_id in (("app-vnet", app), ("data-vnet", data))}
    hub = cw.er_hub(arm, arm.SUB, "rg-hub")
    cw.peer(arm, data, "data-to-hub", hub["id"], "hub-to-data")
    cw.connection(arm, cw.er_gateway(arm, data, "data-ergw"), "data-conn")
    account = world.accounts[0]["account_name"]
    revert = cw.revert_record(output, account)
    record_copy = f"xv/{account}/tmp/revert.json"  # the copy an archived account folder holds
    s3().put_object(Bucket=STORE["name"], Key=record_copy, Body=open(revert, "rb").read())
    aw.write_yaml(work / "discovery.yaml", cw.yaml_doc(output, world, s3=STORE))
    snap = arm.snapshot()

    print("\n=== what the final cut-over left behind (seeded now)")
    for rid in sorted(tops(set(snap) - seeded_before)):
        print("  + " + short(rid))
    print(f"  + {os.path.relpath(revert, work)} (the cut-over's revert record)")
    print(f"  + {record_copy} in the S3 store {STORE['name']} (its copy)")
    announced = set()
    for vnet, tables in originals.items():
        announced |= {find(snap, "routeTables", name) for name in tables}  # replaced by their staged copies
        announced.add(find(snap, "routeTables", f"{vnet}-{cw.DEFAULT_TABLE}"))  # the pre-staging table
    announced |= {f"{data}/virtualNetworkPeerings/data-to-hub", f"{hub['id']}/virtualNetworkPeerings/hub-to-data",
                  find(snap, "virtualNetworkGateways", "data-ergw"), find(snap, "connections", "data-conn"),
                  find(snap, "publicIPAddresses", "data-ergw-ip"), f"{data}/subnets/GatewaySubnet"}
    print("\n=== the cleanup will remove (the listed VNets' original and pre-staging route tables, the")
    print("    peerings to ExpressRoute peers on both ends, a listed VNet's own ExpressRoute gateway with")
    print("    its connections, public IP and GatewaySubnet, the revert record)")
    for rid in sorted(announced):
        print("  - " + short(rid))
    print(f"  - {os.path.relpath(revert, work)} and its copy {record_copy} in the S3 store")
    print("    and keeps the staged copies, the hub with its gateway, app-vnet's VPN gateway")

    statuses = [command(work, env, "xv.arm.cleanup", "--yaml_file", "discovery.yaml", "--dry_run", dry_run=True)]
    unchanged = arm.snapshot() == snap and os.path.exists(revert) and record_copy in store_keys()
    print(f"  the dry run changed nothing: {unchanged}")
    statuses.append(command(work, env, "xv.arm.cleanup", "--yaml_file", "discovery.yaml"))
    removed = tops(set(snap) - set(arm.snapshot()))
    as_announced = ({r.lower() for r in removed} == {a.lower() for a in announced} and not os.path.exists(revert)
                    and record_copy not in store_keys())
    print(f"  the cleanup removed exactly what was announced: {as_announced}")
    for rid in sorted(removed - announced):
        print("    removed unannounced: " + short(rid))
    for rid in sorted(announced - removed):
        print("    announced, still there: " + short(rid))
    return statuses, unchanged and as_announced


def main(argv):
    work = Path(argv[0]).resolve() if argv else Path(tempfile.mkdtemp(prefix="xv-azure-demo-"))
    work.mkdir(parents=True, exist_ok=True)
    moto = aws_stand_in()
    arm = ArmFake().start()
    try:
        world = aw.demo(arm)
        output = work / "output"
        aw.write_yaml(work / "discovery.yaml", aw.yaml_doc(output, world))
        env = {**os.environ, **arm.env(), **aw.secret_env(arm)}
        print(f"Resource Manager stand-in at {arm.url}; work folder {work}")
        statuses = [command(work, env, "xv.arm.discovery", "discovery.yaml")]
        before = associations(arm)
        statuses.append(command(work, env, "xv.arm.prestage", "--yaml_file", "discovery.yaml"))
        staged = associations(arm)
        print("  pre-staging: " + ", ".join(f"{s} -> {t}" for s, t in sorted(staged.items()) if before[s] != t))
        statuses.append(command(work, env, "xv.arm.prestage", "--yaml_file", "discovery.yaml", "--revert"))
        restored = associations(arm) == before
        print(f"  after the revert every subnet is on its table of before: {restored}")
        cleanup_statuses, cleaned = cleanup(arm, world, work, output, env)
        statuses += cleanup_statuses
    finally:
        arm.stop()
        moto.stop()

    account = output / world.accounts[0]["account_name"]
    print(f"\n=== files of {account.relative_to(work)}")
    for path in sorted(p for p in account.rglob("*") if p.is_file()):
        print(f"  {path.relative_to(account)} ({path.stat().st_size} bytes)")
    vnet = world.accounts[0]["vnets"][0]
    for name in (f"{vnet}.tf", f"{vnet}.auto.tfvars"):
        path = account / name
        if path.exists():
            print(f"\n=== {path.relative_to(work)}")
            print(path.read_text().rstrip())

    failed = []
    tf_files = sorted(output.rglob("*.tf"))
    for path in tf_files:
        try:
            with open(path) as f:
                hcl2.load(f)
        except Exception as e:  # any parse failure fails the demo
            failed.append(f"{path.relative_to(work)}: {e}")
    print(f"\n{len(tf_files)} .tf files, {len(tf_files) - len(failed)} parse with python-hcl2")
    for line in failed:
        print("  does not parse: " + line)
    terraform_ok = terraform_reads_all(output, work)
    ok = not any(statuses) and restored and cleaned and tf_files and not failed and terraform_ok
    print("\nAzure demo " + ("succeeded" if ok else "FAILED"))
    return 0 if ok else 1

if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
