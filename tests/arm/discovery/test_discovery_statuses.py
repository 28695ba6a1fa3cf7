"""Exit statuses of the Azure discovery: a rejected command line, bad input (one line, status 1, nothing
written), and the entries and VNets skipped with an ERROR while the rest of the run completes (40)."""
import pytest

import azure_world as aw

MAKER_TAG = {"Quorvane-Created-Resource": "Do-Not-Delete-Quorvane-Created-Resource"}


@pytest.mark.parametrize("args", [[], ["discovery.yaml", "--bogus"], ["discovery.yaml", "second.yaml"]])
def test_rejected_command_line(discovery, world, args):
    discovery.write(world)
    r = discovery(*args) if args else discovery.run.code("import sys; sys.argv=['x']; "
                                                         "from xv.arm._discovery import main; main()")
    assert r.status == 2
    assert "usage: python -m xv.arm.discovery" in r.stderr
    assert not discovery.output.exists()


def drop(path):
    """A YAML edit that removes the key at `path` (keys and list indices)."""
    def edit(doc):
        *parents, last = path
        for key in parents:
            doc = doc[key]
        del doc[last]
    return edit


@pytest.mark.parametrize("edit, missing", [
    (drop(["terraform", "terraform_output"]), "terraform.terraform_output"),
    (drop(["terraform", "enable_s3_backend"]), "terraform.enable_s3_backend"),
    (drop(["terraform", "module_name"]), "terraform.module_name"),
    (drop(["config"]), "config"),
    (drop(["quorvane", "controller_ip"]), "quorvane.controller_ip"),
    (drop(["alert", "check_gateway_existence"]), "alert.check_gateway_existence"),
    (drop(["account_info"]), "account_info"),
    (drop(["account_info", 1, "subscription_id"]), "account_info[1].subscription_id"),
    (drop(["account_info", 0, "vnets"]), "account_info[0].vnets"),
    (drop(["account_info", 0, "vnets", 1, "vnet_name"]), "account_info[0].vnets[1].vnet_name"),
])
def test_missing_key_is_one_line(discovery, world, edit, missing):
    doc = aw.yaml_doc(discovery.output, world)
    edit(doc)
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert (r.status, r.stdout) == (1, f"YAML File discovery.yaml: missing {missing}\n")
    assert "Traceback" not in r.stderr
    assert not discovery.output.exists()


@pytest.mark.parametrize("setup, line", [
    (lambda tmp: "absent.yaml", "YAML File does not exist"),
    (lambda tmp: (tmp / "folder.yaml").mkdir() or "folder.yaml", "YAML File does not exist"),
    (lambda tmp: (tmp / "bad.yaml").write_text("label: [AZURE\n") and "bad.yaml", "YAML File bad.yaml cannot be read: "),
])
def test_unusable_file_is_one_line(discovery, tmp_path, setup, line):
    r = discovery(setup(tmp_path))
    assert r.status == 1
    # (the loader's own message may run over several lines: PyYAML says where it stopped)
    assert r.stdout.startswith(line)
    assert "Traceback" not in r.stderr
    assert not (tmp_path / "log").exists()


# ---- entries and VNets skipped with an ERROR: status 40, the rest of the run complete ------------

def no_credential(arm, world, discovery):
    """No azure_cred entry for the first subscription (and no default entry)."""
    return {"azure_cred": {"prod": aw.credential(arm, [aw.SUB2])}}, {}, \
        f"Failed to get 'azure_cred' for {arm.SUB}", {"azure-prod": ["spoke3"]}


def no_account_name(arm, world, discovery):
    doc = aw.yaml_doc(discovery.output, world)
    del doc["account_info"][0]["account_name"]
    return {"account_info": doc["account_info"]}, {}, \
        f"**Error** missing 'account_name' for {arm.SUB} in 'account_info'", {"azure-prod": ["spoke3"]}


