"""A small AWS world for the traffic cut-over, shared by the demo, the benchmark and the tests.

It seeds, through boto3 (moto's server in practice), an account with a transit gateway and VPCs whose
subnets sit on two original route tables, writes the account folder that discovery would have left
(one VPC Terraform file per VPC and discovery.json), writes the cut-over YAML, and takes snapshots of
everything the cut-over changes, so that a revert can be compared with the state before.
"""
import copy
import ipaddress
import json
import os
import sys

import yaml

# the local stand-ins (moto's gap-fillers, the controller fake) live with the tests
TESTS = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests")
if TESTS not in sys.path:
    sys.path.insert(0, TESTS)

ACCOUNT_ID = "123456789012"  # moto's default account: role credentials of it reach the same data
REGION = "us-east-1"
STAGED_TAG = "xv:staged-copy-of"

VPC_TF = """# VPC {vpc_id} in {region}
module "{vpc_id}" {{
  source          = "../module_aws_brownfield_spoke_vpc"
  vpc_id          = "{vpc_id}"
  region          = "{region}"
  traffic_cutover = false
}}
"""


def ec2_client(region=REGION):
    import boto3
    return boto3.client("ec2", region_name=region)


def _tag(kind, name, extra=()):
    return [{"ResourceType": kind, "Tags": [{"Key": "Name", "Value": name}, *extra]}]


def seed(ec2, n_vpcs=1, n_subnets=4, staged=True, tgw_static=True):
    """Seeds a transit gateway with one route table, and `n_vpcs` VPCs of `n_subnets` subnets each.

    In every VPC the subnets alternate between the custom table "app" (explicit association) and the
    main table (every fourth explicitly, the others implicitly); each VPC is attached to the transit
    gateway, which holds a static route to the VPC's CIDR through the attachment (`tgw_static`) and
    a propagation from it. With `staged`, the staged copies that Terraform would have created exist
    already. Returns a description of what was made."""
    tgw = ec2.create_transit_gateway(Description="xv demo transit",
                                     Options={"DefaultRouteTableAssociation": "disable",
                                              "DefaultRouteTablePropagation": "disable"})["TransitGateway"]
    tgw_id = tgw["TransitGatewayId"]
    tgw_rtb = ec2.create_transit_gateway_route_table(TransitGatewayId=tgw_id)["TransitGatewayRouteTable"]
    tgw_rtb_id = tgw_rtb["TransitGatewayRouteTableId"]
    world = {"tgw_id": tgw_id, "tgw_rtb_id": tgw_rtb_id, "vpcs": []}
    zones = [REGION + "a", REGION + "b"]
    for i in range(n_vpcs):
        cidr = f"10.{i}.0.0/16"
        vpc = ec2.create_vpc(CidrBlock=cidr, TagSpecifications=_tag("vpc", f"xv-vpc-{i}"))["Vpc"]
        vpc_id = vpc["VpcId"]
        tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
        main_id = tables[0]["RouteTableId"]
        app_id = ec2.create_route_table(VpcId=vpc_id, TagSpecifications=_tag("route-table", f"xv-app-{i}"))[
            "RouteTable"]["RouteTableId"]
        igw = ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
        ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc_id)
        ec2.create_route(RouteTableId=app_id, DestinationCidrBlock="0.0.0.0/0", GatewayId=igw)
        subnets, names, main_records = [], {}, []
        blocks = list(ipaddress.ip_network(cidr).subnets(new_prefix=28))
        for k in range(n_subnets):
            az = zones[k % 2]
            sid = ec2.create_subnet(VpcId=vpc_id, CidrBlock=str(blocks[k]), AvailabilityZone=az)["Subnet"]["SubnetId"]
            subnets.append(sid)
            names[sid] = f"subnet_{i}_{k}"
            if k % 2 == 0:
                ec2.associate_route_table(RouteTableId=app_id, SubnetId=sid)
            elif k % 4 == 1:
                ec2.associate_route_table(RouteTableId=main_id, SubnetId=sid)
                main_records.append({"subnetId": sid, "az": az, "explicit_association": True})
            else:
                main_records.append({"subnetId": sid, "az": az, "explicit_association": False})
        att = ec2.create_transit_gateway_vpc_attachment(TransitGatewayId=tgw_id, VpcId=vpc_id,
                                                        SubnetIds=subnets[:1])["TransitGatewayVpcAttachment"]
        att_id = att["TransitGatewayAttachmentId"]
        if tgw_static:
            ec2.create_transit_gateway_route(DestinationCidrBlock=cidr, TransitGatewayRouteTableId=tgw_rtb_id,
                                             TransitGatewayAttachmentId=att_id)
        ec2.enable_transit_gateway_route_table_propagation(TransitGatewayRouteTableId=tgw_rtb_id,
                                                           TransitGatewayAttachmentId=att_id)
        if staged:
            for orig in (main_id, app_id):
                ec2.create_route_table(VpcId=vpc_id, TagSpecifications=[{
                    "ResourceType": "route-table",
                    "Tags": [{"Key": "Name", "Value": orig + "-staged"}, {"Key": STAGED_TAG, "Value": orig}]}])
        world["vpcs"].append({"vpc_id": vpc_id, "cidr": cidr, "main": main_id, "app": app_id,
                              "subnets": subnets, "names": names, "main_records": main_records,
                              "attachment": att_id, "index": i})
    return world


