"""The staging command against the Resource Manager stand-in and the controller stand-in."""
import json

import pytest
from fakes.controller import Answer

from arm.stage.stageworld import state

OTHER_SUB = "00000000-0000-0000-0000-0000000000cc"
PASSWORD = "ctrl-pass-9"
SPOKE = "quorvane-spoke-gw-subnet"


@pytest.fixture
def world(arm, controller):
    """spoke1 and spoke2 listed (rg1, rg2), spoke3 not listed."""
    vnets = {}
    for i in (1, 2, 3):
        vnets[i] = arm.vnet(arm.SUB, f"rg{i}", f"spoke{i}", prefixes=(f"10.{i}.0.0/16",))
        arm.subnet(vnets[i]["id"], "app", f"10.{i}.0.0/28")
    return vnets


def staging_yaml(arm, controller, **changes):
    data = {
        "controller_ip": controller.host,
        "acc_name": "azure-acc", "aws_region": "East US", "transit_gw": "transit-1",
        "kestro_az1": ["10.100.0.0/26", "a"], "kestro_az2": ["10.100.0.64/26", "b"],
        "spoke_routes": ["10.0.0.0/8", "172.16.0.0/12"], "kestro_mode": True,
        "account_info": [{"subscription_id": arm.SUB.upper(), "spoke_gw_size": "Standard_B2ms",
                          "vnets": [{"vnet_name": "spoke1", "spoke_gw_name": "spoke1-gw"},
                                    {"vnet_name": "spoke2", "spoke_gw_name": "spoke2-gw",
                                     "spoke_gw_size": "Standard_D3_v2"}]}],
    }
    data.update(changes)
    return data


def rt_json(arm, *subs):
    body = {"rg1": [{"name": "stage-rt1", "location": "eastus",
                     "routes": [{"name": "default", "address_prefix": "0.0.0.0/0", "next_hop_type": "Internet"}]}]}
    return {s: body for s in subs}


@pytest.fixture
def stage(arm, controller, run, write_yaml, tmp_path):
    """Runs the staging in tmp_path (where rt.json lies) with the Azure variables set."""
    azure_env = {**arm.env(), "AZURE_SUBSCRIPTION_ID": arm.SUB, "AZURE_TENANT_ID": arm.TENANT,
                 "AZURE_CLIENT_ID": arm.CLIENT, "AZURE_CLIENT_SECRET": arm.SECRET,
                 "REQUESTS_CA_BUNDLE": controller.ca_bundle}

    def go(*options, data=None, rt=None, env=None, user=True, yaml_path=None):
        path = yaml_path or write_yaml(data if data is not None else staging_yaml(arm, controller))
        if rt is not None:
            (tmp_path / "rt.json").write_text(json.dumps(rt))
        argv = [path, *(["--ctrl_user", "operator"] if user else []), *options]
        return run.module("xv.arm.stage", *argv, env={**azure_env, **(env or {})}, stdin=PASSWORD + "\n")
    return go


def spoke_subnets(arm, vnets):
    return [v["name"] for v in vnets.values() if arm.get(v["id"] + "/subnets/" + SPOKE)]


def outputs(res, tmp_path):
    log = tmp_path / "xv.log"
    return res.output + (log.read_text() if log.exists() else "")


