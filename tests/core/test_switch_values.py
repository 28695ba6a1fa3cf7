"""Every switch of the input YAML with the values an operator may write, against the way the readers of
its cloud take it, at each level they read it: a value passes where every reader of that cloud takes
it as it says, or where no reader of the command acts on it; it is refused (one line naming the key and
the value, status 1) where a reader would take it against its words, where it says neither yes nor
no and a reader takes it as one of them, or where a forward run and its revert take it apart.

How the readers take each switch:
- any value: the AWS writer's `tf_cloud` (null selects terraform.tfvars, anything else the auto file);
- its truth value (a text 'false' would count as on): AWS `enable_s3_backend`, `onboard_account`,
  `customized_single_ip_snat`, `az_affinity`, `import_resources`; Azure `tf_cloud`, `onboard_account`,
  `check_gateway_existence`, `vcpu_limit`, `copy_quad_zero_route`;
- by truth in the forward run and compared with true in its revert: AWS `enable_spoke_egress` (the
  forward run switches SNAT on for its truth, the revert switches it off only where it equals true),
  so of the true-like values only true and 1 pass;
- compared with true (the boolean true or a number equal to it): AWS `configure_gw_name`,
  `configure_spoke_advertisement`; Azure `enable_s3_backend`, `vnet_peering`;
- the boolean true only: the AWS account's `managed_tgw`;
- null or the text "true" exactly for on, anything else off: AWS `max_hpe_performance`;
- its lower-case text form, "true" on and anything else off: Azure `use_azs`, `inspection`,
  `max_hpe_performance`; and compared with "false" too (the VNet settings' check): Azure `hpe`.
Null is refused where it would stand for false over a wider level's value or a default of true; in
config it is the default of the options that are off by default.

A refusal names a text as a text, with the advice to write the switch without quotes, and a null as
null.
"""
import copy

import pytest
import yaml

# The values of every row, in the order of the outcome texts below ("a": accepted, "r": refused).
VALUES = [True, False, None, 1, 0, 2, "true", "false", "yes", "no", "maybe"]
SHOWN = ["True", "False", "null", "1", "0", "2", "the text 'true'", "the text 'false'", "the text 'yes'",
         "the text 'no'", "the text 'maybe'"]

#                     T F n 1 0 2 "true" "false" "yes" "no" "maybe"
ANY_VALUE =          "aaaaaaaaaaa"
TRUTH =              "aaaaaaararr"
TRUTH_NO_NULL =      "aaraaaararr"
EQUALS_TRUE =        "aaaaarrarar"
EQUALS_TRUE_NO_NULL = "aaraarrarar"
IS_TRUE =            "aaararrarar"
EGRESS =             "aaaaarrrrrr"
EGRESS_NO_NULL =     "aaraarrrrrr"
TRUE_TEXT =          "raararaarar"
FLAG_TEXT =          "aaararaarar"
TRUE_OR_FALSE_TEXT = "aaarrraarrr"

MAX_HPE_AWS = "null or the text 'true' (maximum performance) or false"

# The AWS side (checked by the cut-over, which reads every one of them and, given no controller
# credential, then stops before any change): (key, where it stands) -> outcomes, and what a refusal
# line says the value must be.
AWS = {
    ("tf_cloud", "terraform"): ANY_VALUE,
    ("enable_s3_backend", "terraform"): TRUTH,
    ("configure_gw_name", "account"): EQUALS_TRUE_NO_NULL,
    ("configure_gw_name", "vpc"): EQUALS_TRUE_NO_NULL,
    ("configure_spoke_advertisement", "vpc"): EQUALS_TRUE_NO_NULL,
    ("customized_single_ip_snat", "config"): TRUTH,
    ("customized_single_ip_snat", "vpc"): TRUTH_NO_NULL,
    ("enable_spoke_egress", "config"): EGRESS,
    ("enable_spoke_egress", "account"): EGRESS_NO_NULL,
    ("enable_spoke_egress", "vpc"): EGRESS_NO_NULL,
    ("az_affinity", "config"): TRUTH,
    ("az_affinity", "account"): TRUTH_NO_NULL,
    ("import_resources", "config"): TRUTH_NO_NULL,
    ("import_resources", "vpc"): TRUTH_NO_NULL,
    ("onboard_account", "account"): TRUTH,
    ("managed_tgw", "account"): IS_TRUE,
    ("max_hpe_performance", "config"): TRUE_TEXT,
    ("max_hpe_performance", "account"): TRUE_TEXT,
    ("max_hpe_performance", "vpc"): TRUE_TEXT,
}
AWS_EXPECTS = {"max_hpe_performance": MAX_HPE_AWS}

