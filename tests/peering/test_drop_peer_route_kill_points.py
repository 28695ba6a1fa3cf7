"""The peering-route command killed (SIGKILL) right after any one of its AWS requests leaves a
record from which --revert, run at most twice, puts every peering route back in both VPCs; a revert
killed in its store work leaves no store copy of a record that is gone."""
import boto3

from peering.peerworld import REGION, REVERT_JSON, SPOKE_ACCOUNT, write_yaml

KILLED = -9


def test_forward_run_killed_after_each_aws_request(stop_points):
    total = stop_points.total()
    for n in range(1, total + 1):
        world = stop_points.fresh()
        before = world.tables()
        r = stop_points.command(XV_KILL_AFTER=str(n))
        assert r.status == KILLED, (n, r.output)
        stop_points.reverted(f"killed after request {n}")
        assert world.tables() == before, f"killed after request {n} of {total}"


STORE = {"account": SPOKE_ACCOUNT, "role_name": "xv-s3", "region": REGION, "name": "xv-store"}
STORE_KEY = f"xv/{SPOKE_ACCOUNT}/tmp/{REVERT_JSON}"


def test_revert_killed_in_its_store_work_leaves_the_record_for_the_next_revert(stop_points, controller, tmp_path):
    """--revert --s3backup removes the store's copy of the record before the local one: killed after any
    request of its store work, the local record is still there (or both are gone), so the README's
    --revert --s3backup finishes and the store never keeps a copy of a record that is gone."""
    yaml_file, work = tmp_path / "input.yaml", tmp_path / "out" / SPOKE_ACCOUNT / "tmp"
    s3 = boto3.client("s3", region_name=REGION)

    def fresh(store):
        world = stop_points.fresh()
        if store:
            s3.create_bucket(Bucket=STORE["name"])
            write_yaml(yaml_file, tmp_path / "out", controller.host, world, extra={"s3": STORE})
        return world

    def revert_requests(store):
        fresh(store)
        assert stop_points.command("--s3backup").status == 0
        count = tmp_path / "count"
        assert stop_points.command("--revert", "--s3backup", XV_COUNT_FILE=str(count)).status == 0
        return int(count.read_text())

    # the revert's own requests are those of a revert whose YAML names no store
    first, last = revert_requests(False) + 1, revert_requests(True)
    assert last - first >= 2  # the archive of the folder and the run log, then the copy removed
    for n in range(first, last + 1):
        where = f"revert killed after request {n} (its store work: {first}..{last})"
        world = fresh(True)
        before = world.tables()
        assert stop_points.command("--s3backup").status == 0
        r = stop_points.command("--revert", "--s3backup", XV_KILL_AFTER=str(n))
        assert r.status == KILLED, (where, r.output)
        assert (work / REVERT_JSON).exists() or STORE_KEY not in store_keys(s3), where
        r = stop_points.command("--revert", "--s3backup")
        assert r.status == 0, (where, r.output)
        assert not (work / REVERT_JSON).exists(), where
        assert STORE_KEY not in store_keys(s3), where
        assert world.tables() == before, where


def store_keys(s3):
    return [o["Key"] for o in s3.list_objects_v2(Bucket=STORE["name"]).get("Contents", [])]
