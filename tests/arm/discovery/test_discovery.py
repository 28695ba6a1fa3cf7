"""The Azure discovery end to end: two subscriptions and three listed VNets against the Resource
Manager stand-in, the account folders it writes, and the Terraform writer's calls."""
import subprocess

import hcl2
import pytest

import azure_world as aw
from fakes.hcl import assert_terraform_reads

COMMON = ["setDiscoveryTargetFolder", "isAllCommonFilesExist", "initAccountFolder", "generateProviderTf",
          "generateVersionTf", "generateTfVars"]
AFTER_COMMON = ["copyYaml", "deleteTfImport", "deleteUndoSubnetsTfImport"]
PER_VNET = ["generateVnetTf", "generateVnetResourceTf", "routingTablesToHcl", "subnetsToHcl", "subnetsToTfImport",
            "undoSubnetsToTfImport"]


def names(calls):
    return [c[0] for c in calls]


def vnet_settings(calls):
    return {c[1]["vnet_name"]: c[1] for c in calls if c[0] == "generateVnetTf"}


def first_page_listings(arm, suffix):
    """GET listings (first pages only) whose path ends with `suffix`, per subscription."""
    found = {}
    for c in arm.calls:
        if c.method == "GET" and c.path.lower().endswith(suffix.lower()) and "$skiptoken" not in c.query:
            sub = c.path.split("/")[2]
            found[sub] = found.get(sub, 0) + 1
    return found


def test_two_subscriptions_three_vnets(discovery, world, arm):
    discovery.write(world)
    r = discovery()
    assert r.status == 0, r.output
    calls = discovery.calls()

    # the writer's operations in their order: module folder once, then per account and per VNet
    account = COMMON + AFTER_COMMON
    assert names(calls) == (["generateModuleFolder", "generateModuleVersionsTf"]
                            + account + PER_VNET * 2 + account + PER_VNET)
    assert [c[1] for c in calls if c[0] == "routingTablesToHcl"] == ["spoke1", "spoke2", "spoke3"]
    assert calls[names(calls).index("copyYaml")][1:] == [str(discovery.output / "azure-dev/tmp"), "discovery.yaml"]
    assert calls[names(calls).index("generateVersionTf")][1] == {
        "terraform_version": ">= 1.3", "quorvane_provider": "2.22.0", "aws_provider": "~> 5.0",
        "arm_provider": "~> 3.80", "tf_cloud": False}
    assert calls[names(calls).index("generateTfVars")][1] == {
        "account_name": "azure-dev", "controller_ip": "127.0.0.1", "tf_controller_access": {"mode": "ENV"},
        "subscription_id": arm.SUB, "tf_cloud": False}

    # the twelve VNet keys, and the provider gates of 2.22.0
    settings = vnet_settings(calls)
    twelve = ["vnet_name", "vnet_cidr", "qrvn_cidr", "region", "resource_group", "var_route_tables",
              "route_tables", "use_azs", "provider", "tags", "dns_servers", "disable_bgp_propagation"]
    # `provider` is already an account key, so it keeps its place; the others come last, in order
    assert list(settings["spoke1"])[-11:] == [k for k in twelve if k != "provider"]
    assert {k: settings["spoke1"][k] for k in twelve} == {
        "vnet_name": "spoke1", "vnet_cidr": '["10.0.0.0/16","10.1.0.0/16"]', "qrvn_cidr": "10.250.0.0/24",
        "region": "East US", "resource_group": "rg1", "var_route_tables": 'variable "route_tables_spoke1" {}',
        "route_tables": "var.route_tables_spoke1", "use_azs": "true", "provider": "azure-dev", "tags": {},
        "dns_servers": [], "disable_bgp_propagation": "false"}
    assert settings["spoke2"]["disable_bgp_propagation"] == "true"
    assert (settings["spoke3"]["tags"], settings["spoke3"]["dns_servers"]) == ({"env": "prod"}, ["10.3.0.4"])
    assert settings["spoke3"]["provider"] == "azure-prod"
    for s in settings.values():
        assert (s["pre_v2_21_0"], s["pre_v2_22_3"], s["pre_v2_23_0"], s["pre_v3_0_0"]) == (False, True, True, True)
        assert s["main_rt_count"] == 1

    # each account folder: common files, YAML copy, each listed VNet's files, nothing of the bystander
    out = discovery.output
    for folder, vnets in (("azure-dev", ["spoke1", "spoke2"]), ("azure-prod", ["spoke3"])):
        acc = out / folder
        for name in ["providers.tf", "versions.tf", "variables.tf", "terraform.tfvars",
                     "terraform-import-subnets.sh", "tmp/discovery.yaml", "tmp/terraform-undo-import-subnets.sh"]:
            assert (acc / name).is_file(), name
        for vnet in vnets:
            for suffix in (".tf", "-resources.tf", ".auto.tfvars"):
                assert (acc / f"{vnet}{suffix}").is_file()
    assert not list(out.rglob("bystander*"))
    assert (out / "azure-dev/tmp/discovery.yaml").read_text() == discovery.yaml.read_text()
    assert (out / "module_azure_brownfield_spoke_vnet/versions.tf").is_file()

    # every .tf and .tfvars parses, in python-hcl2 and in Terraform; every script passes bash -n
    for path in list(out.rglob("*.tf")) + list(out.rglob("*.tfvars")):
        with open(path) as f:
            hcl2.load(f)
        assert_terraform_reads(path)
    scripts = list(out.rglob("*.sh"))
    assert len(scripts) == 4
    for path in scripts:
        assert subprocess.run(["bash", "-n", str(path)]).returncode == 0, path
    spoke1 = hcl2.load(open(out / "azure-dev/spoke1.tf"))
    module = next(iter(spoke1["module"][0].values()))
    assert (module["vnet_cidr"], module["disable_bgp_propagation"]) == (['"10.0.0.0/16"', '"10.1.0.0/16"'], False)

    # no output, log or file holds the client secret or a token
    texts = [r.stdout, r.stderr] + [p.read_text() for p in out.rglob("*") if p.is_file()]
    for secret in [arm.SECRET] + list(arm.tokens):
        assert not any(secret in t for t in texts)

    # the subscription's route tables, gateways' resource groups and VNets are listed once per
    # subscription, whatever the number of VNets
    per_sub = {arm.SUB: 1, aw.SUB2: 1}
    assert first_page_listings(arm, "/providers/Microsoft.Network/routeTables") == per_sub
    assert first_page_listings(arm, "/resourcegroups") == per_sub
    assert first_page_listings(arm, "/providers/Microsoft.Network/virtualNetworks") == per_sub
    # one Resource Graph gateway query per surveyed VNet (no spoke-gateway check asked)
    graph = [c for c in arm.calls if c.path.endswith("/Microsoft.ResourceGraph/resources")]
    assert len(graph) == 3 and all("virtualNetworkGateways" in c.body["query"] for c in graph)
    # one token for the one identity both subscriptions use, for the audience of the endpoint in
    # force (the login checks and every client share the credential)
    tokens = [c for c in arm.calls if c.path.endswith("/oauth2/v2.0/token")]
    assert [c.body["scope"] for c in tokens] == [arm.url + "/.default"]


