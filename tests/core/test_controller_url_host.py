"""The controller's address as the host of its URLs: a bare IPv6 address goes in brackets (a URL
cannot hold it bare), every other form as it is written."""
import re

import pytest
import responses


@pytest.mark.parametrize("address, base", [
    ("::1", "https://[::1]/"),
    ("2001:db8::10", "https://[2001:db8::10]/"),
    ("[::1]:8443", "https://[::1]:8443/"),
    ("127.0.0.1:8443", "https://127.0.0.1:8443/"),
    ("ctrl-1.example.internal", "https://ctrl-1.example.internal/"),
])
def test_the_login_requests_go_to_the_address(monkeypatch, address, base):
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
    assert all(url.startswith(base) for url in urls), urls
