"""ArmIO, the Azure account-folder writer: JSON state in the working directory, route-table output,
Terraform files rendered from the data folder's placeholder templates, and association files."""
import json
import logging
import os
import shutil
import stat
import string
import subprocess

import hcl2
import pytest

from xv.arm.io import ArmIO

SUBNET_ID = "/subscriptions/s1/resourceGroups/rg(1)/providers/Microsoft.Network/virtualNetworks/vnet1/subnets/app"
TABLE_ID = "/subscriptions/s1/resourceGroups/rg(1)/providers/Microsoft.Network/routeTables/vnet1-rt0"


@pytest.fixture(autouse=True)
def armio(monkeypatch, tmp_path, caplog):
    """A fresh class state and a working directory of the test's own."""
    monkeypatch.setattr(ArmIO, "DryRun", False)
    monkeypatch.setattr(ArmIO, "base", "")
    monkeypatch.chdir(tmp_path)
    caplog.set_level(logging.DEBUG, logger="xv")
    return ArmIO


@pytest.fixture
def folder(tmp_path):
    acc = tmp_path / "acc"
    ArmIO.setupAccountFolder(str(acc))
    return acc


def errors(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "xv.arm.io" and r.levelno == logging.ERROR]


class Tables:
    """The two renderings a route-table collection offers; either may fail."""

    def __init__(self, hcl="route_tables_vnet1 = {}\n", data=None, fail=False):
        self.hcl, self.data, self.fail = hcl, data or {"vnet1-rt0": {"name": "vnet1-rt0"}}, fail

    def toHcl(self, f):
        f.write(self.hcl[:5])
        if self.fail:
            raise RuntimeError("toHcl failed")
        f.write(self.hcl[5:])

    def toDict(self):
        if self.fail:
            raise RuntimeError("toDict failed")
        return self.data


# ---- JSON files of the working directory -------------------------------------------------------

def test_transit_route_file_default_is_written_byte_exact_and_read_back(tmp_path):
    first = ArmIO.readTgwRouteInfo()
    first["static"]["x"] = 1
    assert ArmIO.readTgwRouteInfo() == {"static": {}, "propagated": {}}
    ArmIO.storeTgwRouteInfo(ArmIO.readTgwRouteInfo())
    assert (tmp_path / "aws-tgw-route-info.json").read_bytes() == b'{\n  "static": {},\n  "propagated": {}\n}'
    assert ArmIO.readTgwRouteInfo() == {"static": {}, "propagated": {}}


def test_json_store_escapes_non_ascii_and_keeps_member_order(tmp_path):
    info = {"b": ["z\u00e9", "\U0001f600"], "a": {}}
    ArmIO.storeJsonInfo("rt.json", info)
    text = (tmp_path / "rt.json").read_text()
    assert text == '{\n  "b": [\n    "z\\u00e9",\n    "\\ud83d\\ude00"\n  ],\n  "a": {}\n}'
    assert list(ArmIO.readJsonInfo("rt.json")) == ["b", "a"] and ArmIO.readJsonInfo("rt.json") == info
    assert ArmIO.readJsonInfo("absent.json") == {}


def test_dry_run_keeps_transit_route_file_and_still_stores_json(tmp_path):
    ArmIO.setDryRun()
    ArmIO.setDryRun()
    assert ArmIO.DryRun is True
    ArmIO.storeTgwRouteInfo({"static": {"r": 1}, "propagated": {}})
    assert not (tmp_path / "aws-tgw-route-info.json").exists()
    (tmp_path / "aws-tgw-route-info.json").write_text("old")
    ArmIO.storeTgwRouteInfo({"static": {}, "propagated": {}})
    assert (tmp_path / "aws-tgw-route-info.json").read_text() == "old"
    ArmIO.checkTgwRouteInfo()  # no test, no exit
    ArmIO.storeJsonInfo("x.json", [1])
    assert (tmp_path / "x.json").read_text() == "[\n  1\n]"


def test_check_transit_route_file_ends_the_process_when_present(tmp_path, caplog):
    ArmIO.checkTgwRouteInfo()
    assert caplog.records == []
    (tmp_path / "aws-tgw-route-info.json").write_text("{}")
    with pytest.raises(SystemExit) as stop:
        ArmIO.checkTgwRouteInfo()
    assert stop.value.code == 1
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("WARNING", "Please remove or backup the last aws-tgw-route-info.json before re-running cutover_traffic.")]


