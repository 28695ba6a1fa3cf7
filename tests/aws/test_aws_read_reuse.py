"""Reads of the transit-gateway steps made once where their answer cannot differ: a VPC's attachments
once per VPC and direction, a transit gateway's route tables once per client (account and region);
never a read whose answer the cut-over itself changes (routes, propagations)."""
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber
from moto import mock_aws

REGION = "us-east-1"


class World:
    """One transit gateway with one route table; VPCs attached to it with a static route and a
    propagation each."""

    def __init__(self, n_vpcs):
        self.ec2 = boto3.client("ec2", region_name=REGION)
        res = boto3.resource("ec2", region_name=REGION)
        self.tgw = self.ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
        self.rtb = self.ec2.create_transit_gateway_route_table(
            TransitGatewayId=self.tgw)["TransitGatewayRouteTable"]["TransitGatewayRouteTableId"]
        self.vpcs, self.atts, self.subnets = [], [], []
        for i in range(n_vpcs):
            vpc_id = self.ec2.create_vpc(CidrBlock=f"10.{i}.0.0/16")["Vpc"]["VpcId"]
            subnet = self.ec2.create_subnet(VpcId=vpc_id, CidrBlock=f"10.{i}.1.0/24")["Subnet"]["SubnetId"]
            self.vpcs.append(res.Vpc(vpc_id))
            self.subnets.append(subnet)
            self.atts.append(self.attach(i))

    def attach(self, i):
        att = self.ec2.create_transit_gateway_vpc_attachment(
            TransitGatewayId=self.tgw, VpcId=self.vpcs[i].id,
            SubnetIds=[self.subnets[i]])["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"]
        self.ec2.create_transit_gateway_route(DestinationCidrBlock=f"10.{i}.0.0/16",
                                              TransitGatewayRouteTableId=self.rtb, TransitGatewayAttachmentId=att)
        self.ec2.enable_transit_gateway_route_table_propagation(TransitGatewayRouteTableId=self.rtb,
                                                               TransitGatewayAttachmentId=att)
        return att

    def static(self):
        routes = self.ec2.search_transit_gateway_routes(
            TransitGatewayRouteTableId=self.rtb, Filters=[{"Name": "type", "Values": ["static"]}])["Routes"]
        return sorted(r["DestinationCidrBlock"] for r in routes)

    def propagating(self):
        found = self.ec2.get_transit_gateway_route_table_propagations(
            TransitGatewayRouteTableId=self.rtb)["TransitGatewayRouteTablePropagations"]
        return sorted(p["TransitGatewayAttachmentId"] for p in found if p["State"] == "enabled")


@pytest.fixture
def world():
    with mock_aws():
        yield World(2)


def forward(aws, w, record, i):
    """The forward transit-gateway step of the cut-over for VPC i."""
    key = f"acct-{REGION}-{w.vpcs[i].id}"
    assert aws.getTgwAttachementSubnets(w.ec2, w.vpcs[i], w.tgw) == [w.subnets[i]]
    aws.mgmtTgwAttachmentStaticRoute(False, record["static"], key, w.ec2, w.vpcs[i], w.tgw)
    aws.mgmtTgwAttachementPropagatedRoute(False, record["propagated"], key, w.ec2, w.vpcs[i], w.tgw)


def revert(aws, w, record, i):
    key = f"acct-{REGION}-{w.vpcs[i].id}"
    aws.mgmtTgwAttachmentStaticRoute(True, record["static"], key, w.ec2, w.vpcs[i], w.tgw)
    aws.mgmtTgwAttachementPropagatedRoute(True, record["propagated"], key, w.ec2, w.vpcs[i], w.tgw)


