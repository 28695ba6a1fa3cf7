"""The staging command's controller address is text of a host name (underscores and internationalised
names too) or an address (IPv4, IPv6 with a zone id), with an optional port, the host at most 253
characters: the login and the gateway requests go to that host; anything else ends a forward run with
one line naming the key, status 1, before the login and before any request to Azure."""
import json

import idna
import pytest
from urllib3.util import parse_url

from fakes.redirect import redirecting_driver

from arm.stage.test_stage import PASSWORD, rt_json, stage, staging_yaml, world  # noqa: F401  (the test bed)

# the Resource Manager stand-in answers on 127.0.0.1: its requests go where they name
REDIRECTING_DRIVER = redirecting_driver("xv.arm.stage", kept_hosts=("127.0.0.1",))

IDN = "контроллер.пример"


@pytest.mark.parametrize("address, host, port", [
    ("ctrl_1.corp.example", "ctrl_1.corp.example", None),
    (IDN + ":8443", idna.encode(IDN, uts46=True).decode(), 8443),
    ("fe80::1%eth0", "[fe80::1%eth0]", None),
])
def test_the_controller_is_asked_at_the_host_the_address_names(arm, controller, world, run, write_yaml, tmp_path,
                                                                address, host, port):
    path = write_yaml(staging_yaml(arm, controller, controller_ip=address))
    (tmp_path / "rt.json").write_text(json.dumps(rt_json(arm, arm.SUB)))
    urls = tmp_path / "urls.txt"
    env = {**arm.env(), "AZURE_SUBSCRIPTION_ID": arm.SUB, "AZURE_TENANT_ID": arm.TENANT,
           "AZURE_CLIENT_ID": arm.CLIENT, "AZURE_CLIENT_SECRET": arm.SECRET, "REQUESTS_CA_BUNDLE": controller.ca_bundle,
           "XV_TEST_URLS": str(urls), "XV_TEST_PORT": str(controller.port)}
    r = run.code(REDIRECTING_DRIVER, path, "--ctrl_user", "operator", env=env, stdin=PASSWORD + "\n")
    assert r.status == 0, r.output
    sent = urls.read_text().splitlines()
    assert {(parse_url(u).host, parse_url(u).port) for u in sent} == {(host, port)}, sent
    assert "create_spoke_gw" in [q.action for q in controller.requests]


@pytest.mark.parametrize("value, shown", [
    ([], "[]"),
    (123, "123"),
    (True, "True"),
    ("h" * 254, "'" + "h" * 99 + "... (256 characters)"),
    ("127.0.0.1/v1", "'127.0.0.1/v1'"),
    ("127.0.0.1 ; rm", "'127.0.0.1 ; rm'"),
    ("[::1]:70000", "'[::1]:70000'"),
    ("https://ctrl.example", "'https://ctrl.example'"),
    ("ctrl\nexample", "'ctrl\\nexample'"),
    ("ctrl_1.пример", "'ctrl_1.пример'"),
])
def test_a_controller_ip_that_is_no_host_ends_before_the_login(arm, controller, world, stage, value, shown):
    r = stage(data=staging_yaml(arm, controller, controller_ip=value))
    assert r.status == 1, r.output
    assert (f"controller_ip must be a host name or an address (IPv4, IPv6), with an optional port, at most 253 "
            f"characters, not {shown}") in r.output
    assert "Traceback" not in r.output
    assert controller.calls() == []
    assert arm.writes() == []

