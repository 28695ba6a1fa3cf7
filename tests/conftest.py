"""Shared test bed: offline AWS and Azure settings (with a proxy tripwire), command runner, moto's server
on 127.0.0.1 (its gaps filled), the controller fake and the Resource Manager stand-in."""
import os
import signal
import subprocess
import sys
from dataclasses import dataclass
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parent
REPO = TESTS.parent
# tests/ so tests can import fakes.*
sys.path.insert(0, str(TESTS))

# the fixtures of the controller fake (controller_server, controller) and of the Resource Manager
# stand-in (arm_server, arm) for every test
pytest_plugins = ["fakes.controller", "fakes.arm"]

import xv  # noqa: E402
from fakes.moto_server import MotoServer, offline_settings, variables_to_drop  # noqa: E402

# A suite started in the background of a shell without job control (`bash scripts/test.sh &`) has
# Ctrl-C ignored, and every command it runs would inherit that: the tests that press Ctrl-C in a
# command would wait in vain. With a handler here, each command starts with the default again.
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)

if Path(xv.__file__).resolve().is_relative_to(REPO / "src"):
    raise RuntimeError("xv is imported from the source tree; run the tests against the installed package")


@pytest.fixture(scope="session", autouse=True)
def moto_gaps_filled():
    """moto with the operations and options it lacks filled in (fakes.moto_patches), for every test
    alike: its server and mock_aws run in this process."""
    from fakes.moto_patches import fill_gaps
    fill_gaps()


@pytest.fixture(autouse=True)
def fresh_aws_handles():
    """Each test starts without the boto3 handles, role credentials and transit-gateway reads that
    the AWS side keeps for a run: in one test process, a later test must not get a client an earlier
    one stubbed or watched, nor an answer from an earlier test's world."""
    from xv.aws import Aws
    from xv.sharedlib import Common
    Common.forgetHandles()
    Aws.forgetReads()
    yield
    Common.forgetHandles()
    Aws.forgetReads()


@pytest.fixture(autouse=True)
def offline_aws(monkeypatch, tmp_path_factory):
    """No test can reach a real account: fake credentials, no profiles, no config files, no endpoint
    settings of the operator's (fakes.moto_server)."""
    for name in variables_to_drop(os.environ):
        monkeypatch.delenv(name)
    for name, value in offline_settings(str(tmp_path_factory.getbasetemp() / "no-aws-config")).items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("PYTHONPATH", raising=False)


# Azure settings of the operator's that would send the SDK elsewhere or sign in another way.
AZURE_VARIABLES = ("XV_ARM_ENDPOINT", "XV_ARM_AUTHORITY", "AZURE_AUTHORITY_HOST", "AZURE_TENANT_ID",
                   "AZURE_CLIENT_ID", "AZURE_CLIENT_SECRET", "AZURE_CLIENT_CERTIFICATE_PATH",
                   "AZURE_USERNAME", "AZURE_PASSWORD", "AZURE_FEDERATED_TOKEN_FILE",
                   "AZURE_REGIONAL_AUTHORITY_NAME", "AZURE_SUBSCRIPTION_ID", "IDENTITY_ENDPOINT",
                   "IDENTITY_HEADER", "MSI_ENDPOINT", "MSI_SECRET")


@pytest.fixture(autouse=True)
def offline_azure(monkeypatch):
    """No Azure setting of the operator's, and a fresh Azure configuration context, in every test; the
    `arm` fixture points the endpoint setting at the stand-in."""
    for name in AZURE_VARIABLES:
        monkeypatch.delenv(name, raising=False)
    from xv.arm.res import ConfigContext
    monkeypatch.setattr(ConfigContext.ConfigContext, "instance", None)


@pytest.fixture(autouse=True)
def xv_loggers_enabled():
    """A logging set-up an earlier in-process test applied (dictConfig disables the loggers it does not
    name) must not silence the xv loggers a later test of the same worker reads."""
    import logging
    for name, logger in list(logging.root.manager.loggerDict.items()):
        if (name == "xv" or name.startswith("xv.")) and isinstance(logger, logging.Logger):
            logger.disabled = False
    # levels an earlier test set by hand leave answers in the loggers' isEnabledFor caches
    logging.root.manager._clear_cache()


@pytest.fixture(autouse=True)
def fresh_known_secrets(monkeypatch):
    """The secrets a test's credentials, tokens and controller logins add to the process's known
    secrets (masked in every text) go with the test: a short one must not mask a later test's text."""
    import xv
    from xv.arm.quorvane import Quorvane
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    monkeypatch.setattr(xv, "_secret_users", [], raising=False)
    monkeypatch.setattr(Quorvane, "_secrets", [])


@dataclass
class Result:
    """What a command run left: exit status, its output and the folder it ran in."""

    status: int
    stdout: str
    stderr: str
    cwd: Path

    @property
    def output(self):
        return self.stdout + self.stderr


class Runner:
    """Runs xv the way an operator does: a separate interpreter, in a folder of the test's own."""

    def __init__(self, cwd):
        self.cwd = Path(cwd)

    def _run(self, argv, env=None, cwd=None, stdin=None, timeout=300):
        """`env` adds to the test's environment; a value None removes the variable."""
        full_env = dict(os.environ)
        full_env.update(env or {})
        full_env = {k: v for k, v in full_env.items() if v is not None}
        proc = subprocess.run([sys.executable, *map(str, argv)], cwd=cwd or self.cwd, env=full_env,
                              input=stdin, capture_output=True, text=True, timeout=timeout)
        return Result(proc.returncode, proc.stdout, proc.stderr, Path(cwd or self.cwd))

    def module(self, name, *args, **kw):
        """python -m <name> args..."""
        return self._run(["-m", name, *args], **kw)

    def code(self, source, *args, **kw):
        """python -c <source> args... (a small driver)."""
        return self._run(["-c", source, *args], **kw)


@pytest.fixture
def run(tmp_path):
    """A Runner working in the test's tmp_path."""
    return Runner(tmp_path)


@pytest.fixture(scope="session")
def moto_server():
    server = MotoServer()
    server.start()
    yield server
    server.stop()


@pytest.fixture
def aws_server(moto_server, monkeypatch):
    """A clean moto server; boto3 in the test and in its subprocesses talks to it."""
    moto_server.reset()
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_server.url)
    return moto_server


def pytest_collection_modifyitems(config, items):
    """A test marked `serial` (run apart from the parallel workers by scripts/test.sh) says why."""
    for item in items:
        mark = item.get_closest_marker("serial")
        if mark is not None and not (mark.kwargs.get("reason") or mark.args):
            raise pytest.UsageError(f"{item.nodeid}: @pytest.mark.serial needs reason=... (why it cannot run "
                                    "beside other tests)")
