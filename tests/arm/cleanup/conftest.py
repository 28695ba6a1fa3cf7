"""Test bed of the Azure cleanup: the command run as a subprocess against the Resource Manager
stand-in (real SDK over HTTPS) with its YAML and world from scripts/azure_cleanup_world.py, and the
library in-process with the stand-in principal's credentials and its log lines.
"""
import logging
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))
from armclean_helpers import Cleanup, aw, cw  # noqa: E402



@pytest.fixture
def cleanup(run, arm, tmp_path):
    return Cleanup(run, arm, tmp_path)


@pytest.fixture
def app(arm, cleanup):
    """The app1 world (azure_cleanup_world.app1) with its account's revert record."""
    app = cw.app1(arm)
    app.revert = cw.revert_record(cleanup.output, app.account)
    return app


# ---- in-process -----------------------------------------------------------------------------------

class Lines(logging.Handler):
    """The library's log records as (level name, message)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def at(self, level):
        return [m for lv, m in self.records if lv == level]


@pytest.fixture
def lines():
    handler = Lines()
    logger = logging.getLogger("xv.arm.teardownlib")
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    yield handler
    logger.removeHandler(handler)
    logger.setLevel(old)


@pytest.fixture
def CU(arm, monkeypatch):
    """CleanUp with DryRun off, no real waits, and the configuration context holding the stand-in
    principal's credential for every subscription."""
    from xv.arm import teardownlib
    from xv.arm.res.ConfigContext import ConfigContext

    monkeypatch.setattr(teardownlib.CleanUp, "DryRun", False)
    monkeypatch.setattr("time.sleep", lambda s: None)
    monkeypatch.setenv(aw.SECRET_ENV, arm.SECRET)
    record = {"secret_env": aw.SECRET_ENV, "app_id": arm.CLIENT, "dir_id": arm.TENANT}
    ConfigContext().setSubscriptionMap({"quorvane": dict(record, sub_id="quorvane")})
    return teardownlib.CleanUp


@pytest.fixture
def cred(CU, arm):
    from xv.arm.res.ConfigContext import ConfigContext
    return ConfigContext().generateAzureCredential(arm.SUB)


@pytest.fixture
def nc(cred):
    """The network client of the subscription, as the cleanup command makes it."""
    from xv.arm import teardownlib
    from xv.arm.res.ConfigContext import armEndpoint
    return teardownlib.NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint())
