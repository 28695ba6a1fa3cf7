"""S3 store: bucket set-up and transfers against moto (moto ignores ExpectedBucketOwner, so the tests
check that it is sent; where a refusal is needed a Stubber or a before-call hook answers)."""
from types import SimpleNamespace

import boto3
import pytest
from botocore.exceptions import ClientError
from botocore.stub import Stubber
from moto import mock_aws

from aws.storelinks import LINKED_KEYS, plant_links, tree

ACCOUNT = "111122223333"
BUCKET = "xv-store-bucket"


def store_yaml(tmp_path, region="us-east-1", **drop):
    s3 = {"account": ACCOUNT, "role_name": "xv-s3-role", "region": region, "name": BUCKET}
    for k in drop:
        s3.pop(k)
    return {"s3": s3, "terraform": {"terraform_output": str(tmp_path / "out")}}


@pytest.fixture
def s3_calls(aws, monkeypatch, counter):
    """Every S3 client the operations obtain through getS3Client reports its calls here."""
    calls = counter()
    clients, seen = [], []
    original = aws.__dict__["getS3Client"].__func__

    def watched(cls, *args):
        client = original(cls, *args)
        if not any(c is client for c in seen):  # one client per account and region, watched once
            seen.append(client)
            calls.watch(client)
        clients.append((args, client))
        return client

    monkeypatch.setattr(aws, "getS3Client", classmethod(watched))
    calls.clients = clients
    return calls


@pytest.fixture
def store():
    with mock_aws():
        yield


def store_client():
    """An S3 client of the store's account (the role assumed the way the operations assume it)."""
    from xv.aws import Aws
    return Aws.getS3Client(ACCOUNT, "xv-s3-role", "us-east-1")


# --- bucket set-up ---------------------------------------------------------------------------------

@pytest.mark.parametrize("region", ["us-east-1", "eu-west-1"])
def test_missing_bucket_is_created_locked_down_and_then_checked_unchanged(aws, store, tmp_path, lines, s3_calls,
                                                                          region):
    yaml = store_yaml(tmp_path, region)
    assert aws.createBucketIfneeded(yaml) is True
    create = [p for n, p in s3_calls.calls if n == "CreateBucket"]
    if region == "us-east-1":
        assert create == [{"Bucket": BUCKET}]
    else:
        assert create == [{"Bucket": BUCKET, "CreateBucketConfiguration": {"LocationConstraint": region}}]
    client = store_client()
    assert client.get_bucket_versioning(Bucket=BUCKET)["Status"] == "Enabled"
    assert client.get_public_access_block(Bucket=BUCKET)["PublicAccessBlockConfiguration"] == {
        "BlockPublicAcls": True, "IgnorePublicAcls": True, "BlockPublicPolicy": True, "RestrictPublicBuckets": True}
    assert [m for _, m in lines()][-3:] == [
        f"  created S3 bucket {BUCKET} in account {ACCOUNT}",
        f"  blocked public access to S3 bucket {BUCKET} in {ACCOUNT}",
        f"  enabled versioning for S3 bucket {BUCKET} in {ACCOUNT}"]

    s3_calls.calls.clear()
    assert aws.createBucketIfneeded(yaml) is True
    assert s3_calls.names() == ["HeadBucket", "GetBucketVersioning", "GetPublicAccessBlock"]
    assert all(p["ExpectedBucketOwner"] == ACCOUNT for _, p in s3_calls.calls)
    assert ("INFO", f"  found S3 bucket {BUCKET} in account {ACCOUNT}") in lines()


def _existing(versioning=None, block=None):
    client = store_client()
    client.create_bucket(Bucket=BUCKET)
    if versioning:
        client.put_bucket_versioning(Bucket=BUCKET, VersioningConfiguration={"Status": versioning})
    if block is not None:
        client.put_public_access_block(Bucket=BUCKET, PublicAccessBlockConfiguration=block)


ALL_BLOCKED = {"BlockPublicAcls": True, "IgnorePublicAcls": True, "BlockPublicPolicy": True,
               "RestrictPublicBuckets": True}


