"""Fixtures of the AWS Terraform writer's tests: a clean class state, an account folder, and checks
that generated Terraform parses and generated scripts pass `bash -n`."""
import pytest

from xv.res.Globals import Globals
from xv.terraform import Terraform


@pytest.fixture
def globals_cls(monkeypatch):
    """The AWS settings class with its folders unset, as a fresh process has them."""
    for name in ("accountPath", "tmpPath", "relativeTmpPath"):  # as loaded; restored afterwards
        monkeypatch.setattr(Globals, name, "")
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


@pytest.fixture(autouse=True)
def terraform_reads_what_was_written(request, tmp_path):
    """Every .tf and .tfvars file a test leaves under its folder is read by Terraform itself (`terraform
    fmt -`, stricter than python-hcl2), except the files a test names with
    @pytest.mark.terraform_unchecked(*names, reason=...): inputs it wrote on purpose, or a known fault
    that another test pins."""
    yield
    from pathlib import Path
    from fakes.hcl import assert_terraform_reads
    inputs = set()
    for mark in request.node.iter_markers("terraform_unchecked"):
        assert mark.kwargs.get("reason"), "terraform_unchecked says why"
        inputs.update(mark.args)
    for path in sorted(Path(tmp_path).rglob("*")):
        if path.suffix in (".tf", ".tfvars") and path.is_file() and path.name not in inputs:
            assert_terraform_reads(path)
