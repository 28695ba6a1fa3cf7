"""The work folder's association scripts and the note of their appends: each in-place append to the undo
script or to the import script's copy is noted (sizes before and after) before it is made, and
mendAssociationScripts cuts a script that a kill left between the two back to its size before."""
import logging
import os

import pytest

from terraform.test_tf_associations import IMPORT, UNDO, work  # noqa: F401 (work: fixture)
from terraform.test_tf_vpc_file import assoc

NOTE = ".xv-script-appends"


def associate(tf, i):
    tf.createSubnetAssociationTf(assoc(subnet=f"subnet-{i:017x}", rtb="rtb-0bbbbbbbbbbbbbbbb"))


def noted(work):
    """The note's lines as (code, before, after)."""
    text = (work / "tmp" / NOTE).read_text()
    assert text.endswith("\n")
    return [(line[0], int(line.split()[1]), int(line.split()[2])) for line in text.splitlines()]


def test_every_in_place_append_is_noted_first_with_its_sizes(tf, work):
    for i in range(3):
        associate(tf, i)
    undo, copy = work / "tmp" / UNDO, work / "tmp" / IMPORT
    lines = noted(work)
    # the first association makes both scripts whole (nothing to tear); the next two append in place
    assert [code for code, _, _ in lines] == ["I", "U", "I", "U"]
    assert lines[-1] == ("U", lines[-1][2] - len(undo.read_text().splitlines()[-1]) - 1, undo.stat().st_size)
    assert lines[-2][2] == copy.stat().st_size
    assert len({len(line) for line in (work / "tmp" / NOTE).read_text().splitlines()}) == 1


def torn(work, name, keep):
    """The script as a kill leaves it `keep` bytes into its next append, with that append noted."""
    path = work / "tmp" / name
    size = path.stat().st_size
    piece = b"terraform state rm aws_route_table_association.subnet-0ccc_rtb-0ddd\n"
    with open(work / "tmp" / NOTE, "ab") as f:
        f.write(f"{'U' if name == UNDO else 'I'} {size:020d} {size + len(piece):020d}\n".encode())
    with open(path, "ab") as f:
        f.write(piece[:keep])
    return size


@pytest.mark.parametrize("name", [UNDO, IMPORT])
@pytest.mark.parametrize("keep", [1, 30, 66])
def test_a_torn_script_is_cut_back_to_its_size_before_the_append(tf, work, name, keep):
    for i in range(2):
        associate(tf, i)
    whole = (work / "tmp" / name).read_bytes()
    other = UNDO if name == IMPORT else IMPORT
    other_bytes = (work / "tmp" / other).read_bytes()
    assert torn(work, name, keep) == len(whole)

    tf.mendAssociationScripts()
    assert (work / "tmp" / name).read_bytes() == whole
    assert (work / "tmp" / other).read_bytes() == other_bytes
    tf.mendAssociationScripts()  # a second time: nothing more
    assert (work / "tmp" / name).read_bytes() == whole


def test_scripts_at_a_noted_size_and_a_note_cut_short_change_nothing(tf, work):
    for i in range(3):
        associate(tf, i)
    before = {n: (work / "tmp" / n).read_bytes() for n in (UNDO, IMPORT)}
    with open(work / "tmp" / NOTE, "ab") as f:
        f.write(b"U 0000000")  # a kill in the note's own write: the script's append had not begun
    tf.mendAssociationScripts()
    assert {n: (work / "tmp" / n).read_bytes() for n in (UNDO, IMPORT)} == before


def fifo(note, tmp_path):
    note.unlink()
    os.mkfifo(note)


def folder(note, tmp_path):
    note.unlink()
    note.mkdir()  # a folder in its place: opened, but not read


def link(note, tmp_path):
    target = tmp_path / "elsewhere-note"
    target.write_bytes(note.read_bytes())
    note.unlink()
    note.symlink_to(target)


def appended(data):
    def damage(note, tmp_path):
        note.write_bytes(note.read_bytes() + data)
    return damage


# case: (what the note becomes, a text of the alert)
UNUSABLE = {
    "a line not ours": (appended(b"U 5 x\n"), "line 4"),
    "sizes past any file offset": (appended(b"U 99999999999999999999 99999999999999999999\n"), "line 4"),
    "sizes in the wrong order": (appended(b"U 00000000000000000009 00000000000000000001\n"), "line 4"),
    "a folder": (folder, "a folder, not a regular file"),
    "a FIFO": (fifo, "a FIFO, not a regular file"),
    "a symbolic link": (link, "symbolic link"),
}