# The Azure side (checked by the staging command, which then stops on the Azure variables the test
# leaves unset).
AZURE = {
    ("tf_cloud", "terraform"): TRUTH,
    ("enable_s3_backend", "terraform"): EQUALS_TRUE,
    ("check_gateway_existence", "alert"): TRUTH,
    ("vnet_peering", "alert"): EQUALS_TRUE,
    ("vcpu_limit", "alert"): TRUTH,
    # the alert table lower-cases the keys it holds
    ("VNET_PEERING", "alert"): EQUALS_TRUE,
    ("Vcpu_Limit", "alert"): TRUTH,
    ("onboard_account", "account"): TRUTH,
    ("hpe", "account"): TRUE_OR_FALSE_TEXT,
    ("hpe", "vnet"): TRUE_OR_FALSE_TEXT,
    ("max_hpe_performance", "account"): FLAG_TEXT,
    ("max_hpe_performance", "vnet"): FLAG_TEXT,
    ("use_azs", "vnet"): FLAG_TEXT,
    ("inspection", "vnet"): FLAG_TEXT,
    ("copy_quad_zero_route", "vnet"): TRUTH,
}

# Keys no reader of the cloud acts on, where they would stand: any value passes there.
NOT_READ_ON_AWS = [("filter_tgw_attachment_subnet", "config"), ("hpe", "account"), ("use_azs", "vnet"),
                   ("inspection", "vnet"), ("check_gateway_existence", "alert"), ("vnet_peering", "alert"),
                   ("copy_quad_zero_route", "vnet")]
NOT_READ_ON_AZURE = [("configure_gw_name", "account"), ("managed_tgw", "account"), ("import_resources", "config"),
                     ("import_resources", "account"), ("az_affinity", "vpc"), ("enable_spoke_egress", "vpc"),
                     ("customized_single_ip_snat", "config"), ("filter_tgw_attachment_subnet", "config"),
                     # read as written only, by the settings: no reader reads it in other capitals
                     ("Check_Gateway_Existence", "alert"), ("CHECK_GATEWAY_EXISTENCE", "alert")]
# Every AWS switch, where it stands, that the hooks and the peering-route command never read.
NOT_READ_BY_SIDE_COMMANDS = [("max_hpe_performance", "config"), ("max_hpe_performance", "vpc"),
                             ("enable_spoke_egress", "vpc"), ("az_affinity", "config"), ("managed_tgw", "account"),
                             ("configure_gw_name", "vpc"), ("import_resources", "account"),
                             ("enable_s3_backend", "terraform"), ("onboard_account", "account")]


def input_yaml(out, cloud):
    """An input of the cloud whose every place exists: the sections, an account entry with a VPC entry
    (AWS) or a VNet entry (Azure), and the other cloud's entries beside them."""
    vpc = {"vpc_id": "vpc-0123456789abcdef0"}
    vnet = {"vnet_name": "app1"}
    account = {"regions": [{"region": "us-east-1", "vpcs": [vpc]}], "vnets": [vnet]}
    account.update({"account_id": "444455556666"} if cloud == "aws" else
                   {"subscription_id": "00000000-0000-0000-0000-000000000001"})
    data = {"terraform": {"terraform_output": str(out)}, "quorvane": {"controller_ip": "127.0.0.1"}, "config": {},
            "alert": {}, "account_info": [account]}
    places = {"terraform": data["terraform"], "config": data["config"], "alert": data["alert"], "account": account,
              "vpc": vpc, "vnet": vnet}
    return data, places


def where(place, key):
    return {"terraform": "terraform.", "config": "config.", "alert": "alert.", "account": "account_info[0].",
            "vnet": "account_info[0].vnets[0].", "vpc": "account_info[0].regions[0].vpcs[0]."}[place] + key


