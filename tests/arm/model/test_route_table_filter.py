"""Azure routes, the add result and the route table's filter, numbering, tags and main flag."""
import copy
import ipaddress
from types import SimpleNamespace

import pytest

from xv.arm.res.RoutingTableOpResult import RoutingTableOpResult
from xv.arm.route import Route
from xv.arm.routingtable import RoutingTable


def sdk_route(dest, target=None, type="VirtualAppliance", name="r"):
    """What the record reads of the Azure SDK's route model."""
    return SimpleNamespace(address_prefix=dest, next_hop_ip_address=target, next_hop_type=type, name=name)


def route(dest, target=None, type="VirtualAppliance", name="r"):
    return Route(sdk_route(dest, target, type, name))


# ---- Route and RoutingTableOpResult ------------------------------------------------------------

def test_route_copies_the_sdk_route_unchanged_in_field_order():
    r = route(" 10.0.0.0/8 ", None, "VnetLocal", "to-vnet")
    assert list(vars(r).items()) == [("target", None), ("dest", " 10.0.0.0/8 "), ("type", "VnetLocal"),
                                     ("name", "to-vnet")]
    assert r.getDest() == " 10.0.0.0/8 "


@pytest.mark.parametrize("args", [(), (None,)])
def test_blank_route_has_no_fields(args):
    r = Route(*args)
    assert vars(r) == {}
    with pytest.raises(AttributeError):
        r.getDest()


def test_route_from_an_object_missing_an_attribute_fails():
    with pytest.raises(AttributeError):
        Route(SimpleNamespace(address_prefix="10.0.0.0/8", next_hop_type="None", name="x"))


def test_default_none_route_is_a_fresh_route_even_through_a_subclass():
    class Sub(Route):
        pass

    a, b = Route.DefaultNoneRoute(), Sub.DefaultNoneRoute()
    for r in (a, b):
        assert type(r) is Route
        assert list(vars(r).items()) == [("target", None), ("dest", "0.0.0.0/0"), ("type", "None"),
                                         ("name", "Default")]
    assert a is not b
    a.dest = "changed"
    assert b.dest == "0.0.0.0/0"


def test_op_result_constants_and_accessors():
    assert RoutingTableOpResult.REJECT is False and RoutingTableOpResult.ACCEPT is True
    accepted = RoutingTableOpResult(RoutingTableOpResult.ACCEPT)
    assert (accepted.getStatus(), accepted.getMessage()) == (True, "")
    rejected = RoutingTableOpResult(RoutingTableOpResult.REJECT, "RFC1918 route")
    assert (rejected.getStatus(), rejected.getMessage()) == (False, "RFC1918 route")
    assert list(vars(rejected)) == ["status", "message"]


# ---- the route filter --------------------------------------------------------------------------

FILTER_CASES = [
    # id, route, table set-up, accepted, message, hasRfc1918 after, public after
    ("rfc1918 supernet via appliance", ("192.168.0.0/16", "10.0.0.4"), {}, False, "RFC1918 route", True, True),
    ("rfc1918 supernet without target", ("10.0.0.0/8", None, "None"), {}, False, "RFC1918 route", True, True),
    ("rfc1918 supernet via local", ("172.16.0.0/12", "local"), {}, False, "RFC1918 route", True, True),
    ("leading blank: untested", (" 192.168.0.0/16", "10.0.0.4"), {}, True, "", False, True),
    ("private more specific via appliance", ("10.1.0.0/16", "10.0.0.4"), {}, True, "", True, True),
    ("private more specific via local", ("10.1.0.0/16", "local"), {}, True, "", False, True),
    ("host bits set: untested", ("10.1.1.1/16", "10.0.0.4"), {}, True, "", False, True),
    ("service tag: untested", ("AzureCloud", None, "Internet"), {}, True, "", False, True),
    ("inside a filter network", ("10.20.1.0/24", "10.0.0.4"), {"filters": ["10.20.0.0/16"]},
     False, "Filter CIDR 10.20.0.0/16", True, True),
    ("the filter network itself", ("10.20.0.0/16", "10.0.0.4"), {"filters": ["10.20.0.0/16"]},
     False, "Filter CIDR 10.20.0.0/16", True, True),
    ("outside the filter networks", ("100.64.0.0/24", "10.0.0.4"), {"filters": ["10.20.0.0/16"]},
     True, "", False, True),
    ("quad zero via appliance", ("0.0.0.0/0", "10.0.0.4"), {}, False,
     "0.0.0.0/0 with nexthop VirtualAppliance", False, True),
    ("quad zero via appliance, copied", ("0.0.0.0/0", "10.0.0.4"), {"copy": True}, True, "", False, True),
    ("quad zero to the internet", ("0.0.0.0/0", None, "Internet"), {}, True, "", False, False),
    ("quad zero, appliance without address", ("0.0.0.0/0", None), {}, False,
     "0.0.0.0/0 with nexthop VirtualAppliance", False, False),
    ("not filtering", ("10.0.0.0/8", "10.0.0.4"), {"isFilter": False}, True, "", False, True),
    ("not filtering, quad zero via appliance", ("0.0.0.0/0", "10.0.0.4"), {"isFilter": 0}, True, "", False, True),
    ("ipv6 default via appliance", ("::/0", "fd00::4"), {"filters": ["10.20.0.0/16"]}, True, "", False, True),
    ("ipv6 with next hop", ("fd00::/8", "fd00::4"), {"filters": ["10.20.0.0/16", "fd00:1::/32"]},
     True, "", False, True),
    ("ipv6 inside an ipv6 filter", ("fd00:1:2::/48", "fd00::4"), {"filters": ["10.20.0.0/16", "fd00:1::/32"]},
     False, "Filter CIDR fd00:1::/32", False, True),
]


