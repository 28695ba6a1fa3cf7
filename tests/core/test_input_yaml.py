"""The input YAML bounded and exact, for every command of both clouds: a key given twice, aliases that
repeat past a bound or name a value that holds them, and a switch whose reader would take it against
what it says are each refused with one line naming the file (and the key), status 1, before anything
is logged or asked of a cloud; a value shown in such a line is cut to a readable length."""
from pathlib import Path

import pytest
import yaml

REPO = Path(__file__).resolve().parents[2]

from xv.MultiCloudCoreLib import Common


def anchors(levels):
    """Nested anchors, each ten aliases of the one before: `*a<levels-1>` stands for 10**levels CIDRs."""
    lines = ["anchors:", "  a0: &a0 [" + ", ".join(["10.0.0.0/8"] * 10) + "]"]
    lines += [f"  a{i}: &a{i} [" + ", ".join([f"*a{i - 1}"] * 10) + "]" for i in range(1, levels)]
    return "\n".join(lines) + "\n"


@pytest.fixture(params=["C", "pure Python"])
def loader(request, monkeypatch):
    """The loader as the installation has it (PyYAML's C parser) and without the C parser."""
    if request.param == "pure Python":
        monkeypatch.delattr(yaml, "CSafeLoader", raising=False)
    return request.param


def load(tmp_path, text):
    path = tmp_path / "input.yaml"
    path.write_text(text)
    return Common.convert_yaml_to_json(path)


@pytest.mark.parametrize("text, key, lines", [
    ("terraform: {}\nconfig: {}\nterraform: {}\n", "terraform", (1, 3)),
    ("config:\n  configure_gw_name: true\n  allow_vpc_cidrs: []\n  configure_gw_name: false\n",
     "configure_gw_name", (2, 4)),
    # one key by value, whatever its spelling
    ("alert:\n  1: a\n  0x1: b\n", 1, (2, 3)),
    ("account_info:\n  - account_id: '444455556666'\n    regions: []\n    account_id: '777788889999'\n",
     "account_id", (2, 4)),
])
def test_a_key_given_twice_is_refused_naming_the_key_and_its_lines(tmp_path, loader, text, key, lines):
    with pytest.raises(yaml.YAMLError) as refused:
        load(tmp_path, text)
    assert str(refused.value) == (f"a key is given twice in one mapping (line {lines[0]} and line {lines[1]}): "
                                  f"{key!r}")


def test_a_merged_key_may_still_be_overridden(tmp_path, loader):
    data = load(tmp_path, "base: &b {az_affinity: false, import_resources: true}\n"
                          "vpc: {<<: *b, az_affinity: true}\n")
    assert data["vpc"] == {"az_affinity": True, "import_resources": True}


def test_aliases_repeating_past_the_bound_are_refused_before_anything_is_built(tmp_path, loader):
    with pytest.raises(yaml.YAMLError) as refused:
        load(tmp_path, anchors(9) + "config:\n  allow_vpc_cidrs: *a8\n")
    # the text says what is wrong and holds nothing the aliases repeat
    assert str(refused.value) == "its aliases repeat more than 100000 values"


def test_aliases_that_repeat_a_little_are_input_like_any_other(tmp_path, loader):
    data = load(tmp_path, anchors(3) + "config:\n  allow_vpc_cidrs: *a2\n")
    cidrs = data["config"]["allow_vpc_cidrs"]
    assert len(cidrs) == 10 and all(len(inner) == 10 and inner[0] == ["10.0.0.0/8"] * 10 for inner in cidrs)


@pytest.mark.parametrize("text", ["config:\n  allow_vpc_cidrs: &a [10.0.0.0/8, *a]\n",
                                  "config: &c\n  nested: {back: *c}\n"])
def test_a_value_that_holds_its_own_alias_is_refused(tmp_path, loader, text):
    with pytest.raises(yaml.YAMLError, match=r"^the value anchored at line \d holds an alias of itself$"):
        load(tmp_path, text)


# ---- every command, as an operator runs it ----------------------------------------------------

