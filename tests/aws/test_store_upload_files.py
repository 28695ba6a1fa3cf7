"""The upload (--s3backup) sends regular files only: a FIFO, socket or link anywhere in the account folder
is left out with one alert naming it (it holds nothing of the account; the run's status stays), and is
never opened in a way that could block, even when it is swapped in after the file was looked at. The run
ends and the other files go up."""
import os
import socket
import threading

import pytest

from aws import storecommands as sc
from aws.storecommands import command  # noqa: F401  the fixture of every command of this folder
from aws.test_aws_s3 import ACCOUNT, BUCKET, keys, store, store_client, store_yaml  # noqa: F401  the moto store
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used


class UnblockLater:
    """A safety net for a test whose fault would be a read blocked on a FIFO: unless the test ends first,
    it opens the FIFO's write end after a generous deadline, so such a read gets end of file and the test
    fails on its assertions instead of hanging."""

    def __init__(self, *fifos, deadline=120):
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._net, args=(fifos, deadline), daemon=True)
        self.thread.start()

    def _net(self, fifos, deadline):
        if self.done.wait(deadline):
            return
        for fifo in fifos:
            try:
                os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))
            except OSError:
                pass  # no reader blocked there

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join()


def alert_lines(r):
    return [line for line in r.stderr.splitlines() if "**Alert**" in line]


@pytest.mark.parametrize("direction", ["forward", "revert"])
@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
def test_a_fifo_in_the_account_folder_never_hangs_a_backup(command, which, direction):
    cmd = command(which)
    if direction == "revert":
        assert cmd().status == 0
    fifos = [cmd.folder / "pipe.tf", cmd.folder / "tmp" / "deeper" / "pipe.json"]
    fifos[1].parent.mkdir(parents=True)
    for fifo in fifos:
        os.mkfifo(fifo)
    (cmd.folder / "tmp" / "deeper" / "notes.txt").write_text("kept\n")

    with UnblockLater(*fifos):
        r = cmd(*(["--revert"] if direction == "revert" else []), "--s3backup")

    assert r.status == 0, r.output
    assert "Traceback" not in r.output
    assert alert_lines(r) == [f"  **Alert** {fifo} is a FIFO, not uploaded" for fifo in fifos]
    stored = sc.store_keys()
    # every other file went up
    files = {p.relative_to(cmd.folder) for p in cmd.folder.rglob("*") if p.is_file()}
    sent = {f"xv/{sc.ACCOUNT}/{rel}" for rel in files if not any(part.startswith(".") for part in rel.parts)}
    assert f"xv/{sc.ACCOUNT}/tmp/deeper/notes.txt" in sent and sent <= set(stored)
    assert not any("pipe" in key for key in stored)
    assert (cmd.record_key in stored) is (direction == "forward")
    assert all(fifo.is_fifo() for fifo in fifos)


def test_a_socket_and_a_fifo_are_left_out_and_the_other_files_go_up(aws, store, tmp_path, lines, monkeypatch):
    store_client().create_bucket(Bucket=BUCKET)
    root = tmp_path / "out" / ACCOUNT
    (root / "sub").mkdir(parents=True)
    (root / "main.tf").write_text("a")
    (root / "sub" / "file.txt").write_text("b")
    os.mkfifo(root / "sub" / "pipe")
    monkeypatch.chdir(root)  # a socket's path must be short: it is bound by its name in the folder
    listening = socket.socket(socket.AF_UNIX)
    listening.bind("sock")
    try:
        with UnblockLater(root / "sub" / "pipe"):
            aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))
    finally:
        listening.close()

    assert sorted(m for level, m in lines() if level != "INFO") == [
        f"  **Alert** {root}/sock is a socket, not uploaded", f"  **Alert** {root}/sub/pipe is a FIFO, not uploaded"]
    assert keys(store_client()) == [f"xv/{ACCOUNT}/main.tf", f"xv/{ACCOUNT}/sub/file.txt"]


@pytest.mark.parametrize("swapped_in", ["FIFO", "link"])
def test_what_is_swapped_in_after_the_check_is_never_sent(aws, store, tmp_path, lines, monkeypatch, swapped_in):
    """The file is looked at as the folder is walked and then opened for its upload: a FIFO or a link
    put at its place in between is found at the open, left out with the same line, and nothing is read
    through it."""
    store_client().create_bucket(Bucket=BUCKET)
    root = tmp_path / "out" / ACCOUNT
    root.mkdir(parents=True)
    (root / "main.tf").write_text("a")
    (root / "other.tf").write_text("b")
    outside = tmp_path / "outside.txt"
    outside.write_text("not the account's\n")
    target = root / "main.tf"
    lstat, swapped = os.lstat, []

    def swap_after_looking(path, *args, **kwargs):
        found = lstat(path, *args, **kwargs)
        if os.fspath(path) == str(target) and not swapped:
            swapped.append(path)
            target.unlink()
            if swapped_in == "FIFO":
                os.mkfifo(target)
            else:
                target.symlink_to(outside)
        return found

    monkeypatch.setattr(os, "lstat", swap_after_looking)
    with UnblockLater(target):
        aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))
    monkeypatch.undo()

    assert swapped
    kind = {"FIFO": "a FIFO", "link": "a symbolic link"}[swapped_in]
    assert [(level, m) for level, m in lines() if level != "INFO"] == [
        ("WARNING", f"  **Alert** {target} is {kind}, not uploaded")]
    assert keys(store_client()) == [f"xv/{ACCOUNT}/other.tf"]