def test_common_files_kept_when_present_and_not_regenerated(discovery, world, arm):
    terraform = aw.yaml_doc(discovery.output, world)["terraform"]
    discovery.write(world)
    assert discovery().status == 0
    marker = discovery.account("azure-dev") / "providers.tf"
    marker.write_text(marker.read_text() + "# kept\n")
    discovery.write(world, terraform={**terraform, "regenerate_common_tf": False})
    r = discovery()
    assert r.status == 0, r.output
    calls = names(discovery.calls())
    assert not set(COMMON[2:]) & set(calls)
    assert calls.count("isAllCommonFilesExist") == 2 and calls.count("copyYaml") == 2
    assert calls.count("deleteTfImport") == 2 and calls.count("deleteUndoSubnetsTfImport") == 2
    assert marker.read_text().endswith("# kept\n")
    # the scripts start afresh: one run's lines, not two
    script = (discovery.account("azure-dev") / "terraform-import-subnets.sh").read_text()
    assert script.count("azurerm_virtual_network.spoke1 ") == 1


@pytest.mark.parametrize("version, gates", [("3.0.0", (False,) * 4), ("2.20.1", (True,) * 4)])
def test_provider_gates_and_verbose_console(discovery, world, version, gates):
    discovery.write(world, provider=version)
    r = discovery("discovery.yaml", "-v", "--tfvars_json")
    assert r.status == 0, r.output
    s = vnet_settings(discovery.calls())["spoke1"]
    assert (s["pre_v2_21_0"], s["pre_v2_22_3"], s["pre_v2_23_0"], s["pre_v3_0_0"]) == gates
    # with -v the INFO lines reach the console too; the command line is logged as given
    assert f"- Compare Quorvane provider version {version} < 2.21.0 is {gates[0]}" in r.stderr
    assert "xv.arm.discovery discovery.yaml -v --tfvars_json" in r.stderr
    assert not list(discovery.output.rglob("*.json"))


def test_empty_account_list_writes_the_module_folder_only(discovery, world):
    discovery.write(world, account_info=[])
    r = discovery()
    assert r.status == 0, r.output
    assert "INFO" not in r.stderr and "- Compare Quorvane" not in r.stderr
    assert names(discovery.calls()) == ["generateModuleFolder", "generateModuleVersionsTf"]
    assert sorted(p.name for p in discovery.output.iterdir()) == ["log", "module_azure_brownfield_spoke_vnet"]