@pytest.mark.parametrize("versioning, block, expected", [
    (None, ALL_BLOCKED, [("WARNING", f"  **Alert** versioning disabled for S3 bucket {BUCKET} in {ACCOUNT}")]),
    ("Suspended", ALL_BLOCKED, [("WARNING", f"  **Alert** versioning disabled for S3 bucket {BUCKET} in {ACCOUNT}")]),
    ("Enabled", dict(ALL_BLOCKED, BlockPublicPolicy=False),
     [("WARNING", f"  **Alert** S3 bucket {BUCKET} in {ACCOUNT} is NOT fully disabled for public access")]),
    ("Enabled", None,
     [("WARNING", f"  **Alert** S3 bucket {BUCKET} in {ACCOUNT} is NOT fully disabled for public access"),
      ("ERROR", "NoSuchPublicAccessBlockConfiguration")]),
])
def test_existing_bucket_not_locked_down_is_refused_and_left_alone(aws, store, tmp_path, lines, s3_calls,
                                                                   versioning, block, expected):
    _existing(versioning, block)
    s3_calls.calls.clear()
    assert aws.createBucketIfneeded(store_yaml(tmp_path)) is False
    assert s3_calls.mutating() == []
    got = lines()[2:]
    assert [lvl for lvl, _ in got] == [lvl for lvl, _ in expected]
    for (_, want), (_, have) in zip(expected, got):
        assert want in have


@pytest.mark.parametrize("drop", [("name", "account", "region", "role_name"), ("role_name",)])
def test_no_store_configured_needs_no_bucket(aws, tmp_path, lines, monkeypatch, drop):
    monkeypatch.setattr(aws, "getS3Client", classmethod(lambda cls, *a: pytest.fail("no role may be assumed")))
    yaml = store_yaml(tmp_path, **{k: None for k in drop})
    assert aws.getS3Access(yaml) is None
    assert aws.createBucketIfneeded(yaml) is True
    name = "None" if "name" in drop else BUCKET
    assert lines() == [("INFO", f"- Check if S3 bucket {name} exists")]


def test_new_bucket_with_refused_public_access_block_still_gets_versioning(aws, store, tmp_path, lines, s3_calls):
    def refuse(params, **kw):
        return (SimpleNamespace(status_code=403, headers={}),
                {"Error": {"Code": "AccessDenied", "Message": "no public access block for you"}})

    def watch(cls, *a):
        client = original(cls, *a)
        client.meta.events.register("before-call.s3.PutPublicAccessBlock", refuse)
        return client

    original = aws.__dict__["getS3Client"].__func__
    aws.getS3Client = classmethod(watch)
    assert aws.createBucketIfneeded(store_yaml(tmp_path)) is False
    assert lines()[-3:] == [
        ("INFO", f"  failed to block public access for S3 bucket {BUCKET} in {ACCOUNT}"),
        ("ERROR", "  An error occurred (AccessDenied) when calling the PutPublicAccessBlock operation: "
                  "no public access block for you"),
        ("INFO", f"  enabled versioning for S3 bucket {BUCKET} in {ACCOUNT}")]
    assert store_client().get_bucket_versioning(Bucket=BUCKET)["Status"] == "Enabled"


def test_bucket_of_another_account_counts_as_absent(aws, lines):
    # moto does not enforce ExpectedBucketOwner: S3's refusal comes from a Stubber
    client = boto3.client("s3", region_name="us-east-1")
    with Stubber(client) as stub:
        stub.add_client_error("head_bucket", "403", "Forbidden", http_status_code=403,
                              expected_params={"Bucket": BUCKET, "ExpectedBucketOwner": ACCOUNT})
        assert aws.isBucketExist(client, BUCKET, ACCOUNT) is False
    assert lines() == [("INFO", f"  S3 bucket {BUCKET} Forbidden")]


# --- transfers -------------------------------------------------------------------------------------

def account_folder(tmp_path):
    root = tmp_path / "out" / ACCOUNT
    files = {
        "main.tf": "a", "tmp/revert.json": "{}", "tmp/discovery.yaml": "y: 1", "sub/deep/file.txt": "deep",
        ".hidden": "h", "terraform.tfstate": "s", "terraform.tfstate.backup": "b", ".terraform/plugin": "p",
        "sub/.cache/x": "c",
    }
    for rel, text in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        (root / rel).write_text(text)
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "secret.txt").write_text("not mine")
    (root / "linked").symlink_to(elsewhere, target_is_directory=True)
    log = tmp_path / "out" / "log"
    log.mkdir()
    (log / "xv.log").write_text("run log")
    return root


