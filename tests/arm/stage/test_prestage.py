"""The pre-staging command against the Resource Manager stand-in, run as an operator runs it."""
import pytest
from arm.stage.stageworld import azure_yaml, state, table_of

MAKER = {"name": "spoke1-rt0", "Quorvane-Created-Resource": "Do-Not-Delete-Quorvane-Created-Resource"}


def messages(out):
    """The log file's messages without their time stamps."""
    return [line.split(" ", 2)[2] for line in (out / "log" / "xv.log").read_text().splitlines()
            if line.count(" ") >= 2]


@pytest.fixture
def prestage(arm, run, env, write_yaml, tmp_path):
    """Runs the command on a YAML listing spoke1 (or the accounts given)."""
    def go(*options, accounts=None, **sections):
        accounts = accounts or [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}]
        path = write_yaml(azure_yaml(arm, tmp_path / "out", accounts, **sections))
        return run.module("xv.arm.prestage", "--yaml_file", path, *options, env=env)
    return go


def writes(arm):
    return [(c.method, c.path.split("/providers/Microsoft.Network/")[-1]) for c in arm.writes()]


def test_forward_then_revert(arm, spoke, prestage, tmp_path):
    before = state(arm)
    res = prestage()
    assert res.status == 0, res.output
    put = [c for c in arm.writes() if c.method == "PUT" and c.path.endswith("/routeTables/spoke1-rt0")]
    assert len(put) == 1
    assert put[0].body["location"] == "eastus" and put[0].body["tags"] == MAKER
    assert put[0].body["properties"]["disableBgpRoutePropagation"] is False
    assert writes(arm) == [("PUT", "routeTables/spoke1-rt0"), ("PUT", "virtualNetworks/spoke1/subnets/app")]
    assert table_of(arm, spoke["id"] + "/subnets/app") == "spoke1-rt0"
    assert table_of(arm, spoke["id"] + "/subnets/db") == "custom"
    log = messages(tmp_path / "out")
    i = log.index("- Create spoke1-rt0")
    assert log[i:i + 5] == ["- Create spoke1-rt0",
                            "- Associate subnet without UDR to default route table spoke1-rt0",
                            "  Associate app to spoke1-rt0",
                            "  Found Azure GatewaySubnet -- skipped",
                            "  nfs delegated to Microsoft.Netapp/volumes -- skipped"]

    arm.calls.clear()
    assert prestage().status == 0
    assert writes(arm) == [] and "- Found spoke1-rt0" in messages(tmp_path / "out")

    res = prestage("--revert")
    assert res.status == 0, res.output
    assert writes(arm) == [("PUT", "virtualNetworks/spoke1/subnets/app"), ("DELETE", "routeTables/spoke1-rt0")]
    assert "  Re-associate app from spoke1-rt0 to None" in messages(tmp_path / "out")
    assert state(arm) == before
    arm.calls.clear()
    assert prestage("--revert").status == 0
    assert writes(arm) == []


@pytest.mark.parametrize("revert", [False, True])
def test_dry_run_changes_nothing(arm, spoke, prestage, tmp_path, revert):
    if revert:
        assert prestage().status == 0
    before = state(arm)
    arm.calls.clear()
    res = prestage("--dry_run", *(["--revert"] if revert else []))
    assert res.status == 0, res.output
    assert writes(arm) == [] and state(arm) == before
    expected = "  Re-associate app from spoke1-rt0 to None" if revert else "  Associate app to spoke1-rt0"
    assert expected in messages(tmp_path / "out")


def test_a_refused_lookup_stops_that_vnet_before_any_write(arm, spoke, prestage, tmp_path):
    arm.on("GET", "*/routeTables/spoke1-rt0", arm.Error(403, "AuthorizationFailed", "no read"))
    res = prestage()
    assert res.status == 40, res.output
    assert writes(arm) == []
    assert any(m.startswith("  **Error** VNet spoke1 (resource group rg1): ") and "AuthorizationFailed" in m
               for m in messages(tmp_path / "out"))
    assert "Traceback" not in res.output


def test_revert_keeps_an_untagged_table(arm, spoke, prestage, tmp_path):
    table = arm.route_table(arm.SUB, "rg1", "spoke1-rt0")
    arm.subnet(spoke["id"], "app", "10.1.1.0/24", route_table=table["id"])
    res = prestage("--revert")
    assert res.status == 0, res.output
    assert writes(arm) == [("PUT", "virtualNetworks/spoke1/subnets/app")]
    assert any("has no Quorvane-Created-Resource tag -- kept" in m for m in messages(tmp_path / "out"))
    assert arm.get(table["id"]) is not None


def test_a_spoke_subnet_still_on_the_table_keeps_it_and_the_next_vnet_is_done(arm, spoke, prestage, tmp_path):
    second = arm.vnet(arm.SUB, "rg2", "spoke2", prefixes=("10.2.0.0/16",))
    arm.subnet(second["id"], "web", "10.2.1.0/24")
    accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}, {"vnet_name": "spoke2"}]}]
    assert prestage(accounts=accounts).status == 0
    rt = arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/spoke1-rt0")
    arm.subnet(spoke["id"], "quorvane-spoke-gw-subnet", "10.1.5.0/28", route_table=rt["id"])
    res = prestage("--revert", accounts=accounts)
    assert res.status == 40, res.output
    assert any(m.startswith("  **Error** route table spoke1-rt0 still used by ['quorvane-spoke-gw-subnet']")
               for m in messages(tmp_path / "out"))
    assert arm.get(rt["id"]) is not None
    assert table_of(arm, second["id"] + "/subnets/web") is None
    assert ("DELETE", "routeTables/spoke2-rt0") in writes(arm)


