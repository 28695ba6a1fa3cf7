"""Cross-cloud Common: option readers, gateway names and tags, credential, target folder, cut-over
state and the guard on the YAML fetched from the S3 store."""
import ipaddress
import logging
import os
import types

import pytest

from xv.MultiCloudCoreLib import Common as Base
import xv.MultiCloudCoreLib as mccl


class Cloud(Base):
    DEFAULT_MODULE_SOURCE = "../default_src"

    @classmethod
    def getTmpFolderId(cls, data, yamlFileName):
        return data.get("tag")


LOGGER = "xv.MultiCloudCoreLib"


@pytest.fixture(autouse=True)
def fresh_known_secrets(monkeypatch):
    """The controller credential joins the process's known secrets; each test starts without any, so
    a short test password cannot mask the texts of a later test."""
    import xv
    monkeypatch.setattr(xv, "_secrets", [], raising=False)


def lines(caplog, level=None, name=LOGGER):
    return [r.getMessage() for r in caplog.records if r.name == name and (level is None or r.levelno == level)]


TAGS_OK = [{"key": "a", "value": "x"}, {"key": "b", "value": 7}]


@pytest.mark.parametrize("reader", ["getSubnetTags", "getRoutingTableTags"])
@pytest.mark.parametrize("config,expected", [
    ({"KEY": TAGS_OK}, [{"Key": "a", "Value": "x"}, {"Key": "b", "Value": 7}]),
    ({}, []),
    ({"KEY": None}, []),
    ({"KEY": "notalist"}, []),
    ({"KEY": [{"key": "a", "value": "x"}, {"key": "b"}]}, []),
])
def test_tag_readers(reader, config, expected, caplog):
    key = "subnet_tags" if reader == "getSubnetTags" else "route_table_tags"
    cfg = {key if k == "KEY" else k: v for k, v in config.items()}
    got = getattr(Cloud, reader)({"config": cfg})
    assert got == expected
    if expected:
        assert list(got[0]) == ["Key", "Value"]
    assert lines(caplog) == []


def test_label_and_cleanup_resources(caplog):
    assert Cloud.getLabel({"label": 5}) == 5
    assert lines(caplog) == []
    assert Cloud.getLabel({}) is None
    assert lines(caplog, logging.INFO) == ['**alert** attribute "label" missing']
    assert Cloud.getCleanupResources({"cleanup": {"resources": ["PEERING"]}}) == ["PEERING"]
    assert Cloud.getCleanupResources({"cleanup": {}}) is None
    assert Cloud.getCleanupResources({"cleanup": None}) is None


@pytest.mark.parametrize("data,result,line", [
    ({"terraform": {"module_source": "../m"}}, "../m", '- Module source "../m"'),
    ({"terraform": {"module_source": None}}, None, '- Module source "None"'),
    ({"terraform": {}}, "../default_src", '- Default module source "../default_src"'),
    ({}, "../default_src", '- Default module source "../default_src"'),
])
def test_module_source(data, result, line, caplog):
    assert Cloud.getTerraformModuleSrcAttribute(data) == result
    assert lines(caplog, logging.INFO) == [line]


def test_module_source_needs_subclass_default():
    with pytest.raises(AttributeError):
        Base.getTerraformModuleSrcAttribute({})


@pytest.mark.parametrize("value,result,warned", [
    (False, False, False), (True, True, False), ("false", True, True), (None, True, True), ("ABSENT", True, False),
])
def test_regenerate_common_tf(value, result, warned, caplog):
    data = {"terraform": {} if value == "ABSENT" else {"regenerate_common_tf": value}}
    assert Cloud.getReGenerateCommonTf(data) is result
    expected = [f'**Alert** expect True or False input for regenerate_common_tf, but got "{value}" instead.'] if warned else []
    assert lines(caplog, logging.WARNING) == expected


def test_validators(caplog):
    class S(str):
        pass
    Cloud.validateBoolean("Global", "opt", True)
    Cloud.validateString("Global", "name", S("x"))
    assert lines(caplog) == []
    Cloud.validateBoolean("Global", "opt", "True")
    Cloud.validateString("Account", 3, None)
    assert lines(caplog, logging.ERROR) == ["Invalid Global option opt. Valid input is True or False.",
                                            "Invalid Account option 3. Valid input is a string"]


@pytest.mark.parametrize("value,expected,error", [
    (["10.0.0.0/8", "192.168.0.0/16"], ["10.0.0.0/8", "192.168.0.0/16"], None),
    ([], [], None),
    (None, ["0.0.0.0/0"], None),
    ("ABSENT", ["0.0.0.0/0"], None),
    (["10.0.0.0/8", "10.0.0.1/8"], ["0.0.0.0/0"], "10.0.0.1/8"),
    ("10.0.0.0/8", ["0.0.0.0/0"], "10.0.0.0/8"),
])
def test_allow_vpc_cidr(value, expected, error, caplog):
    config = {} if value == "ABSENT" else {"allow_vpc_cidrs": value}
    got = Cloud.getAllowVpcCidr({"config": config})
    assert got == [ipaddress.ip_network(c) for c in expected]
    errors = lines(caplog, logging.ERROR)
    if error:
        assert len(errors) == 1 and error in errors[0]
    else:
        assert errors == []