def cases(table):
    return [pytest.param(key, place, i, outcome[i], id=f"{place}.{key}={SHOWN[i]}")
            for (key, place), outcome in table.items() for i in range(len(VALUES))]


def write(tmp_path, cloud, settings):
    """The input with `settings` ((key, place) -> value) in place."""
    data, places = input_yaml(tmp_path / "out", cloud)
    for (key, place), value in settings.items():
        places[place][key] = copy.deepcopy(value)
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump(data))
    return path


# No controller credential: an AWS command that accepted its input stops at the login, before any change.
NO_CREDENTIAL = {"quorvane_controller_user": None, "quorvane_controller_password": None}
STOPPED_AT_LOGIN = "Missing Quorvane controller username: --ctrl_user <user>"


def run_aws(run, path, command="xv.traffic_cutover"):
    args = {"xv.traffic_cutover": ["--yaml_file", str(path), "--dry_run"], "xv.drop_peer_route": ["--yaml_file", str(path)],
            "xv.tfhooks": ["--pre_destroy", str(path)]}[command]
    return run.module(command, *args, env=NO_CREDENTIAL, timeout=120)


def run_azure(run, path):
    return run.module("xv.arm.stage", str(path), "--revert", timeout=120)


def assert_aws_accepted(r, command="xv.traffic_cutover"):
    assert "must be" not in r.output
    assert "Traceback" not in r.output
    if command == "xv.tfhooks":
        assert r.status == 0, r.output
        assert "  Nothing to tag" in r.stderr.splitlines()
    else:
        assert r.status == 1, r.output
        assert STOPPED_AT_LOGIN in r.output


def assert_azure_accepted(r):
    assert r.status == 1, r.output
    assert "must be" not in r.output
    assert "Azure variables not set" in r.output
    assert "Traceback" not in r.output


def refusal(path, place, key, expects, i):
    """The line of a refused value: a text advised to go without quotes (where the value must be true
    or false), a number the forward run and its revert take apart named with how each takes it."""
    shown = SHOWN[i]
    if isinstance(VALUES[i], str) and expects == "true or false":
        expects += " (without quotes)"
    line = f"YAML File {path}: {where(place, key)} must be {expects}, not {shown}"
    if key == "enable_spoke_egress" and VALUES[i] == 2:
        line += " (the forward run would take it as true and its revert as false, so the revert would not undo it)"
    return line


@pytest.mark.parametrize("key, place, i, outcome", cases(AWS))
def test_aws_switch_values(run, tmp_path, key, place, i, outcome):
    path = write(tmp_path, "aws", {(key, place): VALUES[i]})
    r = run_aws(run, path)
    if outcome == "r":
        line = refusal(path, place, key, AWS_EXPECTS.get(key, "true or false"), i)
        assert (r.status, r.stdout.strip()) == (1, line), r.output
        assert not (tmp_path / "out").exists()
    else:
        assert_aws_accepted(r)


@pytest.mark.parametrize("key, place, i, outcome", cases(AZURE))
def test_azure_switch_values(run, tmp_path, key, place, i, outcome):
    path = write(tmp_path, "azure", {(key, place): VALUES[i]})
    r = run_azure(run, path)
    if outcome == "r":
        assert r.status == 1, r.output
        assert refusal(path, place, key, "true or false", i) in r.output.splitlines()
        assert "Azure variables not set" not in r.output
        assert "Traceback" not in r.output
    else:
        assert_azure_accepted(r)


# Values that some reader of a switch would refuse: the null, a number neither 0 nor 1, texts that
# say no or neither, a list.
ODD = [None, 2, "false", "maybe", ["on"]]


@pytest.mark.parametrize("value", ODD, ids=repr)
def test_keys_no_aws_reader_acts_on_pass_with_any_value(run, tmp_path, value):
    r = run_aws(run, write(tmp_path, "aws", {spot: value for spot in NOT_READ_ON_AWS}))
    assert_aws_accepted(r)


@pytest.mark.parametrize("command", ["xv.tfhooks", "xv.drop_peer_route"])
@pytest.mark.parametrize("value", ODD + [True, "true"], ids=repr)
def test_switches_a_side_command_never_reads_pass_with_any_value(run, tmp_path, command, value):
    r = run_aws(run, write(tmp_path, "aws", {spot: value for spot in NOT_READ_BY_SIDE_COMMANDS}), command)
    assert_aws_accepted(r, command)