def keys(client, prefix="xv/"):
    return sorted(o["Key"] for o in client.list_objects_v2(Bucket=BUCKET, Prefix=prefix).get("Contents", []))


MIRRORED = ["main.tf", "sub/deep/file.txt", "tmp/discovery.yaml", "tmp/revert.json"]


def test_account_folder_goes_up_and_comes_back(aws, store, tmp_path, lines, s3_calls):
    yaml = store_yaml(tmp_path)
    store_client().create_bucket(Bucket=BUCKET)
    root = account_folder(tmp_path)

    aws.uploadAllFiles("switch", yaml, str(root))
    client = store_client()
    assert keys(client) == sorted([f"xv/{ACCOUNT}/{k}" for k in MIRRORED] + [f"xv/{ACCOUNT}/tmp/switch-xv.log"])
    assert ("INFO", f"  {root}/tmp/revert.json to xv/{ACCOUNT}/tmp/revert.json") in lines()
    assert lines()[0] == ("INFO", f"- Upload {root} to S3")
    assert len(lines()) == 1 + len(MIRRORED)  # nothing logged for skipped files or the run log
    uploads = [p for n, p in s3_calls.calls if n in ("PutObject", "CreateMultipartUpload")]
    assert uploads and all(p["ExpectedBucketOwner"] == ACCOUNT for p in uploads)

    client.put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/old.tfstate", Body=b"x")
    client.put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/notes.log", Body=b"x")
    client.put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/folder/", Body=b"")
    back = tmp_path / "back" / ACCOUNT
    s3_calls.calls.clear()
    aws.downloadAllFiles(yaml, str(back))

    got = sorted(str(p.relative_to(back)) for p in back.rglob("*") if p.is_file())
    assert got == MIRRORED
    assert (back / "sub/deep/file.txt").read_text() == "deep"
    assert ("INFO", f"- Download S3 {BUCKET}/xv/{ACCOUNT} to {back}") in lines()
    assert not any(m.endswith((".log", ".tfstate", "folder/")) for _, m in lines() if m.startswith("  xv/"))
    reads = [p for n, p in s3_calls.calls if n in ("ListObjectsV2", "HeadObject", "GetObject")]
    assert {"ListObjectsV2", "GetObject"} <= set(s3_calls.names())
    assert all(p["ExpectedBucketOwner"] == ACCOUNT for p in reads)


def test_upload_of_a_missing_folder_still_copies_the_run_logs(aws, store, tmp_path, lines):
    store_client().create_bucket(Bucket=BUCKET)
    (tmp_path / "out" / "log").mkdir(parents=True)
    (tmp_path / "out" / "log" / "xv.alert.log").write_text("alerts")
    aws.uploadAllFiles("drop-peer-route", store_yaml(tmp_path), str(tmp_path / "out" / "gone"))
    assert keys(store_client()) == ["xv/gone/tmp/drop-peer-route-xv.alert.log"]
    assert lines() == [("INFO", f"- Upload {tmp_path}/out/gone to S3")]


CHARACTER = ", which no name in an account folder may hold"


@pytest.mark.parametrize("key, reason", [
    (f"xv/{ACCOUNT}/../escape.txt", "has a .. segment"),
    (f"xv/{ACCOUNT}/tmp/../../escape.txt", "has a .. segment"),
    (f"xv/{ACCOUNT}//etc/escape.txt", "starts with /"),
    (f"xv/{ACCOUNT}/a\\..\\escape.txt", "holds a backslash"),
    (f"xv/{ACCOUNT}/a\0b", "holds the character U+0000" + CHARACTER),
    (f"xv/{ACCOUNT}/escape\x1b[2J.tf", "holds the character U+001B" + CHARACTER),
    (f"xv/{ACCOUNT}/escape\u2028forged.tf", "holds the character U+2028" + CHARACTER),
    (f"xv/{ACCOUNT}/escape\u202egnp.tf", "holds the character U+202E" + CHARACTER),
    (f"xv/{ACCOUNT}/escape\x85.tf", "holds the character U+0085" + CHARACTER),
    (f"xv/{ACCOUNT}/escape/.", "ends with a . segment, which names a folder"),
])
@pytest.mark.parametrize("dry_run", [False, True], ids=["real run", "dry run"])
def test_unsafe_keys_are_never_written(aws, tmp_path, lines, key, reason, dry_run):
    """A key whose name can be no path of the account folder is an ERROR, escaped, in a dry run too."""
    dest = tmp_path / "dest" / ACCOUNT
    dest.mkdir(parents=True)
    if dry_run:
        aws.setDryRun()
    s3 = SimpleNamespace(download_file=lambda *a, **k: pytest.fail("unsafe key downloaded"))
    aws.downloadBucketObj(BUCKET, str(dest), f"xv/{ACCOUNT}/", key, s3)
    assert lines() == [("ERROR", f"  **Error** S3 key {key!r} skipped: its path {reason}")]
    assert list(tmp_path.rglob("*escape*")) == []