def table(isFilter=True, filters=(), copy=False):
    t = RoutingTable("rt-app", None, isFilter)
    t.setRegion("eastus")
    t.addFilters(list(filters))
    if copy:
        t.setCopyQuadZeroRoute(True)
    return t


@pytest.mark.parametrize("given,setup,accepted,message,rfc,public", [c[1:] for c in FILTER_CASES],
                         ids=[c[0] for c in FILTER_CASES])
def test_route_filter(given, setup, accepted, message, rfc, public):
    t = table(**setup)
    r = route(*given)
    result = t.add(r)
    assert type(result) is RoutingTableOpResult
    assert (result.getStatus(), result.getMessage()) == (accepted, message)
    assert t.hasRfc1918Route() is rfc
    assert t.isPublic() is public
    if accepted:
        assert r.id == "route_1" and t.routes == {"route_1": r} and t.count == 1
    else:
        assert not hasattr(r, "id") and t.routes == {} and t.count == 0


def test_default_none_route_is_accepted_and_makes_the_table_private():
    t = table()
    r = Route.DefaultNoneRoute()
    assert t.add(r).getStatus() is True
    assert t.isPublic() is False and t.routes == {"route_1": r}


def test_ids_count_accepted_routes_only():
    t = table()
    first, rejected, second = route("10.1.0.0/16", "10.0.0.4"), route("10.0.0.0/8"), route("100.64.0.0/10")
    assert [t.add(r).getStatus() for r in (first, rejected, second)] == [True, False, True]
    assert (first.id, second.id) == ("route_1", "route_2")
    assert not hasattr(rejected, "id")
    assert list(t.routes.items()) == [("route_1", first), ("route_2", second)] and t.count == 2


@pytest.mark.parametrize("bad", [SimpleNamespace(dest="0.0.0.0/0", target="10.0.0.4"),
                                 route("0.0.0.0/0", "10.0.0.4", type=None)])
def test_add_fails_before_storing_on_an_incomplete_route(bad):
    t = table()
    with pytest.raises((AttributeError, TypeError)):
        t.add(bad)
    assert t.routes == {} and t.count == 0


def test_add_filters_keeps_entries_before_a_bad_one():
    t = table()
    with pytest.raises(ValueError):
        t.addFilters(["10.20.0.0/16", "10.30.1.1/16", "10.40.0.0/16"])
    assert t.ipv4Cidrs == [ipaddress.ip_network("10.20.0.0/16")]