def test_a_store_that_cannot_be_encoded_keeps_the_old_file(tmp_path):
    ArmIO.storeJsonInfo("state.json", {"a": 1})
    with pytest.raises(TypeError):
        ArmIO.storeJsonInfo("state.json", {"a": object()})
    assert json.loads((tmp_path / "state.json").read_text()) == {"a": 1}
    assert [p.name for p in tmp_path.iterdir()] == ["state.json"]


# ---- route-table output ------------------------------------------------------------------------

def test_route_table_output_is_replaced_whole_and_a_failure_keeps_the_old_file(folder):
    ArmIO.routingTablesToHcl("eastus", "vnet1", Tables(hcl="route_tables_vnet1 = {}\n# long first text\n"))
    ArmIO.routingTablesToHcl("eastus", "vnet1", Tables())
    ArmIO.routingTablesToDict("eastus", "vnet1", Tables())
    hcl_file, json_file = folder / "aws-eastus-vnet1.auto.tfvars", folder / "aws-eastus-vnet1.auto.tfvars.json"
    assert hcl_file.read_text() == "route_tables_vnet1 = {}\n"
    assert json.loads(json_file.read_text()) == {"vnet1-rt0": {"name": "vnet1-rt0"}}
    for write in (ArmIO.routingTablesToHcl, ArmIO.routingTablesToDict):
        with pytest.raises(RuntimeError):
            write("eastus", "vnet1", Tables(fail=True))
    assert hcl_file.read_text() == "route_tables_vnet1 = {}\n"
    assert json.loads(json_file.read_text()) == {"vnet1-rt0": {"name": "vnet1-rt0"}}
    assert not [p for p in folder.iterdir() if p.name.startswith(".xv-")]


def test_writers_refuse_an_unset_account_folder():
    for call in (lambda: ArmIO.routingTablesToDict("eastus", "v", Tables()),
                 lambda: ArmIO.generateTfVars({"subscription_id": "s"}),
                 lambda: ArmIO.updateVariablesTf("route_tables_v"),
                 lambda: ArmIO.setupAccountFolder(""),
                 lambda: ArmIO.initTrafficCutoverTf("")):
        with pytest.raises(ValueError):
            call()


# ---- placeholder templates ---------------------------------------------------------------------

@pytest.fixture
def template(monkeypatch, tmp_path, folder):
    """A data folder of the test's own whose terraform.tfvars template the test writes."""
    data = tmp_path / "data"
    (data / "vpc_template").mkdir(parents=True)
    monkeypatch.setattr(ArmIO, "XvPath", str(data))

    def write(text):
        (data / "vpc_template" / "terraform.tfvars").write_text(text)
    return write


@pytest.mark.parametrize("text, data", [
    ("a = \"$$x $a ${a}b $a_b\"\n", {"a": "1", "a_b": "2"}),
    ("n = \"$n\"\n", {"n": 42, "unused": "x"}),
    ("plain\n", {}),
    ("x = \"$1\"\n", {}),
    ("x = \"${a.b}\"\n", {"a": "1"}),
    ("x = \"$\"", {}),
    ("x = \"$missing\"\n", {"other": "1"}),
    ("x = \"$A\"\n", {"a": "1"}),
])
def test_rendering_follows_string_template(template, folder, text, data):
    template(text)
    (folder / "terraform.tfvars").write_text("old")
    try:
        expected = string.Template(text).substitute(data)
    except (KeyError, ValueError) as e:
        with pytest.raises(type(e)):
            ArmIO.generateTfVars(data)
        assert (folder / "terraform.tfvars").read_text() == "old"
    else:
        ArmIO.generateTfVars(data)
        assert (folder / "terraform.tfvars").read_text() == expected


@pytest.mark.parametrize("value", ['a"b', "a\\b", "a\nb", "a\rb", "${var.x}", "%{ if x }"])
def test_a_value_that_cannot_stand_in_a_terraform_string_is_refused(folder, caplog, value):
    before = {n: (folder / n).read_text() for n in ("providers.tf", "variables.tf")}
    ArmIO.updateProvidersTf({"alias": value, "subscription_id": "s1"})
    ArmIO.generateTfVars({"subscription_id": value})
    ArmIO.updateVariablesTf(value)
    assert {n: (folder / n).read_text() for n in before} == before
    assert not (folder / "terraform.tfvars").exists()
    assert len(errors(caplog)) == 3 and all(repr(value) in e for e in errors(caplog))


