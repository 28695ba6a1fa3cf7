"""The classic network configuration over HTTPS (fake connection) and the SDK client (fake), and the
sandbox VNet built on them."""
import ssl

import pytest
import xmltodict

import xv.arm.lib.vnet_testkit as kit
from fakes.classic import ClassicError

XMLNS = "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration"
PATH = "/sub-classic-1/services/networking/media"
HEADERS = {"x-ms-version": "2015-04-01", "Content-Type": "text/plain"}


def site(name, subnets=(("public-1", "10.1.2.0/24"),), location="West US", prefix="10.1.0.0/16"):
    subnet_nodes = [{"@name": n, "AddressPrefix": p} for n, p in subnets]
    return {"@name": name, "@Location": location, "AddressSpace": {"AddressPrefix": prefix},
            "Subnets": {"Subnet": subnet_nodes[0] if len(subnet_nodes) == 1 else subnet_nodes},
            "DnsServersRef": {"DnsServerRef": {"@name": "dns-1"}}}


def config(*sites):
    """The document as the service sends it (one site is one element, read back as a single map)."""
    doc = {"NetworkConfiguration": {"@xmlns": XMLNS, "VirtualNetworkConfiguration": {
        "Dns": {"DnsServers": {"DnsServer": {"@name": "dns-1", "@IPAddress": "10.0.0.4"}}},
        "VirtualNetworkSites": {"VirtualNetworkSite": list(sites)} if sites else None}}}
    return xmltodict.unparse(doc).encode("utf-8")


def sites_of(doc):
    return doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"]["VirtualNetworkSite"]


def test_requests_on_the_management_host(classic, harness, logger, lines):
    classic.network_config = config(site("a---10-20-30-40"), site("b---10-20-30-40"))
    doc = kit.get_all_existing_vnets_json_from_azure(logger, "sub-classic-1", harness.variables["azure_cert_path"])
    assert kit.set_vnets_in_azure(logger, "sub-classic-1", harness.variables["azure_cert_path"], doc) is True

    get, put = classic.connections
    for conn in (get, put):
        assert (conn.host, conn.port, conn.timeout, conn.others) == (kit.MS_MANAGEMENT_HOST, None, None, {})
        assert (conn.url, conn.headers) == (PATH, HEADERS)
        assert conn.context.verify_mode == ssl.CERT_REQUIRED and conn.context.check_hostname
    assert (get.method, get.body, get.debuglevel, get.events) == ("GET", None, 0, ["request", "getresponse", "close"])
    assert put.method == "PUT" and put.debuglevel == 1
    assert put.events == ["debuglevel", "request", "getresponse", "close"]
    assert xmltodict.parse(put.body) == xmltodict.parse(config(site("a---10-20-30-40"), site("b---10-20-30-40")))
    assert lines("DEBUG") == [put.body.decode("utf-8")]
    assert lines("INFO")[-1] == "set_vnets_in_azure passed"


def test_management_certificate_is_the_client_certificate(classic, logger, tmp_path):
    with pytest.raises(FileNotFoundError):
        kit.get_all_existing_vnets_json_from_azure(logger, "sub-classic-1", str(tmp_path / "absent.pem"))
    with pytest.raises(ssl.SSLError):
        (tmp_path / "junk.pem").write_text("not a certificate")
        kit.set_vnets_in_azure(logger, "sub-classic-1", str(tmp_path / "junk.pem"), kit.get_empty_vnet_json())
    assert classic.connections == []


@pytest.mark.parametrize("reason", ["Bad Request", "Conflict", "OK", "accepted"])
def test_write_refused(classic, harness, logger, lines, reason):
    classic.reply(reason, b"<Error/>", 400)
    assert kit.set_vnets_in_azure(logger, "sub-classic-1", harness.variables["azure_cert_path"],
                                  kit.get_empty_vnet_json()) is False
    assert lines("ERROR") == ["set_vnets_in_azure failed"]


