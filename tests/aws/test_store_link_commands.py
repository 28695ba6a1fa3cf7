"""The commands that fetch account folders from the store (the traffic cut-over, the account-folder
hooks) skip every key whose local path passes a symbolic link of the folder: one ERROR naming the
key, status 40, nothing outside the folder changed, and a dry run makes nothing."""
import sys
from pathlib import Path

import boto3
import pytest
import yaml

from aws.storelinks import LINKED_KEYS, plant_links, tree
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import cutover_world as w  # noqa: E402

BUCKET = "xv-folders"
ACCOUNT = w.ACCOUNT_ID


def store_settings():
    return {"account": ACCOUNT, "role_name": "xv-s3", "region": w.REGION, "name": BUCKET}


def fill_store():
    """The store holds one object per linked key and one plain file."""
    s3 = boto3.client("s3", region_name=w.REGION)
    s3.create_bucket(Bucket=BUCKET)
    for rel in [*LINKED_KEYS, "plain/ok.txt"]:
        s3.put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/{rel}", Body=b"from the store\n")


def assert_every_linked_key_refused(r, outside, outside_before):
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = [line for line in r.stderr.splitlines() if "**Error**" in line]
    for rel in LINKED_KEYS:
        assert sum(f"**Error** S3 key {f'xv/{ACCOUNT}/{rel}'!r} skipped: " in e for e in errors) == 1, errors
    assert tree(outside) == outside_before


@pytest.mark.parametrize("dry_run", [False, True], ids=["real run", "dry run"])
def test_cutover_download_never_writes_through_a_link(make_account, tmp_path, dry_run):  # noqa: F811
    acc = make_account(n_vpcs=1, n_subnets=2, extra={"s3": store_settings()})
    fill_store()
    outside = tmp_path / "outside"
    outside_before = plant_links(acc.folder, outside)

    r = acc.cutover("--s3download", *(["--dry_run"] if dry_run else []))

    assert_every_linked_key_refused(r, outside, outside_before)
    assert (acc.folder / "plain" / "ok.txt").exists() is not dry_run


def test_hooks_download_never_writes_through_a_link(run, aws_server, tmp_path):
    out = tmp_path / "out"
    data = {"terraform": {"terraform_output": str(out)}, "s3": store_settings(),
            "account_info": [{"account_id": ACCOUNT, "regions": [{"region": w.REGION,
                                                                   "vpcs": [{"vpc_id": "vpc-aaaaaaaa"}]}]}]}
    yaml_path = tmp_path / "discovery.yaml"
    yaml_path.write_text(yaml.safe_dump(data))
    fill_store()
    outside = tmp_path / "outside"
    outside_before = plant_links(out / ACCOUNT, outside)

    r = run.module("xv.tfhooks", "--s3download", str(yaml_path))

    assert_every_linked_key_refused(r, outside, outside_before)
    assert (out / ACCOUNT / "plain" / "ok.txt").read_text() == "from the store\n"
