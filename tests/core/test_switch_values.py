"""Every switch of the input YAML with the values an operator may write, against the way the readers of
its cloud take it, at each level they read it: a value passes where every reader of that cloud takes
it as it says, or where no reader of that cloud acts on it; it is refused (one line naming the key and
the value, status 1) where a reader would take it against its words, or where it says neither yes nor
no and a reader takes it as one of them.

How the readers take each switch:
- any value: the AWS writer's `tf_cloud` (null selects terraform.tfvars, anything else the auto file);
- its truth value (a text 'false' would count as on): AWS `enable_s3_backend`, `onboard_account`,
  `customized_single_ip_snat`, `enable_spoke_egress` (the revert removes the SNAT only where it equals
  true: a true-like value other than true leaves it, as that value means there), `az_affinity`,
  `import_resources`; Azure `tf_cloud`, `onboard_account`, `check_gateway_existence`, `vcpu_limit`,
  `copy_quad_zero_route`;
- compared with true (the boolean true or a number equal to it): AWS `configure_gw_name`,
  `configure_spoke_advertisement`; Azure `enable_s3_backend`, `vnet_peering`;
- the boolean true only: the AWS account's `managed_tgw`;
- null or the text "true" exactly for on, anything else off: AWS `max_hpe_performance`;
- its lower-case text form, "true" on and anything else off: Azure `use_azs`, `inspection`,
  `max_hpe_performance`; and compared with "false" too (the VNet settings' check): Azure `hpe`.
Null is refused where it would stand for false over a wider level's value or a default of true.
"""
import copy

import pytest
import yaml

# The values of every row, in the order of the outcome texts below ("a": accepted, "r": refused).
VALUES = [True, False, None, 1, 0, 2, "true", "false", "yes", "no", "maybe"]
SHOWN = ["True", "False", "None", "1", "0", "2", "'true'", "'false'", "'yes'", "'no'", "'maybe'"]

#                     T F n 1 0 2 "true" "false" "yes" "no" "maybe"
ANY_VALUE =          "aaaaaaaaaaa"
TRUTH =              "aaaaaaararr"
TRUTH_NO_NULL =      "aaraaaararr"
EQUALS_TRUE =        "aaaaarrarar"
EQUALS_TRUE_NO_NULL = "aaraarrarar"
IS_TRUE =            "aaararrarar"
TRUE_TEXT =          "raararaarar"
FLAG_TEXT =          "aaararaarar"
TRUE_OR_FALSE_TEXT = "aaarrraarrr"

MAX_HPE_AWS = "null or the text 'true' (maximum performance) or false"

# The AWS side (checked by the hooks command, which ends 0 with nothing to tag): (key, where it
# stands) -> outcomes, and what a refusal line says the value must be.
AWS = {
    ("tf_cloud", "terraform"): ANY_VALUE,
    ("enable_s3_backend", "terraform"): TRUTH,
    ("configure_gw_name", "account"): EQUALS_TRUE_NO_NULL,
    ("configure_gw_name", "vpc"): EQUALS_TRUE_NO_NULL,
    ("configure_spoke_advertisement", "vpc"): EQUALS_TRUE_NO_NULL,
    ("customized_single_ip_snat", "config"): TRUTH_NO_NULL,
    ("enable_spoke_egress", "vpc"): TRUTH_NO_NULL,
    ("az_affinity", "config"): TRUTH_NO_NULL,
    ("az_affinity", "account"): TRUTH_NO_NULL,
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
                     ("customized_single_ip_snat", "config"), ("filter_tgw_attachment_subnet", "config")]


def input_yaml(out, cloud):
    """An input of the cloud whose every place exists: the sections, an account entry with a VPC entry
    (AWS) or a VNet entry (Azure), and the other cloud's entries beside them."""
    vpc = {"vpc_id": "vpc-0123456789abcdef0"}
    vnet = {"vnet_name": "app1"}
    account = {"regions": [{"region": "us-east-1", "vpcs": [vpc]}], "vnets": [vnet]}
    account.update({"account_id": "444455556666"} if cloud == "aws" else
                   {"subscription_id": "00000000-0000-0000-0000-000000000001"})
    data = {"terraform": {"terraform_output": str(out)}, "config": {}, "alert": {}, "account_info": [account]}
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


def run_aws(run, path):
    return run.module("xv.tfhooks", "--pre_destroy", str(path), timeout=120)


