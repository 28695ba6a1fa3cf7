"""The controller's address as the host of its URLs: a bare IPv6 address goes in brackets (a URL
cannot hold it bare) with its zone id written "%25" and the zone, every other form as it is written.
Each URL the client builds is one requests prepares and sends, to the host and zone the address names
(an internationalised name in the ASCII form the client encodes it to)."""
import re

import idna
import pytest
import responses
from urllib3.util import parse_url

IDN = "контроллер.пример"
IDN_ASCII = idna.encode(IDN, uts46=True).decode()


@pytest.mark.parametrize("address, host, port", [
    ("::1", "[::1]", None),
    ("2001:db8::10", "[2001:db8::10]", None),
    ("[::1]:8443", "[::1]", 8443),
    ("127.0.0.1:8443", "127.0.0.1", 8443),
    ("ctrl-1.example.internal", "ctrl-1.example.internal", None),
    ("ctrl_1.corp.example", "ctrl_1.corp.example", None),
    ("ctrl.example.:8443", "ctrl.example.", 8443),
    ("CTRL.Example", "ctrl.example", None),
    (IDN, IDN_ASCII, None),
    (IDN + ":8443", IDN_ASCII, 8443),
    (IDN_ASCII, IDN_ASCII, None),
    ("b\u00fccher.example:8443", "xn--bcher-kva.example", 8443),
    # a zone id: bare, after "%"; in brackets, after "%25" as a URL writes it, or after "%"
    ("fe80::1%eth0", "[fe80::1%eth0]", None),
    ("fe80::1%2", "[fe80::1%2]", None),
    ("fe80::1%12", "[fe80::1%12]", None),
    ("[fe80::1%25eth0]:8443", "[fe80::1%eth0]", 8443),
    ("[fe80::1%eth0]", "[fe80::1%eth0]", None),
    ("[fe80::1%2512]", "[fe80::1%12]", None),
])
def test_the_login_requests_go_to_the_address(monkeypatch, address, host, port):
    from xv.arm.quorvane import Quorvane
    monkeypatch.setattr("time.sleep", lambda seconds: None)
    with responses.RequestsMock(assert_all_requests_are_fired=False) as service:
        for method in (responses.GET, responses.POST):
            service.add(method, re.compile(".*"), json={"return": False, "reason": "refused by the test"})
        try:
            Quorvane.getCid(address, "operator", "ctrl-pass-9")
        except (Exception, SystemExit):
            pass  # a refused login ends as it ends: only where it went matters here
        urls = [call.request.url for call in service.calls]
    assert urls
    # what requests prepared, read back as the connection pool reads it: the host and zone it connects to
    assert {(parse_url(url).scheme, parse_url(url).host, parse_url(url).port) for url in urls} == {("https", host, port)}
    assert all(parse_url(url).path in ("/v1/api", "/v2/api") for url in urls), urls