@pytest.mark.parametrize("damage", list(UNUSABLE))
def test_a_note_that_cannot_be_used_leaves_the_scripts_with_one_alert_and_no_error(tf, work, caplog, tmp_path,
                                                                                   damage):
    """The note is the tool's own guard: it never turns a run's status into an error, never blocks, never
    fails with a number it cannot hold, and is never followed through a link."""
    for i in range(2):
        associate(tf, i)
    torn(work, UNDO, 10)
    note = work / "tmp" / NOTE
    make, said = UNUSABLE[damage]
    make(note, tmp_path)
    left = (work / "tmp" / UNDO).read_bytes()
    with caplog.at_level(logging.INFO, logger="xv.terraform"):
        tf.mendAssociationScripts()
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    alerts = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(alerts) == 1 and str(note) in alerts[0] and said in alerts[0] and "**Alert**" in alerts[0], alerts
    assert "left as they are, unchecked" in alerts[0]
    assert (work / "tmp" / UNDO).read_bytes() == left and os.path.lexists(note)


@pytest.mark.parametrize("damage", ["a folder", "a FIFO", "a symbolic link"])
def test_a_forward_run_goes_on_past_a_note_it_cannot_use_with_one_alert(tf, work, caplog, tmp_path, damage):
    """The forward run starts the note anew: what stands in its place is unlinked (never followed); a
    folder, the operator's, stays, and the run's appends go on without their notes."""
    for i in range(2):
        associate(tf, i)
    note = work / "tmp" / NOTE
    UNUSABLE[damage][0](note, tmp_path)
    outside = {p: p.read_bytes() for p in tmp_path.glob("elsewhere-*")}
    with caplog.at_level(logging.INFO, logger="xv.terraform"):
        tf.mendAssociationScripts()
        tf.deleteSubnetAssociationTf()
        tf.deleteUndoSubnetAssociationTf()
        for i in range(3):
            associate(tf, i)
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    alerts = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert len(alerts) <= 1 and all(str(note) in a for a in alerts), alerts
    assert {p: p.read_bytes() for p in tmp_path.glob("elsewhere-*")} == outside
    assert len((work / "tmp" / UNDO).read_text().splitlines()) == 3
    if damage == "a folder":
        assert note.is_dir() and len(alerts) == 1
    else:  # a note of this run's own
        assert note.is_file() and not note.is_symlink() and [c for c, _, _ in noted(work)] == ["I", "U", "I", "U"]


def test_a_dry_run_names_the_cut_and_makes_none(tf, work, caplog, monkeypatch):
    for i in range(2):
        associate(tf, i)
    size = torn(work, UNDO, 5)
    left = (work / "tmp" / UNDO).read_bytes()
    monkeypatch.setattr(tf, "DryRun", True)
    with caplog.at_level(logging.INFO, logger="xv.terraform"):
        tf.mendAssociationScripts()
    assert (work / "tmp" / UNDO).read_bytes() == left
    assert any(f"back to {size} bytes" in r.getMessage() for r in caplog.records)


def test_a_script_with_a_second_name_or_replaced_by_a_link_is_not_cut(tf, work, tmp_path):
    for i in range(2):
        associate(tf, i)
    torn(work, UNDO, 5)
    undo = work / "tmp" / UNDO
    os.link(undo, tmp_path / "elsewhere")
    left = undo.read_bytes()
    tf.mendAssociationScripts()
    assert undo.read_bytes() == left == (tmp_path / "elsewhere").read_bytes()

    os.unlink(tmp_path / "elsewhere")
    outside = tmp_path / "outside.sh"
    outside.write_bytes(left)
    undo.unlink()
    undo.symlink_to(outside)
    tf.mendAssociationScripts()
    assert outside.read_bytes() == left


def test_the_forward_run_starts_the_note_anew_with_the_undo_script(tf, work):
    for i in range(2):
        associate(tf, i)
    assert (work / "tmp" / NOTE).exists()
    tf.deleteUndoSubnetAssociationTf()
    assert not (work / "tmp" / NOTE).exists() and not (work / "tmp" / UNDO).exists()
