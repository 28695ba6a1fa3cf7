"""Benchmark of the Azure cleanup (not a timed test).

For generated subscriptions of 1, 10 and 50 listed VNets with 20 subnets each (ten VNets to a
resource group, azure_cleanup_world.scale): every VNet cut over (two staged route tables tagged
Org_RT, two unused originals, the pre-staging table), with its own ExpressRoute gateway, public IP
and connection, and peered with one ExpressRoute hub of another subscription. Against the Resource
Manager stand-in on 127.0.0.1 it runs the cleanup command (real SDK over HTTPS) and prints, per kind,
the requests the stand-in served per VNet, and the wall time. Per VNet every kind stays flat as the
number of VNets grows: the subscription's VNets and route tables are listed once per subscription,
the hub is read once per peering whatever its number of peerings.

The SDK's polling waits (the stand-in answers Retry-After: 1) are patched away in the command's
process, as in the tests, so the wall time is the command's own work and the stand-in's; the time the
stand-in spends answering is shown below it (its route-table listings and Resource Graph queries scan
the whole store, so that share grows with the store).

    .venv/bin/python bench/azure_cleanup_bench.py [sizes...]     # default: 1 10 50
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


def main(sizes):
    arm = fake.ArmFake().start()
    timed(arm)
    try:
        results = [(n, *run(arm, n)) for n in sizes]
    finally:
        arm.stop()
    print(f"Azure cleanup against the Resource Manager stand-in: {SUBNETS} subnets per VNet, ten VNets per "
          f"resource group, page size {fake.PAGE_SIZE}; requests per VNet")
    print(f"{'kind':<22}" + "".join(f"{str(n) + ' VNets':>12}" for n in sizes))
    for k in KINDS:
        print(f"{k:<22}" + "".join(f"{counts[k] / n:>12.2f}" for n, counts, _, _ in results))
    print(f"{'all requests':<22}" + "".join(f"{sum(counts.values()) / n:>12.2f}" for n, counts, _, _ in results))
    print(f"{'wall time s':<22}" + "".join(f"{wall:>12.2f}" for _, _, wall, _ in results))
    print(f"{'  stand-in answering':<22}" + "".join(f"{serving:>12.2f}" for _, _, _, serving in results))


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1, 10, 50])