def secret_not_set(arm, world, discovery):
    """A credential entry whose secret variable is not set: the context gives no credential."""
    dev = {**aw.credential(arm, [arm.SUB]), "arm_application_secret_env": "XV_TEST_UNSET_SECRET"}
    return {"azure_cred": {"dev": dev, "prod": aw.credential(arm, [aw.SUB2])}}, {"XV_TEST_UNSET_SECRET": None}, \
        f"  **Error** no Azure credential for subscription {arm.SUB} -- skipped", {"azure-prod": ["spoke3"]}


def refused_login(arm, world, discovery):
    dev = {**aw.credential(arm, [arm.SUB]), "arm_application_secret_env": "XV_TEST_WRONG_SECRET"}
    return {"azure_cred": {"dev": dev, "prod": aw.credential(arm, [aw.SUB2])}}, \
        {"XV_TEST_WRONG_SECRET": "not-the-secret"}, \
        f"  **Error** Azure login for subscription {arm.SUB} refused: ", {"azure-prod": ["spoke3"]}


def unknown_location(arm, world, discovery):
    aw.spoke(arm, world, arm.SUB, "rg1", "far", prefixes=("10.7.0.0/16",), location="brazilsouth",
             account=world.accounts[0])
    return {}, {}, "  **Error** Vnet far: location brazilsouth has no region name -- skipped", \
        {"azure-dev": ["spoke1", "spoke2"], "azure-prod": ["spoke3"]}


def ambiguous_name(arm, world, discovery):
    aw.spoke(arm, world, arm.SUB, "rg5", "spoke2", prefixes=("10.5.0.0/16",))
    return {}, {}, "  **Error** Vnet spoke2 found in several resource groups (rg1, rg5) -- none of them written", \
        {"azure-dev": ["spoke1"], "azure-prod": ["spoke3"]}


def spoke_gateway_present(arm, world, discovery):
    vnet_id = world.vnet_ids[(arm.SUB, "spoke2")][0]
    subnet = arm.subnet(vnet_id, "quorvane-spoke-gw", "10.2.200.0/24")
    nic = arm.nic(arm.SUB, "rg1", "spoke2-gw-nic", tags=MAKER_TAG, subnet_id=subnet["id"])
    arm.vm(arm.SUB, "rg1", "spoke2-gw", tags=MAKER_TAG, nics=(nic["id"],))
    alert = {"check_gateway_existence": True, "vcpu_limit": False}
    return {"alert": alert}, {}, "  **Error** Vnet spoke2 already migrated, found an quorvane gateway spoke2-gw", \
        {"azure-dev": ["spoke1"], "azure-prod": ["spoke3"]}


def colliding_files(arm, world, discovery):
    """VNets "spoke2" and "spoke2-resources" would share spoke2-resources.tf."""
    aw.spoke(arm, world, arm.SUB, "rg1", "spoke2-resources", prefixes=("10.8.0.0/16",), account=world.accounts[0])
    return {}, {}, "  **Error** Vnets 'spoke2' and 'spoke2-resources' would both write 'spoke2-resources.tf' " \
        "-- neither written", {"azure-dev": ["spoke1"], "azure-prod": ["spoke3"]}


@pytest.mark.parametrize("case", [no_credential, no_account_name, secret_not_set, refused_login, unknown_location,
                                  ambiguous_name, spoke_gateway_present, colliding_files])
def test_skipped_with_error_ends_40(discovery, world, arm, case):
    sections, env, error, written = case(arm, world, discovery)
    discovery.write(world, **sections)
    r = discovery(env=env)
    assert r.status == 40, r.output
    log = (discovery.output / "log" / "xv.log").read_text()
    assert error in log and error in r.stderr
    calls = discovery.calls()
    surveyed = {}
    for c in calls:
        if c[0] == "generateVnetTf":
            surveyed.setdefault(c[1]["account_name"], []).append(c[1]["vnet_name"])
    assert surveyed == written
    for folder in {"azure-dev", "azure-prod"} - set(written):
        assert not (discovery.output / folder).exists()
    for folder, vnets in written.items():
        for vnet in vnets:
            assert (discovery.output / folder / f"{vnet}.tf").is_file()
    assert arm.SECRET not in r.output and not any(t in r.output + log for t in arm.tokens)
