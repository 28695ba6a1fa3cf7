"""The files the tool keeps for itself in an account folder (the lock, the note of the script appends,
the temporary files of its atomic writes: every name that begins with ".xv-") never come from the store:
a download leaves each such key with one alert naming it, the run's status unchanged, and the lock a
run holds stays the one it holds. The upload never sends them either."""
import os
import shutil
import threading
import time
from pathlib import Path

import pytest

from aws import storecommands as sc
from aws.storecommands import command  # noqa: F401  the fixture of every command of this folder
from aws.test_aws_s3 import ACCOUNT, BUCKET, keys, store, store_client, store_yaml  # noqa: F401  the moto store
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used

STORED = b"from the store\n"
# A note of the script appends that, were it used, would cut both work-folder scripts back to nothing.
CUTTING_NOTE = b"I 00000000000000000000 00000000009999999999\nU 00000000000000000000 00000000009999999999\n"
# Keys below the account's prefix that name files of the tool's own.
OWN_KEYS = ["tmp/.xv-account.lock", "tmp/.xv-script-appends", "tmp/tmp-tag/.xv-account.lock",
            ".xv-4242-abcdef.tmp", "tmp/.xv-9-x.tmp", ".xv-yaml-abc/discovery.yaml"]


def own_key_alert(rel, account=sc.ACCOUNT):
    key = f"xv/{account}/{rel}"
    name = next(part for part in rel.split("/") if part.startswith(".xv-"))
    return (f"  **Alert** S3 key {key!r} skipped: {name} is a name of the files this tool keeps for itself; "
            "the store's copy is never used")


def alerts(r):
    return [line for line in r.stderr.splitlines() if "**Alert** S3 key" in line]


# The first run of a command, held once its download is done (its account locked by then) until the test
# releases it: it marks XV_HOLDING when it gets there and waits for XV_RELEASE.
HOLD_AFTER_DOWNLOAD = '''
import os, threading
from xv.aws import Aws

_download = Aws.__dict__["downloadAllFiles"].__func__


def _held(cls, *args, **kwargs):
    result = _download(cls, *args, **kwargs)
    open(os.environ["XV_HOLDING"], "w").close()
    waited = threading.Event()
    for _ in range(6000):  # a safety net of about 5 minutes; the test releases the run
        if os.path.exists(os.environ["XV_RELEASE"]):
            break
        waited.wait(0.05)
    return result


Aws.downloadAllFiles = classmethod(_held)
'''


def held_after_download(tmp_path):
    folder = tmp_path / "holder"
    folder.mkdir()
    (folder / "sitecustomize.py").write_text(HOLD_AFTER_DOWNLOAD)
    return {"PYTHONPATH": str(folder), "XV_HOLDING": str(tmp_path / "holding"),
            "XV_RELEASE": str(tmp_path / "release")}


def wait_for(path, thread, deadline=300):
    """Polls for the file while the first run goes on; the deadline is only a safety net."""
    end = time.monotonic() + deadline
    while not path.exists():
        assert thread.is_alive(), "the first run ended before its download was done"
        assert time.monotonic() < end, f"{path} never appeared"
        time.sleep(0.05)


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
def test_a_lock_in_the_store_never_replaces_the_lock_a_run_holds(command, tmp_path, which):
    cmd = command(which)
    for rel in ("tmp/.xv-account.lock", "tmp/.xv-script-appends", "plain/ok.txt"):
        sc.put(rel, STORED)
    env = held_after_download(tmp_path)
    first = {}
    thread = threading.Thread(target=lambda: first.update(r=cmd("--s3download", env=env)))
    thread.start()
    try:
        wait_for(tmp_path / "holding", thread)
        second = cmd("--s3download")
    finally:
        (tmp_path / "release").touch()
        thread.join(timeout=300)

    assert second.status == 1, second.output
    assert second.stdout.strip() == f"**Error** another run is working on the account folder {cmd.folder}"
    r = first["r"]
    assert r.status == 0, r.output
    assert "Traceback" not in r.output
    assert alerts(r) == [own_key_alert("tmp/.xv-account.lock"), own_key_alert("tmp/.xv-script-appends")]
    assert (cmd.folder / "tmp" / ".xv-account.lock").read_bytes() != STORED
    assert (cmd.folder / "plain" / "ok.txt").read_bytes() == STORED


