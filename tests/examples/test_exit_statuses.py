"""The README's table of exit statuses, row by row: each command run as an operator runs it, against the
stand-ins (moto's server, the controller stand-in, the Resource Manager stand-in), in the case the table
names, ends with the status the table gives, and the README's table says so. Cells run elsewhere: 2 (a
command line argparse refuses) and 130 (Ctrl-C) for every command, 40 for a refused role of the side
commands, in tests/sidecmds/test_operator_stops.py; bad input (1) in
tests/sidecmds/test_bad_input_every_command.py and tests/examples/test_readme.py. The statuses of
arm.add_qrvn_cidr's sign-in and reads are tested with that command."""
import fcntl
import re
import shutil
import socket
import sys
from pathlib import Path

import pytest
import yaml
from cutover.conftest import world_mod as cutover_world
from examples.example_env import SECRETS, STAGE_PRINCIPAL
from fakes.controller import CREDENTIAL_ENV, Answer

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import azure_world as aw  # noqa: E402

README = (REPO / "README.md").read_text()
EXAMPLES = REPO / "examples"
TRACEBACK = "Traceback (most recent call last)"


def readme_table():
    """The README's exit-status table: {command: {status: the cell's text}}, a row naming several
    commands giving each the same cells."""
    section = README.split("## Exit statuses", 1)[1].split("\n## ", 1)[0]
    rows = [line for line in section.splitlines() if line.startswith("|")]
    header = [cell.strip() for cell in rows[0].strip("|").split("|")]
    table = {}
    for row in rows[2:]:
        cells = [cell.strip() for cell in row.strip("|").split("|")]
        for command in re.findall(r"`([\w.]+)`", cells[0]):
            table[command] = {int(status): cell for status, cell in zip(header[1:], cells[1:])}
    return table


def closed_port():
    """A port on 127.0.0.1 where nothing listens."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- the AWS commands against moto's server and the controller stand-in -----------------------------

def unreachable_controller(acc, tmp_path):
    data = yaml.safe_load(acc.yaml.read_text())
    data["quorvane"]["controller_ip"] = f"127.0.0.1:{closed_port()}"
    acc.yaml.write_text(yaml.safe_dump(data))


def transit_known(acc, tmp_path):
    """The controller knows the transit gateway's VPC (drop_peer_route asks for it), one that holds no
    peering."""
    acc.controller.on("get_gateway_info", Answer.ok({"vpc_id": "vpc-0123456789abcdef0"}))


def login_refused(acc, tmp_path):
    """The controller refuses the credential, on its token endpoint and on the login alike."""
    for action in ("get_api_token", "login"):
        acc.controller.on(action, Answer.refuse("Invalid username or password"))


def gateway_names_deduced(acc, tmp_path):
    data = yaml.safe_load(acc.yaml.read_text())
    data["config"]["configure_gw_name"] = False
    acc.yaml.write_text(yaml.safe_dump(data))


def no_controller_credential(acc, tmp_path):
    return {name: None for name in CREDENTIAL_ENV}


def vpc_file_missing(acc, tmp_path):
    acc.tf(acc.world["vpcs"][0]).unlink()


def vpc_listing_refused(acc, tmp_path):
    return {**cutover_world.write_injector(str(tmp_path / "inject")), "XV_REFUSE": '{"DescribeVpcs": "AuthFailure"}'}


# case: (command, its arguments, what is done to the seeded account first (it may return variables for
# the run), the status, the words of the README's cell for it, a line the output holds)
AWS_CASES = {
    "traffic_cutover, a dry run": ("xv.traffic_cutover", ["--dry_run"], None, 0, "no ERROR", None),
    "traffic_cutover, a VPC skipped": ("xv.traffic_cutover", [], vpc_file_missing, 40, "a VPC skipped", "NOT found"),
    "traffic_cutover, the controller login refused": ("xv.traffic_cutover", ["--dry_run"], login_refused, 1,
                                                      "the controller login refused", None),
    "traffic_cutover, the controller unreachable": ("xv.traffic_cutover", ["--dry_run"], unreachable_controller, 1,
                                                    "the controller cannot be reached", None),
    "traffic_cutover, an AWS error out of the command": ("xv.traffic_cutover", ["--dry_run"], vpc_listing_refused, 40,
                                                         "an AWS error no step handles", "AuthFailure"),
    "drop_peer_route, a dry run": ("xv.drop_peer_route", ["--dry_run"], transit_known, 0, "no ERROR", None),
    "drop_peer_route, the controller unreachable": ("xv.drop_peer_route", ["--dry_run"], unreachable_controller, 1,
                                                    "the controller cannot be reached", None),
    "drop_peer_route, gateway names not from the YAML": ("xv.drop_peer_route", ["--dry_run"], gateway_names_deduced,
                                                         1, "without `config.configure_gw_name: true`",
                                                         "  **Error** Only operate in configure_gw_name True mode"),
    "traffic_cutover, no controller credential": ("xv.traffic_cutover", ["--dry_run"], no_controller_credential, 1,
                                                  "no controller credential", None),
    "drop_peer_route, an AWS error out of the command": ("xv.drop_peer_route", ["--dry_run"], vpc_listing_refused,
                                                         40, "an AWS error no step handles", "AuthFailure"),
}


@pytest.mark.parametrize("case", AWS_CASES)
def test_the_aws_commands_end_as_the_table_says(make_account, tmp_path, case):
    command, args, prepare, status, cell, line = AWS_CASES[case]
    assert cell in readme_table()[command.split(".", 1)[1]][status]
    acc = make_account(n_vpcs=1, n_subnets=2)
    env = prepare(acc, tmp_path) if prepare else None
    res = acc.run.code(f"import runpy, time; time.sleep = lambda s: None; "
                       f"runpy.run_module({command!r}, run_name='__main__', alter_sys=True)",
                       "--yaml_file", str(acc.yaml), *args, env={**acc.env, **(env or {})})
    assert res.status == status, res.output
    assert TRACEBACK not in res.output
    if line:
        [shown] = [x for x in res.output.splitlines() if line in x]
        if status == 40 and "AWS error" in cell:  # one line naming the place
            assert cutover_world.ACCOUNT_ID in shown or cutover_world.REGION in shown, shown


def cut_over_already(acc):
    """The VPC's Terraform file reads traffic_cutover = true, as after a cut-over."""
    tf = acc.tf(acc.world["vpcs"][0])
    tf.write_text(tf.read_text().replace("traffic_cutover = false", "traffic_cutover = true"))


