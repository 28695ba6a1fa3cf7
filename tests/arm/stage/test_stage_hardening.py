"""The staging command against an operator's interruptions, hostile names, wrong values, secrets in
answers, failing writes and a second run: lines an operator can read, never a traceback, never a
request to another resource than the one named, no secret in any output or file."""
import json
import os
import select
import signal
import subprocess
import sys
import time
from urllib.parse import quote, quote_plus

import pytest
import yaml
from fakes.controller import Answer

from arm.stage.armpool import on_pool, run_module
from arm.stage.stageworld import FAULTS, MARK, every_text, paths_are_plain, secret_echoes, state
from arm.stage.test_stage import PASSWORD, SPOKE, rt_json, stage, staging_yaml, world  # noqa: F401

@pytest.mark.parametrize("direction", [(), ("--revert",)])
def test_a_yaml_without_the_subscriptions_entry_is_refused_in_both_directions(arm, controller, world, stage,
                                                                             tmp_path, direction):
    data = staging_yaml(arm, controller)
    data["account_info"][0]["subscription_id"] = "00000000-0000-0000-0000-0000000000cc"
    assert stage(rt=rt_json(arm, arm.SUB)).status == 0  # staged first: the revert would have work
    before = state(arm)
    arm.calls.clear()
    res = stage(*direction, data=data, user=not direction)
    assert res.status == 1, res.output
    assert f"no account_info entry for subscription {arm.SUB}" in res.output
    assert "Traceback" not in res.output
    assert arm.writes() == [] and state(arm) == before


def test_the_password_prompt_at_the_end_of_input_is_one_line_and_status_1(arm, controller, world, run, tmp_path):
    path = tmp_path / "stage.yaml"
    path.write_text(yaml.safe_dump(staging_yaml(arm, controller)))
    res = run.module("xv.arm.stage", path, "--ctrl_user", "operator", stdin="", env=arm.env())
    assert res.status == 1, res.output
    assert res.stdout.splitlines() == ["no password given"]
    assert "Traceback" not in res.output
    assert controller.requests == [] and arm.calls == []


def test_ctrl_c_at_the_password_prompt_is_one_line_and_status_130(arm, controller, tmp_path):
    path = tmp_path / "stage.yaml"
    path.write_text(yaml.safe_dump(staging_yaml(arm, controller)))
    env = {k: v for k, v in {**os.environ, **arm.env()}.items() if v is not None}
    proc = subprocess.Popen([sys.executable, "-m", "xv.arm.stage", str(path), "--ctrl_user", "operator"],
                            cwd=tmp_path, env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE)
    seen, deadline = b"", time.monotonic() + 60
    while b"Password:" not in seen and time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stderr], [], [], 1)
        if ready:
            seen += os.read(proc.stderr.fileno(), 4096)
    assert b"Password:" in seen
    proc.send_signal(signal.SIGINT)
    out, err = proc.communicate(timeout=60)
    assert proc.returncode == 130
    assert err.decode().splitlines()[-1] == "interrupted"
    assert "interrupted" not in out.decode()
    assert b"Traceback" not in seen + err


@pytest.mark.parametrize("case, line", [
    ("subscription not a GUID", "AZURE_SUBSCRIPTION_ID must be a GUID text"),
    ("route-table name with a path", "route-table name 'a/../b'"),
    ("resource group ..", "resource group '..'"),
    ("gateway name a list", "account_info.vnets.spoke_gw_name must be text"),
    ("spoke route not text", "spoke_routes must be a list of texts"),
    ("entry id a number", "account_info.subscription_id must be a GUID text"),
])
def test_a_value_of_the_wrong_type_or_form_is_one_line_before_any_request(arm, controller, world, stage, tmp_path,
                                                                          case, line):
    data, rt, env = staging_yaml(arm, controller), rt_json(arm, arm.SUB), {}
    if case == "subscription not a GUID":
        env = {"AZURE_SUBSCRIPTION_ID": "../x"}
    if case == "route-table name with a path":
        rt[arm.SUB]["rg1"][0]["name"] = "a/../b"
    if case == "resource group ..":
        rt[arm.SUB][".."] = rt[arm.SUB].pop("rg1")
    if case == "gateway name a list":
        data["account_info"][0]["vnets"][0]["spoke_gw_name"] = ["x"]
    if case == "spoke route not text":
        data["spoke_routes"] = [["10.0.0.0/8"]]
    if case == "entry id a number":
        data["account_info"].append({"subscription_id": 7, "vnets": []})
    res = stage(data=data, rt=rt, env=env)
    assert res.status == 1, res.output
    assert len([x for x in res.output.splitlines() if line in x]) == 1, res.output
    assert "Traceback" not in res.output
    assert controller.requests == [] and [c for c in arm.calls if "/subscriptions/" in c.path] == []


HOSTILE = {"dot-dot vnet": ("rg1", ".."), "quote": ("rg1", "it's"), "carriage return": ("rg1", "cr\rx"),
           "dot-dot group": ("..", "spoke9"), "300 characters": ("rg1", "v" * 300)}


