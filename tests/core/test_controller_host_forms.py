"""The controller's host as the controller client's HTTP stack will send it: requests prepares each URL
and urllib3 parses it, applying IDNA label by label without the UTS 46 mapping, so a name that only
looks plain (an invisible character, fullwidth letters, fullwidth digits and dots) would fail inside
the client at the first request. The input check encodes the host as that stack does and refuses such
a name in one line before any request; an internationalised name the stack encodes passes. User
information (user:password@) is no part of a host: it is refused, shown masked, never in clear."""
import pytest
import requests
import yaml
from urllib3.util import parse_url

PASSWORD = "ctrl-pass-9"
NO_CREDENTIAL = {"quorvane_controller_user": None, "quorvane_controller_password": None}
STOPPED_AT_LOGIN = "Missing Quorvane controller username: --ctrl_user <user>"
NOT_A_HOST = ("must be a host name or an address (IPv4, IPv6), with an optional port, at most 253 characters, "
              "not ")
NOT_ENCODED = " (the controller client cannot encode it as a host name)"
USER_INFO = "must be a host name or an address without user information (user:password@), not "


def input_yaml(tmp_path, controller_ip):
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump({
        "terraform": {"terraform_output": str(tmp_path / "out")},
        "quorvane": {"controller_ip": controller_ip},
        "account_info": [{"account_id": "444455556666",
                          "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-0123456789abcdef0"}]}]}],
    }, allow_unicode=True))
    return path


# controller_ip -> the refusal line's tail after "quorvane.controller_ip ", or None: accepted
FORMS = {
    # the stack cannot encode these (IDNA refuses the label as it is written)
    "ctrl\u200bhost.example": NOT_A_HOST + "'ctrl\\u200bhost.example'" + NOT_ENCODED,
    "ctrl\u00adhost.example:8443": NOT_A_HOST + "'ctrl\\xadhost.example:8443'" + NOT_ENCODED,
    "\uff43\uff54\uff52\uff4c.example": NOT_A_HOST + "'\uff43\uff54\uff52\uff4c.example'" + NOT_ENCODED,
    "\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11":
        NOT_A_HOST + "'\uff11\uff12\uff17\uff0e\uff10\uff0e\uff10\uff0e\uff11'" + NOT_ENCODED,
    # internationalised names the stack encodes, and their ASCII form
    "b\u00fccher.example": None,
    "\u043a\u043e\u043d\u0442\u0440\u043e\u043b\u043b\u0435\u0440.\u043f\u0440\u0438\u043c\u0435\u0440:8443": None,
    "xn--bcher-kva.example": None,
    "127.0.0.1:8443": None,
    # user information: masked whatever it holds
    f"operator:{PASSWORD}@127.0.0.1": USER_INFO + "'***@127.0.0.1'",
    f"operator:{PASSWORD}@ctrl.example:8443": USER_INFO + "'***@ctrl.example:8443'",
    f"operator:pa@ss{PASSWORD}@ctrl.example": USER_INFO + "'***@ctrl.example'",
    "operator@[::1]:8443": USER_INFO + "'***@[::1]:8443'",
}


@pytest.mark.parametrize("address", FORMS, ids=ascii)
def test_a_controller_host_is_checked_as_the_client_encodes_it(run, tmp_path, address):
    path = input_yaml(tmp_path, address)
    r = run.module("xv.traffic_cutover", "--yaml_file", str(path), "--dry_run", env=NO_CREDENTIAL, timeout=120)
    assert "Traceback" not in r.output and "LocationParseError" not in r.output
    assert PASSWORD not in r.output
    tail = FORMS[address]
    if tail is None:
        assert r.status == 1, r.output
        assert STOPPED_AT_LOGIN in r.output and "controller_ip" not in r.output
    else:
        assert (r.status, r.stdout) == (1, f"YAML File {path}: quorvane.controller_ip {tail}\n")
        assert not (tmp_path / "out").exists()


def test_a_password_in_the_host_is_never_shown_even_when_it_is_the_known_secret(run, tmp_path):
    path = input_yaml(tmp_path, f"operator:{PASSWORD}@127.0.0.1")
    r = run.module("xv.traffic_cutover", "--yaml_file", str(path), "--dry_run", timeout=120,
                   env={"quorvane_controller_user": "operator", "quorvane_controller_password": PASSWORD})
    assert (r.status, r.stdout) == (1, f"YAML File {path}: quorvane.controller_ip {USER_INFO}'***@127.0.0.1'\n")
    assert PASSWORD not in r.output


@pytest.mark.parametrize("address", [a for a, tail in FORMS.items() if tail and tail.endswith(NOT_ENCODED)], ids=ascii)
def test_the_refused_names_are_those_the_client_cannot_send(address):
    """What the check stands in for: the stack itself refuses these names when it prepares a request."""
    with pytest.raises(requests.exceptions.InvalidURL):
        requests.Request("GET", f"https://{address}/v1/api").prepare()


@pytest.mark.parametrize("address", [a for a, tail in FORMS.items() if tail is None and not a.isascii()], ids=ascii)
def test_the_accepted_names_reach_the_client_in_their_ascii_form(address):
    prepared = requests.Request("GET", f"https://{address}/v1/api").prepare()
    assert parse_url(prepared.url).host.startswith("xn--")
