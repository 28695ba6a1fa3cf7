"""The pre-staging command writes nothing into account folders (its logs and lock go to
<terraform_output>/log), so two account_info entries of different subscriptions that share an
account_name, the folder the other Azure commands would give both, are its input as any other: each
subscription's listed VNet is pre-staged and reverted, status 0."""
import pytest
import yaml

from arm.stage.stageworld import azure_yaml, table_of

OTHER_SUB = "00000000-0000-4000-8000-0000000000b2"


@pytest.fixture
def two_subscriptions(arm):
    """spoke1 (rg1) in arm.SUB and spoke2 (rg2) in OTHER_SUB, each with a subnet without a table; the
    default principal granted both."""
    arm.principal(tenant=arm.TENANT, client=arm.CLIENT, secret=arm.SECRET, subscriptions=(arm.SUB, OTHER_SUB))
    one = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    two = arm.vnet(OTHER_SUB, "rg2", "spoke2", prefixes=("10.2.0.0/16",))
    arm.subnet(one["id"], "app", "10.1.1.0/24")
    arm.subnet(two["id"], "app", "10.2.1.0/24")
    return one, two


def files_below(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*") if p.is_file())


@pytest.mark.parametrize("account_folder", [None, "name", "NAME"])
def test_two_subscriptions_sharing_an_account_name_are_both_prestaged(arm, run, env, tmp_path, two_subscriptions,
                                                                      account_folder):
    one, two = two_subscriptions
    out = tmp_path / "out"
    accounts = [{"subscription_id": arm.SUB, "account_name": "shared", "vnets": [{"vnet_name": "spoke1"}]},
                {"subscription_id": OTHER_SUB, "account_name": "shared", "vnets": [{"vnet_name": "spoke2"}]}]
    data = azure_yaml(arm, out, accounts)
    if account_folder:
        data["terraform"]["account_folder"] = account_folder
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    subnets = (one["id"] + "/subnets/app", two["id"] + "/subnets/app")

    for options, tables in (((), ["spoke1-rt0", "spoke2-rt0"]), (("--revert",), [None, None])):
        res = run.module("xv.arm.prestage", "--yaml_file", path, *options, env=env)
        assert res.status == 0, res.output
        assert "Traceback" not in res.output and "**Error**" not in res.output
        assert [table_of(arm, s) for s in subnets] == tables
        # nothing but the run's logs and lock below terraform_output: no account folder at all
        assert {p.split("/")[0] for p in files_below(out)} == {"log"}, files_below(out)
    deleted = [c.path for c in arm.writes() if c.method == "DELETE"]
    assert [p.rsplit("/", 1)[-1] for p in deleted] == ["spoke1-rt0", "spoke2-rt0"]
    assert OTHER_SUB in deleted[1]


@pytest.mark.parametrize("first", ["../../../../ESCAPED", "a/b", "v" * 300])
def test_a_work_folder_tag_no_folder_could_take_is_no_concern_of_the_prestaging(arm, run, env, tmp_path,
                                                                                two_subscriptions, first):
    """With tmp_folder_id VNET_ID the first listed VNet name would be the other commands' work-folder
    tag; pre-staging forms no path of it: the name selects no VNet (one ERROR naming it, 40), the
    others are pre-staged."""
    one, two = two_subscriptions
    out = tmp_path / "out"
    accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": first}, {"vnet_name": "spoke1"}]},
                {"subscription_id": OTHER_SUB, "vnets": [{"vnet_name": "spoke2"}]}]
    data = azure_yaml(arm, out, accounts)
    data["terraform"]["tmp_folder_id"] = "VNET_ID"
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    res = run.module("xv.arm.prestage", "--yaml_file", path, env=env)
    assert res.status == 40, res.output
    assert "Traceback" not in res.output
    errors = [line.strip() for line in res.output.splitlines() if "**Error**" in line]
    assert errors == [f"**Error** vnet {first} not found in subscription {arm.SUB}"], res.output
    assert [table_of(arm, v["id"] + "/subnets/app") for v in (one, two)] == ["spoke1-rt0", "spoke2-rt0"]
    assert {p.split("/")[0] for p in files_below(out)} == {"log"}, files_below(out)
    assert not (tmp_path / "ESCAPED").exists()
