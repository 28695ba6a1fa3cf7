"""Log capture shared by the common-helper tests."""
import logging

import pytest


@pytest.fixture(autouse=True)
def _caplog_all(caplog):
    caplog.set_level(logging.DEBUG, logger="xv")