def test_a_revert_from_the_store_takes_none_of_the_tools_own_files(command):
    """A fresh account folder reverted from the store's copy alone: the planted note would cut both
    work-folder scripts to nothing, the planted lock would stand for the one the run holds."""
    cmd = command("traffic_cutover")
    before, files_before = cmd.changed(), cmd.acc.files()
    assert cmd("--s3backup").status == 0
    scripts = {rel: sc.s3().get_object(Bucket=sc.BUCKET, Key=f"xv/{sc.ACCOUNT}/{rel}")["Body"].read()
               for rel in ("tmp/terraform-import-associations.sh", "tmp/terraform-undo-import-associations.sh")}
    assert all(scripts.values())
    assert not any(".xv-" in key for key in sc.store_keys())  # the upload sent none of them
    sc.put("tmp/.xv-script-appends", CUTTING_NOTE)
    for rel in OWN_KEYS:
        if rel != "tmp/.xv-script-appends":
            sc.put(rel, STORED)
    shutil.rmtree(cmd.folder)

    r = cmd("--revert", "--s3download")

    assert r.status == 0, r.output
    assert sorted(alerts(r)) == sorted(own_key_alert(rel) for rel in OWN_KEYS)
    assert cmd.changed() == before
    assert not cmd.record.exists()
    files_now = cmd.acc.files()
    for path, data in files_before.items():
        assert files_now[path] == data, path
    for rel, data in scripts.items():
        assert (cmd.folder / rel).read_bytes() == data, rel
    own = [p for p in cmd.folder.rglob(".xv-*")]
    assert [p.relative_to(cmd.folder) for p in own] == [Path("tmp/.xv-account.lock")]
    assert own[0].read_bytes() != STORED


def test_the_hooks_fetch_none_of_the_tools_own_files(command):
    cmd = command("tfhooks")
    for rel in [*OWN_KEYS, "plain/ok.txt"]:
        sc.put(rel, STORED)

    r = cmd("--s3download")

    assert r.status == 0, r.output
    assert sorted(alerts(r)) == sorted(own_key_alert(rel) for rel in OWN_KEYS)
    assert list(cmd.folder.rglob(".xv-*")) == []
    assert (cmd.folder / "plain" / "ok.txt").read_bytes() == STORED


def test_the_upload_and_the_download_share_one_rule(aws, store, tmp_path, lines):
    """What the upload leaves out as the tool's own, the download leaves in the store: the note's name is
    the Terraform writer's, the lock's and the temporary files' the bridge's."""
    from xv.terraform import Terraform
    store_client().create_bucket(Bucket=BUCKET)
    root = tmp_path / "out" / ACCOUNT
    work = root / "tmp"
    work.mkdir(parents=True)
    own = [f"tmp/{Terraform.SCRIPT_APPENDS}", "tmp/.xv-account.lock", f"tmp/.xv-{os.getpid()}-abc.tmp",
           ".xv-yaml-x/discovery.yaml"]
    for rel in [*own, "main.tf"]:
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_bytes(b"local\n")

    aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))
    assert keys(store_client()) == [f"xv/{ACCOUNT}/main.tf"]

    for rel in own:
        store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/{rel}", Body=STORED)
    back = tmp_path / "back" / ACCOUNT
    aws.downloadAllFiles(store_yaml(tmp_path), str(back))
    assert sorted(m for level, m in lines() if level != "INFO") == sorted(
        own_key_alert(rel, ACCOUNT) for rel in own)
    assert [p.relative_to(back) for p in back.rglob("*")] == [Path("main.tf")]
