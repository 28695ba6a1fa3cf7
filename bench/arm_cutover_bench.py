"""Benchmark of the Azure cut-over library (not a timed test).

For subscriptions of 1, 10 and 50 VNets with 20 subnets each (12 on an original route table that has a
staged copy, 8 on none; the two main tables; a peering that uses the gateway of a shared gateway
VNet), against the Resource Manager stand-in on 127.0.0.1 with the real Azure SDK, it runs the cut-over
steps of every VNet forward (discovery, subnet switch, propagation off, remote gateways off, peerings
deleted) and back (discovery from the tags, subnet switch back, propagation, peerings and remote
gateways restored), and prints per run the Resource Manager requests per VNet by kind, the pages of
the subscription-wide route-table listing apart (discovery lists every table of the subscription once
per VNet, so its pages grow with the subscription), and the wall time. The SDK's polling waits
(``time.sleep``, one second per poll as the stand-in asks) are set to zero.

    .venv/bin/python bench/arm_cutover_bench.py [sizes...]     # default: 1 10 50
"""
import collections
import os
import sys
import time
import types
from pathlib import Path

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tests"))

SUBNETS = 20
ON_ORIGINAL = 12
SECRET_ENV = "XV_BENCH_ARM_SECRET"
GW_RG, GW_VNET = "rg-gw", "vnet-gw"
PREFIX = "qv-peer-"


def kind(call):
    """The kind of a request: identity, an operation poll, or method and resource types of its path
    ("(list)" when the path ends at a type)."""
    path = call.path
    if "/oauth2/" in path or "/.well-known/" in path:
        return "identity"
    segs = [s for s in path.split("/") if s]
    if "operations" in segs or "operationResults" in segs:
        return "poll"
    if "providers" not in segs:
        return f"{call.method} {path}"
    rest = segs[segs.index("providers") + 2:]
    types_ = rest[0::2]
    listing = len(rest) % 2 == 1
    return f"{call.method} {'/'.join(types_)}{' (list)' if listing else ''}"


def is_rt_listing(call):
    return call.method == "GET" and call.path.rstrip("/").endswith("/providers/Microsoft.Network/routeTables") \
        and "/resourceGroups/" not in call.path


def seed(arm, n):
    sub = arm.SUB
    gw = arm.vnet(sub, GW_RG, GW_VNET, prefixes=("10.255.0.0/16",))
    ip = arm.public_ip(sub, GW_RG, "gw-ip", address="127.0.0.9")
    arm.gateway(sub, GW_RG, "gw", gw["id"], gateway_type="Vpn", public_ip_id=ip["id"])
    for i in range(n):
        rg, name = f"rg-{i}", f"vnet-{i}"
        vnet = arm.vnet(sub, rg, name, prefixes=(f"10.{i}.0.0/16",))
        for suffix in ("-main-1", "-main-2"):
            arm.route_table(sub, rg, name + suffix)
        orig = arm.route_table(sub, rg, f"rt-{i}")
        arm.route_table(sub, rg, f"rt-{i}-copy", tags={"Org_RT": f"org_rt-{i}"})
        for s in range(SUBNETS):
            arm.subnet(vnet["id"], f"sn-{s}", f"10.{i}.{s}.0/24", route_table=orig["id"] if s < ON_ORIGINAL else None)
        arm.peering(vnet["id"], "to-gw", gw["id"], useRemoteGateways=True, allowVirtualNetworkAccess=True)
        arm.peering(gw["id"], f"to-{name}", vnet["id"], allowGatewayTransit=True, allowVirtualNetworkAccess=True)


def run(TC, nc, arm, n, forward, undo):
    settings = {"default_route_table": None, "subscriptionId": arm.SUB, "subscriptionInfo": {"alias": "sub"}}
    for i in range(n):
        vnet = nc.virtual_networks.get(f"rg-{i}", f"vnet-{i}")
        rtb_map = {}
        staged = TC.discoverRoutingTable(nc, not forward, vnet, rtb_map)
        TC.updateSubnetAssociation(settings, not forward, nc, vnet, rtb_map)
        if forward:
            props = TC.setDisableAllRoutingTablePropagationInVnet(types.SimpleNamespace(revert=False), nc, vnet, staged,
                                                                  rtb_map, True)
            remote_gw = TC.disableUseRemoteGwInPeering(arm.SUB, nc, vnet, PREFIX)
            pairs = TC.deletePeerings(arm.SUB, vnet, nc, PREFIX)
            undo[i] = (props, remote_gw, pairs)
        else:
            props, remote_gw, pairs = undo[i]
            TC.restoreRoutingTablePropagationInVnet(nc, props)
            TC.addPeerings(pairs)
            TC.restoreUseRemoteGwInPeering(nc, remote_gw)


def main(sizes):
    from fakes.arm import ArmServer
    arm = ArmServer().start()
    os.environ.update(arm.env())
    os.environ[SECRET_ENV] = arm.SECRET
    time.sleep = lambda seconds: None  # the SDK's polling waits

    from xv.arm.cutoverlib import NetworkManagementClient, TrafficCutover as TC
    from xv.arm.res.ConfigContext import ConfigContext, armEndpoint

    rows = []
    try:
        for n in sizes:
            arm.reset()
            ConfigContext.instance = None
            ConfigContext().setSubscriptionMap(
                {arm.SUB: {"secret_env": SECRET_ENV, "app_id": arm.CLIENT, "dir_id": arm.TENANT}})
            seed(arm, n)
            cred = ConfigContext().generateAzureCredential(arm.SUB)
            nc = NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint())
            undo = {}
            for label, forward in (("forward", True), ("revert", False)):
                start_calls = len(arm.calls)
                start = time.perf_counter()
                run(TC, nc, arm, n, forward, undo)
                wall = time.perf_counter() - start
                calls = arm.calls[start_calls:]
                pages = [c for c in calls if is_rt_listing(c)]
                others = collections.Counter(kind(c) for c in calls if not is_rt_listing(c))
                rows.append((n, label, len(calls), len(pages), wall))
                print(f"{n:>4} VNets x {SUBNETS} subnets  {label:<8} requests {len(calls):>6}  "
                      f"route-table listing pages {len(pages):>5} ({len(pages) / n:6.1f}/VNet)  "
                      f"other {len(calls) - len(pages):>5} ({(len(calls) - len(pages)) / n:5.1f}/VNet)  "
                      f"wall {wall:7.2f} s ({wall / n:6.3f} s/VNet)", flush=True)
                for k, count in sorted(others.items()):
                    print(f"{'':>10}{count / n:8.1f}/VNet  {k}")
    finally:
        arm.stop()
    return rows


if __name__ == "__main__":
    main([int(a) for a in sys.argv[1:]] or [1, 10, 50])