def test_download_places_nested_keys_and_folder_markers_are_skipped(aws, tmp_path):
    fetched = []
    s3 = SimpleNamespace(download_file=lambda b, k, path, ExtraArgs: fetched.append((k, path, ExtraArgs)))
    dest = tmp_path / ACCOUNT
    prefix = f"xv/{ACCOUNT}/"
    aws.downloadBucketObj(BUCKET, str(dest), prefix, prefix + "top.tf", s3, owner=ACCOUNT)
    aws.downloadBucketObj(BUCKET, str(dest), prefix, prefix + "tmp/tmp-tag/revert.json", s3, owner=ACCOUNT)
    aws.downloadBucketObj(BUCKET, str(dest), prefix, prefix + "tmp/marker/", s3, owner=ACCOUNT)
    assert fetched == [
        (prefix + "top.tf", f"{dest}/top.tf", {"ExpectedBucketOwner": ACCOUNT}),
        (prefix + "tmp/tmp-tag/revert.json", f"{dest}/tmp/tmp-tag/revert.json", {"ExpectedBucketOwner": ACCOUNT})]
    assert (dest / "tmp" / "tmp-tag").is_dir() and not (dest / "tmp" / "marker").exists()


@pytest.mark.parametrize("dry_run", [False, True], ids=["real run", "dry run"])
@pytest.mark.parametrize("rel", LINKED_KEYS)
def test_download_never_passes_a_link_of_the_account_folder(aws, store, tmp_path, lines, rel, dry_run):
    store_client().create_bucket(Bucket=BUCKET)
    root = tmp_path / "out" / ACCOUNT
    outside = plant_links(root, tmp_path / "outside")
    before = tree(root)
    for k in (rel, "plain/ok.tf"):
        store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/{k}", Body=b"from the store\n")
    if dry_run:
        aws.setDryRun()

    aws.downloadAllFiles(store_yaml(tmp_path), str(root))

    assert tree(tmp_path / "outside") == outside
    assert all((root / name).is_symlink() for name in ("extra", "newdir", "linked.tf"))
    (error,) = [m for level, m in lines() if level == "ERROR"]
    assert error.startswith(f"  **Error** S3 key {f'xv/{ACCOUNT}/{rel}'!r} skipped: ")
    assert "is a symbolic link" in error
    if dry_run:
        assert tree(root) == before  # a dry run makes no folder
    else:
        assert tree(root) == {**before, "plain": None, "plain/ok.tf": b"from the store\n"}


def test_download_checks_the_path_again_once_its_folders_are_made(aws, tmp_path, lines, monkeypatch):
    """A link planted where the file goes while its folders are made: the file is not written."""
    import os
    dest = tmp_path / ACCOUNT
    dest.mkdir()
    outside = tmp_path / "outside"
    outside.mkdir()
    makedirs = os.makedirs

    def plant_while_making(path, *args, **kwargs):
        makedirs(path, *args, **kwargs)
        os.symlink(outside / "x.tf", os.path.join(path, "x.tf"))

    monkeypatch.setattr(os, "makedirs", plant_while_making)
    s3 = SimpleNamespace(download_file=lambda *a, **k: pytest.fail("downloaded through a link"))
    aws.downloadBucketObj(BUCKET, str(dest), f"xv/{ACCOUNT}/", f"xv/{ACCOUNT}/new/x.tf", s3)
    assert [level for level, _ in lines()] == ["ERROR"]
    assert list(outside.iterdir()) == []


