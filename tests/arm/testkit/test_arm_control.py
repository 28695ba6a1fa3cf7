"""Resource Manager machines and routes, through the real SDK against the local stand-in."""
import logging

import pytest
from azure.core.exceptions import ClientAuthenticationError

import xv.arm.lib.vnet_testkit as kit


@pytest.fixture
def no_waits(monkeypatch):
    monkeypatch.setattr("time.sleep", lambda s: None)


def actions(arm):
    return [(c.method, c.path) for c in arm.writes()]


def test_stop_and_start_send_the_actions(arm, no_waits):
    vm = arm.vm(arm.SUB, "rg1", "vm1")
    assert kit.stop_vm(arm.SUB, "rg1", "vm1", arm.TENANT, arm.CLIENT, arm.SECRET) is None
    assert actions(arm) == [("POST", vm["id"] + "/powerOff")]
    assert kit.start_vm(SUBSCRIPTION_ID=arm.SUB, GROUP_NAME="rg1", VM_NAME="vm1", TENANT_ID=arm.TENANT,
                        CLIENT=arm.CLIENT, KEY=arm.SECRET) is None
    assert actions(arm) == [("POST", vm["id"] + "/powerOff"), ("POST", vm["id"] + "/start")]


def test_delete_one_route(arm, no_waits, caplog, capsys):
    caplog.set_level(logging.DEBUG)
    table = arm.route_table(arm.SUB, "rg1", "rt1")
    # routes seeded one by one: the stand-in gives them their ids this way
    for name, prefix in (("r1", "10.9.0.0/16"), ("r2", "10.8.0.0/16")):
        arm.seed(table["id"] + "/routes/" + name, {"properties": {
            "addressPrefix": prefix, "nextHopType": "VirtualAppliance", "nextHopIpAddress": "10.0.0.4"}})
    logger = logging.getLogger("harness")
    assert kit.del_azure_route_table(logger, arm.SUB, "rg1", "rt1", "r1", arm.TENANT, arm.CLIENT, arm.SECRET) is None
    assert actions(arm) == [("DELETE", table["id"] + "/routes/r1")]
    left = arm.get(table["id"])["properties"]["routes"]
    assert [r["name"] for r in left] == ["r2"]
    harness_lines = [r.getMessage() for r in caplog.records if r.name == "harness"]
    assert len(harness_lines) == 1 and harness_lines[0].startswith("response<")
    # neither the client secret nor a token shows anywhere
    output = caplog.text + "".join(capsys.readouterr())
    for secret in [arm.SECRET, *arm.tokens]:
        assert secret not in output


def test_wrong_secret_reaches_the_caller(arm, no_waits, caplog):
    arm.vm(arm.SUB, "rg1", "vm1")
    with pytest.raises(ClientAuthenticationError):
        kit.stop_vm(arm.SUB, "rg1", "vm1", arm.TENANT, arm.CLIENT, "wrong-secret")
    assert actions(arm) == []
    assert "wrong-secret" not in caplog.text
