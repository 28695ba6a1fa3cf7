"""What a command's log files let in: every record stays one line on both clouds, whatever line breaks
a service's text holds, and no log is appended through a hard link planted at a log file."""
import os

import pytest
import yaml

from fakes.controller import Answer

# A text that would read as a record of its own, were it to start a line.
FORGED = "1999-01-01 00:00:00,000   **Error** forged record"
BREAKS = ["\r\n", "\n", "\r", "\u2028", "\x85", "\x0b"]
HOSTILE = "gone" + "".join(b + FORGED for b in BREAKS)


def drop_peer_route(tmp_path, run, controller, on_controller=None):
    """Runs drop_peer_route on a seeded peering world, the controller answering the transit gateway's
    lookup with on_controller (its VPC by default); returns (result, log folder)."""
    from peering.peerworld import ENV, seed, write_yaml
    world = seed()
    controller.on("get_gateway_info", on_controller or Answer.ok({"vpc_id": world.transit}))
    write_yaml(tmp_path / "input.yaml", tmp_path / "out", controller.host, world)
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml", env=ENV)
    return r, tmp_path / "out" / "log"


def prestage(tmp_path, run, arm):
    """Runs prestage on VNet spoke1 of the stand-in; returns (result, log folder)."""
    from arm.stage.stageworld import SECRET_ENV, azure_yaml
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    r = run.module("xv.arm.prestage", "--yaml_file", path, env={**arm.env(), SECRET_ENV: arm.SECRET})
    return r, tmp_path / "out" / "log"


@pytest.fixture
def hostile_text(request, tmp_path, run):
    """The run of a command that meets HOSTILE in a service's answer: the controller's reason for
    refusing a lookup (drop_peer_route), or the Resource Manager's message refusing a write
    (prestage); (result, log folder)."""
    if request.param == "controller reason":
        return drop_peer_route(tmp_path, run, request.getfixturevalue("controller"), Answer.refuse(HOSTILE))
    arm = request.getfixturevalue("arm")
    arm.on("PUT", "*/routeTables/spoke1-rt0", arm.Error(400, "InvalidRequest", HOSTILE))
    return prestage(tmp_path, run, arm)


@pytest.mark.parametrize("hostile_text", ["controller reason", "Azure error"], indirect=True)
def test_line_breaks_in_a_service_text_start_no_line(aws_server, hostile_text, request):
    r, logs = hostile_text
    assert r.status == 40, r.output
    texts = {"stderr": r.stderr, **{name: (logs / name).read_text() for name in ("xv.log", "xv.alert.log")}}
    for name, text in texts.items():
        assert "gone" in text, (name, text)
        lines = text.splitlines()
        assert not [line for line in lines if line.startswith(FORGED)], (name, text)
        if name != "stderr":
            assert all(line[:4].isdigit() for line in lines if line), (name, text)
        if "controller" in request.node.callspec.id:
            # the whole reason is there, its breaks shown escaped, on the line of its own record
            assert "gone\\r\\n" + FORGED + "\\n" + FORGED + "\\r" + FORGED + "\\u2028" + FORGED in text, (name, text)


@pytest.fixture
def linked_log(request, tmp_path, run):
    """A command run with a hard link to an outside file planted at one of its log files: the file
    outside, and a runner of the command that reports what the stand-ins saw changed."""
    command, name = request.param
    outside = tmp_path / "elsewhere" / "keep"
    outside.parent.mkdir()
    outside.write_text("untouched\n")
    folder = tmp_path if command == "add_endpoint_route" else tmp_path / "out" / "log"
    folder.mkdir(parents=True, exist_ok=True)
    os.link(outside, folder / name)

    def go():
        if command == "add_endpoint_route":
            return run.module("xv.add_endpoint_route"), []
        if command == "drop_peer_route":
            controller = request.getfixturevalue("controller")
            r, _ = drop_peer_route(tmp_path, run, controller)
            return r, controller.calls()
        arm = request.getfixturevalue("arm")
        r, _ = prestage(tmp_path, run, arm)
        return r, arm.writes()
    # the refusal names the log file as the logging configuration does: relative in the working folder
    shown = name if command == "add_endpoint_route" else folder / name
    return shown, outside, go


@pytest.mark.parametrize("linked_log", [("drop_peer_route", "xv.log"), ("drop_peer_route", "xv.alert.log"),
                                        ("prestage", "xv.log"), ("add_endpoint_route", "xv.log")], indirect=True)
def test_a_hard_linked_log_file_is_refused(aws_server, linked_log):
    planted, outside, go = linked_log
    r, done = go()
    assert r.status == 1, r.output
    assert r.stdout.splitlines() == [f"**Error** refusing to write the log through the hard link {planted}"]
    assert "Traceback" not in r.output
    assert done == []
    assert outside.read_text() == "untouched\n" and os.stat(outside).st_nlink == 2


def test_a_refusal_quoting_a_path_is_one_line(aws_server, controller, run, tmp_path):
    """The log folder's refusal names an output folder whose name holds a line separator, NEL, CR and
    ESC: the line shows them escaped, as every refusal line."""
    from peering.peerworld import ENV, seed, write_yaml
    output = tmp_path / "out\u2028\x85\r\x1b[2Kx"
    output.mkdir()
    (tmp_path / "elsewhere").mkdir()
    (output / "log").symlink_to(tmp_path / "elsewhere")
    write_yaml(tmp_path / "input.yaml", output, controller.host, seed())
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml", env=ENV)
    assert r.status == 1, r.output
    shown = str(tmp_path) + r"/out\u2028\x85\r\x1b[2Kx/log"
    assert r.output.splitlines() == [f"**Error** refusing to write the log through the symbolic link {shown}"]
    assert list((tmp_path / "elsewhere").iterdir()) == [] and controller.calls() == []
