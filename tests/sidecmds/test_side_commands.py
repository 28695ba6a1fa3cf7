"""The route-drop, endpoint-route and Elastic-IP quota commands, run as subprocesses against moto."""
import json
import re

import boto3
import pytest

ACCOUNT = "123456789012"  # moto's account: assumed-role credentials see what the test creates
REGION = "us-east-1"


def ec2():
    return boto3.client("ec2", region_name=REGION)


# ---- route drop --------------------------------------------------------------------------------

@pytest.fixture
def vpc(aws_server):
    """A VPC with two route tables of its own besides the main one; returns ids and a route reader."""
    c = ec2()
    vpc_id = c.create_vpc(CidrBlock="172.16.0.0/16")["Vpc"]["VpcId"]
    igw = c.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    c.attach_internet_gateway(InternetGatewayId=igw, VpcId=vpc_id)
    main = c.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"][0]["RouteTableId"]
    rt1 = c.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
    rt2 = c.create_route_table(VpcId=vpc_id)["RouteTable"]["RouteTableId"]
    for table, cidrs in ((rt1, ["10.0.0.0/16", "10.1.0.0/16", "10.2.0.0/16"]), (rt2, ["10.0.0.0/16"]),
                         (main, ["10.1.0.0/16"])):
        for cidr in cidrs:
            c.create_route(RouteTableId=table, DestinationCidrBlock=cidr, GatewayId=igw)

    def routes():
        tables = c.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
        return {t["RouteTableId"]: sorted(r["DestinationCidrBlock"] for r in t["Routes"] if "DestinationCidrBlock" in r)
                for t in tables}

    return {"id": vpc_id, "main": main, "rt1": rt1, "rt2": rt2, "routes": routes}


LOCAL = "172.16.0.0/16"


@pytest.mark.parametrize("cidrs, dry_run, gone", [
    ("10.0.0.0/16,10.1.0.0/16", False, {"rt1": {"10.0.0.0/16", "10.1.0.0/16"}, "rt2": {"10.0.0.0/16"},
                                         "main": {"10.1.0.0/16"}}),
    # the blank after the comma stays part of the second piece, which then matches nothing
    ("10.0.0.0/16, 10.1.0.0/16", False, {"rt1": {"10.0.0.0/16"}, "rt2": {"10.0.0.0/16"}}),
    # the VPC's local route is passed over
    (f"{LOCAL},10.2.0.0/16", False, {"rt1": {"10.2.0.0/16"}}),
    ("10.0.0.0/16,10.1.0.0/16", True, {}),
    ("192.168.0.0/16,,", False, {}),
])
def test_drop_route_removes_exactly_the_matching_routes(run, vpc, cidrs, dry_run, gone):
    before = vpc["routes"]()
    args = ["--dry_run"] if dry_run else []
    res = run.module("xv.drop_route", *args, ACCOUNT, "drop-role", REGION, vpc["id"], cidrs)
    assert (res.status, res.stdout, res.stderr) == (0, "Done\n", "")
    after = vpc["routes"]()
    for name in ("rt1", "rt2", "main"):
        table = vpc[name]
        assert set(after[table]) == set(before[table]) - gone.get(name, set())

    log = [line.split(" ", 2)[2] for line in (res.cwd / "xv.log").read_text().splitlines()]
    assert log[0] == f"Remove {cidrs} from all route tables in {vpc['id']}:"
    deleted = sorted(log[1:])
    pieces = cidrs.split(",")
    wanted = sorted(f"  delete {cidr} in {vpc[name]}" for name in ("rt1", "rt2", "main")
                    for cidr in before[vpc[name]] if cidr in pieces and cidr != LOCAL)
    local = sorted(f"  skip {LOCAL} in {vpc[name]}: the VPC's local route is not deleted"
                   for name in ("rt1", "rt2", "main") if LOCAL in pieces)
    assert deleted == sorted(wanted + local)


# Runs the route-drop launcher with EC2 refusing one route's deletion (DeleteRoute of the route table
# and destination given in the environment).
REFUSING_DRIVER = """
import os, runpy, sys
from botocore.exceptions import ClientError
from xv.sharedlib import Common

make = Common.get_ec2_resource_handler.__func__
table, cidr = os.environ["REFUSE"].split(" ")

def refuse(params, **kw):
    if params.get("RouteTableId") == table and params.get("DestinationCidrBlock") == cidr:
        raise ClientError({"Error": {"Code": "UnauthorizedOperation", "Message": "refused"}}, "DeleteRoute")

def handler(cls, region, creds):
    resource = make(cls, region, creds)
    resource.meta.client.meta.events.register("provide-client-params.ec2.DeleteRoute", refuse)
    return resource

Common.get_ec2_resource_handler = classmethod(handler)
sys.argv = ["drop_route", *sys.argv[1:]]
runpy.run_module("xv.drop_route", run_name="__main__")
"""


