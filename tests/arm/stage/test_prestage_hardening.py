"""The pre-staging command against hostile names, paths, values and secrets, failing writes and a
second run: every case ends with lines an operator can read, never a traceback, and never a request to
another resource than the one named."""
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest
import yaml

from arm.stage.armpool import on_pool, run_module
from arm.stage.stageworld import (FAULTS, MARK, SECRET_ENV, azure_yaml, every_text, paths_are_plain,
                                  secret_echoes, state, table_of)


def log_text(out):
    log = Path(out) / "log" / "xv.log"
    return log.read_text() if log.exists() else ""


@pytest.fixture
def prestage(arm, run, env, tmp_path):
    """Runs the command on a YAML listing `names` of the default subscription."""
    def go(*options, names=("spoke1",), data=None, environ=None, **sections):
        accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": n} for n in names]}]
        data = data or azure_yaml(arm, tmp_path / "out", accounts, **sections)
        path = tmp_path / "discovery.yaml"
        path.write_text(yaml.safe_dump(data, sort_keys=False))
        return run.module("xv.arm.prestage", "--yaml_file", path, *options, env={**env, **(environ or {})})
    return go


@pytest.fixture
def good(arm):
    """spoke1 (rg1) with one subnet without a table."""
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    return vnet


HOSTILE = {
    "dot-dot vnet": ("rg1", ".."),
    "dot vnet": ("rg1", "."),
    "backslash": ("rg1", "a\\b"),
    "quote": ("rg1", "it's"),
    "carriage return": ("rg1", "cr\rlocals"),
    "300 characters": ("rg1", "v" * 300),
    "dot-dot group": ("..", "spoke9"),
    "quoted group": ("rg'q", "spoke8"),
    "group with CR": ("rg\rlocals { injected = \"pwn\" }\r#", "spoke7"),
}


@pytest.mark.parametrize("case", HOSTILE)
def test_a_hostile_name_is_an_error_and_no_request_goes_elsewhere(arm, good, prestage, tmp_path, case):
    rg, name = HOSTILE[case]
    hostile = arm.vnet(arm.SUB, rg, name, prefixes=("10.9.0.0/16",))
    arm.subnet(hostile["id"], "web", "10.9.1.0/24")
    before = state(arm)
    for options in ((), ("--revert",)):
        res = prestage(*options, names=("spoke1", name))
        assert res.status == 40, res.output
        assert "Traceback" not in res.output
        errors = [line for line in log_text(tmp_path / "out").splitlines() if "**Error** VNet " in line]
        assert errors and all(line.endswith("-- skipped") for line in errors), errors
        # every log line is one record: a name's line break is shown escaped
        for line in log_text(tmp_path / "out").splitlines():
            assert line[:4].isdigit(), line
        paths_are_plain(arm.calls)
        assert not any(hostile["id"].lower() in c.path.lower() for c in arm.calls)
        if not options:
            assert table_of(arm, good["id"] + "/subnets/app") == "spoke1-rt0"
    assert state(arm) == before


@pytest.mark.parametrize("subnet", ["..", ".", "a\\b", "q'x", "cr\rx"])
def test_a_hostile_subnet_name_is_skipped_and_the_others_are_associated(arm, good, prestage, tmp_path, subnet):
    arm.subnet(good["id"], subnet, "10.1.9.0/24")
    res = prestage()
    assert res.status == 40, res.output
    assert "Traceback" not in res.output
    assert any(line.endswith("-- skipped") and "**Error** subnet " in line
               for line in log_text(tmp_path / "out").splitlines())
    paths_are_plain(arm.calls)
    assert [c.path.rsplit("/", 1)[-1] for c in arm.writes()] == ["spoke1-rt0", "app"]
    assert table_of(arm, good["id"] + "/subnets/app") == "spoke1-rt0"


def nest(data, keys, value):
    holder = data
    for key in keys[:-1]:
        holder = holder[key]
    holder[keys[-1]] = value


