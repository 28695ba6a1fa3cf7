"""The work folder's association scripts are never left torn: a forward run killed (SIGKILL) in the
middle of an append to terraform-undo-import-associations.sh or to the work folder's copy of
terraform-import-associations.sh, then --revert, leaves each script at a whole state of that run (the
torn append cut away), and a forward rerun writes them as a run without a kill does."""
import json

import pytest

import cutover_world as w
from terraform.tf_helpers import assert_bash

IMPORT = "terraform-import-associations.sh"
UNDO = "terraform-undo-import-associations.sh"
APPENDS = ".xv-script-appends"
OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9

# A sitecustomize that kills the command (SIGKILL) in the middle of its XV_TEAR_AT-th write to the file
# whose path ends in XV_TEAR_FILE: the write takes XV_TEAR_KEEP bytes of its data ("half": half of them,
# a negative number: all but that many) and the process dies at once. The file's size before that write
# and the data it was given go to XV_TEAR_NOTE (JSON), where it is set.
TEARING = '''
import json, os, signal
_write = os.write
_seen = [0]

def write(fd, data):
    try:
        path = os.readlink("/proc/self/fd/%d" % fd)
    except OSError:
        path = ""
    if path.endswith("/" + os.environ["XV_TEAR_FILE"]):
        _seen[0] += 1
        if _seen[0] == int(os.environ["XV_TEAR_AT"]):
            data = bytes(data)
            keep = os.environ["XV_TEAR_KEEP"]
            n = len(data) // 2 if keep == "half" else int(keep) % len(data)
            if os.environ.get("XV_TEAR_NOTE"):
                with open(os.environ["XV_TEAR_NOTE"], "w") as f:
                    json.dump({"size": os.fstat(fd).st_size, "data": data.decode()}, f)
            _write(fd, data[:n])
            os.kill(os.getpid(), signal.SIGKILL)
    return _write(fd, data)

os.write = write
'''


def scripts(acc):
    work = acc.folder / "tmp"
    return {name: (work / name).read_bytes() if (work / name).exists() else None for name in (IMPORT, UNDO)}


def assert_whole(acc):
    for name, data in scripts(acc).items():
        if data:
            assert data.endswith(b"\n"), (name, data)
            assert_bash(acc.folder / "tmp" / name)


@pytest.fixture
def tearing(tmp_path):
    folder = tmp_path / "tear"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(TEARING)
    return lambda **kw: {"PYTHONPATH": str(folder), "XV_TEAR_NOTE": str(tmp_path / "torn.json"),
                         **{f"XV_TEAR_{k.upper()}": str(v) for k, v in kw.items()}}


# case: (the file whose write is cut short, as the account folder holds it; which of its writes in the
# run; bytes kept of that write). The first association makes the scripts whole; later ones append in
# place, the work folder's import copy after the account folder's script.
TEARS = {
    "undo script, 2nd association, one byte": ("tmp/" + UNDO, 1, "1"),
    "undo script, 2nd association, half": ("tmp/" + UNDO, 1, "half"),
    "undo script, 2nd association, all but its line end": ("tmp/" + UNDO, 1, "-1"),
    "undo script, 4th association, half": ("tmp/" + UNDO, 3, "half"),
    "import copy, 2nd association, one byte": ("tmp/" + IMPORT, 1, "1"),
    "import copy, 2nd association, half": ("tmp/" + IMPORT, 1, "half"),
    "import copy, 2nd association, all but its last line end": ("tmp/" + IMPORT, 1, "-1"),
    "import copy, 4th association, half": ("tmp/" + IMPORT, 3, "half"),
    "the account folder's import script, 2nd association, half": (f"{w.ACCOUNT_ID}/{IMPORT}", 1, "half"),
    "the note of the 3rd append, half (no script torn)": ("tmp/" + APPENDS, 3, "half"),
}


def lines(data):
    return sorted((data or b"").decode().splitlines())