def test_upload_leaves_a_linked_file_out_with_one_line(aws, store, tmp_path, lines):
    store_client().create_bucket(Bucket=BUCKET)
    root = account_folder(tmp_path)
    (tmp_path / "victim.txt").write_text("not mine")
    (root / "tmp" / "linked.json").symlink_to(tmp_path / "victim.txt")

    aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))

    assert keys(store_client()) == sorted([f"xv/{ACCOUNT}/{k}" for k in MIRRORED] + [f"xv/{ACCOUNT}/tmp/switch-xv.log"])
    assert [(level, m) for level, m in lines() if level != "INFO"] == [
        ("WARNING", f"  **Alert** {root}/tmp/linked.json is a symbolic link, not uploaded")]
    assert not any("linked.json to " in m for _, m in lines())


def refuse_puts(aws, monkeypatch, refused, error=None):
    """Every S3 client the operations obtain refuses PutObject for the keys that end with one of
    `refused` (the upload of the open file then raises botocore's ClientError), or raises `error` there."""
    original = aws.__dict__["getS3Client"].__func__

    def refuse(params, **kw):
        if params["Key"].endswith(tuple(refused)):
            if error is not None:
                raise error
            raise ClientError({"Error": {"Code": "AccessDenied", "Message": "no\nforged\u2028line"}}, "PutObject")

    def refusing(cls, *args):
        client = original(cls, *args)
        client.meta.events.register("before-parameter-build.s3.PutObject", refuse)
        return client

    monkeypatch.setattr(aws, "getS3Client", classmethod(refusing))


def test_a_refused_upload_is_one_error_and_the_other_files_go_up(aws, store, tmp_path, lines, monkeypatch):
    store_client().create_bucket(Bucket=BUCKET)
    root = account_folder(tmp_path)
    refuse_puts(aws, monkeypatch, ["tmp/revert.json", "tmp/switch-xv.log"])

    aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))

    errors = [m for level, m in lines() if level == "ERROR"]
    assert errors == [
        f"  **Error** S3 upload of {root}/tmp/revert.json to xv/{ACCOUNT}/tmp/revert.json failed: ClientError: "
        "An error occurred (AccessDenied) when calling the PutObject operation: no; forged; line",
        f"  **Error** S3 upload of {tmp_path}/out/log/xv.log to xv/{ACCOUNT}/tmp/switch-xv.log failed: "
        "ClientError: An error occurred (AccessDenied) when calling the PutObject operation: no; forged; line"]
    assert keys(store_client()) == sorted(f"xv/{ACCOUNT}/{k}" for k in MIRRORED if k != "tmp/revert.json")


@pytest.mark.parametrize("error", ["EndpointConnectionError", "PermissionError"])
def test_a_failed_upload_of_another_kind_is_one_error_too(aws, store, tmp_path, lines, monkeypatch, error):
    """An unreachable store (a botocore error the upload passes on as it is) or an unreadable file."""
    from botocore.exceptions import EndpointConnectionError
    store_client().create_bucket(Bucket=BUCKET)
    root = account_folder(tmp_path)
    raised = {"EndpointConnectionError": EndpointConnectionError(endpoint_url="http://127.0.0.1:9"),
              "PermissionError": PermissionError(13, "Permission denied")}[error]
    refuse_puts(aws, monkeypatch, ["main.tf"], error=raised)

    aws.uploadAllFiles("switch", store_yaml(tmp_path), str(root))

    [message] = [m for level, m in lines() if level == "ERROR"]
    assert message.startswith(f"  **Error** S3 upload of {root}/main.tf to xv/{ACCOUNT}/main.tf failed: {error}: ")
    assert f"xv/{ACCOUNT}/tmp/switch-xv.log" in keys(store_client())


# Keys below the account's prefix whose file cannot land in a fresh account folder, and why.
CANNOT_LAND = {
    "tmp": "its local path {dest}/tmp is where the account's work folder goes",
    "dir7": "other keys of the store lie below it, so its local path is a folder",
    "n" * 256: "its path has a part longer than a file name may be (255 bytes)",
    "deep/" + "n" * 256 + "/x.tf": "its path has a part longer than a file name may be (255 bytes)",
}