# Each command with arguments that reach its YAML input (a dry run where the command has one).
COMMANDS = {
    "xv.traffic_cutover": lambda p: ["--yaml_file", p, "--dry_run"],
    "xv.drop_peer_route": lambda p: ["--yaml_file", p],
    "xv.tfhooks": lambda p: ["--pre_destroy", p],
    "xv.arm.discovery": lambda p: [p],
    "xv.arm.prestage": lambda p: ["--yaml_file", p, "--dry_run"],
    "xv.arm.cleanup": lambda p: ["--yaml_file", p],
    "xv.arm.vnet_cidr_ops": lambda p: [p],
    "xv.arm.stage": lambda p: [p, "--revert"],
}
# Commands of both clouds for the switch table (each reads the switches of its cloud).
SOME_COMMANDS = ["xv.traffic_cutover", "xv.arm.discovery", "xv.arm.prestage"]

# An input that every command would read on (the layouts share the sections used here).
INPUT = """\
label: AZURE
terraform:
  terraform_output: {out}
  tf_cloud: false
quorvane:
  controller_ip: 127.0.0.1
alert:
  check_gateway_existence: false
cleanup:
  delete_vnet_lock: false
config:
  configure_gw_name: true
  allow_vpc_cidrs: [10.0.0.0/8]
account_info:
  - subscription_id: 00000000-0000-0000-0000-000000000001
    account_id: "444455556666"
    onboard_account: false
    regions:
      - region: us-east-1
        vpcs:
          - vpc_id: vpc-0123456789abcdef0
            az_affinity: false
    vnets:
      - vnet_name: app1
        use_azs: true
"""

# case: (the input's text changed, a text of the one line)
MALFORMED = {
    "alias bomb in allow_vpc_cidrs": (
        lambda t: anchors(9) + t.replace("allow_vpc_cidrs: [10.0.0.0/8]", "allow_vpc_cidrs: *a8"),
        "cannot be read: its aliases repeat more than 100000 values"),
    "a switch given twice": (
        lambda t: t.replace("  configure_gw_name: true\n", "  configure_gw_name: true\n  configure_gw_name: false\n"),
        "cannot be read: a key is given twice in one mapping (line 12 and line 13): 'configure_gw_name'"),
    "an alias of itself": (
        lambda t: t.replace("allow_vpc_cidrs: [10.0.0.0/8]", "allow_vpc_cidrs: &c [10.0.0.0/8, *c]"),
        "cannot be read: the value anchored at line 13 holds an alias of itself"),
}


def change(text, old, new):
    assert old in text
    return text.replace(old, new)


# The cloud each command reads its input as: a switch is refused only where that cloud's readers
# would take it against its words.
CLOUD = {"xv.traffic_cutover": "aws", "xv.arm.discovery": "azure", "xv.arm.prestage": "azure"}
BOOLEAN = "true or false"
TEXT = "true or false (without quotes)"

