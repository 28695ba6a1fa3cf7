"""Route-table collections, the subscription map, and their dictionary and Terraform forms."""
import hashlib
import io
import json
from types import SimpleNamespace

import hcl2
import pytest

from xv.arm.route import Route
from xv.arm.routingtable import RoutingTable
from xv.arm.routingtables import RoutingTables
from xv.arm.subs import Subscriptions
from fakes.hcl import assert_terraform_reads, hcl_text


def route(dest, target=None, type="VirtualAppliance", name="r"):
    return Route(SimpleNamespace(address_prefix=dest, next_hop_ip_address=target, next_hop_type=type, name=name))


def table(id="rt-app", tags=None, region="eastus", routes=()):
    t = RoutingTable(id, {"env": "prod"} if tags is None else tags)
    t.setRegion(region)
    t.setDisableBgpPropagation(False)
    for r in routes:
        assert t.add(r).getStatus() is True
    return t


def collection(vnet="vnet-app", tables=()):
    c = RoutingTables(vnet)
    for t in tables:
        c.add(t)
    return c


def render(obj, *ident):
    out = io.StringIO()
    obj.toHcl(out, *ident)
    return out.getvalue()


def bare(label):
    """A map key as python-hcl2 returns it; newer versions keep the quotes."""
    return hcl_text(label) if label.startswith('"') else label


EXAMPLE = """\
route_tables_vnet-app = {
  "org_rt-app" = {
    Main = "False"
    ctrl_managed = "True"
    region = "East US"
    disable_bgp_propagation = false
    routes = {
      route_1 = {
        destination = "10.1.0.0/16"
        target = "10.0.0.4"
        type = "VirtualAppliance"
        name = "to-fw"
      }
    }
    tags = {
      "env" = "prod"
      "Name" = "quorvane-rt-app"
    }
  }
}
"""

EXAMPLE_DICT = {"route_tables_vnet-app": {"quorvane-rt-app": {
    "Main": "False", "ctrl_managed": True, "region": "eastus", "disable_bgp_propagation": False,
    "routes": {"route_1": {"destination": "10.1.0.0/16", "target": "10.0.0.4", "type": "VirtualAppliance",
                           "name": "to-fw"}},
    "tags": {"env": "prod", "Name": "quorvane-rt-app"}}}}


def example():
    return collection(tables=[table(routes=[route("10.1.0.0/16", "10.0.0.4", name="to-fw")])])


# ---- collections ----------------------------------------------------------------------------------

def test_new_collection():
    c = RoutingTables("vnet-app")
    assert list(vars(c)) == ["rTables", "subscriptionId", "association", "tgwId", "filterCidrs", "tgwList"]
    assert (c.getRoutingTableCount(), c.get("rt"), c.getRtbIdFromAssociation("sn"), c.getTgwId()) == (0, None, None, None)
    assert c.getTgwList() == [] and c.getFilterCidrs() == []


def test_same_id_replaces_in_place_and_lookup_is_by_id_only():
    first, other, second = table("rt-a"), table("rt-b"), table("rt-a", tags={"v": "2"})
    c = collection(tables=[first, other, second])
    assert c.getRoutingTableCount() == 2
    assert list(c.rTables.items()) == [("rt-a", second), ("rt-b", other)]
    assert c.get("rt-a") is second
    assert c.get("/subscriptions/s/resourceGroups/g/providers/Microsoft.Network/routeTables/rt-a") is None


def test_collection_holds_what_it_is_given():
    c = collection()
    tgws, cidrs = ["tgw-1"], ["10.0.0.0/8"]
    c.setTgwList(tgws)
    c.setFilterCidrs(cidrs)
    tgws.append("tgw-2")
    assert c.getTgwList() is tgws and c.getTgwList() == ["tgw-1", "tgw-2"] and c.getFilterCidrs() is cidrs
    c.setTgwList(None)
    assert c.getTgwList() == [] and c.getTgwList() is not tgws
    c.setFilterCidrs(None)
    assert c.getFilterCidrs() is None
    c.setTgwId("tgw-9")
    c.addSubnetRtbAssociation("sn-1", "rt-a")
    c.addSubnetRtbAssociation("sn-1", "rt-b")
    assert (c.getTgwId(), c.getRtbIdFromAssociation("sn-1")) == ("tgw-9", "rt-b")


