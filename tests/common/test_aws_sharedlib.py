"""AWS-side Common against moto: roles and temporary credentials, handles, S3 store settings,
option readers with their account and VPC overrides, banners and the account folder."""
import copy
import logging
import types
from pathlib import Path

import boto3
import pytest

from xv.sharedlib import Common, VPC_OPTIONS
from xv.MultiCloudCoreLib import Common as Base

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "aws.yaml"


@pytest.fixture
def sample(tmp_path):
    f = tmp_path / "aws.yaml"
    f.write_text(EXAMPLE.read_text())
    return Common.convert_yaml_to_json(str(f), False)


def test_subclass_and_hooks(sample):
    assert issubclass(Common, Base)
    assert Common.getTerraformModuleSrcAttribute({}) == Common.DEFAULT_MODULE_SOURCE
    assert isinstance(Common.generic_template, str)
    # loader fills the indexed keys of the layout
    vpc = sample["account_info"][0]["regions"][0]["vpcs"][0]
    assert vpc["transit_gw_egress_name"] is None and vpc["vpc_id"].startswith("vpc-")


def test_role_arns():
    assert Common.get_role_arn({"account_id": "123456789012"}) == "arn:aws:iam::123456789012:role/quorvane-role-app"
    assert Common.get_role_arn({"account_id": 42, "role_name": "r"}) == "arn:aws:iam::42:role/r"
    assert Common.get_role_arn(account_id="1", role_name="x") == "arn:aws:iam::1:role/x"
    assert Common.get_default_role_arn("1") == "arn:aws:iam::1:role/quorvane-role-app"


