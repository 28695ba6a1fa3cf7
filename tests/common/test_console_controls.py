"""What a terminal would obey in a text from outside is shown escaped, as Python's repr shows it, in
both log files and on the console: an Azure error, a controller's reason, a VNet name and an AWS
error's traceback can neither move the cursor, erase or hide an earlier ERROR line, retitle the
terminal nor reorder what is shown. A tab stays a tab; line breaks stay as the one-line filter shows
them."""
import re
import sys
from pathlib import Path

import pytest

from fakes.controller import Answer
from xv.MultiCloudCoreLib import _one_log_line, _shown_controls

# scripts/azure_world.py writes the Azure worlds and their YAML
sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import azure_world as aw  # noqa: E402

# Cursor up and erase the line (an earlier line gone), a new terminal title, NUL and backspaces, text
# concealed, a right-to-left override and an isolate (what is shown reordered), the one-byte CSI of C1,
# DEL; a tab.
HOSTILE = ("gone\x1b[1A\x1b[2K\x1b]0;pwned\x07\x00\x08\x08\x1b[8mhidden\x1b[0m \u202etxt.exe\u202c "
           "\u2066iso\u2069 \x9b2J\x7f\tend")
SHOWN = (r"gone\x1b[1A\x1b[2K\x1b]0;pwned\x07\x00\x08\x08\x1b[8mhidden\x1b[0m \u202etxt.exe\u202c "
         r"\u2066iso\u2069 \x9b2J\x7f" + "\tend")
# A VNet named to erase the line above it and reverse what follows.
NAME = "esc\x1b[1A\x1b[2Kname\u202e"
NAME_SHOWN = r"esc\x1b[1A\x1b[2Kname\u202e"
# Every character a terminal obeys but LF (the end of each line) and tab.
OBEYED = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
# The reason of the failure logged before the hostile text.
FIRST = "quota reached for the first one"


@pytest.mark.parametrize("text, shown", [
    ("a\x1b[1A\x1b[2Kb", r"a\x1b[1A\x1b[2Kb"),
    ("\x1b]0;title\x07", r"\x1b]0;title\x07"),
    ("a\x00\x08\x08b\x01\x1f", r"a\x00\x08\x08b\x01\x1f"),
    ("del\x7f", r"del\x7f"),
    ("c1 \x80\x9b2J\x9f", r"c1 \x80\x9b2J\x9f"),
    ("\u202aembed\u202b\u202cpop\u202d\u202eexe.txt", r"\u202aembed\u202b\u202cpop\u202d\u202eexe.txt"),
    ("\u2066left\u2067right\u2068first\u2069", r"\u2066left\u2067right\u2068first\u2069"),
    # line breaks as the one-line filter showed them before
    ("a\r\nb\nc\rd\x0be\x0cf\x1cg\x85h\u2028i\u2029j", r"a\r\nb\nc\rd\x0be\x0cf\x1cg\x85h\u2028i\u2029j"),
    # a tab, and the characters next to each escaped range, stay as they are
    ("a\tb \u00a0\u00ff\u0100 \u2029x\u202f\u2065\u206a €", "a\tb \u00a0\u00ff\u0100 \\u2029x\u202f\u2065\u206a €"),
    ("plain text, ünïcödé and 漢字", "plain text, ünïcödé and 漢字"),
])
def test_one_log_line_shows_what_a_terminal_obeys(text, shown):
    assert _one_log_line(text) == shown


@pytest.mark.parametrize("text, shown", [
    # a traceback keeps its lines; a carriage return inside one would let it overwrite its own start
    ("Traceback\n  File x\nError: gone\x1b[2K\r\n", "Traceback\n  File x\nError: gone\\x1b[2K\\r\n"),
    ("a\u2028b\u202ec\x85d\te\n", "a\u2028b\\u202ec\\x85d\te\n"),
])
def test_a_traceback_keeps_its_lines_and_shows_what_a_terminal_obeys(text, shown):
    assert _shown_controls(text) == shown


def test_a_yaml_value_on_the_console_is_shown_escaped(capsys):
    """The refusal of a YAML of another kind quotes its label on standard output."""
    from xv.arm.sharedlib import Common
    with pytest.raises(SystemExit):
        Common.expectYamlType({"label": "AZ\x1b[2K\rURE\u202e"}, "AZURE")
    assert capsys.readouterr().out == "**Alert** Expect YAML for AZURE, got AZ\\x1b[2K\\rURE\\u202e instead!\n"


