"""The cut-over at its request floor, counted per operation on a small world in moto's server: the
reads whose answer cannot differ within a VPC, a transit gateway or the run are sent once, the
templates are compiled once, and the run still does and undoes everything."""
import json
from collections import Counter

import boto3
from moto import mock_aws

from xv.cutoverlib import TrafficCutover

# Runs the launcher with every wait at zero and writes, at exit, the AWS requests it sent (by
# operation, as botocore sends them) and the Jinja2 compiles (by template name) to argv[1].
COUNTING = r"""
import atexit, json, runpy, sys, threading, time
import botocore.endpoint, jinja2

out = sys.argv.pop(1)
counts, compiles, current = {}, {}, threading.local()
send_request, send = botocore.endpoint.Endpoint._send_request, botocore.endpoint.Endpoint._send

def counting_send_request(self, request_dict, operation_model):
    current.name = operation_model.name
    return send_request(self, request_dict, operation_model)

def counting_send(self, request):
    counts[current.name] = counts.get(current.name, 0) + 1
    return send(self, request)

compile_ = jinja2.Environment.compile
def counting_compile(self, source, name=None, filename=None, *a, **kw):
    compiles[name] = compiles.get(name, 0) + 1
    return compile_(self, source, name, filename, *a, **kw)

botocore.endpoint.Endpoint._send_request = counting_send_request
botocore.endpoint.Endpoint._send = counting_send
jinja2.Environment.compile = counting_compile
time.sleep = lambda s: None
atexit.register(lambda: open(out, "w").write(json.dumps({"aws": counts, "compiles": compiles})))
runpy.run_module("xv.traffic_cutover", run_name="__main__", alter_sys=True)
"""


def counted(acct, tmp_path, *args):
    out = tmp_path / "counts.json"
    r = acct.run.code(COUNTING, str(out), "--yaml_file", str(acct.yaml), *args, env=acct.env)
    assert r.status == 0, r.output
    result = json.loads(out.read_text())
    return Counter(result["aws"]), result["compiles"]


def test_reads_once_per_vpc_and_transit_gateway(make_account, tmp_path):
    n = 3
    acct = make_account(n_vpcs=n, n_subnets=4)
    before, files_before = acct.snapshot(), acct.files()

    ops, compiles = counted(acct, tmp_path, "--rm_static_route", "--rm_propagated_route")
    assert acct.snapshot()["tgw_routes"] == []
    # one role, one VPC listing (whose CIDRs serve every VPC), the attachments once per VPC, the
    # transit gateway's route tables once for the run
    assert (ops["AssumeRole"], ops["DescribeVpcs"], ops["DescribeTransitGatewayVpcAttachments"],
            ops["DescribeTransitGatewayRouteTables"]) == (1, 1, n, 1)
    # read per VPC (and route table) because the run changes them: routes withdrawn, propagations disabled
    tables = len(acct.ec2.describe_transit_gateway_route_tables()["TransitGatewayRouteTables"])
    assert ops["SearchTransitGatewayRoutes"] == n * tables and ops["GetTransitGatewayAttachmentPropagations"] == n
    assert compiles and all(c == 1 for c in compiles.values()), compiles

    # the revert reads the attachments anew, once per VPC, and restores everything
    out = tmp_path / "counts.json"
    out.unlink()
    ops, _ = counted(acct, tmp_path, "--revert")
    assert (ops["AssumeRole"], ops["DescribeVpcs"], ops["DescribeTransitGatewayVpcAttachments"],
            ops["DescribeTransitGatewayRouteTables"]) == (1, 1, n, 1)
    assert acct.snapshot() == before
    files_now = acct.files()
    assert all(files_now[p] == data for p, data in files_before.items())


def test_vpc_cidrs_come_from_the_listing():
    """A VPC of the region's listing brings its CIDR associations along: no DescribeVpcs per VPC, and
    the same record as a VPC that has to be described."""
    with mock_aws():
        ec2 = boto3.resource("ec2", region_name="us-east-1")
        vpc = ec2.create_vpc(CidrBlock="10.1.0.0/16")
        ec2.meta.client.associate_vpc_cidr_block(VpcId=vpc.id, CidrBlock="10.2.0.0/16")
        described = []
        ec2.meta.client.meta.events.register("before-call.ec2.DescribeVpcs", lambda **kw: described.append(1))
        listed = next(v for v in ec2.vpcs.all() if v.id == vpc.id)
        described.clear()
        settings = {"allow_vpc_cidrs": ["10.1.0.0/16"]}
        records = [TrafficCutover.discoverVpcCidr(ec2.meta.client, v, settings) for v in (listed, ec2.Vpc(vpc.id))]
        assert [(r.getVpcCidrsForSnat(), r.getVpcCidrs(), r.isAllCidrsInVpc()) for r in records] == [
            (["10.1.0.0/16", "10.2.0.0/16"], ["10.1.0.0/16"], False)] * 2
        assert len(described) == 1  # only the VPC that did not come from a listing
