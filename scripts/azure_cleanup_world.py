"""Seeds the Resource Manager stand-in (tests/fakes/arm.py) with what a finished cut-over leaves
behind, for the Azure cleanup, on top of the discovery world of azure_world: staged route tables
tagged Org_RT = "org_<original>" with the subnets moved onto them, the unused originals and
pre-staging tables, ExpressRoute gateways with their public IPs and connections, peerings to
ExpressRoute hubs, locks; and the account folder's revert record. Used by the cleanup tests, the demo
and the benchmark.

    arm = ArmFake().start()                          # or the `arm` fixture
    app = azure_cleanup_world.app1(arm)              # the app1 world below
    doc = azure_cleanup_world.yaml_doc(output, app.world, cleanup={"delete_vnet_lock": True})
    azure_world.write_yaml(path, doc)
    azure_cleanup_world.revert_record(output, "azure-app")
    env = {**arm.env(), **azure_world.secret_env(arm)}
"""
import json
import os
import types

import azure_world as aw

DEFAULT_TABLE = "prestage"  # prestage.default_route_table of aw.yaml_doc: the table "<vnet>-prestage"
SUB3 = "00000000-0000-0000-0000-000000000003"  # a subscription nobody is granted
HUB_PREFIX = ("10.100.0.0/16",)


def parts(resource_id):
    """(subscription, resource group, name) of a resource id."""
    segs = resource_id.split("/")
    return segs[2], segs[4], segs[-1]


def vnet(arm, world, sub, rg, name, prefix, tables=(), account=None, location=aw.LOCATION):
    """A VNet with one subnet on each of the route tables named in `tables` (made in `rg`, with the
    routes of azure_world) and a subnet "plain" on none."""
    arm.group(sub, rg, location)
    made = arm.vnet(sub, rg, name, prefixes=(prefix,), location=location)
    base = prefix.split(".")
    for i, table in enumerate(tables):
        rt = arm.route_table(sub, rg, table, routes=aw.ROUTES, location=location)
        arm.subnet(made["id"], f"sn{i}", f"{base[0]}.{base[1]}.{i}.0/24", route_table=rt["id"])
    arm.subnet(made["id"], "plain", f"{base[0]}.{base[1]}.200.0/24")
    world.vnet_ids.setdefault((sub, name), []).append(made["id"])
    if account is not None and name not in account["vnets"]:
        account["vnets"].append(name)
    return made


def cut_over(arm, vnet_id, default=DEFAULT_TABLE):
    """What the cut-over leaves in a VNet: every route table its subnets use gets a staged copy
    "<name>-staged" (same group, same routes) tagged Org_RT = "org_<name>", the subnets move onto the
    copies and the originals stay unused; with `default`, the unused pre-staging table
    "<vnet>-<default>" in the VNet's group. Returns {original name: staged name}."""
    found = arm.get(vnet_id)
    sub, rg, name = parts(found["id"])
    staged = {}
    for subnet in found["properties"].get("subnets") or []:
        rt_id = (subnet["properties"].get("routeTable") or {}).get("id")
        if not rt_id:
            continue
        original = arm.get(rt_id)
        if original["id"] not in staged:
            routes = [{"name": r["name"], "properties": {k: v for k, v in r["properties"].items()
                                                         if k != "provisioningState"}}
                      for r in original["properties"].get("routes") or []]
            staged[original["id"]] = arm.route_table(
                sub, parts(original["id"])[1], f"{original['name']}-staged", routes=routes,
                location=original["location"], tags={"Org_RT": "org_" + original["name"]})
        props = {k: v for k, v in subnet["properties"].items() if k != "provisioningState"}
        props["routeTable"] = {"id": staged[original["id"]]["id"]}
        arm.seed(subnet["id"], {"properties": props})
    if default:
        arm.route_table(sub, rg, f"{name}-{default}", location=found["location"])
    return {parts(k)[2]: v["name"] for k, v in staged.items()}


def er_gateway(arm, vnet_id, name, ip_group=None, public_ip=True):
    """An ExpressRoute gateway in the VNet's GatewaySubnet (made when missing), in the VNet's group,
    with its public IP "<name>-ip" in `ip_group` (default: the VNet's group); returns the gateway."""
    sub, rg, _ = parts(vnet_id)
    ip = arm.public_ip(sub, ip_group or rg, f"{name}-ip") if public_ip else None
    return arm.gateway(sub, rg, name, vnet_id, gateway_type="ExpressRoute",
                       public_ip_id=ip["id"] if ip else None)


def connection(arm, gateway, name):
    """A connection of the gateway, in the gateway's group."""
    sub, rg, _ = parts(gateway["id"])
    return arm.connection(sub, rg, name, gateway["id"])


def peer(arm, local_id, local_name, remote_id, remote_name):
    """A peering in both directions: `local_name` in the local VNet, `remote_name` in the remote one."""
    arm.peering(local_id, local_name, remote_id, peeringState="Connected")
    arm.peering(remote_id, remote_name, local_id, peeringState="Connected")


def er_hub(arm, sub, rg, name="hub", prefix=HUB_PREFIX[0]):
    """A hub VNet with an ExpressRoute gateway "<name>-ergw"; returns the VNet."""
    arm.group(sub, rg)
    hub = arm.vnet(sub, rg, name, prefixes=(prefix,))
    er_gateway(arm, hub["id"], f"{name}-ergw")
    return hub


