"""A pre-staging YAML without its prestage section (or with the section null) reads as one without a
pre-stage table name, as the settings reader takes a value it cannot look up: the run changes nothing
and ends 0, never on an unforeseen error."""
import pytest
import yaml

from arm.stage.stageworld import azure_yaml, table_of


@pytest.mark.parametrize("section", ["left out", "null"])
def test_a_yaml_without_its_prestage_section_changes_nothing(arm, run, env, tmp_path, section):
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    if section == "left out":
        data.pop("prestage", None)
    else:
        data["prestage"] = None
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))

    for options in ((), ("--revert",)):
        res = run.module("xv.arm.prestage", "--yaml_file", path, *options, env=env)
        assert res.status == 0, res.output
        assert "Traceback" not in res.output and "unforeseen" not in res.output, res.output
    assert table_of(arm, vnet["id"] + "/subnets/app") is None
    assert arm.writes() == []


@pytest.mark.parametrize("value", [None, 0, 1, "yes"])
def test_check_gateway_existence_is_taken_as_its_truth_says(arm, run, env, tmp_path, value):
    """The pre-staging reads alert.check_gateway_existence for its truth, as the discovery does: a null,
    a number or a text that says yes passes; only a value read against its words is refused (by the
    loader's switch table, tested with the other switches)."""
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    data["alert"]["check_gateway_existence"] = value
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    res = run.module("xv.arm.prestage", "--yaml_file", path, env=env)
    assert res.status == 0, res.output
    assert table_of(arm, vnet["id"] + "/subnets/app") == "spoke1-rt0"
