"""The peering-route command as an operator stops it or meets what nothing foresaw: no password at the
prompt of --ctrl_user, Ctrl-C at the prompt, an unforeseen error whose text echoes the controller's
session id and the password (its traceback shows neither)."""
import pytest

from peering.peerworld import ENV
from sidecmds.operator_session import TRACEBACK, Live, assert_interrupted

PROMPT = "Quorvane Controller Password:"


def prompted(cmd, tmp_path, stdin):
    env = {**ENV, "quorvane_controller_password": None}
    return Live(["-m", "xv.drop_peer_route", "--yaml_file", cmd.yaml, "--ctrl_user", "admin"], tmp_path, env=env,
                stdin=stdin)


@pytest.mark.parametrize("stdin", ["closed", "devnull", "ctrl-c"])
def test_the_prompt_stopped_changes_nothing(cmd, world, controller, tmp_path, stdin):
    before = world.tables()
    live = prompted(cmd, tmp_path, "pipe" if stdin == "ctrl-c" else stdin)
    if stdin == "ctrl-c":
        live.wait_for(PROMPT)
        live.interrupt()
        assert_interrupted(live.finish())
    else:
        ended = live.finish()
        assert ended.status == 1, ended.output
        assert ended.stdout.splitlines() == ["no password given"]
        assert TRACEBACK not in ended.output and "EOFError" not in ended.output
    assert controller.calls() == []
    assert world.tables() == before
    assert not (cmd.work / "peer-route-revert.json").exists()


def test_an_unforeseen_error_echoing_the_session_id_shows_its_traceback_masked(cmd, world, controller, run,
                                                                               tmp_path):
    inject = tmp_path / "inject"
    inject.mkdir()
    # the peering discovery breaks with a text that quotes the session id and the password it used
    (inject / "sitecustomize.py").write_text(
        "import json, urllib.parse\n"
        "from xv.peerlinklib import PeerlinkLib\n"
        "def broken(cls, ec2_client, api_ep_url, CID, vpc, transit_gateways):\n"
        f"    password = {ENV['quorvane_controller_password']!r}\n"
        "    raise RuntimeError('controller echoed CID=' + CID + ' ' + urllib.parse.quote(CID) + ' '\n"
        "                       + json.dumps({'pwd': password + '\"'}))\n"
        "PeerlinkLib.discoverPeeringInfo = classmethod(broken)\n")
    r = run.module("xv.drop_peer_route", "--yaml_file", cmd.yaml, env={**ENV, "PYTHONPATH": str(inject)})
    assert r.status == 1, r.output
    assert TRACEBACK in r.stderr
    assert "RuntimeError: controller echoed CID=************ ************" in r.stderr
    logs = [(cmd.output / "log" / name).read_text() for name in ("xv.log", "xv.alert.log")]
    assert '{"pwd": "************\\""}' in r.stderr
    for text in [r.output, *logs]:
        assert controller.cid not in text
    assert "**Error** the run stopped on an unforeseen error: RuntimeError: controller echoed CID=************" \
        in logs[0]


def test_ctrl_c_after_aws_requests_leaves_a_record_the_revert_uses(stop_points):
    """Ctrl-C as the answer of an AWS request comes in (a sample of the run's requests; the kill-point
    test takes every one): one line, status 130, and --revert, at most twice, puts every route back."""
    total = stop_points.total()
    for n in sorted({1, total, *range(3, total, 4)}):
        world = stop_points.fresh()
        before = world.tables()
        assert_interrupted(stop_points.command(XV_SIGINT_AFTER=str(n)))
        stop_points.reverted(f"Ctrl-C after request {n}")
        assert world.tables() == before, f"Ctrl-C after request {n} of {total}"