def test_spoke_gateway_name_length(caplog):
    region = {"v50": {"spoke_gw_name": "s" * 50}, "v51": {"spoke_gw_name": "s" * 51},
              "empty": {"spoke_gw_name": ""}, "null": {"spoke_gw_name": None}, "none": {}}
    assert Cloud.getSpokeGatewayName(region, "v50", Cloud.VPC_NAME_MAX_LENGTH) == "s" * 50
    assert Cloud.getSpokeGatewayName(region, "empty", 50) == ""
    assert Cloud.getSpokeGatewayName(region, "null", 50) is None
    assert Cloud.getSpokeGatewayName(region, "none", 50) is None
    assert lines(caplog) == []
    assert Cloud.getSpokeGatewayName(vpcsInRegionObj=region, vpcId="v51", VPC_NAME_MAX_LENGTH=50) is None
    assert lines(caplog, logging.WARNING) == [
        "  **Alert** Please modify the provided spoke gateway name in discovery.yaml. Spoke gateway name has to "
        "be shorter than 51 characters."]
    with pytest.raises(KeyError):
        Cloud.getSpokeGatewayName(region, "missing", 50)


def test_transit_gateway_name():
    region = {"a": {"transit_gw_name": "t" * 80}, "b": {"transit_gw_name": None}, "c": {}}
    assert Cloud.getTransitGatewayName(region, "a") == "t" * 80
    assert Cloud.getTransitGatewayName(region, "b") is None
    assert Cloud.getTransitGatewayName(region, "c") is None


@pytest.mark.parametrize("tags,expected", [
    ([{"key": "env", "value": "prod"}, {"key": "team", "value": "net"}], '{"env"= "prod", "team"= "net"}'),
    ([{"key": "url", "value": "http://x:8080"}], '{"url"= "http://x:8080"}'),
    ([{"key": "a:b", "value": "c"}], '{"a:b"= "c"}'),
    ([{"key": "a", "value": 1}, {"key": "b", "value": 2}, {"key": "a", "value": 3}], '{"a"= 3, "b"= 2}'),
    ([{"key": "café", "value": True}], '{"caf\\u00e9"= true}'),
    ([{"key": 5, "value": None}], '{"5"= null}'),
    ([], "{}"),
])
def test_spoke_gateway_tags_text(tags, expected):
    assert Cloud.getSpokeGatewayTags({"v": {"spoke_gw_tags": tags}}, "v") == expected


@pytest.mark.parametrize("entry", [{}, {"spoke_gw_tags": None}, {"spoke_gw_tags": [{"key": "a"}]},
                                   {"spoke_gw_tags": "text"}, {"spoke_gw_tags": [{"key": (1, 2), "value": 1}]}])
def test_spoke_gateway_tags_empty_map(entry, caplog):
    got = Cloud.getSpokeGatewayTags({"v": entry}, "v")
    assert got == {} and isinstance(got, dict)
    assert lines(caplog) == []


