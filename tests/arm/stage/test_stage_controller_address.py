"""The staging command's controller address is text of a host name or an address (with an optional
port), at most 253 characters: anything else ends a forward run with one line naming the key, status
1, before the login and before any request to Azure."""
import pytest

from arm.stage.test_stage import stage, staging_yaml, world  # noqa: F401  (the staging test bed)


@pytest.mark.parametrize("value, shown", [
    ([], "[]"),
    (123, "123"),
    (True, "True"),
    ("h" * 254, "'" + "h" * 99 + "... (256 characters)"),
    ("127.0.0.1/v1", "'127.0.0.1/v1'"),
    ("127.0.0.1 ; rm", "'127.0.0.1 ; rm'"),
    ("[::1]:70000", "'[::1]:70000'"),
])
def test_a_controller_ip_that_is_no_host_ends_before_the_login(arm, controller, world, stage, value, shown):
    r = stage(data=staging_yaml(arm, controller, controller_ip=value))
    assert r.status == 1, r.output
    assert (f"controller_ip must be a host name or an address (IPv4, IPv6), with an optional port, at most 253 "
            f"characters, not {shown}") in r.output
    assert "Traceback" not in r.output
    assert controller.calls() == []
    assert arm.writes() == []

