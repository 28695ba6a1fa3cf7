"""An output folder the logs cannot go to (terraform_output naming a file, its log folder a file, a log
file that is a folder): every command of both clouds that takes one ends with one line naming what is
in the way, status 1, before anything is logged or asked of a cloud; the file in the way is left as
it was."""
import sys
from pathlib import Path

import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import azure_world as aw  # noqa: E402

CREDENTIALS = {"quorvane_controller_user": "u", "quorvane_controller_password": "p"}

AWS_INPUT = {
    "quorvane": {"controller_ip": "127.0.0.1"},
    "config": {"configure_gw_name": True},
    "account_info": [{"account_id": "444455556666",
                      "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-0123456789abcdef0"}]}]}],
}

# command: (arguments before the input's path, the cloud of its input)
COMMANDS = {
    "xv.traffic_cutover": (["--dry_run", "--yaml_file"], "aws"),
    "xv.drop_peer_route": (["--yaml_file"], "aws"),
    "xv.tfhooks": (["--pre_destroy"], "aws"),
    "xv.arm.discovery": ([], "azure"),
    "xv.arm.prestage": (["--dry_run", "--yaml_file"], "azure"),
    "xv.arm.cleanup": (["--yaml_file"], "azure"),
    "xv.arm.vnet_cidr_ops": ([], "azure"),
}


def plant(tmp_path, case):
    """The output folder the input names, and the entry that is in the way in it."""
    if case == "terraform_output a file":
        output = tmp_path / "output-file"
        output.write_text("keep\n")
        return output, output
    output = tmp_path / "out"
    (output / "log").parent.mkdir()
    if case == "the log folder a file":
        (output / "log").write_text("keep\n")
        return output, output / "log"
    (output / "log" / "xv.log").mkdir(parents=True)
    (output / "log" / "xv.log" / "keep").write_text("keep\n")
    return output, output / "log" / "xv.log"


def contents(entry):
    """A file's bytes, or a folder's files with their bytes."""
    if entry.is_file():
        return entry.read_bytes()
    return {str(p.relative_to(entry)): p.read_bytes() for p in entry.rglob("*") if p.is_file()}


@pytest.mark.parametrize("case", ["terraform_output a file", "the log folder a file", "xv.log a folder"])
@pytest.mark.parametrize("command", list(COMMANDS))
def test_an_output_the_logs_cannot_go_to_is_one_line_and_status_1(run, arm, tmp_path, command, case):
    output, in_the_way = plant(tmp_path, case)
    before = contents(in_the_way)
    args, cloud = COMMANDS[command]
    if cloud == "aws":
        doc = {"terraform": {"terraform_output": str(output)}, **AWS_INPUT}
    else:
        world = aw.World(arm)
        world.account(arm.SUB, "azure-app")["vnets"].append("app1")
        doc = aw.yaml_doc(output, world)
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump(doc))
    r = run.module(command, *args, str(path), env={**CREDENTIALS, **aw.secret_env(arm)})
    assert r.status == 1, r.output
    lines = [line for line in r.output.splitlines() if line.strip()]
    assert len(lines) == 1, r.output
    what = "a file" if case == "xv.log a folder" else "a folder"
    assert lines[0].startswith("**Error** ") and f"{in_the_way} is not {what}" in lines[0], r.output
    assert contents(in_the_way) == before
    assert not list(tmp_path.rglob("xv.alert.log"))  # nothing was logged
    assert arm.calls == []


@pytest.mark.parametrize("command", ["xv.traffic_cutover", "xv.drop_peer_route"])
def test_an_account_folder_that_is_a_file_is_one_line_and_status_1(run, tmp_path, command):
    output = tmp_path / "out"
    output.mkdir()
    in_the_way = output / "444455556666"
    in_the_way.write_text("keep\n")
    path = tmp_path / "input.yaml"
    path.write_text(yaml.safe_dump({"terraform": {"terraform_output": str(output)}, **AWS_INPUT}))
    args, _ = COMMANDS[command]
    r = run.module(command, *args, str(path), env=CREDENTIALS)
    assert r.status == 1, r.output
    assert "Traceback" not in r.output
    refusals = [line for line in r.output.splitlines() if "**Error**" in line]
    assert refusals == [f"**Error** the account folder {in_the_way} cannot be used: "
                        f"[Errno 20] Not a directory: '{in_the_way}/tmp'"], r.output
    assert in_the_way.read_text() == "keep\n"
