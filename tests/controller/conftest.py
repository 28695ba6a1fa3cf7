"""Fixtures of the controller-client tests: the HTTPS fake, recorded waits and log records."""
import logging
import time

import pytest


@pytest.fixture(autouse=True)
def fresh_known_secrets(monkeypatch):
    """Each test starts with no secret or user known to the process: the client adds every password,
    token and session id it learns to the process's store (xv._secrets), and every user it logs in as
    to xv._secret_users, which mask them in every text from then on; a short test password must not
    mask the texts of a later test."""
    import xv
    from xv.arm.quorvane import Quorvane
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    monkeypatch.setattr(xv, "_secret_users", [], raising=False)
    monkeypatch.setattr(Quorvane, "_secrets", [])



class Records(logging.Handler):
    """Every record of one logger, as (level name, message)."""

    def __init__(self):
        super().__init__(logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append((record.levelname, record.getMessage()))

    def lines(self, level=None):
        return [m for lv, m in self.records if level is None or lv == level]


def _capture(monkeypatch, name):
    handler = Records()
    logger = logging.getLogger(name)
    monkeypatch.setattr(logger, "level", logging.DEBUG)
    # the loggers keep their answers to isEnabledFor per level: a level set by hand must clear them
    logger.manager._clear_cache()
    logger.addHandler(handler)
    return handler, logger


@pytest.fixture
def qlog(monkeypatch):
    """The records of the client's logger "xv.arm.quorvane"."""
    handler, logger = _capture(monkeypatch, "xv.arm.quorvane")
    yield handler
    logger.removeHandler(handler)


@pytest.fixture
def retry_log(monkeypatch):
    """The records of the retry facility's default logger "retry.api"."""
    handler, logger = _capture(monkeypatch, "retry.api")
    yield handler
    logger.removeHandler(handler)


@pytest.fixture
def sleeps(monkeypatch):
    """time.sleep patched to return at once; the list of the waits asked for."""
    waits = []
    monkeypatch.setattr(time, "sleep", waits.append)
    return waits
