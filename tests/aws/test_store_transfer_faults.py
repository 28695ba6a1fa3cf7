"""The AWS commands' store transfers when the store or the local folder refuses one: a refused upload
(the PutObject refusal, a botocore ClientError) and a store key that cannot land locally are
one ERROR line naming the file or key; the other files, keys and accounts go on, the run
ends with status 40, never a traceback, and the store never keeps a revert record the local folder no
longer has; a revert whose archive was refused keeps its record, here and in the store, for the next
revert to finish."""
import pytest
import yaml

from aws import storecommands as sc
from aws.storecommands import command  # noqa: F401  the fixture of every command of this folder
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used
from cutover.test_cutover_partial_yaml import OTHER_ACCOUNT, add_account




def error_lines(r):
    return [line for line in r.stderr.splitlines() if "**Error**" in line]


def refused_uploads(r):
    return [line for line in error_lines(r) if " S3 upload of " in line]


def assert_one_line_each(r, lines, log_file):
    """No traceback, every refusal on a line of its own, nothing the message forged."""
    assert "Traceback" not in r.output and not any(line.startswith("  File ") for line in r.output.splitlines())
    assert lines and all("forged line" in line and "AccessDenied" in line for line in lines), lines
    assert sc.no_forged_line(r.output), r.output
    assert sc.no_forged_line(log_file.read_text())


# ---- a refused upload -------------------------------------------------------------------------------

def second_account(cmd):
    """The cut-over with a second account after the first (its own VPC and folder)."""
    return add_account(cmd.acc, {}, True, False)


@pytest.mark.parametrize("direction", ["forward", "revert"])
@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
def test_a_refused_upload_is_one_line_per_file_and_the_run_goes_on(command, tmp_path, which, direction):
    cmd = command(which)
    other = second_account(cmd) if which == "traffic_cutover" else None
    before = cmd.changed()
    if direction == "revert":
        assert cmd("--s3backup").status == 0
        assert cmd.record_key in sc.store_keys()
    refuse = sc.refusing(tmp_path, PutObject="")

    r = cmd(*(["--revert"] if direction == "revert" else []), "--s3backup", env=refuse)

    assert r.status == 40, r.output
    lines = refused_uploads(r)
    assert_one_line_each(r, lines, cmd.output / "log" / "xv.log")
    # one line for each file of the folder and each run log, naming the file and the key
    sent = [line.split(" to ")[-1] for line in r.stderr.splitlines()
            if line.startswith(f"  {cmd.folder}/") and " to xv/" in line]
    assert all(sum(f" to {key} failed: " in line for line in lines) == 1 for key in sent), lines
    assert sent or (which, direction) == ("drop_peer_route", "revert")  # its folder holds no file then
    assert any(line.startswith(f"  **Error** S3 upload of {cmd.output}/log/xv.log to xv/{sc.ACCOUNT}/tmp/")
               for line in lines)
    assert all(line.startswith("  **Error** S3 upload of ") and "ClientError: An error occurred (AccessDenied) when calling the PutObject operation" in line
               for line in lines)
    if other is not None:
        # the second account was reached, and its upload refused in its turn
        assert any(f"to xv/{OTHER_ACCOUNT}/" in line for line in lines)
        assert "traffic_cutover = " + ("true" if direction == "forward" else "false") in \
            other.tf(other.world["vpcs"][0]).read_text()
    if direction == "forward":
        assert cmd.record.exists() and cmd.record_key not in sc.store_keys()
        assert cmd.changed() != before
    else:
        # AWS is back, but the store's copies could not be brought in line: the record stays, here and
        # in the store, so that the next --revert finishes the archive
        assert cmd.changed() == before
        assert cmd.record.exists() and cmd.record_key in sc.store_keys()
        assert sum(" is kept, here and in the store: the account folder could not be archived" in line
                   for line in error_lines(r)) == (2 if other is not None else 1), error_lines(r)
    r = cmd("--revert", "--s3backup")
    assert r.status == 0, r.output
    # the revert removed the record here and from the store: a later download brings none back
    assert not cmd.record.exists()
    assert cmd.record_key not in sc.store_keys()
    assert cmd.changed() == before
    r = cmd("--s3download", "--dry_run")
    assert r.status == 0, r.output


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route"])
def test_a_revert_from_the_store_leaves_no_copy_of_its_record_there(command, which):
    """A revert that fetched the folder from the store (without archiving it again) still takes the
    record's copy out of the store: it would come back with the next download and refuse that run."""
    cmd = command(which)
    before = cmd.changed()
    assert cmd("--s3backup").status == 0
    assert cmd.record_key in sc.store_keys()

    r = cmd("--revert", "--s3download")

    assert r.status == 0, r.output
    assert cmd.changed() == before
    assert not cmd.record.exists() and cmd.record_key not in sc.store_keys()
    r = cmd("--s3download")
    assert r.status == 0, r.output
    assert cmd.changed() != before


