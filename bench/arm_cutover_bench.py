"""Benchmark of the Azure cut-over library (not a timed test).

For subscriptions of 1, 10 and 50 VNets with 20 subnets each (12 on an original route table that has a
staged copy, 8 on none; the two main tables; a peering that uses the gateway of a shared gateway
VNet), against the Resource Manager stand-in on 127.0.0.1 with the real Azure SDK, it runs the cut-over
steps of every VNet forward (discovery, subnet switch, propagation off, remote gateways off, peerings
deleted) and back (discovery from the tags, subnet switch back, propagation, peerings and remote
gateways restored), as the cut-over command does: one network client for the subscription and run.

Per run it prints the requests per VNet by kind beside each kind's floor, the total without
operation polls beside its floor and their ratio, the operation polls beside the operations, the
identity (token) requests and the wall time. The floor is what the run cannot do without: one write
per change, each listing once per run (the VNet's subnets once per VNet, since the switch of each VNet
needs its own), the caller's read of each VNet, and per identity and run one token and one read of
the authority's metadata. Forward and back are two runs, each with a configuration context and a
network client of its own, as two commands would be. The stand-in pages
listings as Azure does, a few hundred per page (``--page-size``). The SDK's polling waits
(``time.sleep``, one second per poll as the stand-in asks) are set to zero.
"""
import argparse
import collections
import math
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
TABLES_PER_VNET = 4  # the two main tables, the original and its copy
PAGE_SIZE = 200


def kind(call):
    """The kind of a request: a token request, the authority's metadata, an operation poll, or method
    and resource types of its path ("(list)" when the path ends at a type)."""
    path = call.path
    if "/oauth2/" in path:
        return "token"
    if "/.well-known/" in path:
        return "authority metadata"
    segs = [s for s in path.split("/") if s]
    if "operations" in segs or "operationResults" in segs:
        return "poll"
    if "providers" not in segs:
        return f"{call.method} {path}"
    rest = segs[segs.index("providers") + 2:]
    types_ = rest[0::2]
    listing = len(rest) % 2 == 1
    return f"{call.method} {'/'.join(types_)}{' (list)' if listing else ''}"


def floors(n, page, forward):
    """Requests per VNet the run cannot do without, by kind (kinds not named: 0)."""
    pages = lambda items: max(1, math.ceil(items / page))  # noqa: E731
    floor = {
        "GET virtualNetworks": 1,                                        # the caller reads each VNet
        "GET virtualNetworks/subnets (list)": pages(SUBNETS),            # each VNet's subnets, once
        "GET routeTables (list)": pages(TABLES_PER_VNET * n) / n,        # the subscription's tables, once per run
        "PUT virtualNetworks/subnets": SUBNETS,                          # every subnet moves
        "PUT routeTables": 3,                                            # the two main tables and the copy
    }
    if forward:
        floor["GET virtualNetworks/virtualNetworkPeerings (list)"] = pages(n) / n  # the gateway VNet's, once
        floor["PUT virtualNetworks/virtualNetworkPeerings"] = 1        # use_remote_gateways off
        floor["DELETE virtualNetworks/virtualNetworkPeerings"] = 2     # both ends
    else:
        floor["PUT virtualNetworks/virtualNetworkPeerings"] = 3        # both ends back, use_remote_gateways on
    return floor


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


def report(n, label, calls, wall, page):
    """Prints one run's figures; returns (requests without polls, floor) per VNet."""
    counts = collections.Counter(kind(c) for c in calls)
    floor = floors(n, page, label == "forward")
    # one identity: one token and one read of its authority's metadata per run
    floor["token"] = floor["authority metadata"] = 1 / n
    polls = counts.pop("poll", 0)
    operations = sum(1 for c in calls if c.operation)
    measured = sum(counts.values()) / n
    least = sum(floor.values())
    print(f"{n:>4} VNets x {SUBNETS} subnets  {label:<8} requests {len(calls):>6}  wall {wall:7.2f} s "
          f"({wall / n:6.3f} s/VNet)", flush=True)
    print(f"{'':>10}{'per VNet':>9} {'floor':>7}  kind")
    for k in sorted(set(counts) | set(floor)):
        print(f"{'':>10}{counts.get(k, 0) / n:9.2f} {floor.get(k, 0):7.2f}  {k}")
    print(f"{'':>10}{measured:9.2f} {least:7.2f}  total without operation polls: {measured / least:.2f} x the floor")
    print(f"{'':>10}{polls / n:9.2f} {operations / n:7.2f}  operation polls (floor: one per operation, which "
          f"the stand-in ends at once)", flush=True)
    return measured, least


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python bench/arm_cutover_bench.py",
        description="Requests per VNet of the Azure cut-over library, forward and back, beside their floor, "
                    "against the local Resource Manager stand-in.")
    parser.add_argument("sizes", nargs="*", type=int, help="numbers of VNets (the same as --vnets)")
    parser.add_argument("--vnets", nargs="+", type=int, metavar="N", help="numbers of VNets (default: 1 10 50)")
    parser.add_argument("--page-size", type=int, default=PAGE_SIZE, metavar="N",
                        help=f"items per page of the stand-in's listings (default {PAGE_SIZE}, as Azure pages)")
    options = parser.parse_args(argv)
    sizes = (options.sizes or []) + (options.vnets or []) or [1, 10, 50]
    if options.page_size < 1 or any(n < 1 for n in sizes):
        parser.error("sizes and the page size must be positive")

    import fakes.arm as fake
    fake.PAGE_SIZE = options.page_size
    arm = fake.ArmServer().start()
    os.environ.update(arm.env())
    os.environ[SECRET_ENV] = arm.SECRET
    time.sleep = lambda seconds: None  # the SDK's polling waits

    from xv.arm.cutoverlib import NetworkManagementClient, TrafficCutover as TC
    from xv.arm.res.ConfigContext import ConfigContext, armEndpoint, armScope

    rows = []
    try:
        print(f"listings paged {options.page_size} per page")
        for n in sizes:
            arm.reset()
            seed(arm, n)
            undo = {}
            for label, forward in (("forward", True), ("revert", False)):
                # each direction is a run of its own: a new configuration context and the command's one
                # network client of the subscription
                start_calls = len(arm.calls)
                start = time.perf_counter()
                ConfigContext.instance = None
                ConfigContext().setSubscriptionMap(
                    {arm.SUB: {"secret_env": SECRET_ENV, "app_id": arm.CLIENT, "dir_id": arm.TENANT}})
                cred = ConfigContext().generateAzureCredential(arm.SUB)
                nc = NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint(),
                                             credential_scopes=[armScope()])
                run(TC, nc, arm, n, forward, undo)
                wall = time.perf_counter() - start
                measured, least = report(n, label, arm.calls[start_calls:], wall, options.page_size)
                rows.append((n, label, measured, least, wall))
    finally:
        arm.stop()
    return rows


if __name__ == "__main__":
    main()
