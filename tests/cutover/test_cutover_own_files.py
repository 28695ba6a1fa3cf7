"""The cut-over's own files never stop or hang a run and never outlive it: the note of the script appends,
whatever it holds or is (numbers past any file size, a folder, a FIFO, a symbolic link), costs at most one
alert naming it, both directions go on and the revert is exact; revert.json and discovery.json as FIFOs end
the run with one line; a link at a work-folder association script is one ERROR naming it while the rest of
the account is restored; a kill inside a VPC file's rewrite leaves no temporary file after the next run.
Each command runs under the runner's timeout, a net only: a hang fails the test instead of holding it."""
import os
import stat

import pytest

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9
NOTE = ".xv-script-appends"
SCRIPTS = ("terraform-undo-import-associations.sh", "terraform-import-associations.sh")


def lines_with(r, mark):
    return [line for line in r.output.splitlines() if mark in line]


def temporary_files(acc):
    return sorted(str(p) for p in acc.folder.rglob(".xv-*.tmp"))


# ---- the note of the script appends ---------------------------------------------------------------

def huge_sizes(note, tmp_path):
    with open(note, "ab") as f:
        f.write(b"U 99999999999999999999 99999999999999999999\n")


def folder(note, tmp_path):
    if note.is_dir():
        return
    note.unlink()
    note.mkdir()
    (note / "kept").write_text("the operator's\n")


def fifo(note, tmp_path):
    note.unlink()
    os.mkfifo(note)


def link(note, tmp_path):
    target = tmp_path / "elsewhere-note"
    target.write_bytes(note.read_bytes() if note.is_file() else b"")
    note.unlink()
    note.symlink_to(target)


def device(note, tmp_path):
    """A character device in the note's place (the null device's numbers); skipped where none can be made."""
    note.unlink()
    try:
        os.mknod(note, stat.S_IFCHR | 0o600, os.makedev(1, 3))
    except PermissionError:
        pytest.skip("no device node can be made here")


NOTES = {"sizes past any file offset": huge_sizes, "a folder": folder, "a FIFO": fifo, "a symbolic link": link,
         "a device": device}


def assert_at_most_one_alert(r, note):
    assert "Traceback" not in r.output and lines_with(r, "**Error**") == [], r.output
    alerts = [line for line in lines_with(r, "**Alert**") if NOTE in line]
    assert len(alerts) <= 1 and all(str(note) in a for a in alerts), alerts
    return alerts


@pytest.mark.parametrize("case", list(NOTES))
def test_a_note_it_cannot_use_stops_neither_direction(make_account, tmp_path, case):
    acc = make_account(n_vpcs=1, n_subnets=3)
    v = acc.world["vpcs"][0]
    before, files = acc.snapshot(), acc.files()
    note = acc.folder / "tmp" / NOTE
    damage = NOTES[case]
    assert acc.cutover(*OPTIONS).status == 0
    assert acc.cutover("--revert").status == 0  # the note and the scripts of that run stay

    def outside():  # what a link at the note points to is never written
        return {p: p.read_bytes() for p in tmp_path.glob("elsewhere-*")}

    # forward: the note is started anew (a folder, the operator's, stays) and the run cuts over
    damage(note, tmp_path)
    linked = outside()
    r = acc.cutover(*OPTIONS)
    assert r.status == 0, r.output
    assert_at_most_one_alert(r, note)
    assert outside() == linked
    assert "traffic_cutover = true" in acc.tf(v).read_text()
    if case == "a folder":
        assert (note / "kept").read_text() == "the operator's\n"

    # revert: one alert naming the note, the scripts left unchecked, everything else exact
    damage(note, tmp_path)
    linked = outside()
    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    [alert] = assert_at_most_one_alert(r, note)
    assert "left as they are, unchecked" in alert
    assert acc.snapshot() == before
    assert not acc.revert_json().exists()
    now = acc.files()
    assert all(now.get(p) == b for p, b in files.items()), "VPC files back byte for byte"
    assert os.path.lexists(note)
    assert outside() == linked


