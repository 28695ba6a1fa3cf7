"""The controller's address of the cut-over's input is text of a host name (underscores and
internationalised names too, a trailing dot) or an address (IPv4, IPv6 with a zone id), with an
optional port, the host at most 253 characters: the run sends its controller requests to that host;
anything else ends the run with one line naming the key, status 1, before any request to the
controller or to AWS."""
import idna
import pytest
import yaml
from urllib3.util import parse_url

from fakes.redirect import redirecting_driver

REDIRECTING_DRIVER = redirecting_driver("xv.traffic_cutover", no_waits=True)

IDN = "контроллер.пример"


@pytest.mark.parametrize("address, host, port", [
    ("ctrl_1.corp.example", "ctrl_1.corp.example", None),
    (IDN + ":8443", idna.encode(IDN, uts46=True).decode(), 8443),
    ("xn--h1aaxeidhbbi.example.", "xn--h1aaxeidhbbi.example.", None),
    ("fe80::1%eth0", "[fe80::1%eth0]", None),
    ("[fe80::1%25eth0]:8443", "[fe80::1%eth0]", 8443),
])
def test_the_controller_is_asked_at_the_host_the_address_names(make_account, tmp_path, address, host, port):
    acc = make_account(n_vpcs=1, n_subnets=1)
    data = yaml.safe_load(acc.yaml.read_text())
    fake_port = data["quorvane"]["controller_ip"].rsplit(":", 1)[1]
    data["quorvane"]["controller_ip"] = address
    acc.yaml.write_text(yaml.safe_dump(data, allow_unicode=True))
    urls = tmp_path / "urls.txt"
    r = acc.run.code(REDIRECTING_DRIVER, "--yaml_file", str(acc.yaml), "--dry_run",
                     env={**acc.env, "XV_TEST_URLS": str(urls), "XV_TEST_PORT": fake_port})
    assert r.status == 0, r.output
    sent = urls.read_text().splitlines()
    assert sent and acc.requests()
    assert {(parse_url(u).host, parse_url(u).port) for u in sent} == {(host, port)}, sent


@pytest.mark.parametrize("value, shown", [
    ([], "[]"),
    (123, "123"),
    (True, "True"),
    ({"ip": "127.0.0.1"}, "{'ip': '127.0.0.1'}"),
    ("x" * 3000, "'" + "x" * 99 + "... (3002 characters)"),
    ("127.0.0.1/v2/api?x=", "'127.0.0.1/v2/api?x='"),
    ("127.0.0.1:0", "'127.0.0.1:0'"),
    ("[127.0.0.1]", "'[127.0.0.1]'"),
    ("https://127.0.0.1", "'https://127.0.0.1'"),
    ("ctrl .example", "'ctrl .example'"),
    ("ctrl\tx", "'ctrl\\tx'"),
    ("ctrl\u2028x", "'ctrl\\u2028x'"),
    ("", "''"),
    ("127.0.0.1.", "'127.0.0.1.'"),
    ("ctrl_1.пример", "'ctrl_1.пример'"),
    ("[fe80::1%eth 0]", "'[fe80::1%eth 0]'"),
    ("10.0.0.1%eth0", "'10.0.0.1%eth0'"),
])
def test_a_controller_ip_that_is_no_host_is_one_line_before_any_request(make_account, value, shown):
    acc = make_account(n_vpcs=1, n_subnets=1)
    data = yaml.safe_load(acc.yaml.read_text())
    data["quorvane"]["controller_ip"] = value
    acc.yaml.write_text(yaml.safe_dump(data))
    before = acc.snapshot()
    r = acc.cutover("--dry_run")
    assert r.status == 1, r.output
    assert r.stdout == (f"YAML File {acc.yaml}: quorvane.controller_ip must be a host name or an address (IPv4, "
                        f"IPv6), with an optional port, at most 253 characters, not {shown}\n")
    assert "Traceback" not in r.output
    assert acc.requests() == []
    assert acc.snapshot() == before


def test_the_controller_reached_through_its_host_and_port(make_account):
    """The fake controller's own address, host and port, is a host a run reaches."""
    acc = make_account(n_vpcs=1, n_subnets=1)
    assert ":" in yaml.safe_load(acc.yaml.read_text())["quorvane"]["controller_ip"]
    r = acc.cutover("--dry_run")
    assert r.status == 0, r.output
    assert acc.requests()
