"""Address arithmetic, VNet names, the gateway image and the classic network-configuration document."""
import copy
import re

import azure.servicemanagement
import pytest
import xmltodict

import xv.arm.lib.vnet_testkit as kit

IP_1234 = (1 << 24) + (2 << 16) + (3 << 8) + 4


@pytest.mark.parametrize("text, number", [
    ("10.1.2.3", 167838211),
    ("010.1.2.3", 167838211),           # leading zeros read as decimal
    ("1.2.3.4.5", IP_1234),              # parts past the fourth ignored
    ("10.1.2.300", kit.ipstring_to_int("10.1.3.44")),  # no range test: 300 carries
    ("999.0.0.1", 999 * 2 ** 24 + 1),    # not masked to 32 bits
])
def test_ipstring_to_int(text, number):
    assert kit.ipstring_to_int(text) == number


@pytest.mark.parametrize("number, text", [
    (0, "0.0.0.0"), (4294967295, "255.255.255.255"), (167838211, "10.1.2.3"),
    # past 32 bits nothing is masked and nothing overflows: the high bits stay in every part
    (2 ** 32 + 5, "256.65536.16777216.4294967301"),
])
def test_int_to_ipstring(number, text):
    assert kit.int_to_ipstring(number) == text


@pytest.mark.parametrize("call, error", [
    (lambda: kit.ipstring_to_int("1.2.3"), IndexError),
    (lambda: kit.ipstring_to_int("1.2.x.4"), ValueError),
    (lambda: kit.ipstring_to_int(5), AttributeError),
    (lambda: kit.int_to_ipstring("10.1.2.3"), TypeError),
    (lambda: kit.int_to_ipstring(1.5), TypeError),
    (lambda: kit.cidrstring_to_ipint("10.1/24", 4), IndexError),
    (lambda: kit.cidrstring_to_ipint("10.1.2.0/24", "four"), ValueError),
    (lambda: kit.ipstring_to_int("10.1.2.3", "extra"), TypeError),
])
def test_address_helpers_fail_as_python_does(call, error):
    with pytest.raises(error):
        call()


@pytest.mark.parametrize("cidr, host, address", [
    ("10.1.2.0/24", "4", "10.1.2.4"),
    ("10.1.2.128/25", 7, "10.1.2.7"),    # the fourth octet of the CIDR never counts
    ("10.1.2.9", 5, "10.1.2.5"),         # no "/": a plain address
    ("10.1.2.0/24", 300, "10.1.3.44"),   # added, not masked
])
def test_cidrstring_to_ipint(cidr, host, address):
    assert kit.int_to_ipstring(kit.cidrstring_to_ipint(cidr, host)) == address


@pytest.mark.parametrize("size, bits", [(24, 2), (23, 3), (22, 4), (25, 4), (24.0, 2), ("24", 4), (None, 4)])
def test_calculate_vpc_subnet_bitlen(size, bits):
    assert kit.calculate_vpc_subnet_bitlen(size) == bits


SPECIAL = "VNet name should not contain special characters. Aborting..."
BLANK = "VNet name should not contain white space.  Aborting..."
LENGTH = "VNet name cannot exceed 15 characters"


@pytest.mark.parametrize("name, refusal", [
    ("sandbox-1", None), ("", None), ("x" * 15, None), ("a,b`c", None), ("Vnetz-\u00e9\u540d", None),
    ("x" * 16, LENGTH), ("\u540d" * 16, LENGTH),
    ("a b", BLANK),
    ("a_b", SPECIAL), ("a.b", SPECIAL), ("a=b", SPECIAL), ("a/b", SPECIAL), ("a\\b", SPECIAL),
    ("a\tb", SPECIAL), ("a\nb", SPECIAL), ("a\u00a0b", SPECIAL), ("a\u200bb", SPECIAL),
    ("a b_c" + "x" * 20, SPECIAL),       # the first rule that fails decides
] + [("a" + ch, SPECIAL) for ch in "[~!@#$%^&*()+{}\":;']|?<>"])
def test_validate_vnet_name(logger, lines, name, refusal):
    assert kit.validate_vnet_name(logger, name) is (refusal is None)
    assert lines("INFO") == ["validate_vnet_name vnet_name=" + name]
    assert lines("ERROR") == ([] if refusal is None else [refusal])