def test_vnet_file_and_its_route_table_variable(folder):
    data = {"vpc_id": "vnet1", "region": "eastus", "route_tables": "route_tables_vnet1"}
    ArmIO.generateVpcTf(data)
    ArmIO.generateVpcTf(data)
    ArmIO.generateTfVars({"subscription_id": "s1"})
    ArmIO.updateProvidersTf({"alias": "s1", "subscription_id": "s1"})
    assert (folder / "variables.tf").read_text().endswith(
        '}\nvariable "route_tables_vnet1" {}\nvariable "route_tables_vnet1" {}\n')
    for name in ("aws-eastus-vnet1.tf", "variables.tf", "terraform.tfvars", "providers.tf", "versions.tf", "main.tf"):
        with open(folder / name) as f:
            hcl2.load(f)
    module = hcl2.loads((folder / "aws-eastus-vnet1.tf").read_text())["module"][0]
    assert '"vnet1"' in module or "vnet1" in module
    providers = hcl2.loads((folder / "providers.tf").read_text())["provider"]
    assert len(providers) == 2
    # the set-up resets what was appended
    ArmIO.setupAccountFolder(str(folder))
    assert "route_tables_vnet1" not in (folder / "variables.tf").read_text()


@pytest.mark.parametrize("region, vnet", [("east/us", "vnet1"), ("eastus", "../x"), ("eastus", "a b")])
def test_file_name_parts_are_plain(folder, caplog, region, vnet):
    ArmIO.generateVpcTf({"vpc_id": vnet, "region": region, "route_tables": "route_tables_v"})
    ArmIO.routingTablesToDict(region, vnet, Tables())
    assert sorted(p.name for p in folder.iterdir()) == ["main.tf", "providers.tf", "variables.tf", "versions.tf"]
    assert len(errors(caplog)) == 2


def test_copy_yaml_keeps_an_absolute_path_and_moves_base(tmp_path, folder):
    src = tmp_path / "elsewhere" / "discovery.yaml"
    src.parent.mkdir()
    src.write_text("label: AZURE\n")
    ArmIO.copyYaml(str(tmp_path / "other"), str(src))
    assert (tmp_path / "other" / "discovery.yaml").read_text() == "label: AZURE\n"
    (tmp_path / "rel.yaml").write_text("x: 1\n")
    ArmIO.copyYaml(str(folder), "rel.yaml")
    assert (folder / "discovery.yaml").read_text() == "x: 1\n" and ArmIO.base == str(folder)


def test_nothing_is_written_through_a_link(tmp_path, folder, caplog):
    outside = tmp_path / "outside.tf"
    outside.write_text("keep")
    (folder / "variables.tf").unlink()
    (folder / "variables.tf").symlink_to(outside)
    ArmIO.updateVariablesTf("route_tables_v")
    ArmIO.setupAccountFolder(str(folder))
    assert outside.read_text() == "keep"
    assert any("symbolic link" in e for e in errors(caplog))


# ---- association files -------------------------------------------------------------------------

def association(name):
    return {"rname": name, "subnet_id": SUBNET_ID, "route_table_id": TABLE_ID}


def test_association_files_start_empty_and_append_with_exact_separators(folder, tmp_path):
    template = open(ArmIO.XvPath + "/vpc_template/subnet-associations.tf").read()
    script = open(ArmIO.XvPath + "/vpc_template/terraform_import.sh").read()
    (folder / "subnet-associations.tf").write_text("stale")
    ArmIO.initTrafficCutoverTf(str(folder))
    assert [(folder / n).read_text() for n in
            ("subnet-associations.tf", "main-rtb-associations.tf", "terraform_import.sh")] == ["", "", ""]
    ArmIO.createSubnetAssociationTf(association("app"))
    ArmIO.createSubnetAssociationTf(association("db"))
    ArmIO.createMainRtbAssociationTf(association("main"))
    blocks = [string.Template(template).substitute(association(n)) for n in ("app", "db")]
    entries = [string.Template(script).substitute(association(n)) for n in ("app", "db")]
    assert (folder / "subnet-associations.tf").read_text() == "\n\n" + blocks[0] + "\n\n" + blocks[1]
    assert (folder / "terraform_import.sh").read_text() == "\n" + entries[0] + "\n" + entries[1]
    parsed = hcl2.loads((folder / "subnet-associations.tf").read_text())["resource"]
    assert len(parsed) == 2
    assert hcl2.loads((folder / "main-rtb-associations.tf").read_text())["resource"]
    subprocess.run(["bash", "-n", str(folder / "terraform_import.sh")], check=True)


