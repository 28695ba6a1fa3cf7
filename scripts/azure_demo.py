"""The README's Azure demo: the discovery of two VNets against local stand-ins only.

It starts the Resource Manager stand-in (tests/fakes/arm.py) on 127.0.0.1, seeds one subscription
with two VNets (one behind a VPN gateway), writes the AZURE YAML, runs `python -m xv.arm.discovery`
and prints the files of the account folder and one VNet's Terraform; then it pre-stages the two VNets
(`python -m xv.arm.prestage`) and reverts that again; last it seeds what a final cut-over leaves
behind and cleans up (`python -m xv.arm.cleanup`, a dry run, then the real one). Exit status 0 only
when every command ended 0, every .tf file parses, the revert left the route tables and subnet
associations as they were and the cleanup removed the gateway subnet and the revert record.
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
from fakes.arm import ArmFake  # noqa: E402


def command(work, env, module, *args):
    """Runs one command as an operator does, shows its output, and returns its status."""
    print(f"\n$ python -m {module} {' '.join(args)}")
    proc = subprocess.run([sys.executable, "-m", module, *args], cwd=work, env=env, capture_output=True, text=True)
    for line in (proc.stdout + proc.stderr).splitlines():
        if line.strip() and not set(line.strip()) <= set("#+=-"):
            print("  | " + line)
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


def cleanup(arm, world, work, output, env):
    """What a final cut-over leaves behind (staged route tables tagged Org_RT, the pre-staging tables;
    data-vnet peered with an ExpressRoute hub and holding an ExpressRoute gateway with a connection;
    the revert record), then the cleanup: a dry run, then the real one. Returns the two statuses and
    whether the gateway subnet and the revert record are gone."""
    app, data = (world.vnet_ids[(arm.SUB, name)][0] for name in ("app-vnet", "data-vnet"))
    for vnet_id in (app, data):
        cw.cut_over(arm, vnet_id)
    hub = cw.er_hub(arm, arm.SUB, "rg-hub")
    cw.peer(arm, data, "data-to-hub", hub["id"], "hub-to-data")
    cw.connection(arm, cw.er_gateway(arm, data, "data-ergw"), "data-conn")
    revert = cw.revert_record(output, world.accounts[0]["account_name"])
    aw.write_yaml(work / "discovery.yaml", cw.yaml_doc(output, world))
    statuses = [command(work, env, "xv.arm.cleanup", "--yaml_file", "discovery.yaml", *extra)
                for extra in (["--dry_run"], [])]
    gone = arm.get(f"{data}/subnets/GatewaySubnet") is None and not os.path.exists(revert)
    print(f"  after the cleanup the gateway subnet and revert.json are gone: {gone}")
    return statuses, gone


def main(argv):
    work = Path(argv[0]).resolve() if argv else Path(tempfile.mkdtemp(prefix="xv-azure-demo-"))
    work.mkdir(parents=True, exist_ok=True)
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
    print(f"\n{len(tf_files)} .tf files, {len(tf_files) - len(failed)} parse")
    for line in failed:
        print("  does not parse: " + line)
    return 0 if not any(statuses) and restored and cleaned and tf_files and not failed else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