@pytest.mark.parametrize("case", list(TEARS))
def test_a_kill_in_the_middle_of_a_script_append(make_account, tearing, tmp_path, case):
    name, at, keep = TEARS[case]
    acc = make_account(n_vpcs=2, n_subnets=4)
    before, files_before = acc.snapshot(), acc.files()
    # what a run without a kill writes into the two scripts (the order of its associations follows
    # the AWS listings, which a revert may reorder; their lines are the same in every run)
    assert acc.cutover(*OPTIONS).status == 0
    whole = scripts(acc)
    assert acc.cutover("--revert").status == 0
    assert scripts(acc) == whole  # a revert keeps the work folder's scripts of the forward run

    r = acc.cutover(*OPTIONS, env=tearing(file=name, at=at, keep=keep))
    assert r.status == KILLED, r.output
    torn = json.loads((tmp_path / "torn.json").read_text())
    killed = scripts(acc)
    if name.endswith(".sh"):  # the kill left the script torn: part of the write's bytes at its end
        size = (acc.output / name if name.startswith(w.ACCOUNT_ID) else acc.folder / name).stat().st_size
        assert torn["size"] < size < torn["size"] + len(torn["data"].encode())

    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert not acc.revert_json().exists()
    assert acc.snapshot() == before
    now = acc.files()
    assert all(now.get(p) == b for p, b in files_before.items()), "VPC files back byte for byte"
    assert not (acc.folder / IMPORT).exists()
    assert_whole(acc)
    left = scripts(acc)
    for script in (IMPORT, UNDO):
        if name == "tmp/" + script:
            # back at its size before the write the kill cut short: the run's last whole state of it
            assert left[script] == killed[script][:torn["size"]]
        else:
            assert left[script] == killed[script]
        assert set(lines(left[script])) <= set(lines(whole[script])), script
    # a second revert finds nothing to do and changes nothing
    assert acc.cutover("--revert").status == 0
    assert scripts(acc) == left

    # a forward rerun writes them as a run without a kill
    r = acc.cutover(*OPTIONS)
    assert r.status == 0, r.output
    again = scripts(acc)
    assert {k: lines(v) for k, v in again.items()} == {k: lines(v) for k, v in whole.items()}
    assert (acc.folder / IMPORT).read_bytes() == again[IMPORT]
    assert_whole(acc)
    assert acc.cutover("--revert").status == 0
    assert acc.snapshot() == before


def test_a_killed_run_that_is_run_again_without_a_revert_is_refused_and_tears_nothing_more(
        make_account, tearing, tmp_path):
    acc = make_account(n_vpcs=1, n_subnets=4)
    before = acc.snapshot()
    r = acc.cutover(*OPTIONS, env=tearing(file=UNDO, at=1, keep="half"))
    assert r.status == KILLED
    torn = scripts(acc)
    r = acc.cutover(*OPTIONS)
    assert r.status == 40 and "Please revert first" in r.output
    assert scripts(acc) == torn  # the gate comes before anything is written
    assert acc.cutover("--revert").status == 0
    assert_whole(acc)
    assert acc.snapshot() == before


def test_a_damaged_note_of_the_appends_is_one_alert_and_the_revert_ends_as_it_restored(make_account, tearing):
    """The note is the tool's own guard against a torn append: a revert that restores everything ends
    0 with it damaged, one alert saying the scripts were left unchecked."""
    acc = make_account(n_vpcs=1, n_subnets=4)
    before = acc.snapshot()
    r = acc.cutover(*OPTIONS, env=tearing(file=UNDO, at=1, keep="half"))
    assert r.status == KILLED
    torn = scripts(acc)
    note = acc.folder / "tmp" / APPENDS
    note.write_bytes(note.read_bytes() + b"U 12 not-a-size\n")

    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert "**Error**" not in r.output
    [line] = [x for x in r.output.splitlines() if "**Alert**" in x and str(note) in x]
    assert "left as they are, unchecked" in line
    assert scripts(acc) == torn and note.exists()
    assert acc.snapshot() == before  # AWS and the VPC files came back all the same
    assert not acc.revert_json().exists()