def test_routes_added_later_show_in_every_form():
    t = table()
    c = collection(tables=[t])
    subs = Subscriptions()
    subs.add("sub-1", "vnet-app", c)
    t.add(route("10.1.0.0/16", "10.0.0.4", name="late"))
    assert list(c.toDict()["route_tables_vnet-app"]["quorvane-rt-app"]["routes"]) == ["route_1"]
    assert subs.toDict()["sub-1"][0]["vnet-app"] == c.toDict()
    assert 'name = "late"' in render(c)


def test_subscriptions_group_by_subscription_in_order():
    a, b = collection("vnet-a", [table("rt-a")]), collection("vnet-b")
    subs = Subscriptions()
    assert vars(subs) == {"subs": {}}
    subs.add("sub-1", "vnet-a", a)
    subs.add("sub-2", "vnet-b", b)
    subs.add("sub-1", "vnet-b", b)
    subs.add("sub-1", "vnet-b", b)
    assert list(subs.subs) == ["sub-1", "sub-2"]
    assert [list(m) for m in subs.subs["sub-1"]] == [["vnet-a"], ["vnet-b"], ["vnet-b"]]
    assert subs.subs["sub-1"][0]["vnet-a"] is a
    d = subs.toDict()
    assert d == {"sub-1": [{"vnet-a": a.toDict()}, {"vnet-b": b.toDict()}, {"vnet-b": b.toDict()}],
                 "sub-2": [{"vnet-b": {"route_tables_vnet-b": {}}}]}
    json.dumps(d)


# ---- dictionary form --------------------------------------------------------------------------------

def test_example_dictionary_with_key_order_and_json():
    c = example()
    d = c.toDict()
    assert d == EXAMPLE_DICT
    assert json.dumps(d) == json.dumps(EXAMPLE_DICT)  # key order too
    entry = d["route_tables_vnet-app"]["quorvane-rt-app"]
    entry["tags"]["env"] = "changed"
    entry["routes"]["route_1"]["name"] = "changed"
    assert c.toDict() == EXAMPLE_DICT  # the dictionary is the caller's, the records stay as they were


def test_dictionary_entry_keys_and_the_default_none_route():
    private = table("rt-p", tags={}, routes=[Route.DefaultNoneRoute()])
    private.setDisableBgpPropagation(None)
    twin = table("rt-twin", tags={"Name": "p"})  # same Name tag as the next one
    later = table("rt-later", tags={"Name": "p"})
    by_path = table("group/rt-x", tags={"Name": "x"})
    c = collection(tables=[private, twin, by_path, later])
    tables = c.toDict()["route_tables_vnet-app"]
    assert list(tables) == ["quorvane-rt-p", "quorvane-p", "group/quorvane-x"]
    assert tables["quorvane-p"] == later.toDict()  # the later twin, in the place of the first
    assert tables["quorvane-rt-p"]["routes"] == {"route_1": {"destination": "0.0.0.0/0", "target": None,
                                                             "type": "None", "name": "Default"}}
    assert tables["quorvane-rt-p"]["disable_bgp_propagation"] is None
    assert collection("vnet-empty").toDict() == {"route_tables_vnet-empty": {}}


# ---- Terraform form ---------------------------------------------------------------------------------

def test_example_text_byte_for_byte_and_valid_hcl():
    c = example()
    assert render(c) == EXAMPLE == render(c, 0)
    parsed = hcl2.loads(EXAMPLE)
    entry = {bare(k): v for k, v in parsed["route_tables_vnet-app"].items()}["org_rt-app"]
    assert hcl_text(entry["region"]) == "East US" and entry["disable_bgp_propagation"] is False
    assert hcl_text(entry["routes"]["route_1"]["target"]) == "10.0.0.4"