def test_a_refused_delete_is_logged_and_the_other_routes_still_go(run, vpc):
    refused = f"{vpc['rt1']} 10.0.0.0/16"
    res = run.code(REFUSING_DRIVER, ACCOUNT, "drop-role", REGION, vpc["id"], "10.0.0.0/16,10.1.0.0/16",
                   env={"REFUSE": refused})
    assert res.status == 40
    assert res.stdout == "Done\n"
    error = (f"  **Error** failed to delete 10.0.0.0/16 in {vpc['rt1']}: An error occurred "
             "(UnauthorizedOperation) when calling the DeleteRoute operation: refused")
    assert res.stderr.splitlines() == [error]
    after = vpc["routes"]()
    assert after[vpc["rt1"]] == ["10.0.0.0/16", "10.2.0.0/16", LOCAL]
    assert after[vpc["rt2"]] == [LOCAL]
    assert after[vpc["main"]] == [LOCAL]


def test_drop_route_usage_error_ends_before_any_aws_call(run):
    res = run.module("xv.drop_route", ACCOUNT, "role", REGION, "vpc-1")
    assert res.status == 2
    assert "usage:" in res.stderr and "vpc_id" in res.stderr


# ---- endpoint route ----------------------------------------------------------------------------

ROLE_ARN = f"arn:aws:iam::{ACCOUNT}:role/endpoint-role"
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} "


def test_add_endpoint_route_adds_the_table_and_logs_it(run, vpc):
    c = ec2()
    vpce = c.create_vpc_endpoint(VpcId=vpc["id"], ServiceName=f"com.amazonaws.{REGION}.s3",
                                 VpcEndpointType="Gateway", RouteTableIds=[vpc["rt2"]])["VpcEndpoint"]["VpcEndpointId"]
    res = run.module("xv.add_endpoint_route", REGION, ROLE_ARN, vpce, vpc["rt1"])
    assert (res.status, res.stdout, res.stderr) == (0, "", "")
    tables = c.describe_vpc_endpoints(VpcEndpointIds=[vpce])["VpcEndpoints"][0]["RouteTableIds"]
    assert sorted(tables) == sorted([vpc["rt1"], vpc["rt2"]])
    assert re.fullmatch(f"{STAMP}- Added {vpce} to {vpc['rt1']}\n", (res.cwd / "xv.log").read_text())
    assert (res.cwd / "xv.alert.log").read_text() == ""


def test_a_refused_endpoint_change_logs_the_error_and_the_alert(run, vpc):
    vpce = "vpce-0123456789abcdef0"
    res = run.module("xv.add_endpoint_route", REGION, ROLE_ARN, vpce, vpc["rt1"])
    assert res.status == 40
    alert = f"  **Alert** {vpc['rt1']} - {vpce} --> Please add this entry manually"
    lines = res.stderr.splitlines()
    assert "InvalidVpcEndpointId.NotFound" in lines[0]
    assert "Traceback (most recent call last):" in lines
    assert lines[-1] == alert
    for log in ("xv.log", "xv.alert.log"):
        text = (res.cwd / log).read_text()
        assert f" {alert}\n" in text and "Traceback" in text
        assert "- Added" not in text


def test_add_endpoint_route_usage_error(run):
    res = run.module("xv.add_endpoint_route", REGION, ROLE_ARN, "vpce-1")
    assert res.status == 2
    assert "route_table_id" in res.stderr


# ---- Elastic-IP quota --------------------------------------------------------------------------

# moto has no Service Quotas get_service_quota / request calls: the command's client is a real
# boto3 client behind botocore's Stubber, loaded with the answers of the plan in QUOTA_PLAN.
QUOTA_DRIVER = """
import datetime, json, os, runpy, sys
import boto3
from botocore.stub import Stubber
from xv.sharedlib import Common

stubs = []

def handler(cls, region, creds):
    print("client for " + region)
    client = boto3.client("service-quotas", region_name=region)
    stub = Stubber(client)
    for call in json.loads(os.environ["QUOTA_PLAN"]):
        answer = call.get("answer")
        if answer is None:
            stub.add_client_error(call["method"], service_error_code=call["code"],
                                  service_message=call["message"], expected_params=call["params"])
            continue
        requested = answer.get("RequestedQuota", {})
        for key in ("Created", "LastUpdated"):
            if key in requested:
                requested[key] = datetime.datetime.fromisoformat(requested[key])
        stub.add_response(call["method"], answer, call["params"])
    stub.activate()
    stubs.append(stub)
    return client

Common.get_sq_client_handler = classmethod(handler)
sys.argv = ["quota_ops", *sys.argv[1:]]
try:
    runpy.run_module("xv.quota_ops", run_name="__main__")
finally:
    for stub in stubs:
        stub.assert_no_pending_responses()
"""