# ---- the commands -------------------------------------------------------------------------------

def discovery_run(tmp_path, run, arm, second_name, second_error):
    """Azure discovery of two VNets: the first one's Resource Graph read fails with FIRST, then the
    second one (named `second_name`) is read, its read failing with `second_error` when given."""
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-dev")
    aw.spoke(arm, world, arm.SUB, "rg1", "broken", account=account)
    aw.spoke(arm, world, arm.SUB, "rg1", second_name, account=account)
    answers = [arm.Error(400, "BadRequest", FIRST)]
    if second_error:
        answers.append(arm.Error(400, "BadRequest", second_error))
    arm.on("POST", "/providers/microsoft.resourcegraph/resources", *answers)
    aw.write_yaml(tmp_path / "discovery.yaml", aw.yaml_doc(tmp_path / "out", world))
    r = run.module("xv.arm.discovery", "discovery.yaml", env={**arm.env(), **aw.secret_env(arm)})
    return r, tmp_path / "out" / "log"


def drop_peer_route_run(tmp_path, run, controller):
    """drop_peer_route over two spoke VPCs: the controller refuses the first one's transit lookup with
    FIRST, the second one's with HOSTILE."""
    from peering.peerworld import ENV, dump_yaml, seed, write_yaml
    controller.on("get_gateway_info", Answer.refuse(FIRST), Answer.refuse(HOSTILE))
    data = write_yaml(tmp_path / "input.yaml", tmp_path / "out", controller.host, seed())
    vpcs = data["account_info"][0]["regions"][0]["vpcs"]
    vpcs.append(dict(vpcs[0], vpc_id=seed().spoke))
    dump_yaml(tmp_path / "input.yaml", data)
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml", env=ENV)
    return r, tmp_path / "out" / "log"


@pytest.fixture
def obeyable(request, tmp_path, run):
    """A run that meets a hostile text after an ERROR line: (result, log folder, the text as shown)."""
    if request.param == "controller reason":
        request.getfixturevalue("aws_server")
        return (*drop_peer_route_run(tmp_path, run, request.getfixturevalue("controller")), SHOWN)
    arm = request.getfixturevalue("arm")
    if request.param == "Azure error":
        return (*discovery_run(tmp_path, run, arm, "spoke1", HOSTILE), SHOWN)
    return (*discovery_run(tmp_path, run, arm, NAME, None), NAME_SHOWN)


@pytest.mark.parametrize("obeyable", ["Azure error", "controller reason", "VNet name"], indirect=True)
def test_a_hostile_text_is_shown_escaped_after_an_intact_error_line(obeyable):
    r, logs, shown = obeyable
    assert r.status == 40, r.output
    texts = {"console": r.stderr, **{name: (logs / name).read_text() for name in ("xv.log", "xv.alert.log")}}
    for name, text in texts.items():
        assert not OBEYED.search(text), (name, OBEYED.findall(text))
        lines = text.split("\n")
        hostile = [i for i, line in enumerate(lines) if shown in line]
        earlier = [i for i, line in enumerate(lines) if "**Error**" in line and FIRST in line]
        assert hostile and earlier, (name, text)
        assert earlier[0] < hostile[-1], (name, text)


# ModifyVpcEndpoint is refused with MESSAGE (set before this text) as the error's message.
AWS_REFUSAL = r'''
import boto3
from botocore.awsrequest import AWSResponse

def refuse(**kwargs):
    error = {"Code": "InvalidParameter", "Message": MESSAGE}
    return AWSResponse("https://127.0.0.1/", 400, {}, None), {"Error": error, "ResponseMetadata": {}}

boto3.setup_default_session()
boto3.DEFAULT_SESSION.events.register("before-call.ec2.ModifyVpcEndpoint", refuse)
'''


