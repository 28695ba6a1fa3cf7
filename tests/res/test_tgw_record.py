"""The transit gateway record of a region, against moto's EC2.

The record asks ``xv.aws.Aws.getTgwId`` for the region's transit gateway. Until the AWS operations
module is part of this branch, the tests put a minimal test-only ``xv.aws`` in sys.modules whose
``Aws.getTgwId`` does what the real one does: one ``describe_transit_gateways`` call, the first
gateway's id or None.
"""
import importlib
import logging
import sys
import types

import boto3
import pytest
from moto import mock_aws

from xv.res.tgw import Tgw


def _has_real_aws():
    try:
        return hasattr(importlib.import_module("xv.aws"), "Aws")
    except ImportError:
        return False


@pytest.fixture(autouse=True)
def aws_module(monkeypatch):
    if _has_real_aws():
        return
    fake = types.ModuleType("xv.aws")

    class Aws:
        @classmethod
        def getTgwId(cls, ec2_client):
            gateways = ec2_client.describe_transit_gateways()["TransitGateways"]
            return gateways[0]["TransitGatewayId"] if gateways else None

    fake.Aws = Aws
    monkeypatch.setitem(sys.modules, "xv.aws", fake)


@pytest.fixture
def ec2():
    with mock_aws():
        yield boto3.client("ec2", region_name="us-east-1")


def messages(caplog):
    return [(r.levelno, r.getMessage()) for r in caplog.records if r.name == "xv.res.tgw"]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="xv.res.tgw")
    return caplog


def test_no_transit_gateway(ec2, log):
    tgw = Tgw(ec2, {"region": "us-east-1", "diy_tgw_id": "tgw-given"})
    assert tgw.getId() is None and tgw.tgwRouteCheck() is None
    assert messages(log) == [(logging.INFO, "- Discover TGW"),
                             (logging.WARNING, "  **Alert** no TGW found for VPCs in us-east-1")]
    assert list(vars(tgw)) == ["logger", "tgwId"]


def test_found_and_not_configured(ec2, log):
    found = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    tgw = Tgw(ec2_client=ec2, regionObj={"diy_tgw_id": None})      # the region name is not read
    assert tgw.getId() == found
    assert messages(log)[1:] == [(logging.INFO, "  no given tgw, discovered " + found)]


def test_configured_matches(ec2, log):
    found = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    assert Tgw(ec2, {"region": "us-east-1", "diy_tgw_id": found}).getId() == found
    assert messages(log)[1:] == [(logging.INFO, f"  given tgwId {found} matches the one discovered {found}")]


def test_configured_differs_first_gateway_kept(ec2, log):
    first = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    second = ec2.create_transit_gateway()["TransitGateway"]["TransitGatewayId"]
    listed = [g["TransitGatewayId"] for g in ec2.describe_transit_gateways()["TransitGateways"]]
    assert listed[0] in (first, second)
    other = listed[1]
    tgw = Tgw(ec2, {"region": "us-east-1", "diy_tgw_id": other})
    assert tgw.getId() == listed[0]
    assert messages(log)[1:] == [
        (logging.WARNING, f"  **Alert** given {other} does not match the one discovered {listed[0]}")]
    # case matters
    log.clear()
    Tgw(ec2, {"diy_tgw_id": listed[0].upper()})
    assert messages(log)[1][0] == logging.WARNING


def test_service_error_and_missing_key_pass_through(ec2):
    from botocore.exceptions import ClientError

    class Failing:
        def describe_transit_gateways(self, **kw):
            raise ClientError({"Error": {"Code": "UnauthorizedOperation", "Message": "no"}}, "DescribeTransitGateways")

    with pytest.raises(ClientError):
        Tgw(Failing(), {"region": "us-east-1", "diy_tgw_id": None})
    with pytest.raises(KeyError):
        Tgw(ec2, {"diy_tgw_id": None})                    # no gateway: the region name is needed


def test_the_module_holds_aws_and_the_record_looks_it_up_at_construction(monkeypatch, ec2, caplog):
    import xv.res.tgw as module
    from xv.aws import Aws
    assert module.aws is Aws
    asked = []

    class Stand:
        @classmethod
        def getTgwId(cls, ec2_client):
            asked.append(ec2_client)
            return "tgw-0123456789abcdef0"

    monkeypatch.setattr(module, "aws", Stand)
    caplog.set_level(logging.DEBUG, logger="xv.res.tgw")
    assert Tgw(ec2, {"region": "us-east-1", "diy_tgw_id": None}).getId() == "tgw-0123456789abcdef0"
    assert asked == [ec2]