def test_a_table_not_located_after_its_create_associates_nothing(arm, spoke, prestage, tmp_path):
    absent = arm.Error(404, "ResourceNotFound", "not found")
    # the create's lookup, the create's own final read (served), then the association pass's lookup
    arm.on("GET", "*/routeTables/spoke1-rt0", absent, arm.Delay(0), absent)
    res = prestage()
    assert res.status == 40, res.output
    assert writes(arm) == [("PUT", "routeTables/spoke1-rt0")]
    log = messages(tmp_path / "out")
    assert "  **Error** failed to locate route table spoke1-rt0 in rg1" in log
    assert not any(m.startswith("  Associate ") for m in log)
    assert table_of(arm, spoke["id"] + "/subnets/app") is None


def test_revert_clears_only_subnets_on_the_located_table_by_full_id(arm, spoke, prestage):
    assert prestage().status == 0
    rt = arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/spoke1-rt0")
    namesake = arm.route_table(arm.SUB, "rg2", "spoke1-rt0")  # same name, another resource group
    arm.subnet(spoke["id"], "web", "10.1.6.0/24", route_table=namesake["id"])
    arm.subnet(spoke["id"], "api", "10.1.7.0/24", route_table=rt["id"].upper())  # the same table, other case
    res = prestage("--revert")
    assert res.status == 0, res.output
    assert writes(arm)[2:] == [("PUT", "virtualNetworks/spoke1/subnets/app"),
                               ("PUT", "virtualNetworks/spoke1/subnets/api"), ("DELETE", "routeTables/spoke1-rt0")]
    assert [table_of(arm, spoke["id"] + "/subnets/" + s) for s in ("app", "api", "web")] == [None, None, "spoke1-rt0"]
    assert arm.get(namesake["id"]) is not None and arm.get(rt["id"]) is None


def test_an_ambiguous_name_changes_neither_vnet(arm, spoke, prestage, tmp_path):
    twin = arm.vnet(arm.SUB, "rg9", "spoke1", prefixes=("10.9.0.0/16",))
    arm.subnet(twin["id"], "app", "10.9.1.0/24")
    res = prestage()
    assert res.status == 40
    assert writes(arm) == []
    assert "  **Error** VNet name spoke1 used in resource groups rg1, rg9 -- none of them pre-staged" in \
        messages(tmp_path / "out")


@pytest.mark.parametrize("secret, line", [
    ("wrong-secret", "  **Error** Azure login for subscription {sub} refused: "),
    (None, "  **Error** no Azure credential for subscription {sub}"),
])
def test_a_later_subscription_without_login_stops_before_any_write(arm, spoke, prestage, monkeypatch, secret, line):
    other = "00000000-0000-0000-0000-00000000000b"
    if secret:
        monkeypatch.setenv("XV_TEST_OTHER_SECRET", secret)
    accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]},
                {"subscription_id": other, "vnets": [{"vnet_name": "x"}]}]
    second = {"arm_subscription_id": [other], "arm_directory_id": arm.TENANT, "arm_application_id": arm.CLIENT,
              "arm_application_secret_env": "XV_TEST_OTHER_SECRET"}
    creds = {"quorvane": azure_yaml(arm, "", [])["azure_cred"]["quorvane"], "second": second}
    res = prestage(accounts=accounts, azure_cred=creds)
    assert res.status == 1
    assert line.format(sub=other) in res.output
    assert writes(arm) == []
    assert arm.SECRET not in res.output and "wrong-secret" not in res.output


@pytest.mark.parametrize("content, line", [
    (None, "YAML File {path} does not exist"),
    ("a: [", "YAML File {path} cannot be read: "),
    ("- 1\n", "YAML File {path} cannot be read: "),
    ("label: AWS\nterraform: {terraform_output: out}\n", "**Alert** Expect YAML for AZURE, got AWS instead!"),
])
def test_bad_input_is_one_line_and_status_1(arm, run, env, write_yaml, tmp_path, content, line):
    path = tmp_path / "discovery.yaml" if content is None else write_yaml(content)
    res = run.module("xv.arm.prestage", "--yaml_file", path, env=env)
    assert res.status == 1, res.output
    assert line.format(path=path) in res.stdout
    assert "Traceback" not in res.output
    assert arm.writes() == []


@pytest.mark.parametrize("drop, missing", [
    (("alert",), "alert.check_gateway_existence"),
    (("account_info",), "account_info"),
    (("account_info", 0, "vnets"), "account_info.vnets"),
])
def test_a_missing_key_is_named(arm, run, env, write_yaml, tmp_path, drop, missing):
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    holder = data
    for key in drop[:-1]:
        holder = holder[key]
    del holder[drop[-1]]
    path = write_yaml(data)
    res = run.module("xv.arm.prestage", "--yaml_file", path, env=env)
    assert res.status == 1
    assert f"YAML File {path}: missing {missing}" in res.stdout and "Traceback" not in res.output
