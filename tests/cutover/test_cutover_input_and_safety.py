"""Hostile input, planted links, two runs of one account at once and the controller's secrets: the
cut-over refuses before anything changes (one line, status 1) or skips the item with an ERROR,
writes nothing outside its account folder or through a link, and shows no secret anywhere."""
import json
import subprocess
import sys
import time

import hcl2
import pytest
import yaml

import cutover_world as w
from cutover.conftest import DRIVER
from fakes.controller import Answer

TRACEBACK = "Traceback (most recent call last)"


def edit_yaml(acc, change):
    data = yaml.safe_load(acc.yaml.read_text())
    change(data)
    acc.yaml.write_text(yaml.safe_dump(data, sort_keys=False))


def account(data):
    return data["account_info"][0]


def region(data):
    return account(data)["regions"][0]


def set_config(key, value):
    return lambda d: d["config"].__setitem__(key, value)


# case: (change of the YAML data, a text of the refusal line)
REFUSED = {
    "account id with ../": (lambda d: account(d).__setitem__("account_id", "../../x"), "12-digit"),
    "account id with ;": (lambda d: account(d).__setitem__("account_id", "1234;rm -rf"), "12-digit"),
    "account id a YAML number": (lambda d: account(d).__setitem__("account_id", 12345670123), "quotes"),
    "region with /": (lambda d: region(d).__setitem__("region", "us-east-1/../../x"), "region"),
    "region with a newline": (lambda d: region(d).__setitem__("region", "us-east-1\nx"), "region"),
    "vpc id with $(...)": (lambda d: region(d)["vpcs"][0].__setitem__("vpc_id", "vpc-$(touch x)"), "vpc_id"),
    "vpc id in unicode digits": (lambda d: region(d)["vpcs"][0].__setitem__("vpc_id", "vpc-\uff11\uff12\uff13\uff14"
                                                                              "\uff15\uff16\uff17\uff18"), "vpc_id"),
    "transit gateway id a list": (lambda d: region(d).__setitem__("diy_tgw_id", ["tgw-1"]), "diy_tgw_id"),
    "template a path": (set_config("template_type", "../../../etc"), "template_type"),
    "delay .nan": (set_config("tgw_delete_route_delay", float("nan")), "tgw_delete_route_delay"),
    "delay .inf": (set_config("tgw_delete_route_delay", float("inf")), "tgw_delete_route_delay"),
    "delay 1e9": (set_config("tgw_delete_route_delay", 1e9), "tgw_delete_route_delay"),
    "delay negative": (set_config("tgw_delete_route_delay", -1), "tgw_delete_route_delay"),
}


@pytest.mark.parametrize("case", list(REFUSED))
def test_hostile_yaml_value_is_refused_before_anything_changes(make_account, case):
    acc = make_account(n_vpcs=1, n_subnets=2)
    before, files = acc.snapshot(), acc.files()
    change, text = REFUSED[case]
    edit_yaml(acc, change)
    r = acc.cutover()
    assert r.status == 1, r.output
    lines = r.stdout.strip().splitlines()
    assert len(lines) == 1 and text in lines[0] and str(acc.yaml) in lines[0], r.output
    assert TRACEBACK not in r.output
    assert acc.snapshot() == before and acc.files() == files
    assert acc.requests() == []
    assert not (acc.output / "log").exists()


