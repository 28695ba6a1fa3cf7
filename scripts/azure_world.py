"""Seeds the Resource Manager stand-in (tests/fakes/arm.py) with a world for the Azure discovery and
writes the AZURE YAML that surveys it. Used by the tests, the demo and the benchmark.

    arm = ArmFake().start()                       # or the `arm` fixture
    world = azure_world.standard(arm)             # two subscriptions, three listed VNets
    doc = azure_world.yaml_doc(output, world)     # the AZURE YAML as a dictionary
    azure_world.write_yaml(path, doc)
    env = {**arm.env(), **azure_world.secret_env(arm)}

The client secret reaches the command only through the variable SECRET_ENV; the YAML names the
variable, never the secret.
"""
import copy

import yaml

SECRET_ENV = "XV_ARM_CLIENT_SECRET"
SUB2 = "00000000-0000-0000-0000-000000000002"
LOCATION = "eastus"

ROUTES = (
    {"name": "to-onprem", "addressPrefix": "192.168.0.0/16", "nextHopType": "VirtualNetworkGateway"},
    {"name": "to-fw", "addressPrefix": "10.200.0.0/16", "nextHopType": "VirtualAppliance",
     "nextHopIpAddress": "10.0.0.4"},
)


class World:
    """What was seeded: per subscription, its account entry's VNets in YAML order."""

    def __init__(self, arm):
        self.arm = arm
        self.accounts = []  # [{"subscription_id", "account_name", "vnets": [names]}]
        self.vnet_ids = {}  # (sub, name) -> [ids]

    def account(self, sub, account_name):
        entry = {"subscription_id": sub, "account_name": account_name, "vnets": []}
        self.accounts.append(entry)
        return entry


def grant(arm, *subscriptions):
    """The stand-in's default principal granted every subscription given (and its own)."""
    arm.principal(arm.TENANT, arm.CLIENT, arm.SECRET, tuple(dict.fromkeys((arm.SUB,) + subscriptions)))


def spoke(arm, world, sub, rg, name, prefixes=("10.0.0.0/16",), subnets=3, route_tables=1, vpn=False,
          location=LOCATION, tags=None, dns_servers=None, listed=True, account=None):
    """A VNet with `subnets` subnets: the first left without a route table, the others spread over
    `route_tables` tables of two routes each; with `vpn`, a VPN gateway in its GatewaySubnet."""
    arm.group(sub, rg, location)
    props = {"dhcpOptions": {"dnsServers": list(dns_servers)}} if dns_servers else {}
    vnet = arm.vnet(sub, rg, name, prefixes=prefixes, location=location, tags=tags, **props)
    tables = [arm.route_table(sub, rg, f"{name}-rt{i}", routes=ROUTES, location=location)
              for i in range(route_tables)]
    base = prefixes[0].split(".")
    for i in range(subnets):
        table = tables[(i - 1) % len(tables)]["id"] if tables and i > 0 else None
        arm.subnet(vnet["id"], f"sn{i}", f"{base[0]}.{base[1]}.{i}.0/24", route_table=table)
    if vpn:
        ip = arm.public_ip(sub, rg, f"{name}-gw-ip", location=location)
        arm.gateway(sub, rg, f"{name}-vpngw", vnet["id"], gateway_type="Vpn", public_ip_id=ip["id"],
                    location=location)
    world.vnet_ids.setdefault((sub, name), []).append(vnet["id"])
    if listed and account is not None and name not in account["vnets"]:
        account["vnets"].append(name)
    return vnet


def standard(arm):
    """Two subscriptions, three listed VNets: in the first, "spoke1" (two prefixes, a VPN gateway,
    two route tables) and "spoke2" (no gateway) in rg1, and the unlisted "bystander"; in the second,
    "spoke3" in rg2."""
    grant(arm, SUB2)
    world = World(arm)
    first = world.account(arm.SUB, "azure-dev")
    spoke(arm, world, arm.SUB, "rg1", "spoke1", prefixes=("10.0.0.0/16", "10.1.0.0/16"), subnets=4,
          route_tables=2, vpn=True, account=first)
    spoke(arm, world, arm.SUB, "rg1", "spoke2", prefixes=("10.2.0.0/16",), account=first)
    spoke(arm, world, arm.SUB, "rg9", "bystander", prefixes=("10.9.0.0/16",), listed=False)
    second = world.account(SUB2, "azure-prod")
    spoke(arm, world, SUB2, "rg2", "spoke3", prefixes=("10.3.0.0/16",), tags={"env": "prod"},
          dns_servers=("10.3.0.4",), account=second)
    return world


