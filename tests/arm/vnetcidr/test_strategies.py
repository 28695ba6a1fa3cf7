"""CIDR plan strategies: the account records each YAML kind gives, the credential maps, the log
location, and the abstract interface."""
import logging

import pytest

from xv.arm.imp.VnetCidrPlanImpl import ClusterVnetCidrPlan, MigrateVnetCidrPlan
from xv.arm.inf.VnetCidrPlanBase import VnetCidrPlanBase

RECORD_KEYS = ["arm_subscription_id", "arm_directory_id", "arm_application_id", "arm_application_secret_env",
               "vwan", "vnets"]


def azure_yaml(account_info, azure_cred):
    return {"label": "AZURE", "azure_cred": azure_cred, "account_info": account_info}


def cred_entry(subs, app, secret_env, tenant):
    entry = {"arm_application_id": app, "arm_application_secret_env": secret_env, "arm_directory_id": tenant}
    if subs is not None:
        entry["arm_subscription_id"] = subs
    return entry


def account(sub, vnets, vwan=None):
    return {"subscription_id": sub, "vwan": vwan, "vnets": vnets}


def test_azure_accounts_in_yaml_order_with_own_or_default_credentials():
    hub = {"subscription_id": "s-hub", "resource_group": "rg-hub", "vhub": "hub1"}
    data = azure_yaml(
        [account("s2", [{"vnet_name": "v1", "qrvn_cidr": "10.1.0.0/16"},
                        {"vnet_name": "v2", "qrvn_cidr": "10.2.0.0/16,10.3.0.0/16"},
                        {"vnet_name": "v1", "qrvn_cidr": "10.9.0.0/16"}], vwan=hub),
         account("s1", []),
         account("s3", None)],
        {"own": cred_entry(["s2"], "app-own", "OWN_SECRET", "tenant-own"),
         "quorvane": cred_entry(None, "app-default", "DEFAULT_SECRET", "tenant-default")})
    records = MigrateVnetCidrPlan().getAccountList(data)
    assert [list(r) for r in records] == [RECORD_KEYS] * 3
    assert records[0] == {"arm_subscription_id": "s2", "arm_directory_id": "tenant-own",
                          "arm_application_id": "app-own", "arm_application_secret_env": "OWN_SECRET",
                          "vwan": hub, "vnets": {"v1": "10.9.0.0/16", "v2": "10.2.0.0/16,10.3.0.0/16"}}
    # a subscription without an entry of its own takes the default's credential fields
    assert records[1] == {"arm_subscription_id": "s1", "arm_directory_id": "tenant-default",
                          "arm_application_id": "app-default", "arm_application_secret_env": "DEFAULT_SECRET",
                          "vwan": None, "vnets": {}}
    assert records[2]["vnets"] == {}
    assert list(records[0]["vnets"]) == ["v1", "v2"]


def test_azure_account_without_any_credential_is_refused_by_name():
    data = azure_yaml([account("s9", [])], {"own": cred_entry(["s2"], "a", "S", "t")})
    with pytest.raises(LookupError, match="s9 has neither an 'azure_cred' entry of its own nor 'quorvane'"):
        MigrateVnetCidrPlan().getAccountList(data)


def test_azure_credential_map_is_the_azure_cred_map():
    data = azure_yaml([], {"own": cred_entry(["s2", "s3"], "a", "S", "t"),
                           "quorvane": cred_entry(None, "d", "D", "td")})
    info = MigrateVnetCidrPlan().getVnetCidrSubscriptionInfo(data)
    assert set(info) == {"s2", "s3", "quorvane"}
    assert info["s3"]["app_id"] == "a" and info["quorvane"]["secret_env"] == "D"


def test_vnet_cidr_ops_accounts_are_the_yamls_own_list(tmp_path):
    entries = [{"arm_subscription_id": "s1", "arm_directory_id": "t", "arm_application_id": "a",
                "arm_application_secret_env": "E1", "vwan": None, "vnets": {"v": "10.0.0.0/8"}, "extra": 1},
               {"arm_subscription_id": "s1", "arm_directory_id": "t2", "arm_application_id": "a2",
                "arm_application_secret_env": "E2", "vwan": None, "vnets": {}}]
    data = {"label": "VNET_CIDR_OPS", "log_output": str(tmp_path), "vnet_cidr": entries}
    plan = ClusterVnetCidrPlan()
    assert plan.getAccountList(data) is entries
    assert plan.getAccountList({"vnet_cidr": []}) == []
    # a later entry of the same subscription replaces the earlier record
    assert plan.getVnetCidrSubscriptionInfo(data) == {"s1": {"secret_env": "E2", "app_id": "a2", "dir_id": "t2"}}


def test_vnet_cidr_ops_log_location_without_detail_level(tmp_path):
    logsetup = ClusterVnetCidrPlan().intLogLocation({"log_output": str(tmp_path / "out")})
    handlers = logsetup.logging_config["handlers"]
    assert (tmp_path / "out" / "log").is_dir()
    assert handlers["logConsoleHandler"]["filename"] == str(tmp_path / "out") + "/log/xv.log"
    assert handlers["alertHandler"]["filename"] == str(tmp_path / "out") + "/log/xv.alert.log"
    assert logging.getLevelName(15) != "DETAIL"


@pytest.mark.parametrize("left_out", ["getAccountList", "intLogLocation", "getVnetCidrSubscriptionInfo"])
def test_a_strategy_missing_one_operation_cannot_be_made(left_out):
    body = {name: (lambda self, accounts_data: None)
            for name in ("getAccountList", "intLogLocation", "getVnetCidrSubscriptionInfo") if name != left_out}
    Partial = type("Partial", (VnetCidrPlanBase,), body)
    with pytest.raises(TypeError, match=left_out):
        Partial()
    with pytest.raises(TypeError):
        VnetCidrPlanBase()
    complete = type("Complete", (Partial,), {left_out: lambda self, accounts_data: "own"})
    assert getattr(complete(), left_out)({}) == "own"