def test_each_read_once_and_changed_state_read_anew(aws, world, counter):
    calls = counter(world.ec2)
    record = {"static": {}, "propagated": {}}
    for i in range(2):
        forward(aws, world, record, i)
    names = calls.names()
    # forward: the attachments once per VPC, the transit gateway's route tables once for the run
    assert names.count("DescribeTransitGatewayVpcAttachments") == 2
    assert names.count("DescribeTransitGatewayRouteTables") == 1
    assert world.static() == [] and world.propagating() == []
    assert sorted(record["static"]) == sorted(
        f"acct-{REGION}-{world.vpcs[i].id}-{world.atts[i]}-{world.rtb}" for i in range(2))

    del calls.calls[:]
    for i in range(2):
        revert(aws, world, record, i)
    names = calls.names()
    assert names.count("DescribeTransitGatewayVpcAttachments") == 2  # once per VPC, not the forward answer
    assert names.count("DescribeTransitGatewayRouteTables") == 0
    assert world.static() == ["10.0.0.0/16", "10.1.0.0/16"] and world.propagating() == sorted(world.atts)

    # a second cut-over in the same process sees the routes and propagations the revert brought back:
    # what the run changes is always read anew
    again = {"static": {}, "propagated": {}}
    forward(aws, world, again, 0)
    assert again["static"] == {f"acct-{REGION}-{world.vpcs[0].id}-{world.atts[0]}-{world.rtb}": ["10.0.0.0/16"]}
    assert [p["State"] for p in again["propagated"][f"acct-{REGION}-{world.vpcs[0].id}-{world.atts[0]}"]] == [
        "enabled"]
    assert world.static() == ["10.1.0.0/16"]


def test_attachment_recreated_before_the_revert_is_seen(aws, world, lines):
    """The revert asks for the attachments itself: one re-created since the cut-over has a new id and
    gets nothing restored, and the old one's routes are not sent to the new attachment."""
    record = {"static": {}, "propagated": {}}
    forward(aws, world, record, 0)
    world.ec2.delete_transit_gateway_vpc_attachment(TransitGatewayAttachmentId=world.atts[0])
    new_att = world.ec2.create_transit_gateway_vpc_attachment(
        TransitGatewayId=world.tgw, VpcId=world.vpcs[0].id,
        SubnetIds=[world.subnets[0]])["TransitGatewayVpcAttachment"]["TransitGatewayAttachmentId"]
    revert(aws, world, record, 0)
    assert not any(m.startswith(("- Restore", "- Enable")) for _, m in lines())
    assert world.static() == ["10.1.0.0/16"]
    assert new_att not in world.propagating()


# --- two clients (two accounts or regions) that name the same transit gateway: a Stubber answers ---

VPC = SimpleNamespace(id="vpc-1")


def _stubbed(region, rtb):
    """A client whose VPC is attached to "tgw-1", whose route table there is `rtb`."""
    client = boto3.client("ec2", region_name=region)
    stub = Stubber(client)
    stub.add_response("describe_transit_gateway_vpc_attachments", {"TransitGatewayVpcAttachments": [
        {"TransitGatewayAttachmentId": "att-" + region, "TransitGatewayId": "tgw-1", "SubnetIds": ["subnet-1"]}]})
    stub.add_response("describe_transit_gateway_route_tables", {"TransitGatewayRouteTables": [
        {"TransitGatewayRouteTableId": rtb, "TransitGatewayId": "tgw-1"}]},
        {"Filters": [{"Name": "transit-gateway-id", "Values": ["tgw-1"]},
                     {"Name": "state", "Values": ["available"]}]})
    stub.add_response("search_transit_gateway_routes", {"Routes": []},
                      {"TransitGatewayRouteTableId": rtb,
                       "Filters": [{"Name": "attachment.transit-gateway-attachment-id", "Values": ["att-" + region]},
                                   {"Name": "type", "Values": ["static"]}]})
    stub.activate()
    return client, stub


def test_reads_are_not_shared_between_clients(aws):
    """The same VPC object and transit-gateway id through clients of two regions (or accounts): each
    client is asked for its own attachments and route tables."""
    east, east_stub = _stubbed("us-east-1", "tgw-rtb-east")
    west, west_stub = _stubbed("eu-west-1", "tgw-rtb-west")
    aws.mgmtTgwAttachmentStaticRoute(False, {}, "k", east, VPC, "tgw-1")
    aws.mgmtTgwAttachmentStaticRoute(False, {}, "k", west, VPC, "tgw-1")
    east_stub.assert_no_pending_responses()
    west_stub.assert_no_pending_responses()