def test_a_fifo_note_holds_no_dry_run(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    assert acc.cutover(*OPTIONS).status == 0
    note = acc.folder / "tmp" / NOTE
    fifo(note, None)
    cut = acc.snapshot()
    r = acc.cutover("--revert", "--dry_run")
    assert r.status == 0, r.output
    assert len(assert_at_most_one_alert(r, note)) == 1
    assert acc.snapshot() == cut and note.is_fifo()


# ---- records that are FIFOs -----------------------------------------------------------------------

def test_revert_json_as_a_fifo_is_refused_as_a_damaged_record(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    before, files = acc.snapshot(), acc.files()
    assert acc.cutover(*OPTIONS).status == 0
    record = acc.revert_json().read_bytes()
    acc.revert_json().unlink()
    os.mkfifo(acc.revert_json())
    cut = acc.snapshot()

    r = acc.cutover("--revert")

    assert r.status == 40, r.output
    [error] = lines_with(r, "**Error**")
    assert "revert.json of account" in error and str(acc.revert_json()) in error and "cannot be read" in error
    assert "a FIFO, not a regular file" in error and "Traceback" not in r.output
    assert acc.snapshot() == cut and acc.revert_json().is_fifo()
    # the record put back, the revert finishes
    acc.revert_json().unlink()
    acc.revert_json().write_bytes(record)
    acc.revert_restores(before, files)


def test_discovery_json_as_a_fifo_ends_a_forward_run_with_one_line(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)  # import_resources: the forward run reads discovery.json
    discovery = acc.folder / "tmp" / "discovery.json"
    discovery.unlink()
    os.mkfifo(discovery)
    before = acc.snapshot()

    r = acc.cutover(*OPTIONS)

    assert r.status == 1, r.output
    [error] = lines_with(r, "**Error**")
    assert str(discovery) in error and "a FIFO, not a regular file" in error
    assert "Traceback" not in r.output
    assert acc.snapshot() == before and discovery.is_fifo()
    assert not acc.revert_json().exists()


# ---- links at the work folder's association scripts -----------------------------------------------

@pytest.mark.parametrize("script", SCRIPTS)
def test_a_link_at_a_work_folder_script_is_one_error_and_the_rest_is_restored(make_account, tmp_path, script):
    acc = make_account(n_vpcs=2, n_subnets=2)
    before, files = acc.snapshot(), acc.files()
    assert acc.cutover(*OPTIONS).status == 0
    path = acc.folder / "tmp" / script
    target = tmp_path / "outside.sh"
    content = path.read_bytes()
    target.write_bytes(content)
    path.unlink()
    path.symlink_to(target)

    r = acc.cutover("--revert")

    assert r.status == 40, r.output
    [error] = lines_with(r, "**Error**")
    assert f"{path} is a symbolic link" in error and "Traceback" not in r.output
    assert acc.snapshot() == before
    now = acc.files()
    assert all(now.get(p) == b for p, b in files.items() if not p.endswith(script)), "VPC files back"
    assert path.is_symlink() and target.read_bytes() == content


# ---- a kill inside a VPC file's rewrite -----------------------------------------------------------

# A sitecustomize that kills the command (SIGKILL) just before its XV_KILL_AT-th os.replace onto a path
# ending in XV_KILL_REPLACING: the rewrite's temporary file is then complete beside its target.
KILL_AT_REPLACE = '''
import os, signal
_replace = os.replace
_seen = [0]

def replace(src, dst, *args, **kw):
    if str(dst).endswith(os.environ["XV_KILL_REPLACING"]):
        _seen[0] += 1
        if _seen[0] == int(os.environ["XV_KILL_AT"]):
            os.kill(os.getpid(), signal.SIGKILL)
    return _replace(src, dst, *args, **kw)

os.replace = replace
'''


@pytest.fixture
def killing(tmp_path):
    folder = tmp_path / "kill-at-replace"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(KILL_AT_REPLACE)
    return lambda name, at: {"PYTHONPATH": str(folder), "XV_KILL_REPLACING": "/" + name, "XV_KILL_AT": str(at)}


# case: (the run that is killed, which rewrite of the VPC file in it)
REWRITES = {
    "forward, the flag set to true": ((*OPTIONS,), 1),
    "revert, the file cut back": (("--revert",), 1),
    "revert, the flag set back to false": (("--revert",), 2),
}


@pytest.mark.parametrize("case", list(REWRITES))
def test_a_kill_inside_a_vpc_file_rewrite_leaves_no_temporary_file_after_the_next_run(make_account, killing, case):
    args, at = REWRITES[case]
    acc = make_account(n_vpcs=1, n_subnets=2)
    v = acc.world["vpcs"][0]
    before, files = acc.snapshot(), acc.files()
    if args[0] == "--revert":
        assert acc.cutover(*OPTIONS).status == 0

    r = acc.cutover(*args, env=killing(acc.tf(v).name, at))

    assert r.status == KILLED, r.output
    [left] = temporary_files(acc)
    assert os.path.dirname(left) == str(acc.folder)
    # the next run takes the account's lock and sweeps what the dead writer left; it restores exactly
    acc.revert_restores(before, files)
    assert temporary_files(acc) == []