@pytest.mark.parametrize("keys, value, named", [
    (("prestage", "default_route_table"), ["a"], "prestage.default_route_table"),
    (("prestage", "default_route_table"), "rt/../x", "prestage.default_route_table"),
    (("prestage", "default_route_table"), "rt-", "prestage.default_route_table"),
    (("account_info", 0, "subscription_id"), 1, "account_info[0].subscription_id"),
    (("account_info", 0, "subscription_id"), "not-a-guid", "account_info[0].subscription_id"),
    (("account_info", 0, "vnets", 0, "vnet_name"), ["spoke1"], "account_info[0].vnets[0].vnet_name"),
    (("account_info", 0, "vnets"), "spoke1", "account_info.vnets"),
    (("azure_cred", "quorvane", "arm_application_secret_env"), ["X"],
     "azure_cred.quorvane.arm_application_secret_env"),
    (("alert", "check_gateway_existence"), "false", "alert.check_gateway_existence"),
    (("terraform", "module_name"), "../x", "terraform.module_name"),
    (("account_info", 0, "account_name"), "../../victim", "account_info[0].account_name"),
])
def test_a_value_of_the_wrong_type_or_form_is_one_line_before_any_request(arm, good, prestage, tmp_path,
                                                                          keys, value, named):
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    nest(data, keys, value)
    res = prestage(data=data)
    assert res.status == 1, res.output
    lines = [line for line in res.stdout.splitlines() if named in line]
    assert len(lines) == 1, res.stdout
    assert "Traceback" not in res.output
    assert [c for c in arm.calls if "/subscriptions/" in c.path] == []
    assert not (tmp_path / "victim").exists() and not (tmp_path / "x").exists()


@pytest.mark.parametrize("plant", ["log folder", "log file", "lock file", "output folder's log parent"])
def test_a_planted_link_is_refused_and_nothing_is_written_through_it(arm, good, prestage, tmp_path, plant):
    out, victim = tmp_path / "out", tmp_path / "victim"
    out.mkdir()
    victim.mkdir()
    (victim / "keep").write_text("untouched")
    if plant == "log folder":
        (out / "log").symlink_to(victim)
    elif plant == "log file":
        (out / "log").mkdir()
        (out / "log" / "xv.log").symlink_to(victim / "keep")
    elif plant == "lock file":
        (out / "log").mkdir()
        (out / "log" / ".xv-account.lock").symlink_to(victim / "lock")
    else:
        (out / "log").symlink_to(victim, target_is_directory=True)
        (victim / "xv.log").symlink_to(victim / "keep")
    res = prestage()
    assert res.status == 1, res.output
    assert "Traceback" not in res.output
    assert len([line for line in res.stdout.splitlines() if "symbolic link" in line]) == 1, res.stdout
    assert sorted(p.name for p in victim.iterdir()) == sorted(["keep"] + (["xv.log"] if plant.startswith("output")
                                                                           else []))
    assert (victim / "keep").read_text() == "untouched"
    assert arm.writes() == []


@pytest.mark.parametrize("case", ["identity echoes the secret", "write echoes the token",
                                  "write echoes the secret"])
def test_no_secret_reaches_any_output_or_file(arm, good, prestage, tmp_path, case):
    secret_echoes(arm, case, "*/providers/Microsoft.Network/routeTables", "*/routeTables/spoke1-rt0")
    if case == "write echoes the secret":
        arm.on("PUT", "*/routeTables/spoke1-rt0", arm.Error(400, "InvalidRequest", f"secret {MARK} refused"))
    res = prestage(environ={SECRET_ENV: MARK})
    assert res.status == (1 if case.startswith("identity") else 40), res.output
    assert "Traceback" not in res.output
    text = every_text(res, tmp_path)
    assert "************" in text
    for marker in [MARK, quote_plus(MARK), quote(MARK, safe=""), *arm.tokens]:
        assert marker not in text
    if case.startswith("identity"):
        refusals = [line for line in text.splitlines() if "Azure login for subscription" in line]
        assert refusals and all(arm.SUB in line for line in refusals)
        assert arm.writes() == []


def run_on(fake, folder, names, *options):
    accounts = [{"subscription_id": fake.SUB, "vnets": [{"vnet_name": n} for n in names]}]
    path = folder / "discovery.yaml"
    path.write_text(yaml.safe_dump(azure_yaml(fake, folder / "out", accounts), sort_keys=False))
    return run_module("xv.arm.prestage", "--yaml_file", path, *options, cwd=folder,
                      env={**fake.env(), SECRET_ENV: fake.SECRET})