def lock(arm, resource_id, name):
    return arm.lock(resource_id, name)


def revert_record(output, account_folder, relative_tmp="tmp"):
    """The revert record a cut-over left in the account folder's work folder; returns its path."""
    folder = os.path.join(str(output), account_folder, relative_tmp)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "revert.json")
    with open(path, "w") as f:
        json.dump({"app1": {"subnets": ["sn0", "sn1"]}}, f, indent=2)
    return path


def yaml_doc(output, world, cleanup=None, **sections):
    """The AZURE YAML of azure_world with a `cleanup` section (default: empty)."""
    return aw.yaml_doc(output, world, cleanup=cleanup if cleanup is not None else {}, **sections)


def app1(arm, name="app1"):
    """The cleanup's main case, subscription arm.SUB (account "azure-app"), the hub in aw.SUB2:

    - "app1" in rg-app, cut over: originals app1-web-rt and app1-db-rt, their staged copies, the
      pre-staging table app1-prestage; lock app1-lock; its own ExpressRoute gateway app1-ergw with
      connection c1 and its public IP app1-ergw-ip in rg-ip; peering qv-peer-x to "transit" (rg-transit,
      ExpressRoute gateway, the controller's peering) and p1 to "hub" (aw.SUB2, rg-hub, ExpressRoute
      gateway hub-ergw, lock hub-lock, its peering back hub-to-app1);
    - beside it: "other" in rg-app (not listed) with gateway other-ergw and connection c2 in rg-app;
    - a second "app1" in rg-app2, cut over: original app1b-rt, app1-prestage of its own;
    - decoys: a "hub" in rg-decoy of aw.SUB2, listed before the real one, with lock decoy-lock; the
      hub's peering to-app1-elsewhere to an "app1" in rg-app of SUB3, listed before hub-to-app1.
    """
    aw.grant(arm, aw.SUB2)
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    sub = arm.SUB
    app = vnet(arm, world, sub, "rg-app", name, "10.1.0.0/16", tables=(f"{name}-web-rt", f"{name}-db-rt"),
               account=account)
    other = vnet(arm, world, sub, "rg-app", "other", "10.7.0.0/16")
    transit = vnet(arm, world, sub, "rg-transit", "transit", "10.8.0.0/16")
    second = vnet(arm, world, sub, "rg-app2", name, "10.2.0.0/16", tables=(f"{name}b-rt",), account=account)
    staged = {"app1": cut_over(arm, app["id"]), "app1b": cut_over(arm, second["id"])}

    gw = er_gateway(arm, app["id"], f"{name}-ergw", ip_group="rg-ip")
    c1 = connection(arm, gw, "c1")
    other_gw = er_gateway(arm, other["id"], "other-ergw")
    c2 = connection(arm, other_gw, "c2")
    er_gateway(arm, transit["id"], "transit-ergw")
    peer(arm, app["id"], "qv-peer-x", transit["id"], "qv-peer-back")

    arm.group(aw.SUB2, "rg-decoy")
    decoy_hub = arm.vnet(aw.SUB2, "rg-decoy", "hub", prefixes=("10.101.0.0/16",))
    hub = er_hub(arm, aw.SUB2, "rg-hub")
    elsewhere = arm.vnet(SUB3, "rg-app", name, prefixes=("10.3.0.0/16",))
    arm.peering(hub["id"], "to-app1-elsewhere", elsewhere["id"], peeringState="Connected")
    peer(arm, app["id"], "p1", hub["id"], "hub-to-app1")

    locks = {"app1": lock(arm, app["id"], "app1-lock"), "hub": lock(arm, hub["id"], "hub-lock"),
             "decoy": lock(arm, decoy_hub["id"], "decoy-lock")}
    return types.SimpleNamespace(world=world, app=app["id"], second=second["id"], other=other["id"],
                                 transit=transit["id"], hub=hub["id"], decoy_hub=decoy_hub["id"],
                                 elsewhere=elsewhere["id"], gateway=gw["id"], c1=c1["id"], c2=c2["id"],
                                 other_gateway=other_gw["id"], staged=staged, locks=locks,
                                 account="azure-app")


def scale(arm, vnets, subnets=20, hub_sub=aw.SUB2):
    """`vnets` listed VNets of `subnets` subnets (azure_world.spoke, two route tables each, ten VNets
    to a group) cut over, each with its own ExpressRoute gateway and one connection, and peered with
    one ExpressRoute hub in `hub_sub`; account "azure-bench"."""
    aw.grant(arm, hub_sub)
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-bench")
    hub = er_hub(arm, hub_sub, "rg-hub", prefix="10.255.0.0/16")
    for i in range(vnets):
        made = aw.spoke(arm, world, arm.SUB, f"rg{i // 10}", f"vnet{i:03d}", prefixes=(f"10.{i % 250}.0.0/16",),
                        subnets=subnets, route_tables=2, account=account)
        cut_over(arm, made["id"])
        gw = er_gateway(arm, made["id"], f"vnet{i:03d}-ergw")
        connection(arm, gw, f"vnet{i:03d}-conn")
        peer(arm, made["id"], f"vnet{i:03d}-to-hub", hub["id"], f"hub-to-vnet{i:03d}")
    return world