def test_forward_then_revert(arm, controller, world, stage, tmp_path):
    before = state(arm)
    res = stage(rt=rt_json(arm, arm.SUB))
    assert res.status == 0, outputs(res, tmp_path)
    table = arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/stage-rt1")
    assert table["tags"] == {"Quorvane-Created-Resource": "Do-Not-Delete-Quorvane-Created-Resource"}
    assert table["properties"]["routes"][0]["properties"]["addressPrefix"] == "0.0.0.0/0"
    assert spoke_subnets(arm, world) == ["spoke1", "spoke2"]
    assert arm.get(world[1]["id"] + "/subnets/" + SPOKE)["properties"]["addressPrefix"] == "10.1.0.16/28"

    sent = [(r.action, r.as_dict()) for r in controller.requests if r.action != "login"]
    assert [a for a, _ in sent] == ["create_spoke_gw", "enable_spoke_ha", "edit_gateway_custom_routes"] * 2
    first = sent[0][1]
    assert {k: first[k] for k in ("account_name", "cloud_type", "region", "vpc_id", "public_subnet", "gw_name",
                                  "gw_size", "kestro_mode")} == {
        "account_name": "azure-acc", "cloud_type": "1", "region": "East US", "vpc_id": world[1]["id"],
        "public_subnet": "10.100.0.0/26~~East USa", "gw_name": "spoke1-gw", "gw_size": "Standard_B2ms",
        "kestro_mode": "on"}
    assert sent[3][1]["gw_size"] == "Standard_D3_v2" and sent[5][1]["cidr"] == "10.0.0.0/8,172.16.0.0/12"
    text = outputs(res, tmp_path)
    assert PASSWORD not in text and arm.SECRET not in text and controller.cid not in text
    assert arm.tokens and not any(token in text for token in arm.tokens)

    res = stage("--revert", rt=rt_json(arm, arm.SUB), user=False)
    assert res.status == 0, outputs(res, tmp_path)
    assert state(arm) == before
    assert [r.action for r in controller.requests if r.action != "login"] == [a for a, _ in sent]


def test_another_subscriptions_member_is_skipped(arm, controller, world, stage, tmp_path):
    res = stage(rt=rt_json(arm, OTHER_SUB, arm.SUB.upper()))
    assert res.status == 40
    assert f"  **Error** rt.json member {OTHER_SUB} is not subscription {arm.SUB} -- skipped" in \
        (tmp_path / "xv.log").read_text()
    tables = [c for c in arm.writes() if c.method == "PUT" and "/routeTables/" in c.path]
    assert len(tables) == 1


def test_a_refused_gateway_blocks_that_vnets_later_requests(arm, controller, world, stage, tmp_path):
    controller.on("create_spoke_gw", Answer.refuse("quota"), when={"gw_name": "spoke1-gw"})
    res = stage()
    assert res.status == 40
    sent = [(r.action, r.value("gw_name") or r.value("gateway_name")) for r in controller.requests
            if r.action != "login"]
    assert sent == [("create_spoke_gw", "spoke1-gw"), ("create_spoke_gw", "spoke2-gw"),
                    ("enable_spoke_ha", "spoke2-gw"), ("edit_gateway_custom_routes", "spoke2-gw")]


def test_a_vnet_without_gateway_name_is_skipped(arm, controller, world, stage):
    data = staging_yaml(arm, controller)
    del data["account_info"][0]["vnets"][0]["spoke_gw_name"]
    res = stage(data=data)
    assert res.status == 40
    assert [r.value("gw_name") for r in controller.requests if r.action == "create_spoke_gw"] == ["spoke2-gw"]


def test_a_name_held_in_two_resource_groups_changes_neither_vnet(arm, controller, world, stage, tmp_path):
    twin = arm.vnet(arm.SUB, "rg9", "spoke1", prefixes=("10.9.0.0/16",))
    res = stage()
    assert res.status == 40, outputs(res, tmp_path)
    log = (tmp_path / "xv.log").read_text()
    for outcome in ("spoke subnet left as it is", "no spoke gateway requested"):
        assert f"  **Error** VNet name spoke1 used in resource groups rg1, rg9 -- {outcome}" in log
    assert spoke_subnets(arm, {**world, 9: twin}) == ["spoke2"]
    assert {r.value("gw_name") for r in controller.requests if r.action == "create_spoke_gw"} == {"spoke2-gw"}


def test_a_refused_credential_requests_no_gateway(arm, controller, world, caplog):
    from xv.arm.res.ConfigContext import makeCredential
    from xv.arm.stagekit import StageKit
    refused = makeCredential(arm.TENANT, arm.CLIENT, "not-it")
    data = staging_yaml(arm, controller)
    assert StageKit.deploy_spoke_gw_in_vnet(arm.SUB, refused, data, f"https://{controller.host}/v1/", "cid") is None
    assert [r.getMessage() for r in caplog.records if r.levelname == "ERROR"] == [
        f"  **Error** Azure credential of subscription {arm.SUB} refused -- no spoke gateway requested"]
    assert controller.requests == [] and arm.writes() == []
    assert "not-it" not in caplog.text