@pytest.mark.parametrize("bad", [{"subnet_id": "x; rm -rf /"}, {"subnet_id": "$(id)"}, {"rname": "a\nb"},
                                 {"route_table_id": 'x"y'}])
def test_a_refused_association_value_writes_neither_file(folder, caplog, bad):
    ArmIO.initTrafficCutoverTf(str(folder))
    ArmIO.createSubnetAssociationTf({**association("app"), **bad})
    assert (folder / "subnet-associations.tf").read_text() == ""
    assert (folder / "terraform_import.sh").read_text() == ""
    assert len(errors(caplog)) == 1


def test_a_missing_key_writes_neither_association_file(folder):
    ArmIO.initTrafficCutoverTf(str(folder))
    with pytest.raises(KeyError):
        ArmIO.createSubnetAssociationTf({"rname": "app", "route_table_id": TABLE_ID})
    assert (folder / "subnet-associations.tf").read_text() == ""


def test_association_operations_do_nothing_in_dry_run(folder, monkeypatch):
    ArmIO.setDryRun()
    monkeypatch.setattr(ArmIO, "XvPath", "/nonexistent")
    ArmIO.initTrafficCutoverTf("/nonexistent/elsewhere")
    ArmIO.createSubnetAssociationTf(association("app"))
    ArmIO.createMainRtbAssociationTf(association("main"))
    assert ArmIO.base == str(folder)
    assert not (folder / "subnet-associations.tf").exists()


@pytest.mark.parametrize("dangling", [False, True])
def test_an_account_folder_replaced_by_a_link_gets_nothing_written(tmp_path, caplog, dangling):
    """Every writer of the account folder refuses a folder that is a symbolic link, whether its target
    exists or not: nothing lands in the target, one ERROR per refused file, no traceback."""
    target = tmp_path / "victim"
    if not dangling:
        target.mkdir()
    acc = tmp_path / "acc"
    acc.symlink_to(target, target_is_directory=True)
    ArmIO.setupAccountFolder(str(acc))
    ArmIO.copyYaml(str(acc), str(tmp_path / "absent.yaml"))
    ArmIO.generateTfVars({"subscription_id": "s1"})
    ArmIO.generateVpcTf({"vpc_id": "vnet1", "region": "eastus", "route_tables": "route_tables_vnet1"})
    ArmIO.routingTablesToHcl("eastus", "vnet1", Tables())
    ArmIO.routingTablesToDict("eastus", "vnet1", Tables())
    ArmIO.initTrafficCutoverTf(str(acc))
    ArmIO.createSubnetAssociationTf(association("a1"))
    ArmIO.createMainRtbAssociationTf(association("a2"))
    assert (not target.exists()) if dangling else list(target.iterdir()) == []
    refused = errors(caplog)
    assert refused and all("symbolic link" in e for e in refused)


@pytest.mark.parametrize("value", ["a\x0bb", "a\u2028b", "a\x00b", "a\x7fb"])
def test_a_control_character_cannot_reach_a_terraform_string(folder, caplog, value):
    before = (folder / "terraform.tfvars").read_text() if (folder / "terraform.tfvars").exists() else None
    ArmIO.generateTfVars({"subscription_id": value})
    after = (folder / "terraform.tfvars").read_text() if (folder / "terraform.tfvars").exists() else None
    assert after == before
    assert errors(caplog)


# ---- every file replaced whole: a hard link planted at its name keeps what it held ---------------

THEIRS = b"# theirs\r\n"
YAML_BYTES = b"label: AZURE\r\nnote: \xff\n"


def rendered(template, data):
    return string.Template(open(ArmIO.XvPath + "/vpc_template/" + template).read()).substitute(data).encode()


