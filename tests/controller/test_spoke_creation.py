"""Spoke gateway creation: kestro-mode subnets or the two tagged EC2 subnets, the three requests,
a refusal that stops the dependent requests, and the tag-count error."""
import json

import boto3
import pytest
from moto import mock_aws

from fakes.controller import Answer
from xv.arm.quorvane import Quorvane

CID = "cid-Secret-3"
MASK = "************"
ACTIONS = ["create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes"]


def create(controller, **kw):
    args = dict(api_endpoint_url=controller.v1, CID=CID, vpc_access_account_name="acc", vpc_region_name="us-east-1",
                vpc_id="vpc-9", qvn_tgw_name="transit-1", gw_name="spoke-1", gw_size="t3.small",
                route_table_list="rtb-1,rtb-2")
    args.update(kw)
    return Quorvane.create_spoke_gw(**args)


@pytest.fixture
def ec2():
    with mock_aws():
        yield boto3.resource("ec2", region_name="us-east-1")


def vpc_with_subnets(ec2, tagged, untagged=1):
    vpc = ec2.create_vpc(CidrBlock="10.8.0.0/16")
    subnets = []
    for i in range(tagged + untagged):
        subnet = vpc.create_subnet(CidrBlock=f"10.8.{i}.0/24")
        if i < tagged:
            subnet.create_tags(Tags=[{"Key": "qvn_spoke", "Value": "true"}])
        subnets.append(subnet)
    other = ec2.create_vpc(CidrBlock="10.9.0.0/16").create_subnet(CidrBlock="10.9.0.0/24")
    other.create_tags(Tags=[{"Key": "qvn_spoke", "Value": "true"}])
    return vpc, subnets


def test_kestro_mode_sends_three_requests(controller, sleeps, capsys):
    controller.on("edit_gateway_custom_routes", Answer.ok({"routes": "set"}))
    answer = create(controller, kestro_mode=True, kestro_subnet_1=("10.0.1.0/24", "a"),
                    kestro_subnet_2=["10.0.2.0/24", "b"], spoke_routes="10.0.0.0/8,172.16.0.0/12",
                    ec2_resource="no lookup in kestro mode")
    assert answer.json()["results"] == {"routes": "set"}
    first, ha, routes = controller.calls()
    assert first.fields == [("action", "create_spoke_gw"), ("CID", CID), ("account_name", "acc"), ("cloud_type", "1"),
                            ("region", "us-east-1"), ("vpc_id", "vpc-9"),
                            ("public_subnet", "10.0.1.0/24~~us-east-1a"), ("gw_name", "spoke-1"),
                            ("gw_size", "t3.small"), ("kestro_mode", "on")]
    assert ha.fields == [("action", "enable_spoke_ha"), ("CID", CID), ("gw_name", "spoke-1"),
                         ("public_subnet", "10.0.2.0/24~~us-east-1b")]
    assert routes.fields == [("action", "edit_gateway_custom_routes"), ("CID", CID), ("gateway_name", "spoke-1"),
                             ("cidr", "10.0.0.0/8,172.16.0.0/12")]
    out = capsys.readouterr().out
    dump = "    qvn-migration-function---Request payload     : \n" + json.dumps(
        dict(first.fields, CID=MASK), indent=4) + "\n"
    assert out.startswith(dump)
    assert out.count("Request payload     : ") == 3 and out.count('"return": true') == 3
    assert CID not in out


def test_tagged_subnets_of_the_vpc_give_both_gateway_subnets(controller, sleeps, ec2):
    vpc, subnets = vpc_with_subnets(ec2, tagged=2)
    found = Quorvane.get_public_spoke_gw_cidr(vpc.id, ec2)
    assert sorted(s.cidr_block for s in found) == ["10.8.0.0/24", "10.8.1.0/24"]
    answer = create(controller, vpc_id=vpc.id, ec2_resource=ec2, spoke_routes="")
    first, ha = controller.calls()
    assert answer.json() == {"return": True, "results": {}}
    assert first.value("public_subnet") == found[0].cidr_block and first.value("kestro_mode") == "off"
    assert ha.value("public_subnet") == found[1].cidr_block
    assert ha.action == "enable_spoke_ha"


@pytest.mark.parametrize("tagged", [0, 1, 3])
def test_tag_count_other_than_two_is_an_error_with_status_1(controller, sleeps, ec2, qlog, capsys, tagged):
    vpc, _ = vpc_with_subnets(ec2, tagged=tagged)
    with pytest.raises(SystemExit) as caught:
        create(controller, vpc_id=vpc.id, ec2_resource=ec2)
    assert caught.value.code == 1
    assert qlog.lines("ERROR") == ["  **Error** qvn_spoke:true Tag is required on exactly two subnets"]
    assert controller.calls() == []


@pytest.mark.parametrize("refused_at", [0, 1, 2])
def test_refusal_stops_the_dependent_requests(controller, sleeps, qlog, refused_at):
    controller.on(ACTIONS[refused_at], Answer.refuse("quota reached"))
    answer = create(controller, kestro_mode="yes", kestro_subnet_1="1a", kestro_subnet_2="2b", spoke_routes="10.0.0.0/8")
    assert [r.action for r in controller.calls()] == ACTIONS[:refused_at + 1]
    assert answer.json()["reason"] == "quota reached"
    failure = ["  **Error** Failed to create spoke gateway spoke-1. quota reached",
               "  **Error** Failed to enable HA on spoke-1. quota reached",
               "  **Error** Failed to edit custom routes on spoke-1. quota reached"][refused_at]
    assert qlog.lines("ERROR") == [failure]


@pytest.mark.parametrize("kw, error", [
    ({"kestro_mode": True}, IndexError),  # the empty default subnet pair
    ({"kestro_mode": False}, AttributeError),  # no EC2 handle to look the subnets up with
])
def test_missing_subnet_sources_fail_before_any_request(controller, sleeps, kw, error):
    with pytest.raises(error):
        create(controller, **kw)
    assert controller.calls() == []


def test_unreadable_answer_stops_the_later_requests(controller, sleeps):
    controller.on("create_spoke_gw", Answer.text("<html>busy</html>"))
    with pytest.raises(ValueError):
        create(controller, kestro_mode=1, kestro_subnet_1="1a", kestro_subnet_2="2b")
    assert [r.action for r in controller.calls()] == ["create_spoke_gw"]