def refused_endpoint_route(run, tmp_path, message):
    """add_endpoint_route run with ModifyVpcEndpoint refused with `message`: it ends 40."""
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(f"MESSAGE = {message!r}\n" + AWS_REFUSAL)
    r = run.module("xv.add_endpoint_route", "us-east-1", "arn:aws:iam::123456789012:role/r",
                   "vpce-0123456789abcdef0", "rtb-0123456789abcdef0",
                   env={"PYTHONPATH": str(inject)})
    assert r.status == 40, r.output
    return r


def logged(r):
    """The run's text on the console and in both logs, by name."""
    return {"console": r.stderr, "xv.log": (r.cwd / "xv.log").read_text(),
            "xv.alert.log": (r.cwd / "xv.alert.log").read_text()}


def test_an_aws_error_traceback_keeps_its_lines_and_shows_its_controls_escaped(aws_server, run, tmp_path):
    """add_endpoint_route logs the refusal with its traceback, on the console and in both logs."""
    r = refused_endpoint_route(run, tmp_path, HOSTILE)
    for name, text in logged(r).items():
        assert not OBEYED.search(text), (name, OBEYED.findall(text))
        lines = text.split("\n")
        # the error's line, and its traceback's last line, show the message escaped
        assert len([line for line in lines if line.endswith(SHOWN)]) == 2, (name, text)
        assert any(line.endswith("Traceback (most recent call last):") for line in lines), (name, text)
        assert lines[-2].endswith("  **Alert** rtb-0123456789abcdef0 - vpce-0123456789abcdef0 --> Please add this "
                                  "entry manually"), (name, text)


# A message that would forge a log line of its own: a line break (LF, or U+2028), then what a line of
# xv.log begins with.
FORGED = "\n2026-12-18 03:00:00,000   **Error** forged line\u2028second forged line"
FORGED_SHOWN = r"\n2026-12-18 03:00:00,000   **Error** forged line\u2028second forged line"


def test_an_aws_error_traceback_shows_a_line_break_of_its_message_escaped(aws_server, run, tmp_path):
    """add_endpoint_route logs the refusal with its traceback: its frame lines stay lines, the error's
    text (in the ERROR line and in the traceback's last line) starts no line of its own, on the
    console and in both logs."""
    r = refused_endpoint_route(run, tmp_path, "refused" + FORGED)
    for name, text in logged(r).items():
        assert "\u2028" not in text, name
        lines = text.split("\n")
        assert not [line for line in lines if line.startswith("2026-12-18 03:00:00,000")], (name, text)
        assert not [line for line in lines if "forged" in line and FORGED_SHOWN not in line], (name, text)
        assert len([line for line in lines if line.endswith("refused" + FORGED_SHOWN)]) == 2, (name, text)
        assert any(line.endswith("Traceback (most recent call last):") for line in lines), (name, text)
        assert any(line.startswith('  File "') for line in lines), (name, text)


def test_a_traceback_keeps_each_frame_line_and_puts_each_error_text_on_one_line(monkeypatch):
    """The one way a traceback is shown (the log filters, the launcher): every exception of a chain
    keeps its header and frame lines; each one's text, notes included, is one line, its secrets masked."""
    import xv
    from xv.logsetup import shown_traceback
    monkeypatch.setattr(xv, "_secrets", ["a-known-secret-42"], raising=False)

    def fail():
        raise KeyError("first\nforged a-known-secret-42")

    try:
        try:
            fail()
        except KeyError as first:
            error = ValueError("second\u2028forged\r\x1b[2K")
            if hasattr(error, "add_note"):
                error.add_note("a note\nforged")
            raise error from first
    except ValueError as caught:
        text = shown_traceback(caught)
    lines = text.split("\n")
    assert lines[0] == "Traceback (most recent call last):"
    assert lines.count("Traceback (most recent call last):") == 2
    assert "The above exception was the direct cause of the following exception:" in lines
    assert any(line.startswith('  File "') and line.endswith(", in fail") for line in lines)
    assert "    raise KeyError(\"first\\nforged a-known-secret-42\")" not in lines  # a source line, masked
    assert "KeyError: 'first\\nforged ************'" in lines
    shown = "ValueError: second\\u2028forged\\r\\x1b[2K"
    assert lines[-1] == (shown if not hasattr(ValueError(), "add_note") else "a note\\nforged"), text
    assert shown in lines
    assert not [line for line in lines if line.startswith("forged")]
    assert not OBEYED.search(text) and "\u2028" not in text
