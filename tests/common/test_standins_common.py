"""Stand-ins this module's callers rely on: the Azure context and credential, the Azure settings
layout and the CIDR list type."""
import logging

import pytest

from xv.arm.res.ConfigContext import ConfigContext
from xv.arm.res.Globals import Globals
from xv.core.config import CIDRList


def test_azure_context_credentials(monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    ctx = ConfigContext()
    assert ctx is ConfigContext()
    ctx.setSubscriptionMap({
        "s1": {"secret_env": "SEC1", "secret_data_src": "", "app_id": "a1", "dir_id": "d1", "sub_id": "s1", "apps": "x"},
        "quorvane": {"secret_env": "SEC0", "secret_data_src": "", "app_id": "a0", "dir_id": "d0",
                     "sub_id": "quorvane", "apps": "quorvane"}})
    monkeypatch.setenv("SEC1", "very-secret-1")
    monkeypatch.delenv("SEC0", raising=False)
    cred = ctx.generateAzureCredential("s1")
    assert cred.getSubId() == "s1" and "very-secret-1" not in repr(cred)
    assert ctx.generateAzureCredential("s2") is None
    assert "SEC0" in caplog.text and "very-secret" not in caplog.text
    ctx.setSubscriptionMap({})
    assert ctx.generateAzureCredential("s1") is None


def test_azure_globals_layout():
    Globals.setupAccountPath("out/sub", None)
    assert (Globals.getTmpPath(), Globals.getRelativeTmpPath()) == ("out/sub/tmp", "tmp")
    Globals.setupAccountPath("out/sub", "x-yaml")
    assert (Globals.getTmpPath(), Globals.getRelativeTmpPath()) == ("out/sub/tmp/tmp-x-yaml", "tmp/tmp-x-yaml")


def test_cidr_list():
    assert CIDRList(["10.0.0.0/8", " 192.168.0.0/16"]) == ["10.0.0.0/8", "192.168.0.0/16"]
    with pytest.raises(ValueError):
        CIDRList(["10.0.0.1/8"])
