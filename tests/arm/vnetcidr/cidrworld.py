"""The world of the VNet CIDR command tests: a seeded subscription in the Resource Manager stand-in
(two peered VNets, one of them connected to a virtual hub), the YAML files, the command runs and
the journal read back as short labels."""
import re
from dataclasses import dataclass, field
from pathlib import Path

import yaml

# Runs a launcher with every wait at zero (the SDK's pollers and the REST write polls sleep through
# time.sleep); the module name comes first on the command line.
DRIVER = ("import runpy, sys, time\n"
          "time.sleep = lambda s: None\n"
          "runpy.run_module(sys.argv.pop(1), run_name='__main__', alter_sys=True)\n")

SECRET_ENV = "XV_TEST_ARM_SECRET"
GUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"
OTHER_SUB = "00000000-0000-0000-0000-0000000000ff"
NEW = "10.9.0.0/16"


def hub_vnet_id(hub):
    """The id of a hub's own VNet, as the VNet side of a hub connection names it."""
    return (f"/subscriptions/{OTHER_SUB}/resourceGroups/RG_{hub}_1/providers/Microsoft.Network/"
            f"virtualNetworks/HV_{hub}_{GUID}")


@dataclass
class World:
    """One seeded subscription: vnet-a (rg-a, 10.1.0.0/16) peered both ways with vnet-b (rg-b,
    10.2.0.0/16); with `hub`, vnet-a is also connected to hub1 of rg-hub (connection conn-a and a
    peering to the hub's VNet)."""

    arm: object
    run: object
    tmp: Path
    a: dict = None
    b: dict = None
    hub: dict = None
    conn: dict = None
    env: dict = field(default_factory=dict)

    @property
    def sub(self):
        return self.arm.SUB

    def peering_id(self, vnet, name):
        return f"{vnet['id']}/virtualNetworkPeerings/{name}"

    def prefixes(self, vnet):
        return self.arm.get(vnet["id"])["properties"]["addressSpace"]["addressPrefixes"]

    def remote_space(self, vnet, peering):
        props = self.arm.get(self.peering_id(vnet, peering))["properties"]
        return props.get("remoteVirtualNetworkAddressSpace", {}).get("addressPrefixes")

    # ---- inputs

    def cidr_yaml(self, vnets, vwan=None, **entry):
        """A VNET_CIDR_OPS YAML with one account of the seeded subscription."""
        account = {"arm_subscription_id": self.sub, "arm_directory_id": self.arm.TENANT,
                   "arm_application_id": self.arm.CLIENT, "arm_application_secret_env": SECRET_ENV,
                   "vnets": vnets}
        if vwan is not None:
            account["vwan"] = vwan
        account.update(entry)
        return self.write({"label": "VNET_CIDR_OPS", "log_output": str(self.tmp / "out"), "vnet_cidr": [account]})

    def azure_yaml(self, vnets, own_entry=False):
        """An AZURE YAML; the subscription's credential is the default "quorvane" entry unless
        `own_entry`."""
        cred = {"arm_application_id": self.arm.CLIENT, "arm_application_secret_env": SECRET_ENV,
                "arm_directory_id": self.arm.TENANT}
        azure_cred = {"quorvane": cred}
        if own_entry:
            azure_cred = {"own": {**cred, "arm_subscription_id": [self.sub]}}
        data = {"label": "AZURE", "terraform": {"terraform_output": str(self.tmp / "tf")},
                "azure_cred": azure_cred,
                "account_info": [{"subscription_id": self.sub,
                                  "vnets": [{"vnet_name": n, "qrvn_cidr": c} for n, c in vnets.items()]}]}
        return self.write(data)

    def write(self, data, name="input.yaml"):
        path = self.tmp / name
        path.write_text(yaml.safe_dump(data, sort_keys=False))
        return path

    # ---- runs

    def cidr_ops(self, *args, env=None):
        return self.run.code(DRIVER, "xv.arm.vnet_cidr_ops", *map(str, args), env={**self.env, **(env or {})})

    def add_cidr(self, *args, env=None):
        sp = {"ARM_SUBSCRIPTION_ID": self.sub, "ARM_TENANT_ID": self.arm.TENANT, "ARM_CLIENT_ID": self.arm.CLIENT,
              "ARM_CLIENT_SECRET": self.arm.SECRET}
        return self.run.code(DRIVER, "xv.arm.add_qrvn_cidr", *map(str, args),
                             env={**self.env, **sp, **(env or {})})

    # ---- what happened

    def journal(self, polls=True):
        """The Resource Manager calls as (method, label): the resource's last path segment, "list" for
        a collection, "poll" for an operation-status read, "graph" for a Resource Graph query;
        identity calls left out."""
        out = []
        for call in self.arm.calls:
            label = label_of(call)
            if label is None or (label == "poll" and not polls):
                continue
            out.append((call.method, label))
        return out

    def writes(self):
        return [(c.method, label_of(c)) for c in self.arm.writes()]

    def logs(self):
        return "".join(p.read_text() for p in self.tmp.rglob("xv*.log"))

    def assert_no_secret(self, result):
        """Neither the client secret nor an issued token in the output or the logs."""
        seen = result.stdout + result.stderr + self.logs()
        assert self.arm.SECRET not in seen
        for token in self.arm.tokens:
            assert token not in seen


