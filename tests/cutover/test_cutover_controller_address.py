"""The controller's address of the cut-over's input is text of a host name or an address (with an
optional port), at most 253 characters: anything else ends the run with one line naming the key,
status 1, before any request to the controller or to AWS."""
import pytest
import yaml


@pytest.mark.parametrize("value, shown", [
    ([], "[]"),
    (123, "123"),
    (True, "True"),
    ({"ip": "127.0.0.1"}, "{'ip': '127.0.0.1'}"),
    ("x" * 3000, "'" + "x" * 99 + "... (3002 characters)"),
    ("127.0.0.1/v2/api?x=", "'127.0.0.1/v2/api?x='"),
    ("user@127.0.0.1", "'user@127.0.0.1'"),
    ("127.0.0.1:0", "'127.0.0.1:0'"),
    ("[127.0.0.1]", "'[127.0.0.1]'"),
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
