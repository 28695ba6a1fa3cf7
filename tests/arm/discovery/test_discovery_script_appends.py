"""The discovery's import scripts (terraform-import-subnets.sh and the work folder's undo script) take
each VNet's lines at their end, each append noted first in the work folder's .xv-script-appends:

- a discovery killed (SIGKILL) in the middle of an append leaves the script torn where its note says
  so (its size strictly between the two sizes of the note's last line for it), and the next run writes
  every file as a run that was never interrupted;
- a note that cannot be used (a folder, a FIFO, a symbolic link, a file with a second name) costs one
  alert naming it and is left as it is: the scripts are written whole instead, with the same bytes;
- a script that gains a second name in the middle of the run takes its place whole: the other name
  never sees the addition; a symbolic link put at a script in the middle of the run is never written
  through (the VNets after it are ERRORs), one put at the note is one alert."""
import os
import re
import signal
from pathlib import Path

import pytest

import azure_world as aw
from arm.discovery.test_discovery_killed import files
from cutover.test_cutover_torn_scripts import TEARING
from terraform.tf_helpers import assert_bash

ACCOUNT = "azure-bench"
IMPORT = f"{ACCOUNT}/terraform-import-subnets.sh"
UNDO = f"{ACCOUNT}/tmp/terraform-undo-import-subnets.sh"
NOTE = f"{ACCOUNT}/tmp/.xv-script-appends"
CODES = {IMPORT: "S", UNDO: "R"}
VNETS = 4
KILLED = -signal.SIGKILL

# The injector that kills the command in the middle of one write (see its description there).


@pytest.fixture
def bench_world(arm):
    """One subscription of VNETS listed VNets of two subnets each."""
    return aw.scale(arm, VNETS, subnets=2)


def noted(output):
    """The note's whole lines, by script: the last (before, after) of each."""
    last = {}
    data = (output / NOTE).read_bytes() if (output / NOTE).exists() else b""
    for line in data.split(b"\n")[:-1]:  # what follows the last line end was cut short before its append
        m = re.fullmatch(rb"([SR]) ([0-9]{20}) ([0-9]{20})", line)
        assert m, line
        last[m.group(1).decode()] = (int(m.group(2)), int(m.group(3)))
    return last


# case: (the file whose write is cut short, which of its in-place writes in the run, bytes kept of
# that write). The first VNet makes each script whole; the later ones append to it in place.
TEARS = {
    "import script, 2nd VNet, one byte": (IMPORT, 1, "1"),
    "import script, 2nd VNet, half": (IMPORT, 1, "half"),
    "import script, 2nd VNet, all but its last line end": (IMPORT, 1, "-1"),
    "import script, 4th VNet, half": (IMPORT, 3, "half"),
    "undo script, 2nd VNet, half": (UNDO, 1, "half"),
    "undo script, 3rd VNet, all but its last line end": (UNDO, 2, "-1"),
    "the note of the undo script's 1st append, half (no script torn)": (NOTE, 2, "half"),
    "the note of the import script's 3rd append, one byte (no script torn)": (NOTE, 5, "1"),
}


@pytest.mark.parametrize("case", list(TEARS))
def test_a_kill_in_the_middle_of_a_script_append(discovery, bench_world, case):
    name, at, keep = TEARS[case]
    discovery.write(bench_world)
    r = discovery()
    assert r.status == 0, r.output
    whole = files(discovery.output)
    for script in CODES:
        assert_bash(discovery.output / script)

    r = discovery(env={"XV_TEAR_FILE": name, "XV_TEAR_AT": str(at), "XV_TEAR_KEEP": keep}, prelude=TEARING)
    assert r.status == KILLED, r.output
    last = noted(discovery.output)
    for script, code in CODES.items():
        size = (discovery.output / script).stat().st_size
        if script == name:  # cut short: the note tells it from a whole script
            before, after = last[code]
            assert before < size < after
        else:  # whole: at the size its last note gives (the first VNet's lines, written whole, have none)
            assert size == last[code][1] if code in last else size < len(whole[script])
            assert (discovery.output / script).read_bytes() == whole[script][:size]
            assert_bash(discovery.output / script)

    r = discovery()
    assert r.status == 0, r.output
    assert files(discovery.output) == whole


def planted(kind, path, outside):
    """Puts a `kind` of file at path (the note) where a regular file of ours belongs."""
    if kind == "folder":
        path.mkdir()
    elif kind == "FIFO":
        os.mkfifo(path)
    elif kind == "symbolic link":
        outside.write_text("theirs\n")
        path.symlink_to(outside)
    return path


