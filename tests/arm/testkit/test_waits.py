"""Waits on the classic interface: asynchronous operations, deployments, role instances."""
from types import SimpleNamespace

import pytest

import xv.arm.lib.vnet_testkit as kit
from fakes.classic import ALLOCATION_FAILURE, ClassicError


@pytest.fixture
def sms(classic):
    return classic.sms_class("sub-classic-1", "cert.pem")


@pytest.mark.parametrize("statuses, bound, result, polls, error", [
    (["Succeeded"], 5, "Succeeded", 1, None),
    (["InProgress"], 0, "Failed", 1, "timeout for async wait......"),
    (["InProgress"], 3, "Failed", 4, "timeout for async wait......"),
    (["InProgress", "InProgress", ("Failed", ALLOCATION_FAILURE)], 10, ALLOCATION_FAILURE, 3,
     "Asynchronous operation error code: " + ALLOCATION_FAILURE),
    # the SDK's operation always carries an error object; an empty code is no code
    ([("Failed", "")], 10, "Failed", 1, "Asynchronous operation did not succeed.....Failed"),
    (["InProgress", ("Cancelled", "")], 10, "Failed", 2, "Asynchronous operation did not succeed.....Cancelled"),
])
def test_wait_for_async(classic, sms, logger, lines, sleeps, statuses, bound, result, polls, error):
    request_id = classic.request(*statuses)
    assert kit.wait_for_async(logger, sms, request_id, bound) == result
    assert len(classic.called("get_operation_status")) == polls
    assert sleeps == [2] * (polls - 1)
    assert lines("ERROR") == ([] if error is None else [error])


def test_wait_for_async_without_error_object_and_client_errors(classic, sms, logger, lines, sleeps):
    classic.on("get_operation_status", SimpleNamespace(status="Failed", error=None))
    assert kit.wait_for_async(logger, sms, "req-x", 5) == "Failed"
    classic.on("get_operation_status", SimpleNamespace(status="InProgress"), ClassicError("unknown request"))
    with pytest.raises(ClassicError):
        kit.wait_for_async(logger, sms, "req-x", 5)
    assert sleeps == [2]


def test_wait_for_deployment(classic, sms, logger, lines, sleeps):
    classic.deployment_states.extend(["Deploying", "Starting", "Running"])
    assert kit.wait_for_deployment(logger, sms, "svc", "dep", "Running") is True
    assert sleeps == [5, 5]
    assert lines("INFO") == ["vm and cs are svc dep and state is Running"]
    assert classic.called("get_deployment_by_name")[0] == (("svc", "dep"), {})

    sleeps.clear()
    classic.deployment_states.clear()
    classic.deployment_states.append("Suspended")
    assert kit.wait_for_deployment(logger, sms, "svc", "dep", "Running") is False
    assert sleeps == [5] * 360
    assert lines("ERROR") == ["Azure timeout waiting for deployment status."]


def test_wait_for_role(classic, sms, logger, lines, sleeps):
    classic.role_states.extend([None, "Provisioning", "ReadyRole"])   # None: not listed yet
    assert kit.wait_for_role(logger, sms, "svc", "svc", "svc", 10) is True
    assert sleeps == [5, 5]
    classic.role_states.clear()
    classic.role_states.append("StoppedVM")
    assert kit.wait_for_role(logger, sms, "svc", "svc", "svc", 10, status="StoppedVM") is True
    assert kit.wait_for_role(logger, sms, "svc", "svc", "svc", 0) is False
    assert lines("ERROR") == ["Azure timeout waiting for role instance status."]


def test_role_instance_status():
    instances = [SimpleNamespace(instance_name="a", instance_status="ReadyRole"),
                 SimpleNamespace(instance_name="b", instance_status="Busy"),
                 SimpleNamespace(instance_name="b", instance_status="Later")]
    assert kit.get_role_instance_status(SimpleNamespace(role_instance_list=instances), "b") == "Busy"
    assert kit.get_role_instance_status(SimpleNamespace(role_instance_list=[]), "a") is None


def test_vm_ready(classic, sms, logger, lines, sleeps):
    classic.role_states.extend([None, "ReadyRole"])
    assert kit.wait_for_vm_to_be_ready(logger, sms, "INST-1-2", "Running") is True
    assert lines("INFO") == ["vm_name is INST-1-2 and state is Running", "vm and cs are INST-1-2 INST-1-2 and state is Running",
                             "VM is ready: INST-1-2"]


def test_vm_ready_stops_at_a_deployment_time_out(classic, sms, logger, lines, sleeps):
    classic.deployment_states.append("Suspended")
    assert kit.wait_for_vm_to_be_ready(logger, sms, "vm", "Running") is False
    assert len(classic.called("get_deployment_by_name")) == 361          # the role wait never started
    assert not any(line.startswith("VM is ready") for line in lines())


def test_vm_ready_waits_an_hour_for_the_role(classic, sms, logger, lines, sleeps):
    classic.role_states.append(None)
    assert kit.wait_for_vm_to_be_ready(logger, sms, "vm", "Running") is False
    assert sleeps == [5] * 720
    assert lines("ERROR") == ["Azure timeout waiting for role instance status."]