def test_a_failing_write_stops_one_vnet_and_the_rerun_finishes(tmp_path):
    """Each fault on the first VNet's first write, either direction: the run finishes, or ends 40 with
    an ERROR naming the VNet after handling the other VNet; the rerun finishes; never a traceback."""
    names = ("spoke1", "spoke2")

    def check(fake, point):
        fault, direction = point
        folder = tmp_path / f"{fault}-{direction}".replace(" ", "-")
        folder.mkdir()
        vnets = [fake.vnet(fake.SUB, f"rg{i}", f"spoke{i}", prefixes=(f"10.{i}.0.0/16",)) for i in (1, 2)]
        for i, vnet in enumerate(vnets, 1):
            fake.subnet(vnet["id"], "app", f"10.{i}.1.0/24")
        options = ("--revert",) if direction == "revert" else ()
        if options:
            assert run_on(fake, folder, names)[0] == 0
            target = "*/virtualNetworks/spoke1/subnets/app"
        else:
            target = "*/routeTables/spoke1-rt0"
        fake.on("PUT", target, *FAULTS[fault](fake))
        status, out, err = run_on(fake, folder, names, *options)
        assert status in (0, 40), (point, out + err)
        assert "Traceback" not in out + err, point
        if status == 40:
            assert "**Error** VNet spoke1 (resource group rg1): " in log_text(folder / "out"), point
        want = None if options else "spoke2-rt0"
        assert table_of(fake, vnets[1]["id"] + "/subnets/app") == want, point
        status, out, err = run_on(fake, folder, names, *options)
        assert status == 0, (point, out + err)
        assert table_of(fake, vnets[0]["id"] + "/subnets/app") == (None if options else "spoke1-rt0"), point
        if options:
            assert not [k for k in state(fake)[0] if k.lower().endswith("-rt0")], point

    on_pool([(f, d) for f in FAULTS for d in ("forward", "revert")], check)


def test_a_second_run_on_the_same_folder_ends_1_naming_it(arm, good, prestage, tmp_path, run, env):
    seen = []

    def second_run(call):
        seen.append(prestage())
    arm.on("PUT", "*/routeTables/spoke1-rt0", arm.Hook(second_run))
    res = prestage()
    assert res.status == 0, res.output
    (other,) = seen
    assert other.status == 1
    folder = str(tmp_path / "out" / "log")
    assert [line for line in other.output.splitlines() if line.strip()] == [
        f"**Error** another run is working on the folder {folder}"]
    assert [c.path.rsplit("/", 1)[-1] for c in arm.writes()] == ["spoke1-rt0", "app"]


@pytest.mark.parametrize("raised, status, line", [
    ("RuntimeError('context broke holding ' + SECRET + '\\nsecond line')", 1,
     "**Error** the run stopped on an unforeseen error: RuntimeError: context broke holding ************"
     "\\nsecond line"),
    ("KeyboardInterrupt()", 130, "interrupted"),
])
def test_an_unforeseen_failure_or_ctrl_c_mid_run_is_one_line(arm, good, run, env, tmp_path, raised, status, line):
    """A failure nobody foresaw (here the configuration layer breaks, quoting the client secret) is one
    masked line and status 1; Ctrl-C is one line and status 130; neither shows a traceback."""
    path = tmp_path / "discovery.yaml"
    accounts = [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}]
    path.write_text(yaml.safe_dump(azure_yaml(arm, tmp_path / "out", accounts)))
    driver = ("import sys\n"
              "import xv.arm._prestage as command\n"
              "SECRET = sys.argv[2]\n"
              "def broken():\n"
              f"    raise {raised}\n"
              "command.ConfigContext = broken\n"
              "sys.argv = ['prestage', '--yaml_file', sys.argv[1]]\n"
              "from xv._launch import launch\n"
              "launch('xv.arm._prestage', 'xv.arm.prestage')\n")
    res = run.code(driver, path, arm.SECRET, env=env)
    assert res.status == status, res.output
    assert [x for x in res.output.splitlines() if x.startswith("**Error**") or x == "interrupted"] == [line]
    assert "Traceback" not in res.output
    assert arm.SECRET not in every_text(res, tmp_path)
    assert arm.writes() == []