@pytest.mark.parametrize("kind", ["folder", "FIFO", "symbolic link"])
def test_a_note_that_cannot_be_used_is_one_alert_and_the_scripts_are_written_whole(discovery, bench_world,
                                                                                    tmp_path, kind):
    discovery.write(bench_world)
    assert discovery().status == 0
    whole = files(discovery.output)

    note = discovery.output / NOTE
    note.unlink()
    outside = tmp_path / "outside.txt"
    planted(kind, note, outside)
    r = discovery()
    assert r.status == 0, r.output
    assert "Traceback" not in r.output
    log = (discovery.output / "log/xv.log").read_text()
    assert log.count(f"**Alert** {note} cannot be used: ") == 1, log
    now = files(discovery.output)
    for script in CODES:
        assert now[script] == whole[script]
        assert_bash(discovery.output / script)
    # the note is left as it is
    assert {"folder": note.is_dir, "FIFO": lambda: note.is_fifo(), "symbolic link": note.is_symlink}[kind]()
    if kind == "symbolic link":
        assert outside.read_text() == "theirs\n"


# Once the lines of the VNet XV_LINK_AFTER are written, the file at XV_LINK_FILE (below
# terraform_output) gets a second name XV_LINK_TO ("hard"), or is replaced by a symbolic link to the
# outside file XV_LINK_TO ("symbolic").
LINKING = r'''
import os
from xv.arm.terraform import Terraform
_undo = Terraform.undoSubnetsToTfImport.__func__

def undoSubnetsToTfImport(cls, vnet, subnets):
    _undo(cls, vnet, subnets)
    if vnet.name == os.environ["XV_LINK_AFTER"]:
        path, to = os.environ["XV_LINK_FILE"], os.environ["XV_LINK_TO"]
        if os.environ["XV_LINK_KIND"] == "hard":
            os.link(path, to)
        else:
            os.symlink(to, path + ".link")
            os.replace(path + ".link", path)

Terraform.undoSubnetsToTfImport = classmethod(undoSubnetsToTfImport)
'''


@pytest.mark.parametrize("name", [IMPORT, UNDO, NOTE])
@pytest.mark.parametrize("kind", ["hard", "symbolic"])
def test_a_link_made_in_the_middle_of_the_run_never_sees_an_append(discovery, bench_world, tmp_path, name, kind):
    discovery.write(bench_world)
    assert discovery().status == 0
    whole = files(discovery.output)

    other = tmp_path / "other-name"
    if kind == "symbolic":
        other.write_text("theirs\n")
    # the scripts are there once the first VNet is written, the note once the second one is
    after = "vnet001" if name == NOTE else "vnet000"
    r = discovery(env={"XV_LINK_FILE": str(discovery.output / name), "XV_LINK_TO": str(other),
                       "XV_LINK_AFTER": after, "XV_LINK_KIND": kind}, prelude=LINKING)
    assert "Traceback" not in r.output
    log = (discovery.output / "log/xv.log").read_text()
    if kind == "symbolic":
        assert other.read_text() == "theirs\n"  # never written through
    if name in CODES and kind == "symbolic":  # refused: the later VNets are ERRORs, the link is left
        assert r.status == 40, r.output
        assert f"**Error** Vnet 'vnet001': ValueError: {discovery.output / name} is a link" in log
        assert (discovery.output / name).is_symlink()
        return
    assert r.status == 0, r.output
    now = files(discovery.output)
    for script in CODES:
        assert now[script] == whole[script]
    if name in CODES:  # the script took its place whole: the other name keeps the first VNet's lines only
        text = other.read_text()
        assert text.count("azurerm_virtual_network.") == 1 and "vnet000" in text and "vnet001" not in text
    else:  # the note cannot be used any more: one alert, nothing added through the other name
        assert log.count(f"**Alert** {discovery.output / NOTE} cannot be used: ") == 1, log
        if kind == "hard":
            assert [line[0] for line in other.read_text().splitlines()] == ["S", "R"]


def test_the_scripts_and_the_note_start_anew_with_each_run(discovery, bench_world):
    discovery.write(bench_world)
    assert discovery().status == 0
    first = files(discovery.output)
    # every VNet after the first noted once per script, each line's sizes those of the script's growth
    lines = (discovery.output / NOTE).read_bytes().decode().splitlines()
    assert [line[0] for line in lines] == ["S", "R"] * (VNETS - 1)
    assert discovery().status == 0
    assert files(discovery.output) == first
    for script, code in CODES.items():
        assert noted(discovery.output)[code][1] == len(first[script])
