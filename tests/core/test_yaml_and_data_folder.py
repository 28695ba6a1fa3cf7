"""YAML loading into a plain dictionary, the installation base folders and the data folder."""
import ctypes
import importlib
import sys
from pathlib import Path

import pytest

import xv.MultiCloudCoreLib as core
from xv.MultiCloudCoreLib import Common


@pytest.mark.parametrize("module", ["xv.logsetup", "xv.core.ProcessExitStatus", "xv.core.ErrorFlagHandler",
                                    "xv.MultiCloudCoreLib"])
def test_modules_are_extensions_exporting_pyinit(module):
    mod = importlib.import_module(module)
    assert isinstance(mod.__loader__, importlib.machinery.ExtensionFileLoader)
    lib = ctypes.PyDLL(mod.__file__)
    assert getattr(lib, "PyInit_" + module.rsplit(".", 1)[1])


def test_installed_data_folder_is_found():
    found = Common.get_data_path()
    assert found == Path(sys.prefix) / "migration" / "fleet_transfer" and found.is_dir()


def test_base_paths_order():
    import site
    assert core.BASE_PATHS[:2] == [site.USER_BASE, sys.prefix]
    assert core.BASE_PATHS[2] == Path(core.__file__).resolve().parents[3]


def test_data_path_search_order_and_failure(monkeypatch, tmp_path):
    user, prefix, dev = (tmp_path / n for n in ("user", "prefix", "dev"))
    monkeypatch.setattr(core, "BASE_PATHS", [str(user), str(prefix), dev])
    with pytest.raises(FileNotFoundError, match=r"^Fleet transfer data directory could not be found\.$"):
        Common.get_data_path()
    (dev / "migration" / "fleet_transfer").mkdir(parents=True)
    assert Common.get_data_path() == dev / "migration" / "fleet_transfer"
    (prefix / "migration").mkdir(parents=True)
    (prefix / "migration" / "fleet_transfer").write_text("a file counts too")
    assert Common.get_data_path() == prefix / "migration" / "fleet_transfer"
    (user / "migration" / "fleet_transfer").mkdir(parents=True)
    assert Common.get_data_path() == user / "migration" / "fleet_transfer"


def test_data_path_from_base_takes_text_or_path():
    assert core._data_path_from_base("/a/b") == core._data_path_from_base(Path("/a/b")) == Path("/a/b/migration/fleet_transfer")


AWS_YAML = """
terraform:
  terraform_output: out
quorvane:
  controller_ip: 10.1.1.1
config:
  configure_gw_name: true
  allow_vpc_cidrs: [10.0.0.0/8]
account_info:
  - account_id: "123456789012"
    regions:
      - region: us-east-1
        vpcs:
          - vpc_id: vpc-1
            spoke_advertisement: [10.0.0.0/16]
"""

AZURE_YAML = """
label: AZURE
terraform: {terraform_output: out, tf_cloud: false}
account_info:
  - subscription_id: sub-1
    hpe: true
    vnets:
      - vnet_name: vnet-a
        use_azs: false
        spoke_gw_size: Standard_B2ms
"""


def test_loader_fills_indexed_keys_and_keeps_types(tmp_path):
    aws = tmp_path / "aws.yaml"
    aws.write_text(AWS_YAML)
    data = Common.convert_yaml_to_json(str(aws))
    region = data["account_info"][0]["regions"][0]
    assert region["alias"] is None and region["diy_tgw_id"] is None
    vpc = region["vpcs"][0]
    assert vpc["transit_gw_egress_name"] is None and vpc["spoke_gw_name"] is None
    assert vpc["spoke_advertisement"] == ["10.0.0.0/16"]
    assert data["config"]["configure_gw_name"] is True
    assert data["terraform"]["tmp_folder_id"] is None
    assert "module_source" not in data["terraform"]  # a key with a default stays absent

    azure = tmp_path / "azure.yaml"
    azure.write_text(AZURE_YAML)
    data = Common.convert_yaml_to_json(azure)
    sub = data["account_info"][0]
    assert sub["hpe"] is True and sub["vwan"] is None and sub["max_hpe_performance"] is None
    vnet = sub["vnets"][0]
    assert vnet["domain"] is None and vnet["inspection"] is None and vnet["use_azs"] is False
    assert "spoke_gw_name" not in vnet and "spoke_gw_tags" not in vnet


def test_each_call_reads_the_file_again(tmp_path):
    path = tmp_path / "x.yaml"
    path.write_text("terraform: {terraform_output: one}\n")
    first = Common.convert_yaml_to_json(path)
    path.write_text("terraform: {terraform_output: two}\n")
    assert (first["terraform"]["terraform_output"], Common.convert_yaml_to_json(path)["terraform"]["terraform_output"]) == ("one", "two")


def test_subclass_loads_the_same_dictionary(tmp_path):
    class Cloud(Common):
        pass
    path = tmp_path / "a.yaml"
    path.write_text(AZURE_YAML)
    assert Cloud.convert_yaml_to_json(path) == Common.convert_yaml_to_json(path)


def test_loader_errors_reach_the_caller(tmp_path):
    bad = tmp_path / "bad.yaml"
    bad.write_text("terraform: [unclosed\n")
    import yaml
    with pytest.raises(yaml.YAMLError):
        Common.convert_yaml_to_json(bad)
    with pytest.raises(FileNotFoundError):
        Common.convert_yaml_to_json(tmp_path / "missing.yaml")


def test_common_is_a_namespace_of_classmethods():
    assert Common.VPC_NAME_MAX_LENGTH == 50
    for name in ("convert_yaml_to_json", "get_data_path", "logCommandOptions", "addLoggingLevel", "initLogLocation"):
        assert isinstance(Common.__dict__[name], classmethod)
    assert Common.__module__ == "xv.MultiCloudCoreLib"