def test_keys_that_cannot_land_are_errors_and_the_others_arrive(aws, store, tmp_path, lines):
    store_client().create_bucket(Bucket=BUCKET)
    for rel in [*CANNOT_LAND, "dir7/file7.tf", "ok.tf", "n" * 255]:
        store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/{rel}", Body=b"stored\n")
    dest = tmp_path / "back" / ACCOUNT

    aws.downloadAllFiles(store_yaml(tmp_path), str(dest))

    errors = [m for level, m in lines() if level == "ERROR"]
    assert sorted(errors) == sorted(f"  **Error** S3 key {f'xv/{ACCOUNT}/{rel}'!r} skipped: " + why.format(dest=dest)
                                    for rel, why in CANNOT_LAND.items()), errors
    assert tree(dest) == {"dir7": None, "dir7/file7.tf": b"stored\n", "ok.tf": b"stored\n", "n" * 255: b"stored\n"}


def test_a_local_write_that_fails_stops_that_key_only(aws, tmp_path, lines):
    """What the file system refuses when the file is written (a folder made there meanwhile, a full
    disk) is one ERROR naming the key; the next key is fetched."""
    dest = tmp_path / ACCOUNT
    dest.mkdir()
    fetched = []

    def download_file(bucket, key, path, ExtraArgs):
        if key.endswith("a.tf"):
            raise IsADirectoryError(21, "Is a directory", path)
        fetched.append(key)

    prefix = f"xv/{ACCOUNT}/"
    for rel in ("a.tf", "b.tf"):
        aws.downloadBucketObj(BUCKET, str(dest), prefix, prefix + rel, SimpleNamespace(download_file=download_file))
    assert lines() == [("ERROR", f"  **Error** S3 key '{prefix}a.tf' skipped: it cannot be written to {dest}/a.tf: "
                                 f"IsADirectoryError: [Errno 21] Is a directory: '{dest}/a.tf'")]
    assert fetched == [prefix + "b.tf"]


@pytest.mark.parametrize("dry_run", [False, True], ids=["real run", "dry run"])
def test_what_stands_in_the_folder_decides_too(aws, tmp_path, lines, dry_run):
    """A folder where a key's file goes, a file where its folder goes: named in a dry run as well."""
    dest = tmp_path / ACCOUNT
    (dest / "tmp" / "tmp-a").mkdir(parents=True)
    (dest / "notes.txt").write_text("local")
    s3 = SimpleNamespace(download_file=lambda *a, **k: pytest.fail("downloaded"))
    if dry_run:
        aws.setDryRun()
    prefix = f"xv/{ACCOUNT}/"
    for rel in ("tmp/tmp-a", "notes.txt/x.tf", "notes.txt/a/b.tf"):
        aws.downloadBucketObj(BUCKET, str(dest), prefix, prefix + rel, s3)
    assert [m for _, m in lines()] == [
        f"  **Error** S3 key '{prefix}tmp/tmp-a' skipped: its local path {dest}/tmp/tmp-a is a folder",
        f"  **Error** S3 key '{prefix}notes.txt/x.tf' skipped: {dest}/notes.txt is a file where its folder goes",
        f"  **Error** S3 key '{prefix}notes.txt/a/b.tf' skipped: {dest}/notes.txt is a file where its folder goes"]


def test_a_download_into_a_linked_account_folder_is_refused(aws, store, tmp_path, lines):
    store_client().create_bucket(Bucket=BUCKET)
    store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/x.tf", Body=b"stored\n")
    (tmp_path / "elsewhere").mkdir()
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / ACCOUNT).symlink_to(tmp_path / "elsewhere", target_is_directory=True)

    aws.downloadAllFiles(store_yaml(tmp_path), str(tmp_path / "out" / ACCOUNT))

    assert [(level, m) for level, m in lines() if level != "INFO"] == [
        ("ERROR", f"  **Error** S3 download to {tmp_path}/out/{ACCOUNT} skipped: it is a symbolic link")]
    assert list((tmp_path / "elsewhere").iterdir()) == []