# case: (the input's text changed, the key as the line names it, the value as it shows, the clouds
# whose readers take it against its words, what the line says the value must be)
SWITCHES = {
    "use_azs a text": (lambda t: change(t, "use_azs: true", "use_azs: 'yes'"),
                       "account_info[0].vnets[0].use_azs", "the text 'yes'", {"azure"}, TEXT),
    "az_affinity the text false": (lambda t: change(t, "az_affinity: false", "az_affinity: 'false'"),
                                   "account_info[0].regions[0].vpcs[0].az_affinity", "the text 'false'", {"aws"}, TEXT),
    "az_affinity a text saying neither": (lambda t: change(t, "az_affinity: false", "az_affinity: 'none'"),
                                          "account_info[0].regions[0].vpcs[0].az_affinity", "the text 'none'", {"aws"},
                                          TEXT),
    "onboard_account the text false": (lambda t: change(t, "onboard_account: false", "onboard_account: 'false'"),
                                       "account_info[0].onboard_account", "the text 'false'", {"aws", "azure"}, TEXT),
    "customized_single_ip_snat null in a VPC over config's value": (
        lambda t: change(t, "configure_gw_name: true", "configure_gw_name: true\n  customized_single_ip_snat: true")
        .replace("az_affinity: false", "az_affinity: false\n            customized_single_ip_snat:"),
        "account_info[0].regions[0].vpcs[0].customized_single_ip_snat", "null", {"aws"}, BOOLEAN),
    "enable_spoke_egress a number the revert reads apart": (
        lambda t: change(t, "az_affinity: false", "az_affinity: false\n            enable_spoke_egress: 2"),
        "account_info[0].regions[0].vpcs[0].enable_spoke_egress",
        "2 (the forward run would take it as true and its revert as false, so the revert would not undo it)",
        {"aws"}, BOOLEAN),
    "import_resources null over its default": (
        lambda t: change(t, "az_affinity: false", "az_affinity: false\n            import_resources:"),
        "account_info[0].regions[0].vpcs[0].import_resources", "null", {"aws"}, BOOLEAN),
    "import_resources disabled": (
        lambda t: change(t, "configure_gw_name: true", "configure_gw_name: true\n  import_resources: disabled"),
        "config.import_resources", "the text 'disabled'", {"aws"}, TEXT),
    "an alert switch in capitals": (
        lambda t: change(t, "check_gateway_existence: false", "check_gateway_existence: false\n  VNET_PEERING: 'on'"),
        "alert.VNET_PEERING", "the text 'on'", {"azure"}, TEXT),
    "configure_gw_name a number compared with true": (
        lambda t: change(t, "az_affinity: false", "az_affinity: false\n            configure_gw_name: 2"),
        "account_info[0].regions[0].vpcs[0].configure_gw_name", "2", {"aws"}, BOOLEAN),
    "copy_quad_zero_route disabled": (
        lambda t: change(t, "use_azs: true", "use_azs: true\n        copy_quad_zero_route: disabled"),
        "account_info[0].vnets[0].copy_quad_zero_route", "the text 'disabled'", {"azure"}, TEXT),
    "max_hpe_performance yes in an account": (
        lambda t: change(t, "onboard_account: false", "onboard_account: false\n    max_hpe_performance: 'yes'"),
        "account_info[0].max_hpe_performance", "the text 'yes'", {"aws", "azure"},
        {"aws": "null or the text 'true' (maximum performance) or false", "azure": TEXT}),
    "a text of five thousand characters": (lambda t: change(t, "use_azs: true", "use_azs: " + "x" * 5000),
                                           "account_info[0].vnets[0].use_azs",
                                           "the text '" + "x" * 99 + "... (5002 characters)", {"azure"}, TEXT),
}


def refusal_line(r, command):
    """The command's one line: all it printed (the staging command logs its command line first)."""
    lines = [line for line in r.output.splitlines() if line.strip()]
    if command == "xv.arm.stage":
        lines = [line for line in lines if not line.startswith("#") and not line.startswith("xv.stage ")]
    assert len(lines) == 1, r.output
    return lines[0]


def run_on(run, tmp_path, command, edit):
    """Runs the command on the input as `edit` changes it."""
    path = tmp_path / "input.yaml"
    path.write_text(edit(INPUT.format(out=tmp_path / "out")))
    # a refusal comes within a second or two; the timeout only keeps a hung run from hanging the suite
    return run.module(command, *COMMANDS[command](str(path)), timeout=60), path


@pytest.mark.parametrize("case", list(MALFORMED))
@pytest.mark.parametrize("command", list(COMMANDS))
def test_malformed_input_is_one_line_and_status_1_in_every_command(run, tmp_path, command, case):
    edit, text = MALFORMED[case]
    r, path = run_on(run, tmp_path, command, edit)
    assert r.status == 1, r.output
    assert refusal_line(r, command).endswith(f"YAML File {path} {text}")
    assert "Traceback" not in r.output
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("command, case", [(command, case) for case, row in SWITCHES.items()
                                           for command in SOME_COMMANDS if CLOUD[command] in row[3]])
def test_a_switch_taken_against_its_words_is_one_line_naming_key_and_value(run, tmp_path, command, case):
    """Each command of a cloud whose readers would take the value against its words (the other cloud's
    commands read it as no reader of theirs acts on it: the switch tables' test shows them passing)."""
    edit, key, shown, _, expects = SWITCHES[case]
    expects = expects if isinstance(expects, str) else expects[CLOUD[command]]
    r, path = run_on(run, tmp_path, command, edit)
    assert r.status == 1, r.output
    assert refusal_line(r, command) == f"YAML File {path}: {key} must be {expects}, not {shown}"
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("case", [case for case, row in SWITCHES.items() if "aws" in row[3]])
def test_the_peering_route_command_checks_no_switch_it_does_not_read(run, tmp_path, case):
    """The peering-route command reads none of the switch table's keys: whatever they hold, it goes on
    to its controller login (which, with no credential given, ends the run before any change)."""
    path = tmp_path / "input.yaml"
    path.write_text(SWITCHES[case][0](INPUT.format(out=tmp_path / "out")).replace("label: AZURE\n", ""))
    r = run.module("xv.drop_peer_route", "--yaml_file", str(path), timeout=60,
                   env={"quorvane_controller_user": None, "quorvane_controller_password": None})
    assert r.status == 1, r.output
    assert "must be" not in r.output and "Traceback" not in r.output
    assert "Missing Quorvane controller username: --ctrl_user <user>" in r.output