def copied(template):
    return open(ArmIO.XvPath + "/vpc_template/" + template, "rb").read()


# the file an operation writes, the operation, and what the file holds afterwards given what it held
HARD_LINKED = {
    "versions.tf": (lambda f: ArmIO.setupAccountFolder(str(f)), lambda old: copied("versions.tf")),
    "discovery.yaml": (lambda f: ArmIO.copyYaml(str(f), "in.yaml"), lambda old: YAML_BYTES),
    "terraform.tfvars": (lambda f: ArmIO.generateTfVars({"subscription_id": "s1"}),
                         lambda old: rendered("terraform.tfvars", {"subscription_id": "s1"})),
    "variables.tf": (lambda f: ArmIO.updateVariablesTf("route_tables_v"),
                     lambda old: old + b'variable "route_tables_v" {}\n'),
    "providers.tf": (lambda f: ArmIO.updateProvidersTf({"alias": "a1", "subscription_id": "s1"}),
                     lambda old: old + b"\n" + rendered("provider.template", {"alias": "a1", "subscription_id": "s1"})),
    "subnet-associations.tf": (lambda f: ArmIO.initTrafficCutoverTf(str(f)), lambda old: b""),
    "terraform_import.sh": (lambda f: ArmIO.createSubnetAssociationTf(association("app")),
                            lambda old: old + b"\n" + rendered("terraform_import.sh", association("app"))),
    "main-rtb-associations.tf": (lambda f: ArmIO.createMainRtbAssociationTf(association("main")),
                                 lambda old: old + b"\n\n" + rendered("main-rtb-associations.tf", association("main"))),
}


@pytest.mark.parametrize("name", list(HARD_LINKED))
def test_a_hard_link_at_a_written_file_keeps_the_outside_file(folder, tmp_path, name):
    """Appending included: the text the file held is kept exactly (CR LF too) in the new file."""
    write, expected = HARD_LINKED[name]
    (tmp_path / "in.yaml").write_bytes(YAML_BYTES)
    outside = tmp_path / "outside"
    outside.write_bytes(THEIRS)
    path = folder / name
    path.unlink(missing_ok=True)
    os.link(outside, path)
    write(folder)
    assert outside.read_bytes() == THEIRS
    assert path.read_bytes() == expected(THEIRS)
    assert path.stat().st_nlink == 1
    assert not [p for p in folder.iterdir() if p.name.startswith(".xv-")]


def test_a_copy_onto_itself_fails_and_keeps_the_file(tmp_path, folder):
    (folder / "discovery.yaml").write_bytes(YAML_BYTES)
    with pytest.raises(shutil.SameFileError):
        ArmIO.copyYaml(str(folder), "acc/discovery.yaml")
    assert (folder / "discovery.yaml").read_bytes() == YAML_BYTES


# ---- modes of replaced files -------------------------------------------------------------------

@pytest.mark.parametrize("write, name", [
    (lambda: ArmIO.generateTfVars({"subscription_id": "s1"}), "terraform.tfvars"),
    (lambda: ArmIO.generateVpcTf({"vpc_id": "vnet1", "region": "eastus", "route_tables": "rt"}),
     "aws-eastus-vnet1.tf"),
    (lambda: ArmIO.routingTablesToDict("eastus", "vnet1", Tables()), "aws-eastus-vnet1.auto.tfvars.json"),
    (lambda: ArmIO.updateVariablesTf("rt"), "variables.tf"),
    (lambda: ArmIO.copyYaml(ArmIO.base, "in.yaml"), "discovery.yaml"),
    (lambda: ArmIO.initTrafficCutoverTf(ArmIO.base), "terraform_import.sh"),
])
def test_a_replaced_file_keeps_its_mode_and_a_new_one_follows_the_umask(folder, tmp_path, write, name):
    """A group that runs Terraform or backs the folder up keeps reading what it read before."""
    (tmp_path / "in.yaml").write_bytes(YAML_BYTES)
    path = folder / name
    old = os.umask(0o027)
    try:
        path.unlink(missing_ok=True)
        write()
        assert stat.S_IMODE(path.stat().st_mode) == 0o640  # a plain create under umask 027
        for mode in (0o644, 0o600, 0o664):
            path.chmod(mode)
            write()
            assert stat.S_IMODE(path.stat().st_mode) == mode
    finally:
        os.umask(old)
