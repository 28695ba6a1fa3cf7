"""The AWS-side Common makes each role's credentials and each boto3 handle once per account and
region, never hands one account's or region's handle to another, and assumes a role anew before its
credentials run out."""
import boto3
import pytest

from xv import sharedlib
from xv.sharedlib import Common

ARN_A = "arn:aws:iam::111111111111:role/xv"
ARN_B = "arn:aws:iam::222222222222:role/xv"


@pytest.fixture
def made(aws_server, monkeypatch):
    """boto3's factories wrapped so the test sees each handle made and each AssumeRole sent (the test
    bed starts every test without kept handles)."""
    seen = {"handles": [], "assume": 0}
    client, resource = boto3.client, boto3.resource

    def count(**kw):
        seen["assume"] += 1

    def make_client(*a, **kw):
        c = client(*a, **kw)
        c.meta.events.register("before-call.sts.AssumeRole", count)
        seen["handles"].append(("client", a[0], kw.get("region_name")))
        return c

    def make_resource(*a, **kw):
        seen["handles"].append(("resource", a[0], kw.get("region_name")))
        return resource(*a, **kw)

    monkeypatch.setattr(boto3, "client", make_client)
    monkeypatch.setattr(boto3, "resource", make_resource)
    return seen


def test_once_per_account_and_region(made):
    a = Common.get_temp_creds_for_account(ARN_A)
    assert Common.get_temp_creds_for_account(ARN_A) == a
    b = Common.get_temp_creds_for_account(ARN_B)
    assert made["assume"] == 2 and a["AccessKeyId"] != b["AccessKeyId"]

    east_a = Common.get_ec2_resource_handler("us-east-1", a)
    assert Common.get_ec2_resource_handler("us-east-1", Common.get_temp_creds_for_account(ARN_A)) is east_a
    west_a = Common.get_ec2_resource_handler("us-west-2", a)
    east_b = Common.get_ec2_resource_handler("us-east-1", b)
    assert len({id(east_a), id(west_a), id(east_b)}) == 3
    assert west_a.meta.client.meta.region_name == "us-west-2"
    # each handle acts in its own account: what account B makes, account A does not see
    vpc = east_b.create_vpc(CidrBlock="10.9.0.0/16")
    assert vpc.id in [v.id for v in east_b.vpcs.all()]
    assert vpc.id not in [v.id for v in east_a.vpcs.all()]

    # the transit gateway's owner is reached through one client per region, however many VPCs ask
    region = {"region": "us-east-1", "diy_tgw_account": "333333333333"}
    diy = Common.getDiyEc2Client(east_a.meta.client, region, {})
    assert all(Common.getDiyEc2Client(east_a.meta.client, region, {}) is diy for _ in range(3))
    assert made["assume"] == 3
    assert [h for h in made["handles"] if h[0] == "resource"] == [
        ("resource", "ec2", "us-east-1"), ("resource", "ec2", "us-west-2"), ("resource", "ec2", "us-east-1"),
        ("resource", "ec2", "us-east-1")]


def test_credentials_near_their_end_are_renewed(made, monkeypatch):
    a = Common.get_temp_creds_for_account(ARN_A)
    east = Common.get_ec2_resource_handler("us-east-1", a)
    # credentials with less than the margin left count as expired: the role is assumed anew and the
    # new credentials get their own handle
    monkeypatch.setattr(sharedlib, "CREDENTIAL_MARGIN", 10 ** 8)
    renewed = Common.get_temp_creds_for_account(ARN_A)
    assert made["assume"] == 2 and renewed["AccessKeyId"] != a["AccessKeyId"]
    assert Common.get_ec2_resource_handler("us-east-1", renewed) is not east


def test_a_patched_boto3_or_endpoint_gets_its_own_handles(made, aws_server, monkeypatch):
    kept = Common.get_ec2_resource_handler("us-east-1", None)
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")
    assert Common.get_ec2_resource_handler("us-east-1", None) is not kept
    monkeypatch.setenv("AWS_ENDPOINT_URL", aws_server.url)
    assert Common.get_ec2_resource_handler("us-east-1", None) is kept
    fake = object()
    monkeypatch.setattr(boto3, "resource", lambda *a, **kw: fake)
    assert Common.get_ec2_resource_handler("us-east-1", None) is fake