def test_validate_vnet_name_needs_text(logger):
    with pytest.raises(TypeError):
        kit.validate_vnet_name(logger, 12)


def test_vnet_name_with_local_ip(harness):
    decorated = kit.get_vnet_name_with_local_ip("sandbox1")
    assert decorated == "sandbox1---10-20-30-40"
    assert kit.get_vnet_name_with_local_ip(decorated) == decorated
    assert kit.get_vnet_name_with_local_ip("a---b") == "a---b"
    del harness.variables["brinnet_ip"]
    with pytest.raises(KeyError):       # the setting is read whatever the name
        kit.get_vnet_name_with_local_ip("a---b")


def test_image_name_from_the_url_setting(logger, lines, monkeypatch):
    assert kit.get_image_name(logger) == "Brinnet-Azure-05282015-os-2015-05-28"
    assert lines() == ["image name Brinnet-Azure-05282015-os-2015-05-28"]
    monkeypatch.setattr(kit, "GATEWAY_IMAGE_URL", "https://images.example/vhds/dir/Other-Image-1.vhd")
    assert kit.get_image_name(logger) == "Other-Image-1"
    monkeypatch.setattr(kit, "GATEWAY_IMAGE_URL", "no-extension-here")
    assert kit.get_image_name(logger) == ""
    assert lines("ERROR") == ["brinnet azure image file parsing error, exiting..."]


def test_module_constants():
    assert kit.MS_MANAGEMENT_HOST == azure.servicemanagement.MANAGEMENT_HOST
    assert (kit.SHORT_COUNTER, kit.LONG_COUNTER) == (120, 300)
    assert kit.rtb_xml_template.startswith("\n") and not kit.rtb_xml_template.endswith("\n")
    assert len(kit.rtb_xml_template.split("\n")) == 6
    table = xmltodict.parse(kit.rtb_xml_template)["RoutingTable"]
    assert table == {"@xmlns": "http://schemas.microsoft.com/windowsazure", "Name": "R0uTeTaBlEnAmE",
                     "Label": "R0uTeTaBlEnAmElAbEl", "Location": "R0uTeTaBlEnAmEl0CaTi0N"}
    # the classic package is loaded whole at import
    assert kit.LinuxConfigurationSet is azure.servicemanagement.LinuxConfigurationSet
    assert kit.OSVirtualHardDisk is azure.servicemanagement.OSVirtualHardDisk


# ---- the network-configuration document --------------------------------------------------------

def sites_of(doc):
    return doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]["VirtualNetworkSite"]


def rendered(doc):
    """The rendered text and its parsed form (xmltodict versions differ in whitespace)."""
    text = kit.get_xml_from_json(doc)
    return text, xmltodict.parse(text)


def test_empty_document_renders_without_declaration():
    assert kit.get_xml_header_length() == 39
    text, parsed = rendered(kit.get_empty_vnet_json())
    assert text.startswith("<NetworkConfiguration ")
    root = parsed["NetworkConfiguration"]
    assert root["@xmlns"] == "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration"
    assert root["VirtualNetworkConfiguration"] == {"VirtualNetworkSites": None}
    assert "<VirtualNetworkSite>" not in text and "<VirtualNetworkSite " not in text
    a, b = kit.get_empty_vnet_json(), kit.get_empty_vnet_json()
    sites_of(a).append("x")
    assert sites_of(b) == []