# ---- a key that cannot land -------------------------------------------------------------------------

LONG = "n" * 256 + ".tf"
# store keys below the account's prefix that cannot be files in the account folder, and why
UNWRITABLE = {
    "tmp": "other keys of the store lie below it",
    "dir7": "other keys of the store lie below it",
    LONG: "longer than a file name may be (255 bytes)",
}
WRITABLE = ["tmp/notes.txt", "dir7/file7.tf", "plain/ok.txt"]


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route", "tfhooks"])
def test_keys_that_cannot_land_are_skipped_and_the_others_downloaded(command, which):
    cmd = command(which)
    for rel in [*UNWRITABLE, *WRITABLE]:
        sc.put(rel)
    if which == "tfhooks":
        sc.put("aws-eu-west-1-vpc-eeeeeeee.tf", account="777788889999")
        data = dict(cmd.data)
        data["account_info"] = [*data["account_info"], {"account_id": "777788889999", "regions": [
            {"region": "eu-west-1", "vpcs": [{"vpc_id": "vpc-eeeeeeee"}]}]}]
        cmd.yaml.write_text(yaml.safe_dump(data))

    r = cmd("--s3download")

    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = error_lines(r)
    for rel, why in UNWRITABLE.items():
        key = f"xv/{sc.ACCOUNT}/{rel}"
        [line] = [e for e in errors if repr(key) in e]
        assert line.startswith(f"  **Error** S3 key {key!r} skipped: ") and why in line, line
    assert len(errors) == len(UNWRITABLE), errors
    for rel in WRITABLE:
        assert (cmd.folder / rel).read_bytes() == b"from the store\n"
    assert (cmd.folder / "tmp").is_dir() and (cmd.folder / "dir7").is_dir()
    assert LONG not in [p.name for p in cmd.folder.iterdir()]
    if which == "tfhooks":
        # the next account is fetched all the same
        assert (cmd.output / "777788889999" / "aws-eu-west-1-vpc-eeeeeeee.tf").is_file()
    else:
        # the run itself went on: its record is written
        assert cmd.record.exists()


@pytest.mark.parametrize("which, dry_run", [("tfhooks", False), ("traffic_cutover", False),
                                            ("traffic_cutover", True)])
def test_a_key_under_a_local_file_or_over_a_local_folder_is_skipped(command, which, dry_run):
    """What stands in the account folder decides too: a file where a key's folder goes, a folder where
    a key's file goes; a dry run names the same keys and makes nothing."""
    cmd = command(which)
    (cmd.folder / "kept").mkdir()
    (cmd.folder / "kept" / "inside.tf").write_text("local\n")
    (cmd.folder / "notes.txt").write_text("local\n")
    for rel in ("notes.txt/x.tf", "kept", "notes.txt/deeper/y.tf", "plain/ok.txt"):
        sc.put(rel)

    r = cmd("--s3download", *(["--dry_run"] if dry_run else []))

    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = error_lines(r)
    assert len(errors) == 3, errors
    for rel in ("notes.txt/x.tf", "notes.txt/deeper/y.tf"):
        assert sum(f"S3 key 'xv/{sc.ACCOUNT}/{rel}' skipped: {cmd.folder}/notes.txt is a file where its folder goes"
                   in e for e in errors) == 1, errors
    assert any(f"S3 key 'xv/{sc.ACCOUNT}/kept' skipped: its local path {cmd.folder}/kept is a folder" in e
               for e in errors)
    assert (cmd.folder / "notes.txt").read_text() == "local\n"
    assert sc.tree(cmd.folder / "kept") == {"inside.tf": b"local\n"}
    assert (cmd.folder / "plain" / "ok.txt").exists() is not dry_run
