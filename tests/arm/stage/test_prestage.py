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


@pytest.mark.parametrize("options, glob", [((), "*/providers/Microsoft.Network/routeTables"),
                                            (("--revert",), "*/routeTables/spoke1-rt0")])
def test_a_refused_lookup_stops_that_vnet_before_any_write(arm, spoke, prestage, tmp_path, options, glob):
    """Forward, the subscription's route-table listing is refused; in the revert, the table's own
    read before its delete."""
    if options:
        assert prestage().status == 0
        arm.calls.clear()
    arm.on("GET", glob, arm.Error(403, "AuthorizationFailed", "no read"))
    res = prestage(*options)
    assert res.status == 40, res.output
    assert writes(arm) == ([("PUT", "virtualNetworks/spoke1/subnets/app")] if options else [])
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


def test_the_association_takes_the_table_it_created_without_reading_it_back(arm, spoke, prestage, tmp_path):
    arm.on("GET", "*/routeTables/spoke1-rt0", arm.Error(404, "ResourceNotFound", "not found"))
    res = prestage()
    assert res.status == 0, res.output
    assert writes(arm) == [("PUT", "routeTables/spoke1-rt0"), ("PUT", "virtualNetworks/spoke1/subnets/app")]
    assert not any("failed to locate" in m for m in messages(tmp_path / "out"))
    assert table_of(arm, spoke["id"] + "/subnets/app") == "spoke1-rt0"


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


def test_each_listing_once_per_run_and_nothing_read_back_after_a_write(arm, prestage):
    """Three VNets in two resource groups, forward then revert: the subscription's VNets and route
    tables are each listed once per run, no VNet's subnets or (forward) table are read one by one,
    nothing is read after its own write has ended, and the revert reads each table once, fresh,
    right before deciding its delete."""
    names = ("spoke1", "spoke2", "spoke3")
    for i, name in enumerate(names, 1):
        vnet = arm.vnet(arm.SUB, f"rg{1 + i // 3}", name, prefixes=(f"10.{i}.0.0/16",))
        custom = arm.route_table(arm.SUB, f"rg{1 + i // 3}", f"{name}-custom")
        arm.subnet(vnet["id"], "app", f"10.{i}.1.0/24")
        arm.subnet(vnet["id"], "db", f"10.{i}.2.0/24", route_table=custom["id"])
    accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": n} for n in names]}]

    def tail(path):
        return path.split("/providers/Microsoft.Network/")[-1] if "/providers/Microsoft.Network/" in path else None

    for options in ((), ("--revert",)):
        arm.calls.clear()
        res = prestage(*options, accounts=accounts)
        assert res.status == 0, res.output
        calls = [c for c in arm.calls if tail(c.path) is not None and "/locations/" not in c.path]
        reads = [tail(c.path) for c in calls if c.method == "GET"]
        # a listing's first page (the stand-in pages two items to a page; later pages carry a skiptoken)
        listings = [tail(c.path) for c in calls if c.method == "GET" and "$skiptoken" not in c.query]
        assert listings.count("virtualNetworks") == 1 and listings.count("routeTables") == 1, reads
        assert not [r for r in reads if r.endswith("/subnets") or "/subnets/" in r], reads
        table_reads = [r for r in reads if r.startswith("routeTables/")]
        if options:
            assert sorted(table_reads) == sorted(f"routeTables/{n}-rt0" for n in names), reads
        else:
            assert table_reads == [], reads
        written = set()
        for c in calls:
            if c.method == "GET":
                assert tail(c.path) not in written, (tail(c.path), [(x.method, tail(x.path)) for x in calls])
            else:
                written.add(tail(c.path))
        expected = {("PUT", f"virtualNetworks/{n}/subnets/app") for n in names}
        expected |= {("DELETE" if options else "PUT", f"routeTables/{n}-rt0") for n in names}
        assert set(writes(arm)) == expected and len(writes(arm)) == len(expected)
        if options:
            order = [(c.method, tail(c.path)) for c in calls]
            for n in names:
                assert order.index(("GET", f"routeTables/{n}-rt0")) < order.index(("DELETE", f"routeTables/{n}-rt0"))
