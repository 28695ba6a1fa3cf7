"""Fixtures of the AWS Terraform writer's tests: a clean class state, an account folder, and checks
that generated Terraform parses and generated scripts pass `bash -n`."""
import sys
import types

import pytest

from xv.terraform import Terraform


def _fake_globals_module():
    """Test-only stand-in of xv.res.Globals, used while the records module is not built in this tree:
    the three folder values and setupAccountPath as the settings class gives them."""
    class Globals:
        accountPath = ""
        tmpPath = ""
        relativeTmpPath = ""

        @classmethod
        def setupAccountPath(cls, target, tag):
            cls.accountPath = target
            if tag is None:
                cls.tmpPath, cls.relativeTmpPath = f"{target}/tmp", "tmp"
            else:
                cls.tmpPath, cls.relativeTmpPath = f"{target}/tmp/tmp-{tag}", f"tmp/tmp-{tag}"

        @classmethod
        def getAccountPath(cls):
            return cls.accountPath

        @classmethod
        def getTmpPath(cls):
            return cls.tmpPath

    mod = types.ModuleType("xv.res.Globals")
    mod.Globals = Globals
    return mod


@pytest.fixture
def globals_cls(monkeypatch):
    """The AWS settings class: the real one when it is built, else the test-only stand-in."""
    try:
        from xv.res.Globals import Globals
    except ImportError:
        mod = _fake_globals_module()
        monkeypatch.setitem(sys.modules, "xv.res.Globals", mod)
        Globals = mod.Globals
    for name in ("accountPath", "tmpPath", "relativeTmpPath"):
        monkeypatch.setattr(Globals, name, getattr(Globals, name))
    return Globals


@pytest.fixture
def tf(monkeypatch, globals_cls):
    """Terraform with the state of a freshly loaded module; restored after the test."""
    monkeypatch.setattr(Terraform, "DryRun", False)
    monkeypatch.setattr(Terraform, "base", "")
    monkeypatch.setattr(Terraform, "template", "")
    if "tmp" in vars(Terraform):
        monkeypatch.delattr(Terraform, "tmp")
    else:  # restores the "no value" state afterwards
        monkeypatch.setattr(Terraform, "tmp", None, raising=False)
        monkeypatch.delattr(Terraform, "tmp")
    return Terraform


@pytest.fixture
def account(tf, globals_cls, tmp_path):
    """An account folder B (existing, work folder not yet created) set up as the cut-over does it."""
    base = tmp_path / "out" / "444455556666"
    base.mkdir(parents=True)
    globals_cls.setupAccountPath(str(base), None)
    tf.setupAccountPath()
    tf.terraformTemplateExist("generic")
    return base