@pytest.mark.parametrize("ctrl_user,env,expected", [
    ("admin", {"quorvane_controller_user": "u", "quorvane_controller_password": "p"}, ("admin", "typed")),
    (None, {"quorvane_controller_user": "u", "quorvane_controller_password": "p"}, ("u", "p")),
    ("", {"quorvane_controller_user": "", "quorvane_controller_password": ""}, ("", "")),
])
def test_ctrl_credential(ctrl_user, env, expected, monkeypatch, caplog):
    prompts = []
    monkeypatch.setattr("getpass.getpass", lambda prompt: prompts.append(prompt) or "typed")
    for k in ("quorvane_controller_user", "quorvane_controller_password"):
        monkeypatch.delenv(k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    assert Cloud.getCtrlCredential(types.SimpleNamespace(ctrl_user=ctrl_user)) == expected
    assert prompts == (["Quorvane Controller Password:"] if ctrl_user else [])
    # neither the typed nor the stored password reaches the log
    assert all("typed" not in m and m != "p" for m in lines(caplog))


@pytest.mark.parametrize("env", [{}, {"quorvane_controller_user": "u"}, {"quorvane_controller_password": "p"}])
def test_ctrl_credential_missing_exits_1(env, monkeypatch, caplog):
    for k in ("quorvane_controller_user", "quorvane_controller_password"):
        monkeypatch.delenv(k, raising=False)
    for k, v in env.items():
        monkeypatch.setenv(k, v)
    with pytest.raises(SystemExit) as exc:
        Cloud.getCtrlCredential(types.SimpleNamespace(ctrl_user=""))
    assert exc.value.code == 1
    assert lines(caplog, logging.ERROR) == ["Missing Quorvane controller username: --ctrl_user <user>"]


@pytest.mark.parametrize("text,expected", [
    ("a = 1\ntraffic_cutover = false\n", True),
    ("   traffic_cutover    =   false  # x\n", True),
    ("traffic_cutover=false\n", True),
    ("traffic_cutover = true\n", False),
    ("traffic_cutover = False\n", False),
    ("\ttraffic_cutover = false\n", False),
    ("traffic_cutover_x = false\n", False),
    ("# traffic_cutover = true\ntraffic_cutover = false\n", True),
    ("traffic_cutover = true\ntraffic_cutover = false\n", False),
])
def test_is_before_traffic_cutover(text, expected, tmp_path, caplog):
    f = tmp_path / "aws-us-east-1-vpc-1.tf"
    f.write_text(text)
    assert Cloud.isBeforeTrafficCutover(str(f)) is expected
    assert lines(caplog, logging.ERROR, "xv") == []


def test_is_before_traffic_cutover_missing_line_and_file(tmp_path, caplog):
    f = tmp_path / "x.tf"
    f.write_text("module x {}\n")
    assert Cloud.isBeforeTrafficCutover(str(f)) is False
    assert lines(caplog, logging.ERROR, "xv") == [f"  **Error** traffic_cutover attribute is missing in {f}"]
    with pytest.raises(FileNotFoundError):
        Cloud.isBeforeTrafficCutover(str(tmp_path / "none.tf"))


def test_setup_target_folder_uses_subclass_tag(monkeypatch):
    calls = []
    monkeypatch.setattr(mccl.Globals, "setupAccountPath", classmethod(lambda cls, *a: calls.append(a)))
    assert Cloud.setupTargetFolder({"tag": "T"}, "in.yaml", "/out/acc") is None
    assert calls == [("/out/acc", "T")]
    with pytest.raises(AttributeError):
        Base.setupTargetFolder({}, "in.yaml", "/out/acc")


@pytest.fixture
def fetched(tmp_path, monkeypatch):
    """The fixed download location, moved into the test's folder."""
    path = tmp_path / "discovery.yaml"
    monkeypatch.setattr(mccl, "FETCHED_YAML", str(path))
    return path


def test_fetched_yaml_own_file_is_read(fetched):
    fetched.write_text("label: AZURE\n")
    assert Cloud.convert_yaml_to_json(str(fetched))["label"] == "AZURE"


def test_fetched_yaml_symlink_refused(fetched, tmp_path, capsys):
    target = tmp_path / "elsewhere.yaml"
    target.write_text("label: AZURE\n")
    fetched.symlink_to(target)
    with pytest.raises(SystemExit) as exc:
        Cloud.convert_yaml_to_json(fetched)
    assert exc.value.code == 1
    assert "symbolic link" in capsys.readouterr().out
    # another path to the same content is not the fetched file and is read as usual
    assert Cloud.convert_yaml_to_json(target)["label"] == "AZURE"


@pytest.mark.skipif(not hasattr(os, "geteuid") or os.geteuid() != 0, reason="chown to another user needs root")
def test_fetched_yaml_of_another_user_refused(fetched, capsys):
    fetched.write_text("label: AZURE\n")
    os.chown(fetched, 65534, -1)
    with pytest.raises(SystemExit) as exc:
        Cloud.convert_yaml_to_json(str(fetched))
    assert exc.value.code == 1
    assert "owned by another user (uid 65534)" in capsys.readouterr().out


def test_ctrl_credential_joins_the_known_secrets(monkeypatch):
    import xv
    monkeypatch.setattr("getpass.getpass", lambda prompt: "typed-pw")
    monkeypatch.setenv("quorvane_controller_password", "stored-pw")
    monkeypatch.setenv("quorvane_controller_user", "u")
    Cloud.getCtrlCredential(types.SimpleNamespace(ctrl_user="admin"))
    Cloud.getCtrlCredential(types.SimpleNamespace(ctrl_user=None))
    assert xv._secrets == ["typed-pw", "stored-pw"]
    assert mccl._mask_known("a typed-pw b stored-pw") == "a ************ b ************"


@pytest.mark.parametrize("stop", [EOFError, KeyboardInterrupt])
def test_the_password_prompt_stopped(stop, monkeypatch, capsys):
    def prompt(text):
        raise stop()
    monkeypatch.setattr("getpass.getpass", prompt)
    if stop is EOFError:
        # end of input: one line and status 1
        with pytest.raises(SystemExit) as exc:
            Cloud.askPassword("Password:")
        assert exc.value.code == 1
        assert capsys.readouterr().out == "no password given\n"
    else:
        # Ctrl-C passes on untouched, to the launcher
        with pytest.raises(KeyboardInterrupt):
            Cloud.askPassword("Password:")
        assert capsys.readouterr().out == ""


def test_the_launcher_helpers_mask_and_escape(monkeypatch):
    import xv
    monkeypatch.setattr(xv, "_secrets", ['pa"ss w'], raising=False)
    text = 'x pa"ss w y pa%22ss%20w z pa%22ss+w q pa\\"ss w'
    assert mccl._mask_known(text) == "x ************ y ************ z ************ q ************"
    assert mccl._one_log_line("a\r\nb\u2028c") == "a\\r\\nb\\u2028c"
