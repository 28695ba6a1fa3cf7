"""The class Terraform, its state, the template loader and the template-folder choice."""
import os
import textwrap

import pytest

from xv.sharedlib import Common
from xv.terraform import Terraform


def test_state_when_loaded(run):
    src = textwrap.dedent("""
        from xv.terraform import Terraform
        from xv.sharedlib import Common
        assert Terraform.DryRun is False and Terraform.base == "" and Terraform.template == ""
        assert Terraform.XvPath == str(Common.get_data_path())
        assert not hasattr(Terraform, "tmp")
        assert list(k for k in vars(Terraform) if k in
                    ("DryRun", "XvPath", "base", "S3_BACKEND", "template")) == [
            "DryRun", "XvPath", "base", "S3_BACKEND", "template"]
        for op in (Terraform.readRevertInfo, Terraform.isRevertInfoExist, Terraform.deleteUndoSubnetAssociationTf):
            try:
                op()
            except AttributeError:
                pass
            else:
                raise SystemExit(op.__name__ + " ran without a work folder")
        print("ok")
    """)
    result = run.code(src)
    assert result.status == 0 and result.stdout == "ok\n", result.output


def test_s3_backend_constant():
    assert Terraform.S3_BACKEND == 'terraform {\n  backend "s3" {}\n}\n' and len(Terraform.S3_BACKEND) == 32


def test_dry_run_and_account_paths(tf, globals_cls):
    tf.setupAccountPath()
    assert tf.base == "" and tf.tmp == ""
    globals_cls.setupAccountPath("/o/1", None)
    tf.setupAccountPath()
    assert (tf.base, tf.tmp) == ("/o/1", "/o/1/tmp")
    globals_cls.setupAccountPath("/o/2", "v")
    tf.setupAccountPath()
    assert (tf.base, tf.tmp) == ("/o/2", "/o/2/tmp/tmp-v")
    tf.setDryRun()
    tf.setDryRun()
    assert tf.DryRun is True


@pytest.fixture
def data_folder(tf, tmp_path, monkeypatch):
    (tmp_path / "aws" / "combined").mkdir(parents=True)
    (tmp_path / "aws" / "custom").mkdir()
    (tmp_path / "aws" / "plain").write_text("a file counts")
    monkeypatch.setattr(tf, "XvPath", str(tmp_path))
    return tmp_path


@pytest.mark.parametrize("name,chosen", [("custom", "custom"), ("plain", "plain"), ("absent", "generic")])
def test_template_folder_choice(tf, data_folder, caplog, name, chosen):
    assert tf.terraformTemplateExist(name) == chosen == tf.template
    warnings = [r.getMessage() for r in caplog.records]
    if chosen == name:
        assert warnings == []
    else:
        assert chosen == Common.generic_template
        assert warnings == ["  **Alert** terraform_template absent do not exist. so, switching to default template "]


@pytest.mark.terraform_unchecked("t.tf", "bad.tf", reason="templates the test wrote")
def test_load_template(tf, data_folder, monkeypatch):
    (data_folder / "aws" / "combined" / "t.tf").write_text(
        "a {\n{% for x in data.names %}\n  {{ x }} = 1\n  {% endfor %}\n}\n")
    first, second = tf.loadTemplate("t.tf"), tf.loadTemplate("t.tf")
    assert first is second  # compiled once per process
    assert first.render(data={"names": ["b", "c"]}) == "a {\n  b = 1\n  c = 1\n}"
    # a template file changed on disk is compiled anew
    t = data_folder / "aws" / "combined" / "t.tf"
    t.write_text("b = {{ data.names | length }}\n")
    os.utime(t, (t.stat().st_atime, t.stat().st_mtime + 10))
    assert tf.loadTemplate("t.tf").render(data={"names": ["x"]}) == "b = 1"
    # another data folder has its own environment: the same name is not served from the first one
    other = data_folder / "other"
    (other / "aws" / "combined").mkdir(parents=True)
    (other / "aws" / "combined" / "t.tf").write_text("other\n")
    monkeypatch.setattr(tf, "XvPath", str(other))
    assert tf.loadTemplate("t.tf").render(data={}) == "other"
    monkeypatch.setattr(tf, "XvPath", str(data_folder))
    (data_folder / "aws" / "combined" / "bad.tf").write_text("{% if %}")
    import jinja2
    with pytest.raises(jinja2.TemplateSyntaxError):
        tf.loadTemplate("bad.tf")
    with pytest.raises(jinja2.TemplateNotFound):
        tf.loadTemplate("absent.tf")
