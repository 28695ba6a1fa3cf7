"""The AWS commands' account folders are their own, as the Azure commands' are: an account folder that
is a symbolic link (to a folder elsewhere, or to another folder of terraform_output) is refused before
anything is written, two entries of one YAML that reach one folder are named as such, and a work-folder
tag made of a YAML path holding a control character makes no folder."""
import shutil

import pytest
import yaml

from aws import storecommands as sc
from aws.storecommands import command  # noqa: F401  the fixture of every command of this folder
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used




def only_line(r):
    """The one line a refused run printed (standard output), after checking it printed no more."""
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and "Traceback" not in r.output, r.output
    return lines[0]


# ---- a linked account folder ------------------------------------------------------------------------

def elsewhere(cmd, tmp_path):
    """The account folder moved out of terraform_output, a link left in its place."""
    target = tmp_path / "elsewhere" / cmd.folder.name
    target.parent.mkdir()
    shutil.move(str(cmd.folder), str(target))
    cmd.folder.symlink_to(target, target_is_directory=True)
    return target


def inside_output(cmd, tmp_path):
    """The account folder moved to another folder of terraform_output, a link left in its place."""
    target = cmd.output / "kept-account"
    shutil.move(str(cmd.folder), str(target))
    cmd.folder.symlink_to(target, target_is_directory=True)
    return target


# (command, its arguments, run first on the plain folder, what the refusal says after the folder)
RUNS = {
    "cut-over": ("traffic_cutover", [], [], "the account folder cannot be locked"),
    "cut-over dry run": ("traffic_cutover", ["--dry_run"], [], "the account folder cannot be locked"),
    "cut-over revert": ("traffic_cutover", ["--revert"], [[]], "the account folder cannot be locked"),
    "cut-over download": ("traffic_cutover", ["--s3download"], [], "the account folder cannot be locked"),
    "peering routes": ("drop_peer_route", [], [], "the account folder cannot be locked"),
    "peering routes revert": ("drop_peer_route", ["--revert"], [[]], "the account folder cannot be locked"),
    "hooks pre_destroy": ("tfhooks", ["--pre_destroy"], [], "the account folder cannot be used"),
    "hooks restore": ("tfhooks", ["--restore"], [["--pre_destroy"]], "the account folder cannot be used"),
    "hooks post_destroy": ("tfhooks", ["--post_destroy"], [["--pre_destroy"]], "the account folder cannot be used"),
    "hooks download": ("tfhooks", ["--s3download"], [], "the account folder cannot be used"),
}


@pytest.mark.parametrize("link", [elsewhere, inside_output], ids=["to a folder elsewhere", "inside the output"])
@pytest.mark.parametrize("case", list(RUNS))
def test_a_linked_account_folder_is_refused_before_any_write(command, tmp_path, case, link):
    which, args, first, said = RUNS[case]
    cmd = command(which)
    for earlier in first:
        assert cmd(*earlier).status == 0
    sc.put("planted.tf")  # what a download would bring
    target = link(cmd, tmp_path)
    before, aws_before = sc.tree(target), cmd.changed()

    r = cmd(*args)

    assert r.status == 1, r.output
    assert only_line(r) == f"**Error** {cmd.folder} is a symbolic link; {said}"
    assert sc.tree(target) == before
    assert cmd.changed() == aws_before
    assert cmd.folder.is_symlink()


# ---- two entries, one folder ------------------------------------------------------------------------

OTHER = "210987654321"


def second_entry_linked(cmd, data):
    data["account_info"].append(dict(data["account_info"][0], account_id=OTHER))
    (cmd.output / OTHER).symlink_to(cmd.folder, target_is_directory=True)
    return (f"**Error** account_info[0] (account '{sc.ACCOUNT}') and account_info[1] (account '{OTHER}') would "
            f"share one account folder ({cmd.output}/{OTHER} and {cmd.folder} are one folder once links are "
            "resolved); each account needs a folder of its own")


def same_account_twice(cmd, data):
    data["account_info"].append(dict(data["account_info"][0]))
    return (f"**Error** account_info[0] (account '{sc.ACCOUNT}') and account_info[1] (account '{sc.ACCOUNT}') name "
            f"one account and so one account folder, {cmd.folder}; list each account once, with all its regions")


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
@pytest.mark.parametrize("change", [second_entry_linked, same_account_twice])
def test_two_entries_reaching_one_folder_are_named_as_such(command, which, change):
    cmd = command(which)
    data = yaml.safe_load(cmd.yaml.read_text())
    said = change(cmd, data)
    cmd.yaml.write_text(yaml.safe_dump(data, sort_keys=False))
    before, aws_before = sc.tree(cmd.folder), cmd.changed()

    r = cmd()

    assert r.status == 1, r.output
    assert only_line(r) == said
    assert "another run" not in r.output
    assert sc.tree(cmd.folder) == before and cmd.changed() == aws_before


# ---- a YAML_ID tag of a path holding a control character ---------------------------------------------

PATHS = {
    "escape": "in\x1b[2Kput.yaml",
    "line break": "in\nput.yaml",
    "carriage return": "in\rput.yaml",
    "NEL": "in\x85put.yaml",
    "CSI": "in\x9bput.yaml",
    "line separator": "in\u2028put.yaml",
    "right-to-left override": "in\u202eput.yaml",
}


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
@pytest.mark.parametrize("case", list(PATHS))
def test_a_yaml_id_tag_with_a_control_character_makes_nothing(command, tmp_path, which, case):
    cmd = command(which)
    data = yaml.safe_load(cmd.yaml.read_text())
    data["terraform"]["tmp_folder_id"] = "YAML_ID"
    typed = tmp_path / PATHS[case]
    typed.write_text(yaml.safe_dump(data, sort_keys=False))
    before, aws_before = sc.tree(tmp_path), cmd.changed()

    r = cmd(yaml_file=typed)

    assert r.status == 1, r.output
    line = only_line(r)
    assert line.startswith("YAML File ") and line.endswith(
        "holds a control character, the work-folder tag of terraform.tmp_folder_id YAML_ID"), line
    assert repr(str(typed))[1:-1] in line
    assert sc.no_forged_line(r.output) and "\x1b" not in r.output and "\u202e" not in r.output
    assert sc.tree(tmp_path) == before  # no work folder, no log folder
    assert cmd.changed() == aws_before
