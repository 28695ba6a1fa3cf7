"""Pings between machines through the harness's SSH functions."""
import pytest

import xv.arm.lib.vnet_testkit as kit

INFO = [{"service_name": "INST-1-2"}, {"rsv_ip_addr": "192.0.2.10"}, {"vnet_subnet_ip": "10.1.2.4"}]


def test_vpn_ping(harness, logger, lines):
    harness.ping_result = "3 packets received"
    assert kit.vpn_ping_user_instance(logger, "sb1", "192.0.2.20", "ubuntu", "pw", INFO) == "3 packets received"
    assert harness.ssh == [("launch", (logger, "192.0.2.20", "ubuntu", "pw"), {}),
                           ("ping", (logger, "ssh-client-1", "10.1.2.4", "sb1"), {}),
                           ("close", (logger, "ssh-client-1"), {})]
    assert lines() == []


def test_ping_between_vm_defaults(harness, logger):
    assert kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu", instance_ip="10.1.2.5") is True
    assert harness.ssh[0] == ("launch", (logger, "192.0.2.20", "ubuntu", None, None), {})
    assert harness.ssh[1] == ("ping", (logger, "ssh-client-1", "10.1.2.5", "sb1"), {"retry": 10})
    harness.ssh.clear()
    kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu", "pw", "10.1.2.5", 3, "/keys/id")
    assert harness.ssh[0][1][-1] == "/keys/id" and harness.ssh[1][2] == {"retry": 3}


@pytest.mark.parametrize("target, error", [
    (None, "Can't find a user instance in VNet sb1"),
    ("", "Can't find a user instance in VNet sb1"),
    ("10.1.2.300", "invalid address 10.1.2.300 for a user instance in VNet sb1"),
    ("10.1.2.4; reboot", "invalid address 10.1.2.4; reboot for a user instance in VNet sb1"),
    ("-c 1000000 10.1.2.4", "invalid address -c 1000000 10.1.2.4 for a user instance in VNet sb1"),
])
def test_bad_targets_never_log_in(harness, logger, lines, target, error):
    info = INFO[:2] + [{"vnet_subnet_ip": target}]
    assert kit.vpn_ping_user_instance(logger, "sb1", "192.0.2.20", "ubuntu", "pw", info) is False
    assert kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu", "pw", target) is False
    assert lines("ERROR") == [error, error]
    assert harness.ssh == []


def test_refused_login_and_failed_ping(harness, logger, lines):
    harness.ssh_client = None
    assert kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu", "pw", "10.1.2.5") is False
    assert lines("ERROR") == ["Failed to ssh into the instance"]
    assert [c[0] for c in harness.ssh] == ["launch"]

    harness.ssh.clear()
    harness.ssh_client = "ssh-client-2"
    harness.ping_result = False
    assert kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu", "pw", "10.1.2.5") is False
    assert [c[0] for c in harness.ssh] == ["launch", "ping", "close"]   # the result comes after the close

    harness.ssh.clear()
    harness.ping_result = OSError("channel closed")
    with pytest.raises(OSError):
        kit.vpn_ping_user_instance(logger, "sb1", "192.0.2.20", "ubuntu", "pw", INFO)
    assert [c[0] for c in harness.ssh] == ["launch", "ping", "close"]


def test_harness_module_missing(harness, logger, monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "autotest.lib.vpc_utils", None)
    with pytest.raises(ImportError):
        kit.ping_between_vm(logger, "sb1", "192.0.2.20", "ubuntu")
    monkeypatch.delitem(sys.modules, "tests.main")
    monkeypatch.setitem(sys.modules, "tests.main", None)
    with pytest.raises(ImportError):
        kit.get_vnet_name_with_local_ip("sb1")