def write_account_folder(output, world, account_id=ACCOUNT_ID, region=REGION, tmp="tmp"):
    """The account folder discovery would have written: VPC Terraform files and discovery.json."""
    base = os.path.join(output, account_id)
    os.makedirs(os.path.join(base, tmp), exist_ok=True)
    for v in world["vpcs"]:
        with open(os.path.join(base, f"aws-{region}-{v['vpc_id']}.tf"), "w") as f:
            f.write(VPC_TF.format(vpc_id=v["vpc_id"], region=region))
    discovery = {"subnetResourceNames": {v["vpc_id"]: v["names"] for v in world["vpcs"]},
                 "mainRtbSubnetZoneRecords": {v["vpc_id"]: v["main_records"] for v in world["vpcs"]}}
    with open(os.path.join(base, tmp, "discovery.json"), "w") as f:
        json.dump(discovery, f, indent=2)
    return base


def gateway_name(v):
    return f"spoke-{v['index']}"


def serve(controller, world):
    """Scripts the controller stand-in to list every seeded spoke gateway with its VPC's CIDR as
    advertised."""
    from fakes.controller import Answer
    controller.on("list_primary_and_ha_spoke_gateways", Answer.ok(
        [{"name": gateway_name(v), "include_cidr_list": [v["cidr"]]} for v in world["vpcs"]]))


def write_yaml(path, output, controller, world, account_id=ACCOUNT_ID, region=REGION, config=None, vpc_extra=None,
               extra=None):
    """The cut-over YAML: named gateways, every seeded VPC listed; `extra` adds top-level sections."""
    cfg = {"configure_gw_name": True, "tgw_delete_route_delay": 0, "import_resources": True}
    cfg.update(config or {})
    vpcs = []
    for v in world["vpcs"]:
        entry = {"vpc_id": v["vpc_id"], "spoke_gw_name": gateway_name(v), "transit_gw_name": "transit-east"}
        entry.update((vpc_extra or {}).get(v["vpc_id"], {}))
        vpcs.append(entry)
    data = {
        "terraform": {"terraform_output": str(output), "tmp_folder_id": None},
        "quorvane": {"controller_ip": controller},
        "config": cfg,
        "account_info": [{"account_id": account_id,
                          "regions": [{"region": region, "alias": "spoke_" + region.replace("-", "_"),
                                       "diy_tgw_id": world["tgw_id"], "vpcs": vpcs}]}],
        **(extra or {}),
    }
    with open(path, "w") as f:
        yaml.safe_dump(data, f, sort_keys=False)
    return data