@pytest.mark.parametrize("case", HOSTILE)
def test_a_hostile_name_is_an_error_and_no_request_goes_elsewhere(arm, controller, world, stage, tmp_path, case):
    rg, name = HOSTILE[case]
    hostile = arm.vnet(arm.SUB, rg, name, prefixes=("10.9.0.0/16",))
    data = staging_yaml(arm, controller)
    data["account_info"][0]["vnets"].append({"vnet_name": name, "spoke_gw_name": "h-gw"})
    for options, user in (((), True), (("--revert",), False)):
        res = stage(*options, data=data, user=user)
        assert res.status == 40, res.output
        assert "Traceback" not in res.output
        log = (tmp_path / "xv.log").read_text()
        assert "**Error** VNet " in log and "-- skipped" in log
        assert all(line[:4].isdigit() for line in log.splitlines()), log
        paths_are_plain(arm.calls)
        assert not any(hostile["id"].lower() in c.path.lower() for c in arm.calls)
        assert not arm.get(hostile["id"] + "/subnets/" + SPOKE)
    assert [r.value("gw_name") for r in controller.requests if r.action == "create_spoke_gw"] == \
        ["spoke1-gw", "spoke2-gw"]


@pytest.mark.parametrize("case", ["identity echoes the secret", "write echoes the token",
                                  "controller echoes the CID"])
def test_no_secret_reaches_any_output_or_file(arm, controller, world, stage, tmp_path, case):
    secret_echoes(arm, case, "*/virtualNetworks/spoke1/subnets", f"*/subnets/{SPOKE}")
    if case == "controller echoes the CID":
        controller.on("create_spoke_gw", Answer.refuse(f"bad request CID={controller.cid} {json.dumps(MARK)}"))
    res = stage(env={"AZURE_CLIENT_SECRET": MARK})
    assert res.status == (1 if case.startswith("identity") else 40), res.output
    assert "Traceback" not in res.output
    text = every_text(res, tmp_path)
    for marker in [MARK, quote_plus(MARK), quote(MARK, safe=""), json.dumps(MARK)[1:-1], PASSWORD,
                   controller.cid, *arm.tokens]:
        assert marker not in text, marker
    if case.startswith("identity"):
        assert [x for x in res.output.splitlines() if "Azure login for subscription" in x] == [
            f"  **Error** Azure login for subscription {arm.SUB} refused: Authentication failed: "
            f"{{'code': 'invalid_client', 'message': 'bad ************ in client_secret=************&************'}}"]
        assert arm.writes() == []


def test_a_failing_write_stops_one_vnet_and_the_rerun_finishes(controller, tmp_path):
    """Each fault on a route-table write or on the first VNet's spoke-subnet write, either direction:
    the run finishes, or ends 40 with an ERROR naming what failed after handling the rest; the rerun
    finishes; never a traceback."""
    def check(fake, point):
        fault, target, direction = point
        folder = tmp_path / f"{fault}-{target}-{direction}".replace(" ", "-")
        folder.mkdir()
        vnets = [fake.vnet(fake.SUB, f"rg{i}", f"spoke{i}", prefixes=(f"10.{i}.0.0/16",)) for i in (1, 2)]
        (folder / "rt.json").write_text(json.dumps(rt_json(fake, fake.SUB)))
        (folder / "stage.yaml").write_text(yaml.safe_dump(staging_yaml(fake, controller)))
        env = {**fake.env(), "AZURE_SUBSCRIPTION_ID": fake.SUB, "AZURE_TENANT_ID": fake.TENANT,
               "AZURE_CLIENT_ID": fake.CLIENT, "AZURE_CLIENT_SECRET": fake.SECRET}
        revert = direction == "revert"
        args = ["stage.yaml", *(["--revert"] if revert else ["--ctrl_user", "operator"])]

        def go():
            return run_module("xv.arm.stage", *args, cwd=folder, env=env, stdin=PASSWORD + "\n")
        if revert:
            assert run_module("xv.arm.stage", "stage.yaml", "--ctrl_user", "operator", cwd=folder, env=env,
                              stdin=PASSWORD + "\n")[0] == 0
        glob = "*/routeTables/stage-rt1" if target == "table" else f"*/virtualNetworks/spoke1/subnets/{SPOKE}"
        fake.on("DELETE" if revert else "PUT", glob, *FAULTS[fault](fake))
        status, out, err = go()
        assert status in (0, 40), (point, out + err)
        assert "Traceback" not in out + err, point
        log = (folder / "xv.log").read_text()
        if status == 40:
            what = "route table stage-rt1 in rg1: " if target == "table" else "VNet spoke1 (resource group rg1): "
            assert f"**Error** {what}" in log, (point, log)
        assert bool(fake.get(vnets[1]["id"] + "/subnets/" + SPOKE)) is not revert, point
        status, out, err = go()
        assert status == 0, (point, out + err)
        for vnet in vnets:
            assert bool(fake.get(vnet["id"] + "/subnets/" + SPOKE)) is not revert, point
        table = f"/subscriptions/{fake.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/stage-rt1"
        assert bool(fake.get(table)) is not revert, point

    points = [(f, "subnet", d) for f in FAULTS for d in ("forward", "revert")]
    on_pool(points + [(f, "table", "forward") for f in FAULTS], check)


def test_a_second_run_in_the_same_folder_ends_1_naming_it(arm, controller, world, stage, tmp_path):
    seen = []
    arm.on("PUT", f"*/subnets/{SPOKE}", arm.Hook(lambda call: seen.append(stage("--revert", user=False))))
    res = stage(rt=rt_json(arm, arm.SUB))
    assert res.status == 0, res.output
    (other,) = seen
    assert other.status == 1
    assert [x for x in other.output.splitlines() if x.strip()] == [
        f"another run is working in the folder {tmp_path}"]
    assert len([c for c in arm.writes() if c.method == "DELETE"]) == 0