def test_indentation_follows_ident():
    text = render(example(), 3)
    assert text == "".join("   " + line + "\n" for line in EXAMPLE.splitlines())
    hcl2.loads(text)


def test_empty_collection_and_table_without_routes():
    assert render(collection("vnet-empty")) == "route_tables_vnet-empty = {\n}\n"
    text = render(collection(tables=[table()]))
    assert "    routes = {\n    }\n" in text and len(text.splitlines()) == 14
    hcl2.loads(text)


def test_default_none_route_and_unset_propagation_render_as_terraform_reads_them():
    t = table(routes=[Route.DefaultNoneRoute()])
    t.setDisableBgpPropagation(None)
    t.setMain(True)
    text = render(collection(tables=[t]))
    assert '    Main = "True"\n' in text and "    disable_bgp_propagation = false\n" in text
    assert '        target = "None"\n        type = "None"\n        name = "Default"\n' in text
    t.setDisableBgpPropagation(True)
    entry = next(iter(hcl2.loads(render(collection(tables=[t])))["route_tables_vnet-app"].values()))
    assert entry["disable_bgp_propagation"] is True


NASTY = ['say "hi"', "back\\slash", "${var.x}", "%{ if true }", "two\nlines", "tab\there", "$${kept}",
         "trailing\\"]


def test_quoted_texts_read_back_as_the_original():
    tags = {f"k{i}": v for i, v in enumerate(NASTY)}
    tags['key "quoted" ${x}'] = "v"
    t = table('rt "odd" ${id}', tags=tags, routes=[route("10.1.0.0/16", "10.0.0.4", type="Virtual\"Appliance",
                                                         name="n\t${x}\\")])
    text = render(collection(tables=[t]))
    assert len(text.splitlines()) == 10 + 6 + len(t.tags) + 2
    entries = hcl2.loads(text)["route_tables_vnet-app"]
    (key, entry), = entries.items()
    assert hcl_text(key) == 'org_rt "odd" ${id}'
    read = {hcl_text(k): hcl_text(v) for k, v in entry["tags"].items()}
    assert read == dict(t.tags)
    r = entry["routes"]["route_1"]
    assert (hcl_text(r["type"]), hcl_text(r["name"])) == ('Virtual"Appliance', "n\t${x}\\")


def test_nothing_is_written_when_the_text_cannot_be_completed():
    good = table("rt-first")
    bad = table("rt-second", region="westus3")
    out = io.StringIO()
    with pytest.raises(KeyError, match="westus3"):
        collection("vnet-app", [good, bad]).toHcl(out)
    assert out.getvalue() == ""


@pytest.mark.parametrize("vnet, variable", [
    ("1web", "route_tables_1web"),          # valid behind the prefix: written as it is
    ("vnet-app_2", "route_tables_vnet-app_2"),
    ("web.app", "route_tables_web_app_" + hashlib.sha1(b"web.app").hexdigest()[:8]),
    ("vnet app", "route_tables_vnet_app_" + hashlib.sha1(b"vnet app").hexdigest()[:8]),
    ("web_app", "route_tables_web_app"),    # differs from the dotted name's variable
    ('x"} = 1 #\n', "route_tables_x_____1____" + hashlib.sha1(b'x"} = 1 #\n').hexdigest()[:8]),
])
def test_variable_name_follows_the_label_rule_in_both_forms(vnet, variable):
    text = render(collection(vnet, [table()]))
    assert text.startswith(variable + " = {\n")
    assert list(hcl2.loads(text)) == [variable]
    assert_terraform_reads(text)
    assert list(collection(vnet).toDict()) == [variable]


def test_region_display_name_is_read_when_rendering(monkeypatch):
    from xv.arm.sharedlib import Common
    monkeypatch.setitem(Common.REGION, "eastus", "Somewhere Else")
    assert '    region = "Somewhere Else"\n' in render(example())