def test_octal_looking_account_id_is_refused_with_the_advice_to_quote_it(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    acc.yaml.write_text(acc.yaml.read_text().replace(f"account_id: '{w.ACCOUNT_ID}'", "account_id: 012345670123"))
    r = acc.cutover()
    assert r.status == 1
    assert "is a number in the YAML; write it as text in quotes" in r.stdout


# Links planted in the account folder (or at the log file), each pointing at a file outside it.
# case: (path of the link relative to the output folder, expected status, a text of the refusal)
LINKS = {
    "VPC file rewrite (.tf.output)": ("{account}/aws-{region}-{vpc}.tf.output", 40, "is a symbolic link"),
    "work folder (tmp/)": ("{account}/tmp", 1, "is a symbolic link"),
    "log file": ("log/xv.log", 1, "symbolic link"),
    "import script": ("{account}/terraform-import-associations.sh", 40, "is a symbolic link"),
    "undo script": ("{account}/tmp/terraform-undo-import-associations.sh", 40, "is a symbolic link"),
}


@pytest.mark.parametrize("case", list(LINKS))
def test_nothing_is_written_through_a_planted_link(make_account, tmp_path, case):
    acc = make_account(n_vpcs=1, n_subnets=2)
    v = acc.world["vpcs"][0]
    where, status, text = LINKS[case]
    link = acc.output / where.format(account=w.ACCOUNT_ID, region=w.REGION, vpc=v["vpc_id"])
    outside = tmp_path / "outside"
    outside.mkdir()
    target = outside / "victim"
    if case == "work folder (tmp/)":
        (acc.folder / "tmp").rename(outside / "tmp")
        target = outside / "tmp"
    else:
        target.write_text("do not touch\n")
    link.parent.mkdir(parents=True, exist_ok=True)
    link.symlink_to(target)
    before_outside = {p: p.read_bytes() for p in outside.rglob("*") if p.is_file()}
    before = acc.snapshot()

    r = acc.cutover("--rm_static_route")
    assert r.status == status, r.output
    assert text in r.output and TRACEBACK not in r.output
    assert {p: p.read_bytes() for p in outside.rglob("*") if p.is_file()} == before_outside
    assert link.is_symlink()
    # the VPC was left alone: its subnets, its transit-gateway route and its file
    assert acc.snapshot() == before
    assert "traffic_cutover = false" in acc.tf(v).read_text()


def test_discovery_names_reach_the_vpc_file_only_in_their_form(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    v = acc.world["vpcs"][0]
    discovery = acc.folder / "tmp" / "discovery.json"
    data = json.loads(discovery.read_text())
    first = v["subnets"][0]
    data["subnetResourceNames"][v["vpc_id"]][first] = 'x.id\n}\nresource "aws_instance" "evil" {\n  ami = "$(id)'
    discovery.write_text(json.dumps(data))
    before = acc.snapshot()

    r = acc.cutover("--rm_static_route")
    assert r.status == 40
    assert "refused to write the association" in r.output
    # the VPC stopped before its transit-gateway route went, and its file holds only our blocks
    assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == [v["cidr"]]
    parsed = hcl2.loads(acc.tf(v).read_text())
    kinds = {kind.strip('"') for block in parsed.get("resource", []) for kind in block}
    assert kinds <= {"aws_route_table_association", "aws_main_route_table_association"}
    script = acc.folder / "terraform-import-associations.sh"
    if script.exists():
        assert "evil" not in script.read_text() and "$(" not in script.read_text()
        assert subprocess.run(["bash", "-n", str(script)]).returncode == 0
    assert acc.cutover("--revert").status == 0
    assert acc.snapshot() == before


# The first run, held at its controller login (its account folders locked by then) until the test
# releases it: it marks the file HOLDING when it gets there and waits for RELEASE.
HELD_DRIVER = ("import os, sys, threading, time, runpy\n"
               "time.sleep = lambda s: None\n"
               "holding, release = sys.argv.pop(1), sys.argv.pop(1)\n"
               "from xv.quorvane import Quorvane\n"
               "login = Quorvane.getCid\n"
               "def held(*args, **kwargs):\n"
               "    open(holding, 'w').close()\n"
               "    waited = threading.Event()\n"
               "    for _ in range(6000):  # a safety net of about 5 minutes; the test releases it\n"
               "        if os.path.exists(release):\n"
               "            break\n"
               "        waited.wait(0.05)\n"
               "    return login(*args, **kwargs)\n"
               "Quorvane.getCid = staticmethod(held)\n"
               "runpy.run_module('xv.traffic_cutover', run_name='__main__', alter_sys=True)\n")


def wait_for(path, proc, deadline=300):
    """Polls for the file while the process runs; the deadline is only a safety net."""
    end = time.monotonic() + deadline
    while not path.exists():
        assert proc.poll() is None, proc.communicate()
        assert time.monotonic() < end, f"{path} never appeared"
        time.sleep(0.05)


def test_two_runs_of_one_account_at_once(make_account, tmp_path):
    acc = make_account(n_vpcs=2, n_subnets=2)
    import os
    env = {**os.environ, **acc.env}
    holding, release = tmp_path / "holding", tmp_path / "release"

    def start(*code):
        return subprocess.Popen([sys.executable, "-c", *code, "--yaml_file", str(acc.yaml)], cwd=acc.output.parent,
                                env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    first = start(HELD_DRIVER, str(holding), str(release))
    try:
        wait_for(holding, first)
        second = start(DRIVER)
        loser_status, loser, _ = second.wait(timeout=300), *second.communicate()
    finally:
        release.touch()
    status, out, err = first.wait(timeout=300), *first.communicate()
    assert status == 0, out + err
    assert loser_status == 1, loser
    assert loser.strip() == f"**Error** another run is working on the account folder {acc.folder}"
    record = json.loads(acc.revert_json().read_text())
    assert sorted(record["vpcid-tf-size"]) == sorted(str(acc.tf(v)) for v in acc.world["vpcs"])


def test_no_output_shows_a_controller_secret(make_account):
    password = "pw-Secret-77&x"
    acc = make_account(n_vpcs=1, n_subnets=2, config={"enable_spoke_egress": True})
    cid, token = acc.controller.cid, acc.controller.api_token
    echo = f"session {cid} token {token} password {password}"
    acc.controller.on("enable_snat", Answer.refuse(echo))
    acc.controller.on("get_gateway_info", Answer.refuse(echo))
    acc.controller.on("edit_gateway_advertised_cidr", Answer.refuse(echo))
    r = acc.cutover(env={"quorvane_controller_password": password})
    assert r.status == 40
    r2 = acc.cutover("--revert", env={"quorvane_controller_password": password})
    texts = {"stdout": r.stdout + r2.stdout, "stderr": r.stderr + r2.stderr,
             "xv.log": (acc.output / "log" / "xv.log").read_text(),
             "xv.alert.log": (acc.output / "log" / "xv.alert.log").read_text()}
    assert "************" in texts["xv.log"]
    for name, text in texts.items():
        for secret in (cid, token, password):
            assert secret not in text, f"{secret!r} shown in {name}"


def test_controller_without_token_endpoint_is_a_warning_and_the_run_ends_0(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    acc.controller.on("get_api_token", Answer.status(404))
    r = acc.cutover()
    assert r.status == 0, r.output
    assert "API token request failed" in r.output
    assert len(acc.requests("get_api_token")) == 1
    alert = (acc.output / "log" / "xv.alert.log").read_text()
    assert "404 Not Found" in alert


# case: (text of discovery.json, a text of the refusal)
DISCOVERY_DAMAGED = {
    "not JSON": ('{"subnetResourceNames": {', "cannot be read: Expecting"),
    "a list": ("[]", "does not hold a mapping"),
}


@pytest.mark.parametrize("revert", [False, True], ids=["forward", "revert"])
@pytest.mark.parametrize("case", list(DISCOVERY_DAMAGED))
def test_unreadable_discovery_record_ends_the_run_with_one_line(make_account, case, revert):
    # a revert reads discovery.json for the per-zone switch back only (the main table's implicit members)
    acc = make_account(n_vpcs=1, n_subnets=2, **({"staged": False, "vpc_options": {"az_affinity": True}} if revert
                                                  else {}))
    if revert:
        assert acc.cutover("--rm_static_route").status == 0
    discovery = acc.folder / "tmp" / "discovery.json"
    text, refusal = DISCOVERY_DAMAGED[case]
    discovery.write_text(text)
    before, files = acc.snapshot(), acc.files()

    r = acc.cutover("--rm_static_route", *(["--revert"] if revert else []))
    assert r.status == 1, r.output
    errors = [line for line in r.output.splitlines() if "**Error**" in line]
    assert len(errors) == 1 and str(discovery) in errors[0] and refusal in errors[0], r.output
    assert TRACEBACK not in r.output
    assert acc.snapshot() == before and acc.files() == files
