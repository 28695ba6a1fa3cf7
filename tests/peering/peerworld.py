"""A peered world in moto for the peering tests: a spoke VPC of the spoke account, peered with a VPC
of another account (routes on both sides) and with the transit VPC of its own account."""
import json
from dataclasses import dataclass, field
from pathlib import Path

import boto3
import yaml

from fakes.controller import CREDENTIAL_ENV

SPOKE_ACCOUNT = "123456789012"  # moto's default account
PEER_ACCOUNT = "111111111111"
REGION = "us-east-1"
MAKER_TAG = "Quorvane-Created-Resource"
TRANSIT_GW = "transit-east"
ROLE = "quorvane-role-app"
REVERT_JSON = "peer-route-revert.json"
# what a command subprocess needs besides the test bed's environment: the controller credential
ENV = CREDENTIAL_ENV


def client_of(account, region=REGION):
    """EC2 client acting in an account, through its default application role."""
    if account == SPOKE_ACCOUNT:
        return boto3.client("ec2", region_name=region)
    creds = boto3.client("sts", region_name=region).assume_role(
        RoleArn=f"arn:aws:iam::{account}:role/{ROLE}", RoleSessionName="seed")["Credentials"]
    return boto3.client("ec2", region_name=region, aws_access_key_id=creds["AccessKeyId"],
                        aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])


def _main_table(ec2, vpc_id):
    tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
    return next(t["RouteTableId"] for t in tables if any(a.get("Main") for a in t.get("Associations") or []))


def _table(ec2, vpc_id, tags=()):
    tagging = [{"ResourceType": "route-table", "Tags": list(tags)}] if tags else []
    return ec2.create_route_table(VpcId=vpc_id, TagSpecifications=tagging)["RouteTable"]["RouteTableId"]


def _route(ec2, rtb, dest, pcx):
    ec2.create_route(RouteTableId=rtb, DestinationCidrBlock=dest, VpcPeeringConnectionId=pcx)


@dataclass
class World:
    spoke: str
    transit: str
    peer: str
    pcx_peer: str
    pcx_transit: str
    spoke_main: str
    spoke_app: str
    spoke_gw_rtb: str
    transit_main: str
    peer_main: str
    peer_app: str
    ec2: object = field(repr=False)
    peer_ec2: object = field(repr=False)

    def tables(self, *more_vpcs):
        """The route tables of both peered VPCs, the transit VPC and `more_vpcs` of the spoke account,
        routes in a stable order."""
        found = []
        for ec2, vpcs in ((self.ec2, [self.spoke, self.transit, *more_vpcs]), (self.peer_ec2, [self.peer])):
            for t in ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": vpcs}])["RouteTables"]:
                t["Routes"] = sorted(t["Routes"], key=lambda r: r.get("DestinationCidrBlock", ""))
                found.append(t)
        return sorted(found, key=lambda t: t["RouteTableId"])

    def routes(self, ec2, rtb):
        t = ec2.describe_route_tables(RouteTableIds=[rtb])["RouteTables"][0]
        return sorted((r["DestinationCidrBlock"], r.get("VpcPeeringConnectionId")) for r in t["Routes"]
                      if r.get("VpcPeeringConnectionId"))


def seed():
    """Spoke 10.1/16 and transit 10.9/16 in the spoke account, peer 10.2/16 in the peer account.
    The spoke requests the peering with the peer; the transit requests the one with the spoke."""
    ec2, peer_ec2 = client_of(SPOKE_ACCOUNT), client_of(PEER_ACCOUNT)
    spoke = ec2.create_vpc(CidrBlock="10.1.0.0/16")["Vpc"]["VpcId"]
    transit = ec2.create_vpc(CidrBlock="10.9.0.0/16")["Vpc"]["VpcId"]
    peer = peer_ec2.create_vpc(CidrBlock="10.2.0.0/16")["Vpc"]["VpcId"]
    pcx_peer = ec2.create_vpc_peering_connection(VpcId=spoke, PeerVpcId=peer, PeerOwnerId=PEER_ACCOUNT)[
        "VpcPeeringConnection"]["VpcPeeringConnectionId"]
    peer_ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx_peer)
    pcx_transit = ec2.create_vpc_peering_connection(VpcId=transit, PeerVpcId=spoke)[
        "VpcPeeringConnection"]["VpcPeeringConnectionId"]
    ec2.accept_vpc_peering_connection(VpcPeeringConnectionId=pcx_transit)

    spoke_main, spoke_app = _main_table(ec2, spoke), _table(ec2, spoke, [{"Key": "Name", "Value": "app"}])
    spoke_gw_rtb = _table(ec2, spoke, [{"Key": MAKER_TAG, "Value": "true"}])
    transit_main = _main_table(ec2, transit)
    peer_main, peer_app = _main_table(peer_ec2, peer), _table(peer_ec2, peer)
    _route(ec2, spoke_main, "10.2.0.0/16", pcx_peer)
    _route(ec2, spoke_main, "10.9.0.0/16", pcx_transit)
    _route(ec2, spoke_app, "10.2.0.0/24", pcx_peer)
    _route(ec2, spoke_app, "10.2.1.0/24", pcx_peer)
    _route(ec2, spoke_gw_rtb, "10.2.0.0/16", pcx_peer)
    _route(ec2, transit_main, "10.1.0.0/16", pcx_transit)
    _route(peer_ec2, peer_main, "10.1.0.0/16", pcx_peer)
    _route(peer_ec2, peer_app, "10.1.0.0/24", pcx_peer)
    return World(spoke, transit, peer, pcx_peer, pcx_transit, spoke_main, spoke_app, spoke_gw_rtb, transit_main,
                 peer_main, peer_app, ec2, peer_ec2)


def write_yaml(path, output, controller_host, world, vpc_extra=None, config=None, extra=None):
    entry = {"vpc_id": world.spoke, "transit_gw_name": TRANSIT_GW, "transit_gw_egress_name": None}
    entry.update(vpc_extra or {})
    data = {
        "terraform": {"terraform_output": str(output)},
        "quorvane": {"controller_ip": controller_host},
        "config": {"configure_gw_name": True, **(config or {})},
        "account_info": [{"account_id": SPOKE_ACCOUNT, "regions": [{"region": REGION, "vpcs": [entry]}]}],
        **(extra or {}),
    }
    dump_yaml(path, data)
    return data


def dump_yaml(path, data):
    Path(path).write_text(yaml.safe_dump(data, sort_keys=False))


def read_revert(folder):
    return json.loads((Path(folder) / REVERT_JSON).read_text())


def sample_revert(table_name="org_rtb-0a1b2c3d4e5f60718", route_extra=None):
    """A revert map of one peering laid out as the removal writes it: no route recorded on the local
    side, one route in one table on the remote side."""
    pcx = "pcx-0123456789abcdef0"
    route = {"destination": "10.1.0.0/16", "target": pcx, **(route_extra or {})}
    return {f"{SPOKE_ACCOUNT}_{pcx}": {
        "pcxId": pcx, "localAccountId": SPOKE_ACCOUNT, "localRegion": REGION, "localVpcId": "vpc-0123456789abcdef0",
        "remoteAccountId": PEER_ACCOUNT, "remoteRegion": REGION, "remoteVpcId": "vpc-0fedcba9876543210",
        "localRoutingTables": {},
        "remoteRoutingTables": {"route_tables_vpc-0fedcba9876543210": {table_name: {"routes": {"route_1": route}}}}}}