def test_listing_is_lazy_and_follows_every_page(aws, lines):
    # a small fake client: moto pages by 1000 keys only
    pages = {None: {"Contents": [{"Key": "xv/a", "LastModified": 1}, {"Key": "xv/b.tf", "LastModified": 2}],
                    "NextContinuationToken": "t1"},
             "t1": {"NextContinuationToken": "t2"},
             "t2": {"Contents": [{"Key": "xv/c.tf", "LastModified": 3}]}}
    requests = []

    def list_objects_v2(**kw):
        requests.append(kw)
        return pages[kw.get("ContinuationToken")]

    s3 = SimpleNamespace(list_objects_v2=list_objects_v2)
    listing = aws.listAllFiles(BUCKET, "xv/", "", s3)
    assert requests == []
    assert next(listing) == ("xv/a", 1)
    assert len(requests) == 1
    assert list(listing) == [("xv/b.tf", 2), ("xv/c.tf", 3)]
    assert requests == [{"Bucket": BUCKET, "Prefix": "xv/"},
                        {"Bucket": BUCKET, "Prefix": "xv/", "ContinuationToken": "t1"},
                        {"Bucket": BUCKET, "Prefix": "xv/", "ContinuationToken": "t2"}]
    assert list(aws.listAllFiles(BUCKET, "xv/", ".tf", s3, owner=ACCOUNT)) == [("xv/b.tf", 2), ("xv/c.tf", 3)]
    assert requests[-1]["ExpectedBucketOwner"] == ACCOUNT
    assert list(aws.listAllFiles(BUCKET)) == []
    assert lines() == [("WARNING", "  **Alert** failed to listAllFiles - no access to S3.")]


def test_dry_run_transfers_send_no_change(dry, store, tmp_path, lines, s3_calls):
    yaml = store_yaml(tmp_path)
    store_client().create_bucket(Bucket=BUCKET)
    root = account_folder(tmp_path)
    store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/tmp/tmp-t/revert.json", Body=b"{}")
    s3_calls.calls.clear()
    del s3_calls.clients[:]

    dry.uploadAllFiles("switch", yaml, str(root))
    dry.downloadAllFiles(yaml, str(tmp_path / "back" / ACCOUNT))
    dry.deleteBucketObj(yaml, str(root), "tmp/tmp-t/revert.json")

    # the run-log copy is the one upload a dry run makes
    assert [(n, p.get("Key")) for n, p in s3_calls.calls if n in s3_calls.mutating()] == [
        ("PutObject", f"xv/{ACCOUNT}/tmp/switch-xv.log")]
    assert len(s3_calls.clients) == 3  # the role is still assumed for each operation
    assert keys(store_client()) == [f"xv/{ACCOUNT}/tmp/switch-xv.log", f"xv/{ACCOUNT}/tmp/tmp-t/revert.json"]
    back = tmp_path / "back" / ACCOUNT
    # the account folder is made as a real run makes it; nothing is made below it
    assert back.is_dir() and list(back.iterdir()) == []
    assert sum(m.startswith(f"  {root}/") for _, m in lines()) == len(MIRRORED)
    assert ("INFO", "- Delete tmp/tmp-t/revert.json in S3") in lines()


def test_delete_removes_one_object_of_the_account(aws, store, tmp_path, s3_calls):
    store_client().create_bucket(Bucket=BUCKET)
    for k in ("terraform-import-associations.sh", "main.tf"):
        store_client().put_object(Bucket=BUCKET, Key=f"xv/{ACCOUNT}/{k}", Body=b"x")
    aws.deleteBucketObj(store_yaml(tmp_path), f"/some/where/{ACCOUNT}", "terraform-import-associations.sh")
    assert keys(store_client()) == [f"xv/{ACCOUNT}/main.tf"]
    assert [p for n, p in s3_calls.calls if n == "DeleteObject"] == [
        {"Bucket": BUCKET, "Key": f"xv/{ACCOUNT}/terraform-import-associations.sh", "ExpectedBucketOwner": ACCOUNT}]


@pytest.mark.parametrize("op", ["upload", "download", "delete"])
@pytest.mark.parametrize("drop, alert", [
    (("name",), {"upload": "failed to read S3 bucket name for upload",
                 "download": "failed to read S3 bucket name for download",
                 "delete": "cannot access S3 bucket for upload"}),
    (("role_name",), {"upload": "failed to upload - no access to S3.",
                      "download": "failed to download - no access to S3.",
                      "delete": "failed to upload - no access to S3."}),
])
def test_transfers_without_store_settings_only_warn(aws, tmp_path, lines, op, drop, alert):
    yaml = store_yaml(tmp_path, **{k: None for k in drop})
    target = tmp_path / "acct"
    {"upload": lambda: aws.uploadAllFiles("switch", yaml, str(target)),
     "download": lambda: aws.downloadAllFiles(yaml, str(target)),
     "delete": lambda: aws.deleteBucketObj(yaml, str(target), "x")}[op]()
    assert lines()[-1] == ("WARNING", "  **Alert** " + alert[op])
    assert not target.exists()