AWS_SWITCHES = """\
terraform:
  terraform_output: {out}
  tf_cloud: null
  enable_s3_backend: false
config:
  configure_gw_name: false
  az_affinity: true
  import_resources: false
  filter_tgw_attachment_subnet: null
  customized_single_ip_snat: null
  enable_spoke_egress: null
account_info:
  - account_id: "444455556666"
    onboard_account: null
    managed_tgw: true
    max_hpe_performance: "true"
    regions:
      - region: us-east-1
        vpcs:
          - vpc_id: vpc-0123456789abcdef0
            enable_spoke_egress: 1
            customized_single_ip_snat: false
            max_hpe_performance: "false"
"""


def test_switches_as_the_readers_take_them_pass(run, tmp_path):
    """True and false everywhere (1 where the forward run and its revert read it alike), null where a
    reader gives it a meaning (in config, the default of the options that are off by default), and the
    AWS side's max_hpe_performance, which its reader compares with the text "true": the cut-over goes
    on to its controller login (which, with no credential given, ends the run)."""
    path = tmp_path / "input.yaml"
    path.write_text(AWS_SWITCHES.format(out=tmp_path / "out") + "quorvane:\n  controller_ip: 127.0.0.1\n")
    r = run.module("xv.traffic_cutover", "--yaml_file", str(path), "--dry_run", timeout=60,
                   env={"quorvane_controller_user": None, "quorvane_controller_password": None})
    assert r.status == 1, r.output
    assert "must be" not in r.output and "Traceback" not in r.output
    assert "Missing Quorvane controller username: --ctrl_user <user>" in r.output


def test_a_global_boolean_of_config_is_left_to_its_reader(run, tmp_path):
    """The four global booleans of `config` are checked by their reader, which logs its own ERROR and
    goes on (the run then ends 40): the loader does not refuse them."""
    text = (REPO / "examples" / "azure.yaml").read_text()
    path = tmp_path / "input.yaml"
    path.write_text(change(text, "configure_gw_name: false", "configure_gw_name: 'yes'"))
    r = run.module("xv.arm.prestage", "--yaml_file", str(path), "--dry_run", timeout=60)
    assert "must be true or false" not in r.output
    assert "Invalid Global option configure_gw_name. Valid input is True or False." in r.output, r.output
    assert "Traceback" not in r.output


# ---- refusal lines are one line whatever they quote ------------------------------------------------

SEPARATOR = "\u2028"  # a line separator: a terminal or a log reader may start a new line at it


@pytest.mark.parametrize("command", ["xv.traffic_cutover", "xv.drop_peer_route", "xv.arm.prestage"])
def test_a_yaml_path_with_a_line_separator_is_named_on_one_line(run, tmp_path, command):
    path = tmp_path / f"in{SEPARATOR}put.yaml"
    r = run.module(command, *COMMANDS[command](str(path)), timeout=60)
    assert r.status == 1, r.output
    shown = str(path).replace(SEPARATOR, "\\u2028")
    assert r.stdout == f"YAML File {shown} does not exist\n"
    assert SEPARATOR not in r.stdout and "Traceback" not in r.output


@pytest.mark.parametrize("command", ["xv.traffic_cutover", "xv.arm.prestage"])
def test_the_s3_reference_of_a_failed_download_is_named_on_one_line(run, tmp_path, command):
    """A reference that names no store object (not four fields) fails before any request."""
    r = run.module(command, "--s3_yaml_download", f"111122223333{SEPARATOR}\nrole", timeout=60)
    assert r.status == 1, r.output
    assert r.stdout == ("Failed to download YAML File from S3 using the yaml info: "
                        "111122223333\\u2028\\nrole\n")
    assert "Traceback" not in r.output
