"""The VPC peering record (peering revert file entries) and the VPC CIDR record."""
import copy
import json

import pytest

from xv.res.PeerVpcRecord import AccountPeeringInfo
from xv.res.VpcCidrRecord import VpcCidrRecord
from xv.route import Route
from xv.routingtable import RoutingTable
from xv.routingtables import RoutingTables

IDS = ("pcx-1", "111", "vpc-a", "us-east-1", "222", "vpc-b", "eu-west-1")


def test_fields_in_order_and_accessors():
    rec = AccountPeeringInfo(*IDS)
    assert list(vars(rec).items()) == [
        ("pcxId", "pcx-1"), ("localAccountId", "111"), ("remoteAccountId", "222"), ("localVpcId", "vpc-a"),
        ("remoteVpcId", "vpc-b"), ("localRegion", "us-east-1"), ("remoteRegion", "eu-west-1"),
        ("localRoutingTables", {}), ("remoteRoutingTables", {})]
    assert (rec.getPcxId(), rec.getLocalAccountId(), rec.getLocalVpcId(), rec.getLocalRegion(),
            rec.getRemoteAccountId(), rec.getRemoteVpcId(), rec.getRemoteRegion()) == IDS
    kw = AccountPeeringInfo(remoteRegion="r", remoteVpcId="v", remoteAccountId="a", localRegion="lr",
                            localVpcId="lv", localAccountId="la", pcxId="p")
    assert kw.getLocalVpcId() == "lv" and kw.getRemoteAccountId() == "a"
    with pytest.raises(TypeError):
        AccountPeeringInfo(*IDS[:6])
    with pytest.raises(TypeError):
        rec.toDict(1)


def test_to_dict_exact_form_through_json():
    rec = AccountPeeringInfo(*IDS)
    assert json.dumps(rec.toDict(), indent=2) == """{
  "111_pcx-1": {
    "pcxId": "pcx-1",
    "localAccountId": "111",
    "localRegion": "us-east-1",
    "localVpcId": "vpc-a",
    "remoteAccountId": "222",
    "remoteRegion": "eu-west-1",
    "remoteVpcId": "vpc-b",
    "localRoutingTables": {},
    "remoteRoutingTables": {}
  }
}"""
    # a numeric account id gives its digits; the remote side never takes part in the key
    assert list(AccountPeeringInfo("pcx-9", 123456789012, "v", "r", 9, "w", "s").toDict()) == ["123456789012_pcx-9"]


def test_route_maps_are_held_by_reference_and_replaced():
    rec = AccountPeeringInfo(*IDS)
    first, second = {"a": 1}, {"b": 2}
    rec.setLocalPeeringRoutingTables(first)
    rec.setLocalPeeringRoutingTables(rtb=second)
    d = rec.toDict()
    second["c"] = 3
    assert rec.localRoutingTables is second and d["111_pcx-1"]["localRoutingTables"] == {"b": 2, "c": 3}
    assert rec.toDict() is not d and rec.toDict()["111_pcx-1"] is not d["111_pcx-1"]
    rec.setRemotePeeringRoutingTables(first)
    assert rec.toDict()["111_pcx-1"]["remoteRoutingTables"] is first
    assert vars(copy.deepcopy(rec)) == vars(rec)


def test_removed_routes_as_the_route_model_renders_them():
    """The route map a peering side holds: route-table id between the first and second underscore."""
    rtbs = RoutingTables("vpc-a")
    rtb = RoutingTable("rtb-1", [])
    rtb.add(Route({"DestinationCidrBlock": "10.2.0.0/16", "VpcPeeringConnectionId": "pcx-1"}, "pcx-1"))
    rtbs.add(rtb)
    assert rtb.count == 1
    rec = AccountPeeringInfo(*IDS)
    rec.setLocalPeeringRoutingTables(rtbs.routeDict())
    stored = json.loads(json.dumps(rec.toDict()))
    (collection,) = stored["111_pcx-1"]["localRoutingTables"].values()
    (name, entry), = collection.items()
    assert name.split("_")[1] == "rtb-1"
    assert list(entry["routes"].values()) == [{"destination": "10.2.0.0/16", "target": "pcx-1"}]


def test_vpc_cidr_record():
    a, b = VpcCidrRecord(), VpcCidrRecord()
    assert list(vars(a).items()) == [("vpc_cidr", []), ("is_all_cidrs_in_vpc", False), ("vpc_cidr_for_snat", [])]
    assert a.getVpcCidrs() is not b.getVpcCidrs() and a.getVpcCidrsForSnat() is not a.getVpcCidrs()
    assert a.isAllCidrsInVpc() is False
    cidrs = ["10.0.0.0/16"]
    a.setVpcCidrs(cidrs)
    cidrs.append("10.1.0.0/16")
    assert a.getVpcCidrs() == ["10.0.0.0/16", "10.1.0.0/16"]
    a.setVpcCidrsForSnat(cidrList=cidrs)
    assert a.getVpcCidrsForSnat() is cidrs
    a.setAllVpcCidrs(None)
    assert a.isAllCidrsInVpc() is None
    assert vars(copy.deepcopy(a)) == vars(a)


def test_vpc_cidr_record_needs_the_schema_name(run):
    res = run.code("import sys, types\n"
                   "sys.modules['xv.core.config'] = types.ModuleType('xv.core.config')\n"
                   "import xv.res.VpcCidrRecord\n")
    assert res.status != 0 and "CIDRList" in res.stderr