# --- discovery YAML --------------------------------------------------------------------------------

@pytest.mark.parametrize("text, n", [("a,b,c", 3), ("a,b,c,d,e", 5)])
def test_yaml_location_needs_four_fields(aws, lines, monkeypatch, text, n):
    monkeypatch.setattr(aws, "getS3Client", classmethod(lambda cls, *a: pytest.fail("no AWS call")))
    assert aws.downloadS3Yaml(text) is False
    assert lines() == [("INFO", "- Download YAML from S3"),
                       ("ERROR", f"  s3_yaml_download should have 4 components - found {n} instead")]


def test_yaml_download_replaces_a_planted_link_instead_of_writing_through_it(aws, store, tmp_path, monkeypatch,
                                                                              s3_calls):
    client = store_client()
    client.create_bucket(Bucket=BUCKET)
    client.put_object(Bucket=BUCKET, Key="xv/444455556666/tmp/discovery.yaml", Body=b"account_info: []\n")
    victim = tmp_path / "victim"
    victim.write_text("keep me")
    target = tmp_path / "discovery.yaml"
    target.symlink_to(victim)
    monkeypatch.setattr(aws, "DiscoveryYamlPath", str(target))

    assert aws.downloadS3Yaml(f"{ACCOUNT},xv-s3-role,{BUCKET},444455556666") is True
    assert not target.is_symlink() and target.read_text() == "account_info: []\n"
    assert victim.read_text() == "keep me"
    assert s3_calls.clients[-1][0] == (ACCOUNT, "xv-s3-role", "us-east-1")
    assert all(p["ExpectedBucketOwner"] == ACCOUNT for n, p in s3_calls.calls if n in ("HeadObject", "GetObject"))
    assert sorted(p.name for p in tmp_path.iterdir()) == ["discovery.yaml", "victim"]  # no temporary left


def test_yaml_download_failure_is_an_error_and_leaves_the_file(aws, store, tmp_path, monkeypatch, lines):
    store_client().create_bucket(Bucket=BUCKET)
    target = tmp_path / "discovery.yaml"
    target.write_text("old")
    monkeypatch.setattr(aws, "DiscoveryYamlPath", str(target))
    assert aws.downloadS3Yaml(f"{ACCOUNT},xv-s3-role,{BUCKET},444455556666") is False
    assert lines()[-1][0] == "ERROR" and "404" in lines()[-1][1]
    assert target.read_text() == "old"
    assert [p.name for p in tmp_path.iterdir()] == ["discovery.yaml"]


def test_yaml_path_defaults_to_tmp(aws):
    assert aws.DiscoveryYamlPath == "/tmp/discovery.yaml"


# --- subnet deletion -------------------------------------------------------------------------------

def test_delete_subnet(aws, store, lines):
    ec2 = boto3.client("ec2", region_name="us-east-1")
    vpc = ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    sid = ec2.create_subnet(VpcId=vpc, CidrBlock="10.0.1.0/24")["Subnet"]["SubnetId"]
    aws.setDryRun()
    assert aws.deleteSubnet(ec2, sid) is None
    assert ec2.describe_subnets(SubnetIds=[sid])["Subnets"]
    aws.DryRun = False
    aws.deleteSubnet(ec2, sid)
    assert not ec2.describe_subnets(Filters=[{"Name": "subnet-id", "Values": [sid]}])["Subnets"]
    with pytest.raises(ClientError):
        aws.deleteSubnet(client=ec2, subnetId=sid)
    assert lines() == [("INFO", f"- Delete {sid}")] * 3


def test_yaml_download_with_refused_role_is_an_error_not_a_crash(aws, tmp_path, monkeypatch, lines):
    def refuse(cls, *args):
        raise RuntimeError("AccessDenied: not authorized to perform sts:AssumeRole")
    monkeypatch.setattr(aws, "getS3Client", classmethod(refuse))
    monkeypatch.setattr(aws, "DiscoveryYamlPath", str(tmp_path / "discovery.yaml"))
    assert aws.downloadS3Yaml(f"{ACCOUNT},xv-s3-role,{BUCKET},444455556666") is False
    assert lines()[-1] == ("ERROR", "  Access to S3 failed")
    assert not (tmp_path / "discovery.yaml").exists()