def test_site_nodes(harness, logger, lines):
    subnets = [{"name": "public-1", "AddressPrefix": "10.1.2.0/24", "other": "ignored"},
               {"name": "private-1", "AddressPrefix": "10.1.3.0/24"}]
    node = kit.form_new_vnet_json_with_vnet_name("sb1", "West US", "10.1.0.0/16", subnets)
    assert node == {"@name": "sb1---10-20-30-40", "@Location": "West US",
                    "AddressSpace": {"AddressPrefix": "10.1.0.0/16"},
                    "Subnets": {"Subnet": [{"@name": "public-1", "AddressPrefix": "10.1.2.0/24"},
                                           {"@name": "private-1", "AddressPrefix": "10.1.3.0/24"}]}}
    assert lines() == []
    plain = kit.form_new_vnet_json_with_vnet_name_with_local_ip(logger, "sb1", "West US", "10.1.0.0/16", subnets)
    assert plain["@name"] == "sb1" and plain["Subnets"] == node["Subnets"]
    assert lines("INFO") == ["Subnets are " + str(subnets)]
    with pytest.raises(KeyError):
        kit.form_new_vnet_json_with_vnet_name("sb1", "West US", "10.1.0.0/16", [{"name": "x"}])


def test_site_node_rendering(harness):
    doc = kit.get_empty_vnet_json()
    kit.add_one_vnet_json(doc, kit.form_new_vnet_json_with_vnet_name(
        "sb1", "West US", ["10.1.0.0/16", "10.9.0.0/16"], [{"name": "public-1", "AddressPrefix": "10.1.2.0/24"}]))
    kit.add_one_vnet_json(doc, kit.form_new_vnet_json_with_vnet_name("sb2", "East US", "10.2.0.0/16", []))
    text, parsed = rendered(doc)
    assert re.search(r'<VirtualNetworkSite name="sb1---10-20-30-40" Location="West US">', text)
    first, second = sites_of(parsed)
    assert list(first) == ["@name", "@Location", "AddressSpace", "Subnets"]
    assert first["AddressSpace"]["AddressPrefix"] == ["10.1.0.0/16", "10.9.0.0/16"]
    assert first["Subnets"]["Subnet"] == {"@name": "public-1", "AddressPrefix": "10.1.2.0/24"}
    assert second["Subnets"] is None and "<Subnet>" not in text.split('name="sb2')[1]


def node(name):
    return {"@name": name, "@Location": "West US", "AddressSpace": {"AddressPrefix": "10.0.0.0/16"},
            "Subnets": {"Subnet": []}}


def doc_with_sites(sites):
    doc = kit.get_empty_vnet_json()
    doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"] = sites
    return doc


@pytest.mark.parametrize("sites, names", [
    (None, ["new"]),                                         # a configuration without any VNet
    ({"VirtualNetworkSite": []}, ["new"]),
    ({"VirtualNetworkSite": [node("a")]}, ["a", "new"]),
    ({"VirtualNetworkSite": node("a")}, ["a", "new"]),      # one site read as a single map is kept
    ({}, ["new"]),
])
def test_add_one_vnet_json(sites, names):
    doc = doc_with_sites(sites)
    new = node("new")
    assert kit.add_one_vnet_json(doc, new) is doc
    assert [s["@name"] for s in sites_of(doc)] == names
    assert sites_of(doc)[-1] is new
    kit.add_one_vnet_json(doc, new)
    assert [s["@name"] for s in sites_of(doc)] == names + ["new"]


def test_add_one_vnet_json_needs_the_configuration():
    with pytest.raises(KeyError):
        kit.add_one_vnet_json({"NetworkConfiguration": {}}, node("a"))


@pytest.mark.parametrize("names, remove, left", [
    (["a", "b"], "c", ["a", "b"]),
    (["a", "b", "a"], "a", ["b", "a"]),
    (["A", "a"], "a", ["A"]),
])
def test_remove_one_vnet_from_json(names, remove, left):
    doc = doc_with_sites({"VirtualNetworkSite": [node(n) for n in names]})
    before = copy.deepcopy(doc)
    assert kit.remove_one_vnet_from_json(doc, remove) is doc
    assert [s["@name"] for s in sites_of(doc)] == left
    if left == names:
        assert doc == before


def test_xml_needs_one_root():
    with pytest.raises(ValueError):
        kit.get_xml_from_json({"a": None, "b": None})