def test_subscription_without_configuration(classic, harness, logger, lines, caplog):
    cert = harness.variables["azure_cert_path"]
    assert kit.get_existing_vnet_json_from_azure(logger, "sub-classic-1", cert, "a") == {}
    assert kit.get_all_existing_vnets_json_from_azure(logger, "sub-classic-1", cert) == kit.get_empty_vnet_json()
    assert "get_all_existing_vnets_json_from_azure has no existing VNet" in lines("INFO")
    # the body is logged as received, as bytes
    raw = [r.msg for r in caplog.records if r.name == "harness" and isinstance(r.msg, bytes)]
    assert len(raw) == 1 and b"ResourceNotFound" in raw[0]

    subnets = [{"name": "public-1", "AddressPrefix": "10.5.0.0/24"}]
    assert kit.add_new_vnet_in_azure(logger, "sub-classic-1", cert, "t1", "West US", "10.5.0.0/24", subnets)
    written = xmltodict.parse(classic.connections[-1].body)
    assert sites_of(written) == {"@name": "t1---10-20-30-40", "@Location": "West US",
                                 "AddressSpace": {"AddressPrefix": "10.5.0.0/24"},
                                 "Subnets": {"Subnet": {"@name": "public-1", "AddressPrefix": "10.5.0.0/24"}}}


def test_one_site_comes_back_as_a_list(classic, harness, logger, lines):
    classic.network_config = config(site("t1---10-20-30-40"))
    doc = kit.get_all_existing_vnets_json_from_azure(logger, "sub-classic-1", harness.variables["azure_cert_path"])
    assert isinstance(sites_of(doc), list) and [s["@name"] for s in sites_of(doc)] == ["t1---10-20-30-40"]
    info = lines("INFO")
    assert info.index("new node json") < info.index("final vnet json")
    # everything else in the document passes through
    assert doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["Dns"]["DnsServers"]["DnsServer"][
        "@IPAddress"] == "10.0.0.4"


def test_error_answer_is_read_like_a_document(classic, harness, logger):
    classic.reply("Forbidden", b"<Error><Code>ForbiddenError</Code></Error>", 403)
    classic.reply("Forbidden", b"<Error><Code>ForbiddenError</Code></Error>", 403)
    cert = harness.variables["azure_cert_path"]
    assert kit.get_existing_vnet_json_from_azure(logger, "sub-classic-1", cert, "a") == {}
    assert kit.get_all_existing_vnets_json_from_azure(logger, "sub-classic-1", cert) == {
        "Error": {"Code": "ForbiddenError"}}


def test_existing_site(classic, harness, logger, lines, capsys):
    cert = harness.variables["azure_cert_path"]
    two_subnets = (("public-1", "10.1.2.0/24"), ("private-1", "10.1.3.0/24"))
    classic.network_config = config(site("T1---10-0-0-1"), site("t2---10-0-0-1", subnets=two_subnets))

    found = kit.get_existing_vnet_json_from_azure(logger, "sub-classic-1", cert, "T1---10-0-0-1")
    assert found == {"@name": "T1---10-0-0-1", "@Location": "West US", "AddressSpace": {"AddressPrefix": "10.1.0.0/16"},
                     "Subnets": {"Subnet": [{"@name": "public-1", "AddressPrefix": "10.1.2.0/24"}]}}
    assert capsys.readouterr().out == "public-1\n"      # one subnet of a site among several
    assert kit.get_vnet_subnets_in_azure(logger, "sub-classic-1", cert, "t2---10-0-0-1") == [
        {"@name": "public-1", "AddressPrefix": "10.1.2.0/24"}, {"@name": "private-1", "AddressPrefix": "10.1.3.0/24"}]
    assert kit.get_existing_vnet_json_from_azure(logger, "sub-classic-1", cert, "t1---10-0-0-1") == {}
    with pytest.raises(KeyError):
        kit.get_vnet_subnets_in_azure(logger, "sub-classic-1", cert, "t3---10-0-0-1")

    classic.network_config = config(site("T1---10-0-0-1"))
    kit.get_existing_vnet_json_from_azure(logger, "sub-classic-1", cert, "T1---10-0-0-1")
    assert lines("ERROR") == ["public-1"]              # one subnet of the only site
    assert capsys.readouterr().out == ""


def test_vnet_name_in_azure_checks_the_created_name(classic, harness):
    classic.extra_sites = ["t1---10-20-30-40"]
    assert kit.vnet_name_in_azure("sub-classic-1", "cert.pem", "t1") is True
    assert kit.vnet_name_in_azure("sub-classic-1", "cert.pem", "t1---10-20-30-40") is True
    assert kit.vnet_name_in_azure("sub-classic-1", "cert.pem", "T1") is False
    assert classic.clients == [("sub-classic-1", "cert.pem")] * 3


def test_add_refuses_a_taken_name(classic, harness, logger, lines):
    classic.network_config = config(site("t1---10-20-30-40"))
    assert kit.add_new_vnet_in_azure(logger, "sub-classic-1", harness.variables["azure_cert_path"], "t1",
                                     "West US", "10.5.0.0/24", []) is False
    assert [c.method for c in classic.connections] == ["GET"]
    # nothing is logged after the read's two lines (its title and the JSON of the document)
    assert lines("INFO")[-2] == "add_new_vnet_in_azure get_all_existing_vnets_json_from_azure"
    assert lines("ERROR") == []