def label_of(call):
    path = call.path.rstrip("/")
    if "oauth2" in path or "/token" in path or "openid" in path or "discovery" in path:
        return None
    if path.endswith("Microsoft.ResourceGraph/resources"):
        return "graph"
    if re.search(r"/operations?(Results|Statuses)?/|/asyncoperations/|/operationStatuses/", path, re.I):
        return "poll"
    last = path.split("/")[-1]
    if last in ("virtualNetworks", "virtualNetworkPeerings", "hubVirtualNetworkConnections"):
        return "list"
    return last


def disconnect_hub_peering(world):
    """VNet a's hub peering shown Disconnected, as a broken peering is listed."""
    vnet = world.arm.get(world.a["id"])
    for p in vnet["properties"]["virtualNetworkPeerings"]:
        if p["name"].startswith("RemoteVnetToHubPeering_"):
            p["properties"]["peeringState"] = "Disconnected"
    world.arm.seed(world.a["id"], vnet)


def lines_of(text, *needles):
    return [line for line in text.splitlines() if any(n in line for n in needles)]


def seed(arm, tmp, hub=True, decoy=False, hub_b=False):
    """Seeds a World on `arm` (a fixture's stand-in or a pool server): `hub` adds the hub connection of
    vnet-a, `hub_b` one of vnet-b too; `decoy` puts first on vnet-b a peering to a same-named vnet-a
    of another subscription."""
    w = World(arm=arm, run=None, tmp=tmp, env={**arm.env(), SECRET_ENV: arm.SECRET})
    sub = arm.SUB
    for rg in ("rg-a", "rg-b", "rg-hub"):
        arm.group(sub, rg)
    w.a = arm.vnet(sub, "rg-a", "vnet-a", prefixes=("10.1.0.0/16",))
    w.b = arm.vnet(sub, "rg-b", "vnet-b", prefixes=("10.2.0.0/16",))
    if decoy:
        twin = w.a["id"].replace(sub, OTHER_SUB)
        arm.peering(w.b["id"], "b-to-twin", twin, peeringState="Connected",
                    remoteAddressSpace={"addressPrefixes": ["10.1.0.0/16"]})
    arm.peering(w.a["id"], "a-to-b", w.b["id"], peeringState="Connected", allowVirtualNetworkAccess=True,
                remoteAddressSpace={"addressPrefixes": ["10.2.0.0/16"]})
    arm.peering(w.b["id"], "b-to-a", w.a["id"], peeringState="Connected", allowForwardedTraffic=True,
                remoteAddressSpace={"addressPrefixes": ["10.1.0.0/16"]})
    if hub or hub_b:
        # the connection adds the hub's peering to the VNet, as Azure does
        w.hub = arm.hub(sub, "rg-hub", "hub1")
    if hub:
        w.conn = arm.hub_connection(w.hub["id"], "conn-a", w.a["id"], enableInternetSecurity=True)
    if hub_b:
        arm.hub_connection(w.hub["id"], "conn-b", w.b["id"], enableInternetSecurity=False)
    return w