# case: (its arguments after the YAML, what is done to the seeded account first, the status, the words
# of the README's cell for it, a line the output holds)
TFHOOKS_CASES = {
    "a dry run": (["--pre_destroy", "--dry_run"], None, 0, "no ERROR", None),
    "a VPC already cut over": (["--pre_destroy"], cut_over_already, 40, "traffic_cutover is true",
                               "  **Error** traffic_cutover is true in "),
    "no hook named": ([], None, 1, "no hook option", "Pick an option: --pre_destroy, --post_destroy, or --restore"),
}


@pytest.mark.parametrize("case", TFHOOKS_CASES)
def test_the_hooks_end_as_the_table_says(make_account, case):
    args, prepare, status, cell, line = TFHOOKS_CASES[case]
    assert cell in readme_table()["tfhooks"][status]
    acc = make_account(n_vpcs=1, n_subnets=2)
    if prepare:
        prepare(acc)
    res = acc.run.module("xv.tfhooks", str(acc.yaml), *args, env=acc.env)
    assert res.status == status, res.output
    assert TRACEBACK not in res.output
    if line:
        assert any(x.startswith(line) for x in res.output.splitlines()), res.output


def test_quota_ops_ends_0_though_a_step_logged_an_error(run, aws_server):
    """Its steps' errors never change the status: a quota request whose value is no number is one ERROR
    line, and the run ends 0. It logs to the console only: the two log files it creates where it runs
    stay empty."""
    assert "also when a step logged an ERROR" in readme_table()["quota_ops"][0]
    assert "`quota_ops` logs to the console only (it still creates empty `xv.log` and `xv.alert.log`" in \
        " ".join(README.split())
    res = run.module("xv.quota_ops", cutover_world.ACCOUNT_ID, cutover_world.REGION, "quorvane-role-app", "eip",
                     "--req_quota", "many")
    assert res.status == 0, res.output
    assert "could not convert string to float: 'many'" in res.output.splitlines()
    assert [(run.cwd / name).read_text() for name in ("xv.log", "xv.alert.log")] == ["", ""]


# ---- the Azure commands against the Resource Manager stand-in ---------------------------------------

# The examples' service principals are unknown to the stand-in, which refuses their login as Azure
# refuses a wrong secret.
ADD_PRINCIPAL = {"ARM_TENANT_ID": STAGE_PRINCIPAL["AZURE_TENANT_ID"],
                 "ARM_CLIENT_ID": STAGE_PRINCIPAL["AZURE_CLIENT_ID"], "ARM_CLIENT_SECRET": "add-secret-value-5"}

# command, its arguments (examples copied into the folder it runs in), extra variables, the status
LOGIN_REFUSED = {
    "arm.discovery": (["azure.yaml"], {}, 40),
    "arm.vnet_cidr_ops": (["azure.yaml", "--dry_run"], {}, 40),
    "arm.prestage": (["--yaml_file", "azure.yaml", "--dry_run"], {}, 1),
    "arm.cleanup": (["--yaml_file", "azure.yaml", "--dry_run"], {}, 1),
    "arm.stage": (["stage.yaml", "--revert"], STAGE_PRINCIPAL, 1),
    "arm.add_qrvn_cidr": (["aaaaaaaa-0000-4000-8000-000000000001", "app-vnet", "10.250.0.0/24"], ADD_PRINCIPAL, 1),
}