def test_is_subnet_of_texts():
    v4, v6 = ipaddress.ip_network("10.0.0.0/8"), ipaddress.ip_network("fd00::/8")
    assert RoutingTable._is_subnet_of(ipaddress.ip_network("10.1.0.0/16"), v4) is True
    assert RoutingTable._is_subnet_of(v4, ipaddress.ip_network("10.1.0.0/16")) is False
    with pytest.raises(TypeError, match=r"^fd00::/8 and 10\.0\.0\.0/8 are not of the same version$"):
        RoutingTable._is_subnet_of(v6, v4)
    with pytest.raises(TypeError, match=r"^Unable to test subnet containment between 10\.0\.0\.0/8 and nope$"):
        RoutingTable._is_subnet_of(v4, "nope")


@pytest.mark.parametrize("cidr,expected", [("10.1.0.0/16", True), ("172.31.255.0/24", True),
                                           ("192.168.5.5/32", True), ("172.32.0.0/16", False),
                                           ("fd00::/8", False)])
def test_is_rfc1918(cidr, expected):
    assert table().isRfc1918(ipaddress.ip_network(cidr)) is expected


# ---- the record itself --------------------------------------------------------------------------

FIELDS = ["id", "tags", "knownTgwId", "routes", "count", "rfcCidrs", "rfcCidrNetworks", "ipv4Cidrs", "main",
          "isFilter", "publicTable", "accessInternalNetwork", "hasRfc1918", "ctrl_managed",
          "disableBgpPropagation", "copy_quad_zero_route"]


def test_fresh_record_fields_in_order():
    t = RoutingTable("rt-web", None)
    assert list(vars(t)) == FIELDS
    assert (t.main, t.publicTable, t.hasRfc1918, t.count, t.isFilter) == ("False", True, False, 0, True)
    assert t.rfcCidrNetworks == [ipaddress.ip_network(c) for c in t.rfcCidrs] and \
        t.rfcCidrs == ["10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16"]
    assert (t.getId(), t.isAccessInternalNetwork(), t.hasRfc1918Route()) == ("rt-web", False, False)
    assert not hasattr(t, "region")
    t.setRegion("westus")
    assert t.region == "westus"
    copy.deepcopy(t)


def test_flags_keep_the_object_given():
    flag = ["truthy"]
    t = RoutingTable("rt", {}, flag)
    t.setDisableBgpPropagation(None)
    t.setCopyQuadZeroRoute(flag)
    assert t.isFilter is flag and t.copy_quad_zero_route is flag and t.disableBgpPropagation is None
    t.addKnownTgwId("tgw-1")
    assert t.knownTgwId == "tgw-1"


@pytest.mark.parametrize("id,tags,expected", [
    ("rt-web", None, {"Name": "quorvane-rt-web"}),
    ("rt-web", {"Name": "web", "env": "prod"}, {"Name": "quorvane-web", "env": "prod"}),
    ("rt-web", {"name": "low", "env": "prod"}, {"name": "low", "env": "prod", "Name": "quorvane-rt-web"}),
    ("/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/routeTables/rt-x", {},
     {"Name": "quorvane-rt-x"}),
    ("rt-web", {"Name": 7}, {"Name": "quorvane-7"}),
])
def test_name_tag_rule(id, tags, expected):
    given = copy.deepcopy(tags)
    t = RoutingTable(id, tags)
    assert list(t.tags.items()) == list(expected.items())
    assert tags == given and t.tags is not tags


def test_additional_tags_replace_in_place_and_stop_at_a_bad_entry():
    t = RoutingTable("rt-web", {"env": "prod"})
    t.addAdditonalTags([{"Key": "env", "Value": "test"}, {"Key": "Name", "Value": "custom"},
                        {"Key": "team", "Value": "net"}])
    assert list(t.tags.items()) == [("env", "test"), ("Name", "custom"), ("team", "net")]
    with pytest.raises(KeyError):
        t.addAdditonalTags([{"Key": "cost", "Value": "1"}, {"Key": "broken"}])
    assert t.tags["cost"] == "1" and "broken" not in t.tags


@pytest.mark.parametrize("name,after", [("quorvane-", "quorvane-main"), ("quorvane-rt", "quorvane-rt")])
def test_set_main(name, after):
    t = RoutingTable("rt", None)
    t.addAdditonalTags([{"Key": "a", "Value": "1"}, {"Key": "Name", "Value": name}])
    t.setMain(True)
    assert t.main == "True" and list(t.tags.items()) == [("Name", after), ("a", "1")]
    t.setMain(False)
    assert t.main == "False" and t.tags["Name"] == after
