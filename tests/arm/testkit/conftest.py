"""Fixtures of the test-environment functions: the harness modules they import inside their calls
(tests.main, autotest.lib.vpc_utils) as small modules in sys.modules, the classic fakes in place of
the SDK client and the HTTPS connection, and time.sleep recorded instead of waited."""
import logging
import sys
import types
from types import SimpleNamespace

import pytest
import trustme

import xv.arm.lib.vnet_testkit as kit
from fakes.classic import Classic


@pytest.fixture(scope="session")
def pems(tmp_path_factory):
    """The management certificate (certificate and key in one PEM file) and the certificate of the
    harness's SSH key."""
    folder = tmp_path_factory.mktemp("classic-certs")
    ca = trustme.CA()
    management = folder / "management.pem"
    ca.issue_cert("harness.invalid").private_key_and_cert_chain_pem.write_to_path(str(management))
    ssh_cert = folder / "ssh-key.crt"
    ca.issue_cert("ubuntu.invalid").cert_chain_pems[0].write_to_path(str(ssh_cert))
    return SimpleNamespace(management=str(management), ssh_cert=str(ssh_cert))


@pytest.fixture
def harness(monkeypatch, pems):
    """tests.main with its `variables`, and autotest.lib.vpc_utils whose SSH functions record their
    calls in `harness.ssh` (the login answers `harness.ssh_client`, the ping `harness.ping_result`)."""
    h = SimpleNamespace(ssh=[], ssh_client="ssh-client-1", ping_result=True)
    h.variables = {
        "azure_subscription_id": "sub-classic-1",
        "azure_cert_path": pems.management,
        "azure_account_name": "harness-account",
        "brinnet_ip": "10.20.30.40",
        "azure_ssh_cert_path": pems.ssh_cert,
    }
    main = types.ModuleType("tests.main")
    main.variables = h.variables
    vpc_utils = types.ModuleType("autotest.lib.vpc_utils")

    def launch_ssh_client(*args):
        h.ssh.append(("launch", args, {}))
        return h.ssh_client

    def ping_aws_user_instance(*args, **kwargs):
        h.ssh.append(("ping", args, kwargs))
        if isinstance(h.ping_result, BaseException):
            raise h.ping_result
        return h.ping_result

    def close_ssh_client(*args):
        h.ssh.append(("close", args, {}))

    vpc_utils.launch_ssh_client = launch_ssh_client
    vpc_utils.ping_aws_user_instance = ping_aws_user_instance
    vpc_utils.close_ssh_client = close_ssh_client
    # parent packages only where the session has none (pytest may hold a "tests" package already)
    for parent in ("tests", "autotest", "autotest.lib"):
        if parent not in sys.modules:
            monkeypatch.setitem(sys.modules, parent, types.ModuleType(parent))
    monkeypatch.setitem(sys.modules, "tests.main", main)
    monkeypatch.setitem(sys.modules, "autotest.lib.vpc_utils", vpc_utils)
    return h


@pytest.fixture
def sleeps(monkeypatch):
    """Every time.sleep of the call, in seconds, instead of waiting."""
    slept = []
    monkeypatch.setattr("time.sleep", slept.append)
    return slept


@pytest.fixture
def classic(monkeypatch, harness, sleeps):
    """The classic world: its client class in place of ServiceManagementService, its connection in
    place of http.client.HTTPSConnection."""
    world = Classic()
    monkeypatch.setattr(kit, "ServiceManagementService", world.sms_class)
    monkeypatch.setattr("http.client.HTTPSConnection", world.https_class)
    return world


@pytest.fixture
def logger(caplog):
    """The harness's logger; its records are in caplog."""
    caplog.set_level(logging.DEBUG, logger="harness")
    return logging.getLogger("harness")


@pytest.fixture
def lines(caplog, logger):
    """lines(level=None): the finished texts of the harness logger's records, at one level if given."""
    def pick(level=None):
        return [r.getMessage() for r in caplog.records
                if r.name == "harness" and (level is None or r.levelname == level)]
    return pick