@pytest.mark.parametrize("value", ODD, ids=repr)
def test_keys_no_azure_reader_acts_on_pass_with_any_value(run, tmp_path, value):
    r = run_azure(run, write(tmp_path, "azure", {spot: value for spot in NOT_READ_ON_AZURE}))
    assert_azure_accepted(r)


BOOLEAN = "true or false"
TEXT = "true or false (without quotes), not the text "
APART = " (the forward run would take it as true and its revert as false, so the revert would not undo it)"


@pytest.mark.parametrize("cloud, key, place, value, line", [
    # a list says neither yes nor no: refused where a reader takes it as one of them
    ("aws", "az_affinity", "vpc", ["on"], BOOLEAN + ", not ['on']"),
    ("aws", "tf_cloud", "terraform", ["org"], None),
    ("azure", "use_azs", "vnet", {"on": True}, BOOLEAN + ", not {'on': True}"),
    # the words in any letter case and with blanks around them
    ("aws", "import_resources", "config", " False ", TEXT + "' False '"),
    ("aws", "configure_gw_name", "vpc", "TRUE", TEXT + "'TRUE'"),
    ("aws", "configure_gw_name", "account", "enabled", TEXT + "'enabled'"),
    ("aws", "az_affinity", "vpc", "none", TEXT + "'none'"),
    ("azure", "vnet_peering", "alert", "Off", None),
    # the forward run and its revert read SNAT alike for the numbers equal to true and to false only
    ("aws", "enable_spoke_egress", "vpc", 1.0, None),
    ("aws", "enable_spoke_egress", "config", 0.0, None),
    ("aws", "enable_spoke_egress", "vpc", 0.5, BOOLEAN + ", not 0.5" + APART),
    ("aws", "enable_spoke_egress", "account", -1, BOOLEAN + ", not -1" + APART),
    ("aws", "enable_spoke_egress", "vpc", "on", TEXT + "'on'"),
    ("aws", "enable_spoke_egress", "config", "True", TEXT + "'True'"),
    # the AWS re-attach asks for maximum performance for the text "true" exactly
    ("aws", "max_hpe_performance", "vpc", "True", AWS_EXPECTS["max_hpe_performance"] + ", not the text 'True'"),
    ("aws", "max_hpe_performance", "account", "off", None),
    # the Azure flags lower-case the text; hpe stays true or false
    ("azure", "max_hpe_performance", "vnet", "TRUE", None),
    ("azure", "inspection", "vnet", "0", None),
    ("azure", "use_azs", "vnet", "on", TEXT + "'on'"),
    ("azure", "hpe", "vnet", "off", TEXT + "'off'"),
    # the alert table lower-cases the keys; the settings read check_gateway_existence as written
    ("azure", "VCPU_LIMIT", "alert", "disabled", TEXT + "'disabled'"),
    ("azure", "Check_Gateway_Existence", "alert", "disabled", None),
    ("azure", "check_gateway_existence", "alert", None, None),
    ("azure", "check_gateway_existence", "alert", "no", TEXT + "'no'"),
    # a text that long is cut in the line
    ("azure", "use_azs", "vnet", "x" * 5000, TEXT + "'" + "x" * 99 + "... (5002 characters)"),
])
def test_more_forms(run, tmp_path, cloud, key, place, value, line):
    """None: accepted; else what the refusal line says the value must be, and the value."""
    path = write(tmp_path, cloud, {(key, place): value})
    r = (run_aws if cloud == "aws" else run_azure)(run, path)
    if line is None:
        (assert_aws_accepted if cloud == "aws" else assert_azure_accepted)(r)
        return
    assert r.status == 1, r.output
    assert f"YAML File {path}: {where(place, key)} must be {line}" in r.output.splitlines(), r.output


def test_a_refusal_names_the_first_switch_in_file_order(run, tmp_path):
    path = write(tmp_path, "aws", {("az_affinity", "config"): "no", ("managed_tgw", "account"): 1})
    r = run_aws(run, path)
    assert (r.status, r.stdout.strip()) == (1, f"YAML File {path}: config.az_affinity must be {TEXT}'no'")