def demo(arm):
    """One subscription with two listed VNets, one of them behind a VPN gateway."""
    world = World(arm)
    account = world.account(arm.SUB, "azure-demo")
    spoke(arm, world, arm.SUB, "rg-demo", "app-vnet", prefixes=("10.10.0.0/16", "10.11.0.0/16"), subnets=4,
          route_tables=2, vpn=True, tags={"owner": "net-team"}, account=account)
    spoke(arm, world, arm.SUB, "rg-demo", "data-vnet", prefixes=("10.20.0.0/16",), subnets=3, account=account)
    return world


def scale(arm, vnets, subnets=20, per_group=10):
    """`vnets` listed VNets of `subnets` subnets each in one subscription, `per_group` VNets to a
    resource group, each with two route tables; every tenth VNet has a VPN gateway."""
    world = World(arm)
    account = world.account(arm.SUB, "azure-bench")
    for i in range(vnets):
        spoke(arm, world, arm.SUB, f"rg{i // per_group}", f"vnet{i:03d}", prefixes=(f"10.{i % 250}.0.0/16",),
              subnets=subnets, route_tables=2, vpn=(i % 10 == 0), account=account)
    return world


def secret_env(arm):
    """The variable that holds the client secret, for the command's environment."""
    return {SECRET_ENV: arm.SECRET}


def credential(arm, subscriptions=None):
    """One azure_cred entry of the stand-in's principal; without `subscriptions`, the default entry."""
    entry = {"arm_application_secret_env": SECRET_ENV, "arm_application_id": arm.CLIENT,
             "arm_directory_id": arm.TENANT}
    if subscriptions is not None:
        entry["arm_subscription_id"] = list(subscriptions)
    return entry


def vnet_entry(name, **extra):
    entry = {"vnet_name": name, "qrvn_cidr": "10.250.0.0/24", "use_azs": True, "spoke_gw_size": None,
             "hpe": None, "inspection": None, "domain": None, "max_hpe_performance": None,
             "copy_quad_zero_route": False}
    entry.update(extra)
    return entry


def yaml_doc(output, world, azure_cred=None, provider="2.22.0", **sections):
    """The AZURE YAML of the world: output under `output`, the default credential of the stand-in's
    principal unless `azure_cred` is given; `sections` replace or add top-level sections."""
    doc = {
        "label": "AZURE",
        "terraform": {
            "terraform_output": str(output), "terraform_version": ">= 1.3", "quorvane_provider": provider,
            "aws_provider": "~> 5.0", "arm_provider": "~> 3.80", "enable_s3_backend": False,
            "module_source": "../module_azure_brownfield_spoke_vnet",
            "module_name": "module_azure_brownfield_spoke_vnet", "tf_cloud": False,
            "regenerate_common_tf": True, "tmp_folder_id": None, "account_folder": "name",
        },
        "quorvane": {"controller_ip": "127.0.0.1", "tf_controller_access": {"mode": "ENV"}},
        "config": {"subnet_tags": [], "route_table_tags": [], "configure_gw_name": False,
                   "configure_spoke_advertisement": False, "enable_spoke_split_cidr": False,
                   "configure_private_subnet": False},
        "alert": {"check_gateway_existence": False, "vcpu_limit": False},
        "azure_cred": azure_cred if azure_cred is not None else {"quorvane": credential(world.arm)},
        "prestage": {"default_route_table": "prestage"},
        "account_info": [
            {"subscription_id": a["subscription_id"], "account_name": a["account_name"],
             "onboard_account": False, "hpe": False, "spoke_gw_size": "Standard_D3_v2",
             "max_hpe_performance": None, "vnets": [vnet_entry(n) for n in a["vnets"]]}
            for a in world.accounts],
    }
    for key, value in sections.items():
        doc[key] = copy.deepcopy(value)
    return doc


def write_yaml(path, doc):
    with open(path, "w") as f:
        yaml.safe_dump(doc, f, sort_keys=False)
    return path
