"""The store after a revert of a store-kept account. A revert that removes the record's copy from the
store archives the account folder first (as --s3backup does), so the store holds what the revert left
and the next --s3download run cuts the VPCs over again; it removes the record's copy before the local
record, so a revert killed at any point of its store work leaves a local record for the next --revert
to finish, never a store copy that outlives it. A VPC whose file reads cut over without a record is
refused with a second line that says what the operator can do."""
import shutil

import boto3
import yaml

import cutover_world as w
from aws import storecommands as sc
from cutover.conftest import DRIVER
from cutover.pool import assert_restored, on_pool, revert_until_done

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
KILLED = -9
RECORD_KEY = f"xv/{sc.ACCOUNT}/tmp/revert.json"
SCRIPT_KEY = f"xv/{sc.ACCOUNT}/terraform-import-associations.sh"


def folder_of(acc, name):
    """A working folder of the operator's, beside the account's: aws.yaml there is the account's YAML with
    the example's terraform_output ./output. Returns a runner of the command there and its account folder."""
    cwd = acc.output.parent / name
    cwd.mkdir()
    data = yaml.safe_load(acc.yaml.read_text())
    data["terraform"]["terraform_output"] = "./output"
    (cwd / "aws.yaml").write_text(yaml.safe_dump(data, sort_keys=False))

    def cutover(*args):
        return acc.run.code(DRIVER, "--yaml_file", "aws.yaml", *args, env=acc.env, cwd=cwd)

    return cutover, cwd / "output" / sc.ACCOUNT


def mirror(folder):
    """What an upload of the account folder puts in the store: key -> bytes (names beginning with "." aside)."""
    return {f"xv/{sc.ACCOUNT}/{p.relative_to(folder)}": p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and not any(part.startswith(".") for part in p.relative_to(folder).parts)}


def stored(s3):
    """The store's account folder: key -> bytes, the run-log copies aside."""
    keys = [o["Key"] for o in s3.list_objects_v2(Bucket=sc.BUCKET, Prefix="xv/").get("Contents", [])]
    return {k: s3.get_object(Bucket=sc.BUCKET, Key=k)["Body"].read() for k in keys if not k.endswith(".log")}


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def test_a_revert_from_another_folder_leaves_the_store_ready_for_the_next_cut_over(make_account):
    sc.make_bucket()
    acc = make_account(n_vpcs=2, n_subnets=4, extra={"s3": sc.STORE})
    before, files_before = acc.snapshot(), acc.files()
    vpcs = acc.world["vpcs"]
    original = {v["vpc_id"]: files_before[str(acc.tf(v))] for v in vpcs}
    cutover, folder = folder_of(acc, "first")
    shutil.copytree(acc.folder, folder)
    r = cutover(*OPTIONS, "--s3backup")
    assert r.status == 0, r.output
    assert {RECORD_KEY, SCRIPT_KEY} <= set(sc.store_keys())

    # the README's revert, from another folder
    cutover, folder = folder_of(acc, "second")
    r = cutover("--revert", "--s3download")
    assert r.status == 0, r.output
    assert acc.snapshot() == before
    for v in vpcs:
        assert (folder / acc.tf(v).name).read_bytes() == original[v["vpc_id"]]
    assert not (folder / "tmp" / "revert.json").exists()
    # the store holds what the revert left: the VPC files as before the cut-over, no record, no script
    store = stored(sc.s3())
    assert store == mirror(folder)
    assert RECORD_KEY not in store and SCRIPT_KEY not in store
    for v in vpcs:
        assert store[f"xv/{sc.ACCOUNT}/{acc.tf(v).name}"] == original[v["vpc_id"]]

    # and the next cut-over from a third folder finds every VPC to cut over
    cutover, folder = folder_of(acc, "third")
    r = cutover(*OPTIONS, "--s3download")
    assert r.status == 0, r.output
    assert errors(r) == []
    for v in vpcs:
        assert "traffic_cutover = true" in (folder / acc.tf(v).name).read_text()
        for s in v["subnets"]:
            assert w.route_table_of(acc.ec2, s) != w.route_table_of_in(before, s)


def test_a_vpc_cut_over_before_is_refused_with_what_the_operator_can_do(make_account):
    """The record of an earlier cut-over is gone (the file reads true): the refusal keeps its text and the
    next line says how the VPC comes back."""
    acc = make_account(n_vpcs=1, n_subnets=2)
    v = acc.world["vpcs"][0]
    assert acc.cutover(*OPTIONS).status == 0
    acc.revert_json().unlink()
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS)

    assert r.status == 40, r.output
    lines = r.output.splitlines()
    [at] = [i for i, line in enumerate(lines) if "Most likely this VPC has been migrated" in line]
    assert lines[at].startswith(f"**Error** Cannot perform xv.traffic_cutover for {v['vpc_id']} because"), lines[at]
    advice = lines[at + 1]
    assert advice.startswith(f"  {v['vpc_id']} was cut over by an earlier run: "), advice
    for part in ("revert.json", str(acc.folder / "tmp"), "--revert", acc.tf(v).name, "traffic_cutover", "false"):
        assert part in advice, (part, advice)
    assert len(errors(r)) == 1
    assert acc.snapshot() == before and acc.tf(v).read_bytes() == files_before[str(acc.tf(v))]


def pooled_with_store(pooled_account, i):
    """A pooled account whose YAML names a store, made on that account's own moto server."""
    acc = pooled_account(i, n_vpcs=2, n_subnets=2)
    data = yaml.safe_load(acc.yaml.read_text())
    data["s3"] = sc.STORE
    acc.yaml.write_text(yaml.safe_dump(data, sort_keys=False))
    s3 = boto3.client("s3", region_name=w.REGION, endpoint_url=acc.env["AWS_ENDPOINT_URL"])
    s3.create_bucket(Bucket=sc.BUCKET)
    return acc, s3


def test_a_revert_killed_in_its_store_work_is_finished_by_the_next_revert(pooled_account, inject, tmp_path):
    # the requests of a revert before its store work: those of the same revert with no store named
    acc, _ = pooled_with_store(pooled_account, 0)
    assert acc.cutover(*OPTIONS, "--s3backup").status == 0
    count = tmp_path / "count"
    assert acc.cutover("--revert", env={**inject, "XV_COUNT_FILE": str(count)}).status == 0
    total = int(count.read_text())
    acc = pooled_account(0, n_vpcs=2, n_subnets=2)
    assert acc.cutover(*OPTIONS).status == 0
    assert acc.cutover("--revert", env={**inject, "XV_COUNT_FILE": str(count)}).status == 0
    store_work = range(int(count.read_text()) + 1, total + 1)
    assert len(store_work) >= 3  # the archive, then the two copies removed

    def killed_after(i, n):
        acc, s3 = pooled_with_store(pooled_account, i)
        before, files_before = acc.snapshot(), acc.files()
        assert acc.cutover(*OPTIONS, "--s3backup").status == 0
        r = acc.cutover("--revert", env={**inject, "XV_KILL_AFTER": str(n)})
        assert r.status == KILLED, (n, r.output)
        revert_until_done(acc)
        where = f"revert killed after request {n} (its store work: {store_work.start}..{store_work.stop - 1})"
        assert_restored(acc, before, files_before, where)
        # the store as an uninterrupted revert leaves it: the folder as it is now, no record, no script
        assert stored(s3) == mirror(acc.folder), where

    on_pool(store_work, killed_after)
