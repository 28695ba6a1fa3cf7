"""Test-only stand-ins for modules of other branches that this branch may not have merged yet.

On a ``PYTHONPATH`` the interpreter imports this file at start-up; each stand-in is installed only
when the real module cannot be found, so once the real modules are in the installed package these
shims do nothing. They give exactly what the account-folder hooks load: names to bind, and the
dry-run flag of the AWS settings class.
"""
import importlib.util
import sys
import types


def _missing(name):
    try:
        return importlib.util.find_spec(name) is None
    except ImportError:
        return True


def _module(name, **attrs):
    mod = types.ModuleType(name)
    mod.__dict__.update(attrs)
    sys.modules[name] = mod


class Globals:
    """The process-wide dry-run flag of the AWS settings."""

    DryRun = False

    @classmethod
    def setDryRun(cls, dryRun):
        cls.DryRun = dryRun

    @classmethod
    def getDryRun(cls):
        return cls.DryRun


class _Named:
    pass


def install():
    if _missing("xv.res.Globals"):
        _module("xv.res.Globals", Globals=Globals)
    for module, name in (("xv.aws", "Aws"), ("xv.terraform", "Terraform"),
                         ("xv.routingtables", "RoutingTables"),
                         ("xv.res.QuorvaneProviderVersion", "QuorvaneProviderVersion")):
        if _missing(module):
            _module(module, **{name: type(name, (_Named,), {})})


install()
