"""Test bed of the AWS operations: the Aws class, its log lines, the Terraform writer's hand-overs
and the AWS calls a client is asked for."""
import logging

import pytest

from xv.aws import Aws


@pytest.fixture
def aws(monkeypatch):
    """The Aws class with DryRun back at its loaded value after the test."""
    monkeypatch.setattr(Aws, "DryRun", False)
    return Aws


@pytest.fixture
def dry(aws):
    aws.setDryRun()
    return aws


@pytest.fixture
def lines(caplog):
    """(level name, message) of every record logged on xv.aws."""
    caplog.set_level(logging.DEBUG, logger="xv")

    def get():
        return [(r.levelname, r.getMessage()) for r in caplog.records if r.name == "xv.aws"]

    return get


class TerraformCalls:
    """Patches the Terraform writer's reader and writers and keeps what they were handed."""

    def __init__(self, monkeypatch, discovery):
        from xv.terraform import Terraform
        self.discovery = discovery
        self.subnet = []
        self.main = []
        self.reads = 0

        def read(cls):
            self.reads += 1
            return self.discovery

        monkeypatch.setattr(Terraform, "readDiscoveryInfo", classmethod(read))
        monkeypatch.setattr(Terraform, "createSubnetAssociationTf", classmethod(lambda cls, d: self.subnet.append(d)))
        monkeypatch.setattr(Terraform, "createMainRtbAssociationTf", classmethod(lambda cls, d: self.main.append(d)))


@pytest.fixture
def terraform(monkeypatch):
    def make(discovery=None):
        return TerraformCalls(monkeypatch, {} if discovery is None else discovery)
    return make


class CallCounter:
    """Counts the AWS operations a boto3 client is asked for, with their parameters, through
    botocore's before-parameter-build event (it fires for stubbed clients too)."""

    MUTATING = ("Create", "Delete", "Put", "Replace", "Associate", "Disassociate", "Enable", "Disable",
                "Modify", "Upload", "Copy")

    def __init__(self, *clients):
        self.calls = []
        for client in clients:
            self.watch(client)

    def watch(self, client):
        """Counts the calls of one more client from now on."""
        client.meta.events.register("before-parameter-build.*.*", self._seen)

    def _seen(self, model, params, **kw):
        self.calls.append((model.name, params))

    def names(self):
        return [n for n, _ in self.calls]

    def mutating(self):
        return [n for n in self.names() if n.startswith(self.MUTATING)]


@pytest.fixture
def counter():
    return CallCounter