def _normalise_associations(tables):
    """Route tables with their association ids replaced by what they join: AWS gives every
    replaced association a new id, so ids cannot survive a move and its undo."""
    tables = copy.deepcopy(tables)
    for t in tables:
        for a in t.get("Associations") or []:
            a["RouteTableAssociationId"] = "assoc:" + t["RouteTableId"] + ":" + (a.get("SubnetId") or "main")
        t["Associations"] = sorted(t.get("Associations") or [], key=lambda a: a["RouteTableAssociationId"])
    return sorted(tables, key=lambda t: t["RouteTableId"])


def snapshot(ec2, world):
    """Everything the cut-over may change: route tables with routes and associations, subnets,
    transit-gateway routes and propagations."""
    tables = ec2.describe_route_tables()["RouteTables"]
    tgw_routes = ec2.search_transit_gateway_routes(
        TransitGatewayRouteTableId=world["tgw_rtb_id"],
        Filters=[{"Name": "state", "Values": ["active", "blackhole"]}])["Routes"]
    props = ec2.get_transit_gateway_route_table_propagations(
        TransitGatewayRouteTableId=world["tgw_rtb_id"])["TransitGatewayRouteTablePropagations"]
    by_attachment = {}
    for a in ec2.describe_transit_gateway_vpc_attachments()["TransitGatewayVpcAttachments"]:
        found = ec2.search_transit_gateway_routes(
            TransitGatewayRouteTableId=world["tgw_rtb_id"],
            Filters=[{"Name": "attachment.transit-gateway-attachment-id",
                      "Values": [a["TransitGatewayAttachmentId"]]}])["Routes"]
        by_attachment[a["TransitGatewayAttachmentId"]] = sorted(r["DestinationCidrBlock"] for r in found)
    return {
        "route_tables": _normalise_associations(tables),
        "tgw_routes_by_attachment": by_attachment,
        "subnets": sorted(ec2.describe_subnets()["Subnets"], key=lambda s: s["SubnetId"]),
        "tgw_routes": sorted(tgw_routes, key=lambda r: r.get("DestinationCidrBlock", "")),
        "tgw_propagations": sorted(props, key=lambda p: p["TransitGatewayAttachmentId"]),
        "attachments": sorted(ec2.describe_transit_gateway_vpc_attachments()["TransitGatewayVpcAttachments"],
                              key=lambda a: a["TransitGatewayAttachmentId"]),
    }


def route_table_of(ec2, subnet_id):
    """The route table a subnet uses now: its explicit association, else its VPC's main table."""
    return route_table_of_in({"route_tables": ec2.describe_route_tables()["RouteTables"],
                              "subnets": ec2.describe_subnets(SubnetIds=[subnet_id])["Subnets"]}, subnet_id)


def route_table_of_in(snap, subnet_id):
    """The route table a subnet used in a snapshot (explicit association, else the VPC's main)."""
    vpc_id = next((s["VpcId"] for s in snap["subnets"] if s["SubnetId"] == subnet_id), None)
    for t in snap["route_tables"]:
        if any(a.get("SubnetId") == subnet_id for a in t.get("Associations") or []):
            return t["RouteTableId"]
    for t in snap["route_tables"]:
        if t["VpcId"] == vpc_id and any(a.get("Main") for a in t.get("Associations") or []):
            return t["RouteTableId"]
    return None


def without_staged_copies(snap):
    """A snapshot without the staged route-table copies (a revert leaves them in place)."""
    snap = dict(snap)
    snap["route_tables"] = [t for t in snap["route_tables"]
                            if not any(x["Key"] == STAGED_TAG for x in t.get("Tags") or [])]
    return snap


def staged_copies(ec2, vpc_id):
    """Original route-table id -> its staged copy in a VPC."""
    tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
    result = {}
    for t in tables:
        tags = {x["Key"]: x["Value"] for x in t.get("Tags") or []}
        if STAGED_TAG in tags:
            result[tags[STAGED_TAG]] = t["RouteTableId"]
    return result