@pytest.mark.parametrize("case, line", [
    ("no yaml", "YAML File does not exist"),
    ("no user", "A forward run needs --ctrl_user"),
    ("refused login", "Check your password"),
    ("unset variable", "Azure variables not set: AZURE_CLIENT_SECRET"),
    ("bad rt.json", "rt.json must be an object of objects"),
    ("missing key", "missing transit_gw"),
    ("kestro off", "kestro_mode must be on"),
    ("no entry", "no account_info entry for subscription"),
    ("wrong secret", "Azure login for subscription"),
])
def test_early_stops_change_nothing(arm, controller, world, stage, tmp_path, case, line):
    data = staging_yaml(arm, controller)
    kw = {"rt": rt_json(arm, arm.SUB)}
    if case == "no yaml":
        kw["yaml_path"] = tmp_path / "absent.yaml"
    if case == "no user":
        kw["user"] = False
    if case == "refused login":
        controller.on("login", Answer.refuse("bad password"))
    if case == "unset variable":
        kw["env"] = {"AZURE_CLIENT_SECRET": None}
    if case == "bad rt.json":
        kw["rt"] = [1]
    if case == "missing key":
        del data["transit_gw"]
    if case == "kestro off":
        data["kestro_mode"] = False
    if case == "no entry":
        data["account_info"][0]["subscription_id"] = OTHER_SUB
    if case == "wrong secret":
        kw["env"] = {"AZURE_CLIENT_SECRET": "not-it"}
    res = stage(data=data, **kw)
    assert res.status == 1, outputs(res, tmp_path)
    assert line in outputs(res, tmp_path)
    assert "Traceback" not in res.output
    assert arm.writes() == []
    assert PASSWORD not in outputs(res, tmp_path) and "not-it" not in outputs(res, tmp_path)


# A listed name that no VNet of the subscription holds: one ERROR naming it (and the VNet whose name
# differs from it only in letter case), status 40; the other listed VNet staged (or its staging
# removed) as ever, and the VNet of the other letter case left as it is, forward and in the revert.
LISTED_NAME_CASES = {
    "a typo": ("spoke-1", "vnet spoke-1 not found in subscription {sub}"),
    "another letter case": ("Spoke1", "vnet Spoke1 not found in subscription {sub}; a VNet named 'spoke1' "
                                      "exists (names are compared exactly)"),
}


@pytest.mark.parametrize("revert", [False, True], ids=["forward", "revert"])
@pytest.mark.parametrize("case", list(LISTED_NAME_CASES))
def test_a_listed_name_no_vnet_holds_is_named_and_the_other_vnet_staged(arm, controller, world, stage, tmp_path,
                                                                        case, revert):
    name, said = LISTED_NAME_CASES[case]
    if revert:
        assert stage().status == 0
    data = staging_yaml(arm, controller)
    data["account_info"][0]["vnets"][0]["vnet_name"] = name
    requested = len([r for r in controller.requests if r.action == "create_spoke_gw"])

    res = stage("--revert", data=data, user=False) if revert else stage(data=data)

    assert res.status == 40, outputs(res, tmp_path)
    assert "Traceback" not in res.output
    errors = [line.strip() for line in (tmp_path / "xv.log").read_text().splitlines() if "**Error**" in line]
    assert [e[e.index("**Error**"):] for e in errors] == ["**Error** " + said.format(sub=arm.SUB)]
    assert spoke_subnets(arm, world) == (["spoke1"] if revert else ["spoke2"])
    gateways = [r.value("gw_name") for r in controller.requests if r.action == "create_spoke_gw"][requested:]
    assert gateways == ([] if revert else ["spoke2-gw"])
