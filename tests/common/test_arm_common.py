"""Azure Common: resource-id positions, global options, work-folder tag, label check, subscription
map, banners, VNet, staging and cleanup options, account folder and log location."""
import logging
import types

import pytest

from xv.arm.sharedlib import Common
from xv.MultiCloudCoreLib import Common as Base
import xv.logsetup

LOGGER = "xv.arm.sharedlib"


def lines(caplog, level=None, name=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


def test_class_constants_and_ids():
    assert issubclass(Common, Base) and Common.VPC_NAME_MAX_LENGTH == 50
    parts = "/subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V/subnets/N".split("/")
    assert (parts[Common.SUB_I], parts[Common.RG_I], parts[Common.VNET_I], parts[Common.SUBNET_I]) == ("S", "R", "V", "N")
    peer = "/subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V/virtualNetworkPeerings/P"
    assert peer.split("/")[Common.PEER_I] == "P"
    assert list(Common.REGION)[:3] == ["australiaeast", "westus", "eastus"] and len(Common.REGION) == 11
    assert Common.REGION["southeastasia"] == "South East Asia" and "eastus2" not in Common.REGION
    assert Common.DEFAULT_MODULE_SOURCE == "../module_azure_brownfield_spoke_vnet"
    assert Common.getTerraformModuleSrcAttribute({}) == Common.DEFAULT_MODULE_SOURCE


def test_same_dictionary_as_base(tmp_path):
    f = tmp_path / "a.yaml"
    f.write_text("label: AZURE\nterraform: {terraform_output: out}\naccount_info:\n- subscription_id: s\n  vnets: [{vnet_name: v}]\n")
    assert Common.convert_yaml_to_json(str(f)) == Base.convert_yaml_to_json(f)


def base_yaml(config):
    return {"config": config, "quorvane": {"tf_controller_access": {"mode": "SSM"}},
            "terraform": {"tf_cloud": True, "module_name": "m"}, "alert": {"check_gateway_existence": False}}


def test_read_global_config_option(caplog):
    settings = {}
    Common.readGlobalConfigOption(base_yaml({"configure_gw_name": True, "enable_spoke_split_cidr": "yes"}), settings)
    assert settings == {"configure_gw_name": True, "configure_spoke_advertisement": False,
                        "enable_spoke_split_cidr": "yes", "configure_private_subnet": False,
                        "tf_controller_access": {"mode": "SSM"}, "tf_cloud": True, "module_name": "m",
                        "check_gateway_existence": False}
    assert lines(caplog, logging.ERROR, "xv.MultiCloudCoreLib") == [
        "Invalid Global option enable_spoke_split_cidr. Valid input is True or False."]
    with pytest.raises(KeyError):
        Common.readGlobalConfigOption({"config": {}}, {})


@pytest.mark.parametrize("tag,expected", [("VNET_ID", "vnet1"), ("YAML_ID", "dir/prod-eu-yaml"),
                                          ("vnet_id", None), (None, None), (3, None)])
def test_tmp_folder_id(tag, expected):
    data = {"terraform": {"tmp_folder_id": tag},
            "account_info": [{"vnets": [{"vnet_name": "vnet1"}]}, {"vnets": [{"vnet_name": "other"}]}]}
    assert Common.getTmpFolderId(data, "dir/prod.eu.yaml") == expected


def test_setup_target_folder_sets_azure_globals(tmp_path):
    from xv.arm.res.Globals import Globals
    data = {"terraform": {"tmp_folder_id": "YAML_ID"}}
    Common.setupTargetFolder(data, "x.yaml", str(tmp_path / "acc"))
    assert Globals.getAccountPath() == str(tmp_path / "acc")
    assert "x-yaml" in str(Globals.getRelativeTmpPath())


def test_controller_private_ip():
    assert Common.getControllerPrivateIp({"quorvane": {"controller_private_ip": "10.0.0.5"}}) == "10.0.0.5"
    assert Common.getControllerPrivateIp({"quorvane": None}) is None
    assert Common.getControllerPrivateIp({}) is None


@pytest.mark.parametrize("data,expected_line", [
    ({"label": "AZURE"}, None),
    ({"label": "VNET_CIDR_OPS"}, "**Alert** Expect YAML for AZURE, got VNET_CIDR_OPS instead!"),
    ({}, "**Alert** Expect YAML for AZURE, got None instead!"),
])
def test_expect_yaml_type(data, expected_line, capsys):
    if expected_line is None:
        assert Common.expectYamlType(data, "AZURE") is None
        assert capsys.readouterr().out == ""
        return
    with pytest.raises(SystemExit) as exc:
        Common.expectYamlType(data, "AZURE")
    assert exc.value.code == 1
    assert capsys.readouterr().out == expected_line + "\n"


def cred(**extra):
    entry = {"arm_application_secret_env": "SECRET_ENV", "arm_application_id": "app", "arm_directory_id": "dir"}
    entry.update(extra)
    return entry


def test_subscription_map_and_records():
    yaml = {"azure_cred": {
        "quorvane": cred(arm_subscription_id="ignored"),
        "app2": cred(arm_subscription_id=["s1", "s2"], arm_application_secret_data_src="data.x"),
        "app3": cred(arm_subscription_id=["s2"]),
        "app4": cred(arm_subscription_id=[]),
    }}
    smap = Common.getAzureSubscriptionInfo(yaml)
    assert list(smap) == ["quorvane", "s1", "s2"]
    assert list(smap["s1"]) == ["secret_env", "secret_data_src", "app_id", "dir_id", "sub_id", "apps"]
    assert smap["quorvane"] == {"secret_env": "SECRET_ENV", "secret_data_src": "", "app_id": "app", "dir_id": "dir",
                                "sub_id": "quorvane", "apps": "quorvane"}
    assert smap["s1"]["secret_data_src"] == "data.x" and smap["s1"]["apps"] == "app2"
    assert smap["s2"]["apps"] == "app3" and smap["s2"]["secret_data_src"] == ""

    rec = Common.getSubscription(smap, "s9", {"account_name": "prod", "tf_provider_alias": "prodalias"})
    assert rec["sub_id"] == "s9" and rec["account_name"] == "prod" and rec["alias"] == "prodalias"
    rec2 = Common.getSubscription(smap, "s1", {"account_name": "prod"})
    assert rec2["alias"] == "prod" and rec2["sub_id"] == "s1"
    plain = Common.getSubscription(smap, "s1")
    plain["sub_id"] = "changed"
    assert smap["s1"]["sub_id"] == "s1" and "account_name" not in Common.getSubscription(smap, "s1")
    assert Common.getSubscription({"s1": smap["s1"]}, "zz", None) is None


@pytest.mark.parametrize("yaml,line", [
    ({}, "**Error** YAML missing 'azure_cred' definition"),
    ({"azure_cred": ["x"]}, "**Error** YAML missing 'azure_cred' definition"),
    ({"azure_cred": {"app2": cred(arm_subscription_id="s1")}},
     "**Error** YAML azure_cred: 'app2' arm_subscription_id - list of subscription Id strings expected"),
    ({"azure_cred": {"app2": {"arm_subscription_id": ["s1"], "arm_application_secret_env": "E",
                              "arm_application_id": "a"}}},
     "**Error** YAML azure_cred: 'app2' missing 'arm_directory_id'"),
    ({"azure_cred": {"app2": cred()}}, "**Error** YAML azure_cred: 'app2' missing 'arm_subscription_id'"),
])
def test_subscription_map_errors(yaml, line, caplog):
    with pytest.raises(SystemExit) as exc:
        Common.getAzureSubscriptionInfo(yaml)
    assert exc.value.code == 1
    assert lines(caplog, logging.ERROR) == [line]


def test_azurerm_and_account_name(caplog):
    yaml = {"terraform": {"azurerm": [{"arm_subscription_id": "s1", "arm_application_secret_env": "E",
                                       "arm_application_id": "a", "arm_directory_id": "d", "alias": "al",
                                       "account_name": "n"}]}}
    assert Common.getAzurermSubscriptionInfo(yaml) == {
        "s1": {"secret_env": "E", "app_id": "a", "dir_id": "d", "alias": "al", "account_name": "n", "sub_id": "s1"}}
    assert Common.getArmAccountName({"terraform": {"quorvane_account": {"account_name": None}}}) is None
    assert lines(caplog) == []
    assert Common.getArmAccountName({"terraform": {}}) == "AzureDev"
    assert lines(caplog, logging.ERROR) == ["**Error** failed to read account name from yaml. Use default AzureDev"]


def test_banners(caplog):
    Common.logSubscription(1234)
    vnet = types.SimpleNamespace(
        name="V", location="eastus", address_space=types.SimpleNamespace(address_prefixes=["10.1.0.0/16"]),
        id="/subscriptions/S/resourceGroups/R/providers/Microsoft.Network/virtualNetworks/V")
    Common.logVnetHeader(vnet)
    Common.logRoutingTableHeader()
    records = [(r.levelno, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    plus, dash = "+" * 45, "-" * 45
    assert records[:7] == [(30, ""), (30, plus), (30, ""), (30, "    Subscription ID :  1234"), (30, ""), (30, plus), (30, "")]
    assert [m for _, m in records[7:17]] == ["", dash, "", "    Vnet Name : V", "    CIDRs     : ['10.1.0.0/16']",
                                             "    Region    : eastus", "    RG        : R", "", dash, ""]
    assert [m for _, m in records[17:]] == ["", dash, "", "    Route Tables", "", dash, ""]
    assert {lvl for lvl, _ in records[7:]} == {20}
    caplog.clear()
    with pytest.raises(AttributeError):
        Common.logVnetHeader(types.SimpleNamespace(name="V", location="x", id="/a/b/c/d/e"))
    assert lines(caplog) == []


@pytest.mark.parametrize("folder,expected,error", [
    ("ABSENT", "out/sub1", False), ("Name", "out/prod", False), ("NAME", "out/prod", False),
    ("ID", "out/sub1", False), (None, "out/sub1", True), ("other", "out/sub1", True),
])
def test_target_location(folder, expected, error, caplog):
    terraform = {"terraform_output": "out"}
    if folder != "ABSENT":
        terraform["account_folder"] = folder
    assert Common.getTargetLocation({"sub_id": "sub1", "account_name": "prod"}, {"terraform": terraform}) == expected
    assert lines(caplog, logging.ERROR) == (
        [f"**Error** unknown account_folder value: {folder}, use default subscription ID as folder name"] if error else [])


def test_target_location_edges():
    assert Common.getTargetLocation({"sub_id": "s", "account_name": None},
                                    {"terraform": {"terraform_output": "o/", "account_folder": "name"}}) == "o//None"
    with pytest.raises(KeyError):
        Common.getTargetLocation({"sub_id": "s"}, {"terraform": {}})


def vnet_entry(**kw):
    entry = {"spoke_gw_size": None, "hpe": None, "inspection": None, "domain": None, "max_hpe_performance": None,
             "copy_quad_zero_route": None, "spoke_gw_name": "gw", "spoke_gw_tags": [{"key": "k", "value": "v"}]}
    entry.update(kw)
    return entry


@pytest.mark.parametrize("entry,account,expected,error", [
    (vnet_entry(), {"hpe": "true"},
     {"qrvn_gw_size": "Standard", "hpe": "true", "inspection": None, "domain": None, "copy_quad_zero_route": None}, False),
    (vnet_entry(spoke_gw_size="", hpe=False, inspection=True, domain=7, copy_quad_zero_route=True), {"hpe": "true", "max_hpe_performance": None},
     {"qrvn_gw_size": "Standard", "hpe": "false", "inspection": "true", "domain": 7, "copy_quad_zero_route": True}, False),
    (vnet_entry(spoke_gw_size="Large", max_hpe_performance=True), {"hpe": "false", "max_hpe_performance": None},
     {"qrvn_gw_size": "Large", "hpe": "false", "max_hpe_performance": "true"}, True),
])
def test_read_vnet_option(entry, account, expected, error, caplog):
    settings = {"qrvn_gw_size": "Standard", **account}
    Common.readVnetOption({"v1": entry}, types.SimpleNamespace(name="v1"), settings)
    assert settings["spoke_gw_name"] == "gw" and settings["transit_gw_name"] is None
    assert settings["spoke_gw_tags"] == '{"k"= "v"}'
    for key, value in expected.items():
        assert settings[key] == value
    assert lines(caplog, logging.ERROR) == (
        ["  **Error** max_hpe_performance can only be set when hpe is set to True"] if error else [])


@pytest.mark.parametrize("reader,section", [("getSWDeleteVnetLock", "traffic_cutover"), ("getCUDeleteVnetLock", "cleanup")])
def test_delete_vnet_lock(reader, section, caplog):
    read = getattr(Common, reader)
    assert read({section: {"delete_vnet_lock": True}}) is True
    assert read({}) is False and read({section: None}) is False
    assert lines(caplog) == []
    assert read({section: {"delete_vnet_lock": "true"}}) is False
    assert lines(caplog, logging.ERROR) == ["**Error** expect a boolean value for delete_vnet_lock, False by default"]


def test_staging_and_cutover_options():
    vnets = {"v": "10.0.0.0/24"}
    assert Common.getSubscriptionVnets({"vnets": vnets}) is vnets
    for entry in ({"vnets": {}}, {"vnets": None}, {}):
        assert Common.getSubscriptionVnets(entry) == {}
    assert Common.getTransitPeeringMap({"traffic_cutover": {"transit_peerings": None}}) == {}
    assert Common.getTransitPeeringMap({}) == {}
    with pytest.raises(TypeError):
        Common.getTransitPeeringMap({"traffic_cutover": None})
    assert Common.getPreStageDefaultRoutingTable({"prestage": {"default_route_table": "dflt"}}) == "dflt"
    assert Common.getPreStageDefaultRoutingTable({}) is None


@pytest.mark.parametrize("accounts,s3,expected", [
    ([{"subscription_id": "s", "onboard_account": False}, {"subscription_id": "s", "onboard_account": True}], False, True),
    ([{"subscription_id": "s", "onboard_account": "false"}], False, True),
    ([{"subscription_id": "s", "onboard_account": False}, {"subscription_id": "t", "onboard_account": True}], False, False),
    ([{"subscription_id": "s"}], True, True),
    ([{"subscription_id": "s"}], "true", False),
])
def test_is_main_tf_required(accounts, s3, expected):
    assert Common.isMainTfRequired({"account_info": accounts, "terraform": {"enable_s3_backend": s3}}, "s") is expected


def test_account_name(caplog):
    assert Common.getAccountName({"account_name": "prod"}) == "prod"
    assert Common.getAccountName({"subscription_id": "s1"}) is None
    assert Common.getAccountName({"account_name": 12}) is None
    assert lines(caplog, logging.ERROR) == ["**Error** missing 'account_name' for s1 in 'account_info'",
                                            "**Error** expect 'account_name' to be a string but got 12"]


def test_vnet_cidr_map_and_log_location(tmp_path, caplog):
    yaml = {"log_output": str(tmp_path / "o"), "vnet_cidr": [
        {"arm_subscription_id": "s", "arm_application_secret_env": "E1", "arm_application_id": "a1", "arm_directory_id": "d1"},
        {"arm_subscription_id": "s", "arm_application_secret_env": "E2", "arm_application_id": "a2", "arm_directory_id": "d2"}]}
    assert Common.getVnetCidrSubscriptionInfo(yaml) == {"s": {"secret_env": "E2", "app_id": "a2", "dir_id": "d2"}}
    assert Common.getLogFolder(yaml) == str(tmp_path / "o")
    assert Common.getLogFolder({}) == "./"
    assert lines(caplog, logging.WARNING) == ['**Alert** output folder attribute log_output not defined, default to "./"']
    handlers = xv.logsetup.logging_config["handlers"]
    level_before = handlers["logConsoleHandler"]["level"]
    for _ in range(2):
        assert Common.intLogLocationVnetCidrOps(yaml) is xv.logsetup
    assert (tmp_path / "o" / "log").is_dir()
    assert handlers["logConsoleHandler"]["filename"] == str(tmp_path / "o") + "/log/xv.log"
    assert handlers["alertHandler"]["filename"] == str(tmp_path / "o") + "/log/xv.alert.log"
    assert handlers["logConsoleHandler"]["level"] == level_before
    with pytest.raises(KeyError):
        Common.intLogLocationVnetCidrOps({})