# Runs the cut-over launcher and, at exit, writes the number of AWS requests it sent (every HTTP
# request of boto3's default session) to the file named by XV_COUNT_FILE.
COUNTING_DRIVER = """
import atexit, json, os, runpy
import boto3
count = {"aws": 0}
boto3.setup_default_session()
boto3.DEFAULT_SESSION.events.register("before-send", lambda **kw: count.__setitem__("aws", count["aws"] + 1))
atexit.register(lambda: open(os.environ["XV_COUNT_FILE"], "w").write(json.dumps(count)))
runpy.run_module("xv.traffic_cutover", run_name="__main__", alter_sys=True)
"""


class LocalStandIns:
    """moto's server and the controller stand-in on 127.0.0.1, for the demo and the benchmark.

    The controller stand-in lists every seeded spoke gateway with its VPC's CIDR as advertised.
    `env` is what a command run against them needs."""

    def __init__(self):
        import logging
        from fakes.controller import CREDENTIAL_ENV, FakeController
        from fakes.moto_patches import fill_gaps
        from fakes.moto_server import MotoServer, offline_settings, variables_to_drop

        fill_gaps()
        logging.getLogger("werkzeug").setLevel(logging.ERROR)  # no access log lines
        self._moto = MotoServer()
        self.aws_url = self._moto.url
        self.controller = FakeController()
        self.env = {"AWS_ENDPOINT_URL": self.aws_url, **offline_settings(os.devnull, REGION),
                    "REQUESTS_CA_BUNDLE": self.controller.ca_bundle, **CREDENTIAL_ENV}
        for name in variables_to_drop(os.environ):
            del os.environ[name]
        os.environ.update(self.env)

    def __enter__(self):
        self._moto.start()
        self.controller.start()
        return self

    def __exit__(self, *exc):
        self.controller.stop()
        self._moto.stop()

    def reset(self):
        """Empties moto and the controller stand-in's scripts and records."""
        self._moto.reset()
        self.controller.reset()

    def serve(self, world):
        serve(self.controller, world)


# A sitecustomize for a command run: it wraps every AWS API call of botocore (whatever session or
# client made it) to count the calls, to refuse chosen operations with a service error, and to kill
# the process (SIGKILL, no clean-up of any kind) right after the N-th call has been answered.
#   XV_KILL_AFTER  N: SIGKILL after the N-th answered call (unset or 0: never)
#   XV_REFUSE      JSON {"Operation": "ErrorCode"}: every call of that operation is refused
#   XV_COUNT_FILE  path: the number of answered calls is written there at exit
INJECTOR = '''
import atexit, json, os, signal
import botocore.client
from botocore.exceptions import ClientError

_original = botocore.client.BaseClient._make_api_call
_kill_after = int(os.environ.get("XV_KILL_AFTER") or 0)
_refuse = json.loads(os.environ.get("XV_REFUSE") or "{}")
_answered = [0]


def _make_api_call(self, operation_name, api_params):
    code = _refuse.get(operation_name)
    if code:
        raise ClientError({"Error": {"Code": code, "Message": "refused by the test"}}, operation_name)
    result = _original(self, operation_name, api_params)
    _answered[0] += 1
    if _answered[0] == _kill_after:
        os.kill(os.getpid(), signal.SIGKILL)
    return result


botocore.client.BaseClient._make_api_call = _make_api_call
if os.environ.get("XV_COUNT_FILE"):
    atexit.register(lambda: open(os.environ["XV_COUNT_FILE"], "w").write(str(_answered[0])))
'''


def write_injector(folder):
    """Writes INJECTOR as sitecustomize.py into `folder` and returns the environment that loads it
    into a command run (PYTHONPATH); the XV_* variables then steer it."""
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "sitecustomize.py"), "w") as f:
        f.write(INJECTOR)
    return {"PYTHONPATH": str(folder)}
