"""Every switch of the input YAML with the values an operator may write, against the way its readers
take it: a value is refused (one line naming the key and the value, status 1) only where a reader
would act against what it says; every value a reader gives a meaning passes.

What the readers do with a switch:
- `tf_cloud`: none selects terraform.tfvars, every other value terraform.auto.tfvars (any value);
- tested for truth (a text "false" would count as on): AWS `enable_s3_backend`, `onboard_account`,
  `filter_tgw_attachment_subnet`, `customized_single_ip_snat`, `az_affinity`, `import_resources`;
  Azure `onboard_account`, `check_gateway_existence`, `vcpu_limit`, `copy_quad_zero_route`;
- compared with true (the boolean true or a number equal to it; a text "true" or "yes" would count
  as off): AWS `configure_gw_name`, `configure_spoke_advertisement`; Azure `enable_s3_backend`,
  `vnet_peering`; `enable_spoke_egress` both ways (the forward run tests its truth, the revert
  compares it with true);
- the boolean true only: the AWS account's `managed_tgw`;
- kept as lower-case text "true" or "false": Azure `hpe`, `max_hpe_performance`, `use_azs`,
  `inspection`.
Null is refused where it would stand for false over a wider level's value or a default of true.
"""
import pytest
import yaml

# The values of every row, in the order of the outcome texts below ("a": accepted, "r": refused).
VALUES = [True, False, None, 1, 0, "true", "false", "yes", "org-workspace"]
SHOWN = ["True", "False", "None", "1", "0", "'true'", "'false'", "'yes'", "'org-workspace'"]

# The AWS side (checked by the hooks command, which ends 0 with nothing to tag): where the switch
# stands, and the outcome of each value.
#                                                                    T F n 1 0 "true" "false" "yes" text
AWS = {
    "tf_cloud": (("terraform",), "aaaaaaaaa"),
    "enable_s3_backend": (("terraform",), "aaaaaaraa"),
    "configure_gw_name": (("vpc",), "aaraarara"),
    "configure_spoke_advertisement": (("vpc",), "aaraarara"),
    "filter_tgw_attachment_subnet": (("config",), "aaaaaaraa"),
    "customized_single_ip_snat": (("vpc",), "aaraaaraa"),
    "enable_spoke_egress": (("vpc",), "aaraarrra"),
    "az_affinity": (("account",), "aaraaaraa"),
    "import_resources": (("config",), "aaraaaraa"),
    "onboard_account": (("account",), "aaaaaaraa"),
    "managed_tgw": (("account",), "aaararara"),
}

# The Azure side (checked by the staging command, which then stops on the Azure variables the test
# leaves unset).
AZURE = {
    "tf_cloud": (("terraform",), "aaaaaaaaa"),
    "enable_s3_backend": (("terraform",), "aaaaarara"),
    "check_gateway_existence": (("alert",), "aaraaaraa"),
    "vnet_peering": (("alert",), "aaaaarara"),
    "vcpu_limit": (("alert",), "aaaaaaraa"),
    "onboard_account": (("account",), "aaaaaaraa"),
    "hpe": (("vnet",), "aaarraarr"),
    "max_hpe_performance": (("account",), "aaarraarr"),
    "use_azs": (("vnet",), "aaarraarr"),
    "inspection": (("vnet",), "aaarraarr"),
    "copy_quad_zero_route": (("vnet",), "aaaaaaraa"),
}


def aws_input(out, place, key, value):
    vpc = {"vpc_id": "vpc-0123456789abcdef0"}
    account = {"account_id": "444455556666", "regions": [{"region": "us-east-1", "vpcs": [vpc]}]}
    data = {"terraform": {"terraform_output": str(out)}, "config": {}, "account_info": [account]}
    target = {"terraform": data["terraform"], "config": data["config"], "account": account, "vpc": vpc}[place]
    target[key] = value
    return data


def azure_input(out, place, key, value):
    vnet = {"vnet_name": "app1"}
    account = {"subscription_id": "00000000-0000-0000-0000-000000000001", "vnets": [vnet]}
    data = {"terraform": {"terraform_output": str(out)}, "alert": {}, "account_info": [account]}
    target = {"terraform": data["terraform"], "alert": data["alert"], "account": account, "vnet": vnet}[place]
    target[key] = value
    return data


def where(place, key):
    return {"terraform": "terraform.", "config": "config.", "alert": "alert.", "account": "account_info[0].",
            "vnet": "account_info[0].vnets[0].", "vpc": "account_info[0].regions[0].vpcs[0]."}[place] + key


def cases(table):
    return [pytest.param(key, place, i, outcome[i], id=f"{key}={SHOWN[i]}")
            for key, ((place,), outcome) in table.items() for i in range(len(VALUES))]


@pytest.mark.parametrize("key, place, i, outcome", cases(AWS))
def test_aws_switch_values(run, tmp_path, key, place, i, outcome):
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump(aws_input(tmp_path / "out", place, key, VALUES[i])))
    r = run.module("xv.tfhooks", "--pre_destroy", str(path), timeout=120)
    refusal = f"YAML File {path}: {where(place, key)} must be true or false, not {SHOWN[i]}"
    if outcome == "r":
        assert (r.status, r.stdout.strip()) == (1, refusal), r.output
    else:
        assert r.status == 0, r.output
        assert "must be true or false" not in r.output


@pytest.mark.parametrize("key, place, i, outcome", cases(AZURE))
def test_azure_switch_values(run, tmp_path, key, place, i, outcome):
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump(azure_input(tmp_path / "out", place, key, VALUES[i])))
    r = run.module("xv.arm.stage", str(path), "--revert", timeout=120)
    assert r.status == 1, r.output
    refusal = f"YAML File {path}: {where(place, key)} must be true or false, not {SHOWN[i]}"
    if outcome == "r":
        assert refusal in r.output
        assert "Azure variables not set" not in r.output
    else:
        assert "must be true or false" not in r.output
        assert "Azure variables not set" in r.output
    assert "Traceback" not in r.output