def test_name_in_any_script_is_sent_as_utf8(classic, harness, logger):
    cert = harness.variables["azure_cert_path"]
    assert kit.add_new_vnet_in_azure(logger, "sub-classic-1", cert, "Vnetz-\u00e9\u540d", "West US", "10.5.0.0/24", [])
    assert sites_of(xmltodict.parse(classic.connections[-1].body))["@name"] == "Vnetz-\u00e9\u540d---10-20-30-40"


def test_remove_vnet(classic, harness, logger, lines):
    classic.network_config = config(site("a---10-20-30-40"), site("b---10-20-30-40"))
    assert kit.remove_vnet_in_azure(logger, "a---10-20-30-40") is True
    assert classic.site_names() == ["b---10-20-30-40"]
    assert lines("INFO")[-1] == "remove_vnet_in_azure a---10-20-30-40 passed....."

    before = classic.network_config
    classic.reply("OK", before)          # the read
    classic.reply("Conflict", b"", 409)  # the write
    assert kit.remove_vnet_in_azure(logger, "zzz") is False
    assert xmltodict.parse(classic.connections[-1].body) == xmltodict.parse(before)
    assert lines("ERROR")[-1] == "remove_vnet_in_azure zzz failed....."


def test_azure_api_works(classic, logger, lines):
    assert kit.azure_api_works(logger, "acct", "sub-classic-1", "cert.pem") is True
    classic.on("list_locations", ClassicError("Forbidden"))
    assert kit.azure_api_works(logger, "acct", "sub-classic-1", "cert.pem") is False
    assert lines("DEBUG") == ["Azure API for acct works", "Azure API for acct doesn't work"]


# ---- the sandbox ----

def test_sandbox_created(classic, harness, logger, lines):
    classic.network_config = config(site("old---10-20-30-40"))
    assert kit.create_vnet_sandbox(logger, "sb1", "West US", "10.7.0.0/24") is True
    assert [c.method for c in classic.connections] == ["GET", "PUT"]
    written = sites_of(xmltodict.parse(classic.connections[-1].body))
    assert [s["@name"] for s in written] == ["old---10-20-30-40", "sb1---10-20-30-40"]
    assert written[1]["AddressSpace"] == {"AddressPrefix": "10.7.0.0/24"}
    assert written[1]["Subnets"] == {"Subnet": {"@name": "public-1", "AddressPrefix": "10.7.0.0/24"}}
    assert written[0]["DnsServersRef"] == {"DnsServerRef": {"@name": "dns-1"}}
    info = lines("INFO")
    wanted = ["Connect to Azure West US", "create subnet public-1 - 10.7.0.0/24",
              "calling add_new_vnet_in_azure sb1, West US, 10.7.0.0/24...", "Azure vnet creation succeeded ......",
              "about to return from create_vnet_sandbox ..."]
    assert [line for line in info if line in wanted] == wanted


def test_sandbox_name_taken(classic, harness, logger, lines):
    classic.network_config = config(site("sb1---10-20-30-40"))
    assert kit.create_vnet_sandbox(logger, "sb1", "West US", "10.7.0.0/24") is False
    assert classic.connections == []
    assert lines("ERROR") == ["VNET sb1 has already been taken, please use a different name."]


@pytest.mark.parametrize("key", ["azure_subscription_id", "azure_cert_path", "azure_account_name"])
def test_sandbox_needs_every_account_setting(classic, harness, logger, lines, key):
    harness.variables[key] = ""
    assert kit.create_vnet_sandbox(logger, "sb1", "West US", "10.7.0.0/24") is False
    assert lines("ERROR") == ["azure account information is incomplete. Abort ..."]
    assert classic.clients == [] and classic.connections == []


def test_sandbox_api_down_or_write_refused(classic, harness, logger, lines):
    classic.on("list_locations", ClassicError("Forbidden"))
    assert kit.create_vnet_sandbox(logger, "sb1", "West US", "10.7.0.0/24") is False
    assert lines("ERROR") == ["Azure API for harness-account doesn't work. Please check again. Abort."]
    assert classic.connections == []
    classic.reply("OK", config())
    classic.reply("Bad Request", b"", 400)
    assert kit.create_vnet_sandbox(logger, "sb1", "West US", "10.7.0.0/24") is False
    assert lines("ERROR")[-1] == "vnet sb1 creation failed...."