CODES = {"ServiceCode": "ec2", "QuotaCode": "L-0263D0A3"}
QUOTA = {"method": "get_service_quota", "params": CODES,
         "answer": {"Quota": {**CODES, "QuotaName": "EC2-VPC Elastic IPs", "Value": 5.0}}}
QUOTA_LINE = "EC2-VPC Elastic IPs: 5.0"
STATUS = {"method": "get_requested_service_quota_change", "params": {"RequestId": "req-1"},
          "answer": {"RequestedQuota": {"Id": "req-1", "Requester": '{"accountId":"1"}',
                                        "QuotaName": "EC2-VPC Elastic IPs", "Status": "CASE_OPENED",
                                        "Created": "2024-03-01T10:20:30+00:00",
                                        "LastUpdated": "2024-03-02T11:00:00.250000-05:30"}}}
STATUS_LINES = ["ID:           req-1", 'Requester:    {"accountId":"1"}', "Quota Name:   EC2-VPC Elastic IPs",
                "Status:       CASE_OPENED", "Created:      2024-03-01 10:20:30+00:00",
                "Last Updated: 2024-03-02 11:00:00.250000-05:30"]
INCREASE = {"method": "request_service_quota_increase", "params": {**CODES, "DesiredValue": 12.0},
            "answer": {"RequestedQuota": {"Id": "req-2", "QuotaName": "EC2-VPC Elastic IPs", "Status": "PENDING"}}}
INCREASE_LINES = ["Id:         req-2", "Quota Name: EC2-VPC Elastic IPs", "Status:     PENDING"]
UNKNOWN_REQUEST = {"method": "get_requested_service_quota_change", "params": {"RequestId": "req-9"},
                   "code": "NoSuchResourceException", "message": "no such request"}
QUOTA_ERROR = {"method": "get_service_quota", "params": CODES,
               "answer": {"Quota": {**CODES, "QuotaName": "EC2-VPC Elastic IPs",
                                    "ErrorReason": {"ErrorCode": "DEPENDENCY_ACCESS_DENIED_ERROR",
                                                    "ErrorMessage": "access to the quota denied"}}}}


@pytest.mark.parametrize("args, plan, lines", [
    (["eip"], [QUOTA], [QUOTA_LINE]),
    # options anywhere among the positional arguments; the output keeps its order
    (["--req_quota", " 1.2e1 ", "eip", "--req_id", "req-1"], [QUOTA, STATUS, INCREASE],
     [QUOTA_LINE, *STATUS_LINES, *INCREASE_LINES]),
    (["eip", "--req_quota", "twelve"], [QUOTA], [QUOTA_LINE, "could not convert string to float: 'twelve'"]),
    (["eip", "--req_id", "req-9", "--req_quota", "12"], [QUOTA, UNKNOWN_REQUEST, INCREASE],
     [QUOTA_LINE, "An error occurred (NoSuchResourceException) when calling the "
      "GetRequestedServiceQuotaChange operation: no such request", *INCREASE_LINES]),
    (["eip"], [QUOTA_ERROR], ["access to the quota denied"]),
    (["eip", "--req_id", "", "--req_quota", ""], [QUOTA], [QUOTA_LINE]),
    (["EIP", "--req_id", "req-1", "--req_quota", "12"], [], []),
])
def test_quota_ops_prints_from_the_service_quotas_answers(run, aws_server, args, plan, lines):
    accountId, region, role = ACCOUNT, "eu-west-1", "quota-role"
    res = run.code(QUOTA_DRIVER, accountId, region, role, *args, env={"QUOTA_PLAN": json.dumps(plan)})
    # errors go to the console only and leave the exit status alone
    assert res.status == 0, res.output
    assert res.stdout == "client for eu-west-1\n"
    assert res.stderr.splitlines() == lines
    assert (res.cwd / "xv.log").read_text() == ""
    assert (res.cwd / "xv.alert.log").read_text() == ""


def test_quota_ops_usage_error(run):
    res = run.module("xv.quota_ops", ACCOUNT, "us-east-1", "role")
    assert res.status == 2
    assert "resource" in res.stderr
