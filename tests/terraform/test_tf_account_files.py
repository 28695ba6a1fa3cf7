"""Account-level Terraform files, the module folder and the YAML copy."""
import os

import pytest

from terraform.tf_helpers import assert_hcl, snapshot


def settings(**over):
    data = {"tf_controller_access": {"mode": "ENV"}, "onboard_account": False, "enable_s3_backend": False,
            "tf_cloud": None, "module_name": "aws_brownfield", "controller_ip": "10.1.1.1",
            "regions": [{"region": "us-east-1", "alias": "spoke_us_east_1"}, {"region": "eu-west-1"}]}
    data.update(over)
    return data


@pytest.fixture
def fresh(tf, globals_cls, tmp_path):
    """Discovery set-up: Globals holds the account folder, which does not exist yet."""
    base = tmp_path / "out" / "444455556666"
    globals_cls.setupAccountPath(str(base), "YAML1")
    tf.terraformTemplateExist("generic")
    return base


@pytest.mark.parametrize("data,main_written", [
    ({"tf_controller_access": {"mode": "SSM"}}, True),  # the other two keys are not read
    (settings(onboard_account=True), True),
    (settings(enable_s3_backend=True), True),
    (settings(tf_controller_access={"mode": "ssm"}), False),
])
def test_setup_account_folder(tf, fresh, data, main_written):
    tf.setupAccountFolder(data)
    assert tf.base == str(fresh) and tf.tmp == f"{fresh}/tmp/tmp-YAML1"
    assert (fresh / "tmp" / "tmp-YAML1").is_dir()
    assert (fresh / "main.tf").exists() == main_written
    for name in ("main.tf", "variables.tf", "providers.tf"):
        if (fresh / name).exists():
            assert_hcl(fresh / name)


def test_setup_account_folder_keeps_main_tf_and_replaces_onboarding(tf, fresh):
    fresh.mkdir(parents=True)
    tf.setupAccountPath()
    tf.generateOnboardAccountTf(False)
    onboard = (fresh / "main.tf").read_text()
    assert "count        = 0\n" in onboard and assert_hcl(fresh / "main.tf")
    tf.generateOnboardAccountTf(True)
    assert "count        = 1\n" in (fresh / "main.tf").read_text()
    tf.generateOnboardAccountTf(False)
    tf.setupAccountFolder(settings())  # no condition holds: main.tf stays
    assert (fresh / "main.tf").read_text() == onboard
    tf.setupAccountFolder(settings(enable_s3_backend=True))
    assert 'backend "s3" {}' in (fresh / "main.tf").read_text()


def test_setup_account_folder_before_globals_fails(tf, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        tf.setupAccountFolder(settings())
    assert list(tmp_path.iterdir()) == []


def test_tf_vars_one_of_two_names(tf, account):
    (account / "terraform.auto.tfvars").write_text("old")
    tf.generateTfVars(settings(tf_cloud=None))
    assert not (account / "terraform.auto.tfvars").exists()
    assert assert_hcl(account / "terraform.tfvars")
    tf.generateTfVars(settings(tf_cloud=False))
    assert not (account / "terraform.tfvars").exists()
    assert_hcl(account / "terraform.auto.tfvars")
    before = snapshot(account)
    tf.setDryRun()
    tf.generateTfVars(settings(tf_cloud=None))
    assert snapshot(account) == before


def test_versions_and_variables(tf, account):
    tf.setDryRun()  # written as without
    tf.generateVersionTf(settings(quorvane_provider_version="~> 3.1"))
    assert assert_hcl(account / "versions.tf")["terraform"]
    tf.updateVariablesTf("route_tables_vpc-01")
    tf.updateVariablesTf("route_tables_vpc-01")
    assert (account / "variables.tf").read_text() == 'variable "route_tables_vpc-01" {}\n' * 2
    assert_hcl(account / "variables.tf")


def test_module_folder(tf, account, tmp_path):
    folder = account / "aws_brownfield"
    folder.mkdir()
    (folder / "keep.txt").write_text("mine")
    tf.setDryRun()
    tf.generateModuleFolder(str(account), settings())
    tf.generateModuleVersionsTf(base=str(account), data=settings())
    other = tmp_path / "elsewhere"
    tf.generateModuleFolder(str(other), settings())
    assert sorted(os.listdir(folder)) == ["keep.txt", "main.tf", "variables.tf", "versions.tf"]
    assert (folder / "keep.txt").read_text() == "mine"
    assert sorted(os.listdir(other / "aws_brownfield")) == ["main.tf", "variables.tf"]
    for name in ("main.tf", "variables.tf", "versions.tf"):
        assert_hcl(folder / name)
    for name in ("main.tf", "variables.tf"):  # the rendered text, then exactly one newline
        rendered = tf.loadTemplate(f"module_aws_brownfield_spoke_vpc/{name}").render(data=settings())
        assert (folder / name).read_text() == rendered + "\n" and not rendered.endswith("\n")
    tpl = open(f"{tf.XvPath}/aws/generic/module_aws_brownfield_spoke_vpc/versions.tf").read()
    assert (folder / "versions.tf").read_text() == tpl.replace("$module_name", "aws_brownfield")


def test_module_versions_needs_the_folder(tf, account):
    with pytest.raises(FileNotFoundError):
        tf.generateModuleVersionsTf(str(account), settings(module_name="absent"))
    assert not (account / "absent").exists()
    with pytest.raises(KeyError):
        tf.generateModuleFolder(str(account), {})


def test_copy_yaml(tf, account, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "discovery.yaml").write_bytes(b"a: 1\r\nb: \xc3\xa9\n")
    tf.copyYaml("ignored", "discovery.yaml")
    assert (account / "tmp" / "discovery.yaml").read_bytes() == b"a: 1\r\nb: \xc3\xa9\n"
    elsewhere = tmp_path / "in" / "x.yaml"
    elsewhere.parent.mkdir()
    elsewhere.write_text("c: 2\n")
    tf.copyYaml(None, str(elsewhere))  # an absolute path is used as given
    assert (account / "tmp" / "discovery.yaml").read_text() == "c: 2\n"
    with pytest.raises(FileNotFoundError):
        tf.copyYaml(None, "missing.yaml")
    assert (account / "tmp" / "discovery.yaml").read_text() == "c: 2\n"


def test_copy_yaml_before_set_up_fails(tf, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(AttributeError):
        tf.copyYaml(None, "x.yaml")
    assert list(tmp_path.iterdir()) == []