def run_azure(run, path):
    return run.module("xv.arm.stage", str(path), "--revert", timeout=120)


def assert_aws_accepted(r):
    assert r.status == 0, r.output
    assert "must be" not in r.output


def assert_azure_accepted(r):
    assert r.status == 1, r.output
    assert "must be" not in r.output
    assert "Azure variables not set" in r.output
    assert "Traceback" not in r.output


@pytest.mark.parametrize("key, place, i, outcome", cases(AWS))
def test_aws_switch_values(run, tmp_path, key, place, i, outcome):
    path = write(tmp_path, "aws", {(key, place): VALUES[i]})
    r = run_aws(run, path)
    expects = AWS_EXPECTS.get(key, "true or false")
    if outcome == "r":
        refusal = f"YAML File {path}: {where(place, key)} must be {expects}, not {SHOWN[i]}"
        assert (r.status, r.stdout.strip()) == (1, refusal), r.output
    else:
        assert_aws_accepted(r)


@pytest.mark.parametrize("key, place, i, outcome", cases(AZURE))
def test_azure_switch_values(run, tmp_path, key, place, i, outcome):
    path = write(tmp_path, "azure", {(key, place): VALUES[i]})
    r = run_azure(run, path)
    if outcome == "r":
        assert r.status == 1, r.output
        assert f"YAML File {path}: {where(place, key)} must be true or false, not {SHOWN[i]}" in r.output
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


@pytest.mark.parametrize("value", ODD, ids=repr)
def test_keys_no_azure_reader_acts_on_pass_with_any_value(run, tmp_path, value):
    r = run_azure(run, write(tmp_path, "azure", {spot: value for spot in NOT_READ_ON_AZURE}))
    assert_azure_accepted(r)


@pytest.mark.parametrize("cloud, key, place, value, shown, outcome", [
    # a list says neither yes nor no: refused where a reader takes it as one of them
    ("aws", "az_affinity", "vpc", ["on"], "['on']", "r"),
    ("aws", "tf_cloud", "terraform", ["org"], "['org']", "a"),
    ("azure", "use_azs", "vnet", {"on": True}, "{'on': True}", "r"),
    # the words in any letter case and with blanks around them
    ("aws", "import_resources", "config", " False ", "' False '", "r"),
    ("aws", "configure_gw_name", "vpc", "TRUE", "'TRUE'", "r"),
    ("aws", "configure_gw_name", "account", "enabled", "'enabled'", "r"),
    ("aws", "az_affinity", "vpc", "none", "'none'", "r"),
    ("azure", "vnet_peering", "alert", "Off", "'Off'", "a"),
    # the AWS re-attach asks for maximum performance for the text "true" exactly
    ("aws", "max_hpe_performance", "vpc", "True", "'True'", "r"),
    ("aws", "max_hpe_performance", "account", "off", "'off'", "a"),
    # the Azure flags lower-case the text; hpe stays true or false
    ("azure", "max_hpe_performance", "vnet", "TRUE", "'TRUE'", "a"),
    ("azure", "inspection", "vnet", "0", "'0'", "a"),
    ("azure", "use_azs", "vnet", "on", "'on'", "r"),
    ("azure", "hpe", "vnet", "off", "'off'", "r"),
    # the alert table lower-cases the keys
    ("azure", "VCPU_LIMIT", "alert", "disabled", "'disabled'", "r"),
])
def test_more_forms(run, tmp_path, cloud, key, place, value, shown, outcome):
    path = write(tmp_path, cloud, {(key, place): value})
    r = (run_aws if cloud == "aws" else run_azure)(run, path)
    if outcome == "a":
        (assert_aws_accepted if cloud == "aws" else assert_azure_accepted)(r)
        return
    assert r.status == 1, r.output
    expects = AWS_EXPECTS.get(key, "true or false") if cloud == "aws" else "true or false"
    assert f"YAML File {path}: {where(place, key)} must be {expects}, not {shown}" in r.output


def test_a_refusal_names_the_first_switch_in_file_order(run, tmp_path):
    path = write(tmp_path, "aws", {("az_affinity", "config"): "no", ("managed_tgw", "account"): 1})
    r = run_aws(run, path)
    assert (r.status, r.stdout.strip()) == (1, f"YAML File {path}: config.az_affinity must be true or false, not 'no'")
