"""Temporary files that a killed run's atomic writes left in an account's work folder: the next run
that takes the folder's lock removes those whose writer is gone, and leaves a live writer's alone."""
import os


def test_the_lock_taker_removes_a_dead_writers_temporary_files(discovery, world):
    work = discovery.account("azure-dev") / "tmp"
    work.mkdir(parents=True)
    dead = work / ".xv-999999999-k1l2m3.tmp"  # a process id no process has
    old = work / ".xv-a8b7c6.tmp"  # the earlier form, without a process id
    live = work / f".xv-{os.getpid()}-q9w8e7.tmp"  # this test process: still writing
    folder = work / ".xv-1-dir.tmp"  # not a file: never removed
    for f in (dead, old, live):
        f.write_text('{"half": ')
    folder.mkdir()
    discovery.write(world)
    r = discovery()

    assert r.status == 0, r.output
    assert not dead.exists() and not old.exists()
    assert live.read_text() == '{"half": '
    assert folder.is_dir()
    assert not [p for p in work.iterdir() if p.name.endswith(".tmp") and p not in (live, folder)]
