"""Transit-gateway attachment static routes (moto) and route-table propagations (Stubber)."""
from types import SimpleNamespace

import boto3
import pytest
from botocore.stub import Stubber
from moto import mock_aws

REGION = "us-east-1"
PREFIX = "111122223333-us-east-1-vpc"


class Tgws:
    """A VPC attached to two transit gateways, with static routes to its attachments."""

    def __init__(self):
        self.ec2 = boto3.client("ec2", region_name=REGION)
        vpc_id = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.vpc = boto3.resource("ec2", region_name=REGION).Vpc(vpc_id)
        self.subnet = self.ec2.create_subnet(VpcId=vpc_id, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
        self.tgw1, self.att1 = self._attached()
        self.tgw2, self.att2 = self._attached()
        self.rt1a = self._table(self.tgw1)
        self.rt1b = self._table(self.tgw1)
        self.rt1empty = self._table(self.tgw1)
        self.rt2 = self._table(self.tgw2)
        self.tgw1_tables = self.tables(self.tgw1)
        self.tgw2_tables = self.tables(self.tgw2)
        self.route(self.rt1a, "10.1.0.0/16", self.att1)
        self.route(self.rt1b, "10.2.0.0/16", self.att1)
        self.route(self.rt1b, "10.3.0.0/16", self.att1)
        self.route(self.rt2, "10.4.0.0/16", self.att2)

    def _attached(self):
        tgw = self.ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
        att = self.ec2.create_transit_gateway_vpc_attachment(
            TransitGatewayId=tgw, VpcId=self.vpc.id, SubnetIds=[self.subnet])["TransitGatewayVpcAttachment"]
        return tgw, att["TransitGatewayAttachmentId"]

    def _table(self, tgw):
        return self.ec2.create_transit_gateway_route_table(
            TransitGatewayId=tgw)["TransitGatewayRouteTable"]["TransitGatewayRouteTableId"]

    def tables(self, tgw):
        return [t["TransitGatewayRouteTableId"] for t in self.ec2.describe_transit_gateway_route_tables(
            Filters=[{"Name": "transit-gateway-id", "Values": [tgw]}])["TransitGatewayRouteTables"]]

    def route(self, rt, cidr, att):
        self.ec2.create_transit_gateway_route(DestinationCidrBlock=cidr, TransitGatewayRouteTableId=rt,
                                              TransitGatewayAttachmentId=att)

    def static(self, rt):
        routes = self.ec2.search_transit_gateway_routes(
            TransitGatewayRouteTableId=rt, Filters=[{"Name": "type", "Values": ["static"]}])["Routes"]
        return sorted(r["DestinationCidrBlock"] for r in routes)


@pytest.fixture
def tgws():
    with mock_aws():
        yield Tgws()


def test_get_tgw_id_and_attachment_subnets(aws, tgws):
    assert aws.getTgwId(tgws.ec2) == tgws.tgw1
    assert aws.getTgwAttachementSubnets(tgws.ec2, tgws.vpc, tgws.tgw2) == [tgws.subnet]
    other = tgws.ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    assert aws.getTgwAttachementSubnets(tgws.ec2, tgws.vpc, other) == []
    with mock_aws():
        assert aws.getTgwId(boto3.client("ec2", region_name="eu-west-3")) is None


def test_static_routes_are_withdrawn_into_the_map_and_restored(aws, tgws, lines, counter):
    calls = counter(tgws.ec2)
    static = {}
    aws.mgmtTgwAttachmentStaticRoute(False, static, PREFIX, tgws.ec2, tgws.vpc, None)
    searches = [p for n, p in calls.calls if n == "SearchTransitGatewayRoutes"]

    assert static == {
        f"{PREFIX}-{tgws.att1}-{tgws.rt1a}": ["10.1.0.0/16"],
        f"{PREFIX}-{tgws.att1}-{tgws.rt1b}": ["10.2.0.0/16", "10.3.0.0/16"],
        f"{PREFIX}-{tgws.att2}-{tgws.rt2}": ["10.4.0.0/16"],
    }
    assert [tgws.static(rt) for rt in (tgws.rt1a, tgws.rt1b, tgws.rt2)] == [[], [], []]
    assert ("INFO", f"- Delete static route(s) for {tgws.att1} from {tgws.tgw1}/{tgws.rt1b}") in lines()
    assert ("INFO", "  delete route 10.3.0.0/16") in lines()
    assert not any(tgws.rt1empty in m for _, m in lines())  # no static route there: no line, no entry
    # each attachment's search is narrowed to its own static routes (moto ignores the attachment filter)
    assert sorted((p["TransitGatewayRouteTableId"], p["Filters"][0]["Values"][0]) for p in searches) == sorted(
        [(rt, tgws.att1) for rt in tgws.tgw1_tables] + [(rt, tgws.att2) for rt in tgws.tgw2_tables])
    assert all(p["Filters"][0]["Name"] == "attachment.transit-gateway-attachment-id"
               and p["Filters"][1] == {"Name": "type", "Values": ["static"]} for p in searches)

    saved = {k: list(v) for k, v in static.items()}
    aws.mgmtTgwAttachmentStaticRoute(True, static, PREFIX, tgws.ec2, tgws.vpc, None)
    assert static == saved
    assert [tgws.static(rt) for rt in (tgws.rt1a, tgws.rt1b, tgws.rt2)] == [
        ["10.1.0.0/16"], ["10.2.0.0/16", "10.3.0.0/16"], ["10.4.0.0/16"]]
    assert ("INFO", f"- Restore static route(s) for {tgws.att2} into {tgws.tgw2}/{tgws.rt2}") in lines()


def test_restricted_to_one_transit_gateway_and_existing_lists_extended(aws, tgws):
    key = f"{PREFIX}-{tgws.att1}-{tgws.rt1a}"
    static = {key: ["192.168.0.0/16"]}
    aws.mgmtTgwAttachmentStaticRoute(False, static, PREFIX, tgws.ec2, tgws.vpc, tgws.tgw1)
    assert static[key] == ["192.168.0.0/16", "10.1.0.0/16"]
    assert all(tgws.att2 not in k for k in static)
    assert tgws.static(tgws.rt2) == ["10.4.0.0/16"]


def _refuse(cidr):
    """A before-call hook that makes the service refuse one route creation (EC2 sends a form body)."""
    def hook(params, **kw):
        if params["body"].get("DestinationCidrBlock") == cidr:
            return (SimpleNamespace(status_code=400, headers={}),
                    {"Error": {"Code": "RouteAlreadyExists", "Message": f"Route {cidr} already exists"}})
    return hook


def test_restore_logs_a_refused_route_and_goes_on(aws, tgws, lines):
    static = {}
    aws.mgmtTgwAttachmentStaticRoute(False, static, PREFIX, tgws.ec2, tgws.vpc, tgws.tgw1)
    tgws.ec2.meta.events.register("before-call.ec2.CreateTransitGatewayRoute", _refuse("10.2.0.0/16"))
    aws.mgmtTgwAttachmentStaticRoute(True, static, PREFIX, tgws.ec2, tgws.vpc, tgws.tgw1)
    errors = [m for lvl, m in lines() if lvl == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("  **Alert** ") and "RouteAlreadyExists" in errors[0]
    assert tgws.static(tgws.rt1b) == ["10.3.0.0/16"]
    assert tgws.static(tgws.rt1a) == ["10.1.0.0/16"]


def test_prefix_list_route_is_left_in_place(aws, lines):
    ec2 = SimpleNamespace(delete_transit_gateway_route=lambda **kw: deleted.append(kw))
    deleted, info = [], {}
    aws.storeAndDeleteTgwRoute(info, "k", ec2, "tgw-rtb-1",
                               [{"PrefixListId": "pl-1"}, {"DestinationCidrBlock": "10.9.0.0/16"}])
    assert deleted == [{"TransitGatewayRouteTableId": "tgw-rtb-1", "DestinationCidrBlock": "10.9.0.0/16"}]
    assert info == {"k": ["10.9.0.0/16"]}
    assert ("WARNING", "  **Alert** static route to prefix list pl-1 in tgw-rtb-1 left in place") in lines()


def test_dry_run_static_routes_change_nothing(dry, tgws, lines, counter):
    calls = counter(tgws.ec2)
    static = {}
    dry.mgmtTgwAttachmentStaticRoute(False, static, PREFIX, tgws.ec2, tgws.vpc, None)
    assert static == {}
    assert sum(m.startswith("- Delete static route(s) for ") for _, m in lines()) == 3
    assert not any(m.startswith("  delete route") for _, m in lines())

    stored = {f"{PREFIX}-{tgws.att1}-{tgws.rt1a}": ["10.7.0.0/16", "10.8.0.0/16"]}
    dry.mgmtTgwAttachmentStaticRoute(True, stored, PREFIX, tgws.ec2, tgws.vpc, None)
    assert ("INFO", "  add route 10.8.0.0/16") in lines()
    assert calls.mutating() == []
    assert "SearchTransitGatewayRoutes" in calls.names()
    assert tgws.static(tgws.rt1a) == ["10.1.0.0/16"]


# --- propagations: moto has no get_transit_gateway_attachment_propagations, so a Stubber answers ---

VPC = SimpleNamespace(id="vpc-1")
ATTACH_FILTERS = [{"Name": "vpc-id", "Values": ["vpc-1"]}, {"Name": "state", "Values": ["available"]}]


def _attachments(*ids):
    return {"TransitGatewayVpcAttachments": [
        {"TransitGatewayAttachmentId": a, "TransitGatewayId": "tgw-" + a, "SubnetIds": ["subnet-1"]} for a in ids]}


def _prop(rt, state="enabled"):
    return {"TransitGatewayRouteTableId": rt, "State": state}


@pytest.fixture
def stub():
    client = boto3.client("ec2", region_name=REGION)
    with Stubber(client) as s:
        s.client = client
        yield s
        s.assert_no_pending_responses()


def _expect_attachments(stub, *ids):
    stub.add_response("describe_transit_gateway_vpc_attachments", _attachments(*ids), {"Filters": ATTACH_FILTERS})


def _expect_propagations(stub, att, records):
    stub.add_response("get_transit_gateway_attachment_propagations",
                      {"TransitGatewayAttachmentPropagations": records}, {"TransitGatewayAttachmentId": att})


def _expect_switch(stub, op, rt, att, refuse=False):
    params = {"TransitGatewayRouteTableId": rt, "TransitGatewayAttachmentId": att}
    if refuse:
        stub.add_client_error(op, "InvalidParameterValue", f"{rt} refused", expected_params=params)
    else:
        stub.add_response(op, {"Propagation": dict(params, ResourceType="vpc", State="enabled")}, params)


def test_propagations_recorded_per_attachment_and_reenabled(aws, stub, lines):
    recs1 = [_prop("tgw-rtb-a"), _prop("tgw-rtb-b", "disabled")]
    recs3 = [_prop("tgw-rtb-c")]
    _expect_attachments(stub, "att-1", "att-2", "att-3")
    _expect_propagations(stub, "att-1", recs1)
    _expect_switch(stub, "disable_transit_gateway_route_table_propagation", "tgw-rtb-a", "att-1")
    _expect_switch(stub, "disable_transit_gateway_route_table_propagation", "tgw-rtb-b", "att-1", refuse=True)
    _expect_propagations(stub, "att-2", [])  # no propagations: skipped, the next attachment still handled
    _expect_propagations(stub, "att-3", recs3)
    _expect_switch(stub, "disable_transit_gateway_route_table_propagation", "tgw-rtb-c", "att-3")
    propagated = {"other-key": ["kept"]}

    aws.mgmtTgwAttachementPropagatedRoute(False, propagated, PREFIX, stub.client, VPC, None)
    assert propagated == {"other-key": ["kept"], f"{PREFIX}-att-1": recs1, f"{PREFIX}-att-3": recs3}
    assert [m for _, m in lines() if m.startswith("- Disable")] == [
        "- Disable route table propogation for tgw-rtb-a", "- Disable route table propogation for tgw-rtb-b",
        "- Disable route table propogation for tgw-rtb-c"]
    errors = [m for lvl, m in lines() if lvl == "ERROR"]
    assert len(errors) == 1 and errors[0].startswith("  **Alert** ") and "tgw-rtb-b refused" in errors[0]

    # revert: each attachment gets back only what was recorded for it, and only what was enabled; its
    # propagations are read first (none is enabled now)
    _expect_attachments(stub, "att-1", "att-2", "att-3")
    _expect_propagations(stub, "att-1", [_prop("tgw-rtb-a", "disabled")])
    _expect_switch(stub, "enable_transit_gateway_route_table_propagation", "tgw-rtb-a", "att-1")
    _expect_propagations(stub, "att-3", [])
    _expect_switch(stub, "enable_transit_gateway_route_table_propagation", "tgw-rtb-c", "att-3", refuse=True)
    before = {k: list(v) for k, v in propagated.items()}
    aws.mgmtTgwAttachementPropagatedRoute(True, propagated, PREFIX, stub.client, VPC, None)
    assert propagated == before
    assert [m for _, m in lines() if m.startswith("- Enable")] == [
        "- Enable route table propogation for tgw-rtb-a", "- Enable route table propogation for tgw-rtb-c"]
    assert sum(lvl == "ERROR" for lvl, _ in lines()) == 2


def test_propagation_forward_replaces_and_revert_without_entry_is_silent(aws, stub, lines):
    _expect_attachments(stub, "att-1")
    _expect_propagations(stub, "att-1", [_prop("tgw-rtb-new")])
    _expect_switch(stub, "disable_transit_gateway_route_table_propagation", "tgw-rtb-new", "att-1")
    propagated = {f"{PREFIX}-att-1": [_prop("tgw-rtb-old")]}
    aws.mgmtTgwAttachementPropagatedRoute(False, propagated, PREFIX, stub.client, VPC, None)
    assert propagated == {f"{PREFIX}-att-1": [_prop("tgw-rtb-new")]}

    n = len(lines())
    _expect_attachments(stub, "att-9")
    aws.mgmtTgwAttachementPropagatedRoute(True, propagated, PREFIX, stub.client, VPC, None)
    assert len(lines()) == n


def test_dry_run_records_propagations_but_disables_nothing(dry, stub, lines, counter):
    calls = counter(stub.client)
    recs = [_prop("tgw-rtb-a"), _prop("tgw-rtb-b")]
    _expect_attachments(stub, "att-1")
    _expect_propagations(stub, "att-1", recs)
    propagated = {}
    dry.mgmtTgwAttachementPropagatedRoute(False, propagated, PREFIX, stub.client, VPC, None)
    assert propagated == {f"{PREFIX}-att-1": recs}
    assert len([m for _, m in lines() if m.startswith("- Disable")]) == 2

    _expect_attachments(stub, "att-1")
    _expect_propagations(stub, "att-1", [])
    dry.mgmtTgwAttachementPropagatedRoute(True, propagated, PREFIX, stub.client, VPC, None)
    assert len([m for _, m in lines() if m.startswith("- Enable")]) == 2
    assert calls.mutating() == []


def test_revert_restores_plain_key_records_and_passes_over_what_is_enabled(aws, stub, lines):
    # a record of the older layout: the propagations under the plain VPC key
    propagated = {PREFIX: [_prop("tgw-rtb-a"), _prop("tgw-rtb-b")]}
    _expect_attachments(stub, "att-1")
    _expect_propagations(stub, "att-1", [_prop("tgw-rtb-a")])  # put back by an earlier revert
    _expect_switch(stub, "enable_transit_gateway_route_table_propagation", "tgw-rtb-b", "att-1")
    aws.mgmtTgwAttachementPropagatedRoute(True, propagated, PREFIX, stub.client, VPC, None)
    assert ("INFO", "- Route table propogation for tgw-rtb-a is enabled already") in lines()
    assert [m for _, m in lines() if m.startswith("- Enable")] == ["- Enable route table propogation for tgw-rtb-b"]
    assert not [m for lvl, m in lines() if lvl == "ERROR"]