def test_credentials_and_handles_reach_moto(aws_server, caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    creds = Common.get_temp_creds_for_account(Common.get_default_role_arn("123456789012"))
    assert set(creds) == {"AccessKeyId", "SecretAccessKey", "SessionToken"}
    ec2 = Common.get_ec2_resource_handler("us-west-2", creds)
    vpc = ec2.create_vpc(CidrBlock="10.5.0.0/16")
    assert vpc.id in [v.id for v in ec2.vpcs.all()]
    assert ec2.meta.client.meta.region_name == "us-west-2"
    s3 = Common.get_s3_resource_handler("us-east-1", creds)
    s3.meta.client.create_bucket(Bucket="xv-bucket-1")
    assert [b.name for b in s3.buckets.all()] == ["xv-bucket-1"]
    Common.get_iam_client(creds).create_role(RoleName="r1", AssumeRolePolicyDocument="{}")
    assert Common.get_sq_client_handler("us-east-1", creds).meta.region_name == "us-east-1"
    # same region, same account client handed back when the TGW is local
    assert Common.getDiyEc2Client(ec2.meta.client, {"region": "us-west-2"}, {}) is ec2.meta.client
    other = Common.getDiyEc2Client(ec2.meta.client, {"region": "us-west-2", "diy_tgw_account": "210987654321"}, {})
    assert other is not ec2.meta.client and other.meta.region_name == "us-west-2"
    assert creds["SecretAccessKey"] not in caplog.text and creds["SessionToken"] not in caplog.text


def test_aws_keys_join_the_known_secrets(aws_server, monkeypatch):
    import xv
    monkeypatch.setenv("AWS_SECRET_ACCESS_KEY", "env-secret-key-0123456789")
    monkeypatch.setenv("AWS_SESSION_TOKEN", "env-session-token-0123456789")
    # a default session of its own, reading the environment as it is now; the test's end restores it
    monkeypatch.setattr(boto3, "DEFAULT_SESSION", None)
    # the environment's keys once a handle is made with them, every assumed role's as it is assumed
    Common.get_ec2_resource_handler("us-east-1", None)
    assert xv._secrets == ["env-secret-key-0123456789", "env-session-token-0123456789"]
    creds = Common.get_temp_creds_for_account(Common.get_default_role_arn("123456789012"))
    assert xv._secrets[2:] == [creds["SecretAccessKey"], creds["SessionToken"]]
    assert creds["AccessKeyId"] not in xv._secrets


def test_assume_role_failure_is_logged_and_raised(caplog, monkeypatch):
    import botocore.exceptions
    from botocore.stub import Stubber
    sts = boto3.client("sts", region_name="us-east-1")
    stub = Stubber(sts)  # a refused assume_role, without a service
    stub.add_client_error("assume_role", "AccessDenied", "not allowed")
    stub.activate()
    caplog.set_level(logging.DEBUG, logger="xv")
    orig = boto3.client
    monkeypatch.setattr(boto3, "client", lambda name, *a, **k: sts if name == "sts" else orig(name, *a, **k))
    with pytest.raises(botocore.exceptions.ClientError):
        Common.get_temp_creds_for_account("arn:aws:iam::1:role/r")
    assert "failed to assume role arn:aws:iam::1:role/r" in caplog.text


def test_s3_store_settings(sample):
    assert Common.getS3BucketName(sample) == "xv-account-folders"
    assert Common.getS3BucketInfo(sample) == ("111122223333", "us-east-1", "xv-s3-role")
    assert Common.getS3BucketInfo({}) == (None, None, None)
    assert Common.getS3BucketName({"s3": None}) is None


def test_settings_levels(sample, caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    run = {}
    Common.readGlobalConfigOption(sample, run)
    assert run["configure_gw_name"] is True and run["enable_spoke_split_cidr"] is False
    assert run["tf_controller_access"] == {"mode": "ENV"} and run["tf_cloud"] is None
    assert run["module_name"] == "aws_brownfield" and run["enable_s3_backend"] is False
    assert run["az_affinity"] is False and run["import_resources"] is True and run["retain_peering_cidrs"] == []
    account = sample["account_info"][0]
    acc = copy.deepcopy(run)
    Common.readAccountOption(account, acc)
    assert acc["az_affinity"] is True and acc["onboard_account"] is False and acc["managed_tgw"] is True
    region = account["regions"][0]
    vpcs = Common.getVpcsInRegion(region)
    assert list(vpcs) == ["vpc-0123456789abcdef0"]
    listed = copy.deepcopy(acc)
    Common.readVpcOption(vpcs, types.SimpleNamespace(id="vpc-0123456789abcdef0"), listed)
    assert listed["retain_peering_cidrs"] == ["10.9.0.0/16"] and listed["az_affinity"] is True
    unlisted = copy.deepcopy(acc)
    Common.readVpcOption(vpcs, types.SimpleNamespace(id="vpc-other"), unlisted)
    assert unlisted == acc
    assert set(VPC_OPTIONS) <= set(listed)
    bad = {"config": {"configure_gw_name": "yes"}}
    Common.readGlobalConfigOption(bad, {})
    assert "Invalid Global option configure_gw_name. Valid input is True or False." in caplog.text


def test_region_and_run_readers(sample):
    region = sample["account_info"][0]["regions"][0]
    assert Common.getTgwInGivenRegion(region, sample, "444455556666") == "tgw-0123456789abcdef0"
    assert Common.getTgwInGivenRegion({"diy_tgw_id": None}, sample, "1") is None
    assert Common.getVpcsInRegion({"vpcs": []}) == {} and Common.getVpcsInRegion({}) == {}
    assert Common.getManagedTgwFlag({"managed_tgw": "true"}) is False
    assert Common.getTgwDeleteRouteDelay(sample) == 5
    assert Common.getTgwDeleteRouteDelay({}) == 0
    assert Common.getTgwDeleteRouteDelay({"config": {"tgw_delete_route_delay": "x"}}) == 0
    assert Common.getTemplateFormat(sample) == "generic"
    assert Common.getTemplateFormat({}) == Common.generic_template
    assert Common.getFilterAttachmentSubnetFlag(sample) is False
    assert Common.getCidrSplitLst(["10.0.0.0/16", " 10.1.0.0/16"]) == ["10.0.0.0/16", "10.1.0.0/16"]
    assert Common.getCidrSplitLst("10.0.0.0/16,10.1.0.0/16") == ["10.0.0.0/16", "10.1.0.0/16"]
    assert Common.getCidrSplitLst(["10.0.0.1/16"]) == []


def test_banners(caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    Common.logAccountHeader({"account_id": "1"})
    Common.logRegionHeader({"region": "us-east-1"})
    Common.logVpcHeader(types.SimpleNamespace(id="vpc-1", cidr_block="10.0.0.0/16"))
    text = caplog.text
    assert "Account ID : 1" in text and "Region : us-east-1" in text and "VPC ID : vpc-1" in text


@pytest.mark.parametrize("tag,expected_tmp", [(None, "/tmp"), ("YAML_ID", "/tmp/tmp-in-yaml"),
                                              ("VPC_ID", "/tmp/tmp-vpc-0123456789abcdef0")])
def test_setup_target_folder_sets_aws_globals(sample, tag, expected_tmp, monkeypatch):
    globals_mod = pytest.importorskip("xv.res.Globals")
    sample["terraform"]["tmp_folder_id"] = tag
    Common.setupTargetFolder(sample, "in.yaml", "out/444455556666")
    assert globals_mod.Globals.getAccountPath() == "out/444455556666"
    assert globals_mod.Globals.getTmpPath() == "out/444455556666" + expected_tmp


def test_setup_target_folder_calls_setup_account_path(sample, monkeypatch):
    import sys
    calls = []
    fake = types.ModuleType("xv.res.Globals")
    fake.Globals = types.SimpleNamespace(setupAccountPath=lambda target, tag: calls.append((target, tag)))
    monkeypatch.setitem(sys.modules, "xv.res.Globals", fake)
    Common.setupTargetFolder(sample, "a.b.yaml", "out/1")
    assert calls == [("out/1", "a-b-yaml")]


def test_get_data_path_is_text(tmp_path, monkeypatch):
    import xv.MultiCloudCoreLib as mccl
    (tmp_path / "migration" / "fleet_transfer").mkdir(parents=True)
    monkeypatch.setattr(mccl, "BASE_PATHS", [str(tmp_path)])
    assert Common.get_data_path() == str(tmp_path / "migration" / "fleet_transfer")