@pytest.mark.parametrize("command", LOGIN_REFUSED)
def test_a_refused_azure_login_ends_as_the_table_says(run, arm, tmp_path, command):
    args, extra, status = LOGIN_REFUSED[command]
    assert "the Azure login refused" in readme_table()[command][status]
    for name in ("azure.yaml", "stage.yaml", "rt.json"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    res = run.module(f"xv.{command}", *args, env={**SECRETS, **extra})
    assert res.status == status, res.output
    assert TRACEBACK not in res.output
    assert [c for c in arm.calls if "/subscriptions" in c.path] == []  # nothing asked of the subscription


# ---- a folder another run holds ------------------------------------------------------------------

def held(folder):
    """Holds the lock of `folder` as a run of the command would (fcntl.flock on .xv-account.lock); the
    open file holds it until it is closed."""
    folder.mkdir(parents=True, exist_ok=True)
    lock = open(folder / ".xv-account.lock", "a+")
    fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    return lock


def the_column_of(cells, words):
    """The statuses of a README row whose cell holds the words."""
    return [status for status, cell in cells.items() if words in cell]


# case: (command, its arguments (the YAML of the seeded subscriptions is azure.yaml, the examples'
# stage.yaml and rt.json lie where it runs), the folder whose lock another run holds, relative to where
# it runs, the status, a line the output holds)
LOCK_HELD = {
    "arm.discovery, an account folder": ("arm.discovery", ["azure.yaml"], "output/azure-dev/tmp", 40,
                                         "is in use by another run -- skipped"),
    "arm.vnet_cidr_ops, its log folder": ("arm.vnet_cidr_ops", ["azure.yaml", "--dry_run"], "output/log", 1,
                                          "another run holds the lock of"),
    "arm.prestage, its log folder": ("arm.prestage", ["--yaml_file", "azure.yaml", "--dry_run"], "output/log", 1,
                                     "another run is working on the folder"),
    "arm.cleanup, its log folder": ("arm.cleanup", ["--yaml_file", "azure.yaml", "--dry_run"], "output/log", 1,
                                    "another run holds the lock of the log folder"),
    "arm.cleanup, an account folder": ("arm.cleanup", ["--yaml_file", "azure.yaml", "--dry_run"],
                                       "output/azure-dev/tmp", 1, "another run is working on the account folder"),
    "arm.stage, the folder it runs in": ("arm.stage", ["stage.yaml", "--revert"], ".", 1,
                                         "another run is working in the folder"),
}


@pytest.mark.parametrize("case", LOCK_HELD)
def test_a_folder_another_run_holds_ends_as_the_table_says(run, arm, tmp_path, case):
    command, args, folder, status, line = LOCK_HELD[case]
    assert the_column_of(readme_table()[command], "folder another run holds") == [status]
    world = aw.standard(arm)
    aw.write_yaml(tmp_path / "azure.yaml", aw.yaml_doc(tmp_path / "output", world, cleanup=None))
    for name in ("stage.yaml", "rt.json"):
        shutil.copy(EXAMPLES / name, tmp_path / name)
    lock = held(tmp_path / folder)
    try:
        res = run.module(f"xv.{command}", *args,
                         env={**arm.env(), **aw.secret_env(arm), **STAGE_PRINCIPAL})
    finally:
        lock.close()
    assert res.status == status, res.output
    assert TRACEBACK not in res.output
    assert any(line in x for x in res.output.splitlines()), res.output
    if command == "arm.discovery":
        # that account is skipped, the other one written
        assert not (tmp_path / "output/azure-dev/spoke1.tf").exists()
        assert (tmp_path / "output/azure-prod/spoke3.tf").is_file()


@pytest.mark.parametrize("command", ["xv.traffic_cutover", "xv.drop_peer_route"])
def test_an_aws_account_another_run_holds_ends_as_the_table_says(make_account, tmp_path, command):
    assert the_column_of(readme_table()[command.split(".", 1)[1]], "folder another run holds") == [1]
    acc = make_account(n_vpcs=1, n_subnets=2)
    transit_known(acc, tmp_path)
    lock = held(acc.folder / "tmp")
    try:
        res = acc.run.code(f"import runpy, time; time.sleep = lambda s: None; "
                           f"runpy.run_module({command!r}, run_name='__main__', alter_sys=True)",
                           "--yaml_file", str(acc.yaml), "--dry_run", env=acc.env)
    finally:
        lock.close()
    assert res.status == 1, res.output
    assert TRACEBACK not in res.output
    assert f"**Error** another run is working on the account folder {acc.folder}" in res.output.splitlines()
