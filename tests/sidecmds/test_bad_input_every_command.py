"""Every AWS command, given no arguments, shows its usage as `python -m xv.<command>` and ends with
argparse's status 2; given a YAML that is missing, empty, not a mapping, malformed or without the
keys it reads, it ends with one line naming the file and the problem and status 1, no traceback.
The side commands read no YAML: a file given in place of their arguments is argparse's refusal."""
import pytest

YAML_COMMANDS = {
    "traffic_cutover": lambda path: ["--yaml_file", path],
    "drop_peer_route": lambda path: ["--yaml_file", path],
    "tfhooks": lambda path: ["--pre_destroy", path],
}
SIDE_COMMANDS = ["drop_route", "add_endpoint_route", "quota_ops"]

# case: (file content, or None for no file; a text of the one line)
FILES = {
    "missing file": (None, "does not exist"),
    "empty file": ("", "is empty"),
    "a list": ("- a\n- b\n", "does not hold a mapping"),
    "a scalar": ("just text\n", "does not hold a mapping"),
    "malformed": ("terraform: [unclosed\n  x: {\n", "cannot be read"),
    "keys missing": ("config: {}\n", "missing key terraform"),
}


@pytest.mark.parametrize("command", list(YAML_COMMANDS) + SIDE_COMMANDS)
def test_no_arguments_show_the_usage(run, command):
    r = run.module(f"xv.{command}")
    assert r.status == 2
    assert r.stderr.startswith(f"usage: python -m xv.{command}")
    assert "Traceback" not in r.output


@pytest.mark.parametrize("case", list(FILES))
@pytest.mark.parametrize("command", list(YAML_COMMANDS))
def test_bad_yaml_is_one_line_and_status_1(run, tmp_path, command, case):
    content, text = FILES[case]
    path = tmp_path / "input.yaml"
    if content is not None:
        path.write_text(content)
    r = run.module(f"xv.{command}", *YAML_COMMANDS[command](str(path)),
                   env={"quorvane_controller_user": "u", "quorvane_controller_password": "p"})
    assert r.status == 1, r.output
    lines = r.output.strip().splitlines()
    assert len(lines) == 1 and text in lines[0], r.output
    if command != "tfhooks" or case != "missing file":  # the hooks' own line names no file
        assert str(path) in lines[0]
    assert not (tmp_path / "log").exists()


@pytest.mark.parametrize("command", SIDE_COMMANDS)
def test_side_commands_refuse_a_yaml_in_place_of_their_arguments(run, tmp_path, command):
    path = tmp_path / "input.yaml"
    path.write_text("terraform: {}\n")
    r = run.module(f"xv.{command}", str(path))
    assert r.status == 2
    assert f"usage: python -m xv.{command}" in r.stderr and "Traceback" not in r.output


# A side command's values name what they stand for, or the run ends with one line and status 1.
SIDE_VALUES = {
    "drop_route": (["12345", "role", "us-east-1", "vpc-0123456789abcdef0", "10.0.0.0/16"], "accountId"),
    "add_endpoint_route": (["us-east-1/..", "arn:aws:iam::123456789012:role/r", "vpce-0123456789abcdef0",
                            "rtb-0123456789abcdef0"], "region"),
    "quota_ops": (["123456789012", "us-east-1", "role;x", "eip"], "role_arn"),
}


@pytest.mark.parametrize("command", SIDE_COMMANDS)
def test_side_command_values_are_checked(run, command):
    args, text = SIDE_VALUES[command]
    r = run.module(f"xv.{command}", *args)
    assert r.status == 1, r.output
    assert text in r.stdout and len(r.stdout.strip().splitlines()) == 1


# ---- what a refusal line quotes starts no line of its own -----------------------------------------

# ESC (erase the line), CR, a right-to-left override, NEL and U+2028: each would let the quoted text
# steer the terminal or start a line of its own.
HOSTILE = "x\x1b[2K\r\u202e\x85\u2028y"
HOSTILE_SHOWN = r"x\x1b[2K\r\u202e\x85\u2028y"
RAW = ("\x1b", "\r", "\u202e", "\x85", "\u2028")

# Arguments each command's parser takes, so that the one thing it refuses is the unknown option.
TAKEN = {
    "traffic_cutover": [], "drop_peer_route": [], "tfhooks": ["aws.yaml"],
    "drop_route": ["123456789012", "role", "us-east-1", "vpc-0123456789abcdef0", "10.0.0.0/16"],
    "add_endpoint_route": ["us-east-1", "arn:aws:iam::123456789012:role/r", "vpce-0123456789abcdef0",
                           "rtb-0123456789abcdef0"],
    "quota_ops": ["123456789012", "us-east-1", "arn:aws:iam::123456789012:role/r", "eip"],
    "arm.discovery": ["azure.yaml"], "arm.prestage": [], "arm.stage": ["azure.yaml"], "arm.cleanup": [],
    "arm.vnet_cidr_ops": ["azure.yaml"],
    "arm.add_qrvn_cidr": ["00000000-0000-0000-0000-000000000001", "spoke1", "10.9.0.0/16"],
}


@pytest.mark.parametrize("command", TAKEN)
def test_argparse_shows_what_it_refuses_escaped(run, command):
    """argparse's own refusal keeps its usage and status 2; its error line quotes the unknown option
    escaped, as every refusal line."""
    r = run.module(f"xv.{command}", *TAKEN[command], "--opt" + HOSTILE)
    assert r.status == 2, r.output
    assert r.stderr.startswith(f"usage: python -m xv.{command}"), r.stderr
    assert r.stderr.splitlines()[-1] == (f"python -m xv.{command}: error: unrecognized arguments: --opt"
                                         + HOSTILE_SHOWN), r.stderr
    assert not [c for c in RAW if c in r.output], r.output


# command: its arguments with the YAML path
MISSING_YAML = {
    "traffic_cutover": lambda path: ["--yaml_file", path],
    "drop_peer_route": lambda path: ["--yaml_file", path],
    "arm.prestage": lambda path: ["--yaml_file", path],
}


@pytest.mark.parametrize("command", MISSING_YAML)
def test_a_missing_yaml_is_one_line_whatever_its_path_holds(run, tmp_path, command):
    path = str(tmp_path / f"in{HOSTILE}put.yaml")
    r = run.module(f"xv.{command}", *MISSING_YAML[command](path),
                   env={"quorvane_controller_user": "u", "quorvane_controller_password": "p"})
    assert r.status == 1, r.output
    shown = str(tmp_path) + f"/in{HOSTILE_SHOWN}put.yaml"
    assert r.output.splitlines() == [f"YAML File {shown} does not exist"], r.output
    assert not [c for c in RAW if c in r.output], r.output
