"""The account-folder hooks command, run as an operator runs it: tag, remove and un-tag VPC files."""
import boto3
import pytest
import yaml

ACC1 = "444455556666"
ACC2 = "777788889999"

# Files of the account folders (folder/name -> content). vpc-cccccccc is already cut over; vpc-z is not in
# the YAML; vpc-dddddddd is in the YAML but only its variables file exists.
FILES = {
    f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.tf": "vpc a\ntraffic_cutover = false\n",
    f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.auto.tfvars": "a = 1\n",
    f"{ACC1}/aws-us-east-1-vpc-bbbbbbbb.tf": "vpc b\n  traffic_cutover   =   false\n",
    f"{ACC1}/aws-us-west-2-vpc-cccccccc.tf": "vpc c\ntraffic_cutover = true\n",
    f"{ACC1}/aws-us-west-2-vpc-cccccccc.auto.tfvars": "c = 1\n",
    f"{ACC1}/aws-us-west-2-vpc-aaaaaaaa.tf": "vpc a in a second region\ntraffic_cutover = false\n",
    f"{ACC1}/aws-us-east-1-vpc-z.tf": "vpc z\ntraffic_cutover = false\n",
    f"{ACC1}/aws-us-east-1-vpc-z.auto.tfvars": "z = 1\n",
    f"{ACC1}/aws-us-east-1-vpc-dddddddd.auto.tfvars": "d = 1\n",
    f"{ACC1}/main.tf": "provider\n",
    f"{ACC2}/aws-eu-west-1-vpc-eeeeeeee.tf": "vpc e\ntraffic_cutover = false\n",
}
# Stems whose Terraform file exists (the VPCs a hook can act on).
ACTIONABLE = {"aws-us-east-1-vpc-aaaaaaaa", "aws-us-east-1-vpc-bbbbbbbb", "aws-us-west-2-vpc-cccccccc", "aws-us-west-2-vpc-aaaaaaaa",
              "aws-eu-west-1-vpc-eeeeeeee"}


def stem_of(name):
    for suffix in (".tf", ".auto.tfvars"):
        if name.endswith(suffix):
            return name[: -len(suffix)]
    return name


def expected(tagged=(), removed=()):
    """The folders' files once the given stems were tagged or removed."""
    state = {}
    for rel, content in FILES.items():
        folder, name = rel.split("/")
        stem = stem_of(name)
        if stem in removed:
            continue
        state[f"{folder}/{name}.destroy" if stem in tagged else rel] = content
    return state


@pytest.fixture
def account_folders(tmp_path):
    """The YAML input and its two account folders; returns (yaml path, output folder)."""
    out = tmp_path / "out"
    for rel, content in FILES.items():
        (out / rel).parent.mkdir(parents=True, exist_ok=True)
        (out / rel).write_text(content)
    data = {
        "terraform": {"terraform_output": str(out)},
        "account_info": [
            {"account_id": ACC1, "regions": [
                {"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-aaaaaaaa"}, {"vpc_id": "vpc-bbbbbbbb"}, {"vpc_id": "vpc-dddddddd"}]},
                {"region": "us-west-2", "vpcs": [{"vpc_id": "vpc-cccccccc"}, {"vpc_id": "vpc-aaaaaaaa"}]},
            ]},
            {"account_id": ACC2, "regions": [{"region": "eu-west-1", "vpcs": [{"vpc_id": "vpc-eeeeeeee"}]}]},
            # an account without a folder
            {"account_id": "999900001111", "regions": [{"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-ffffffff"}]}]},
        ],
    }
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data))
    return path, out


def folder_state(out):
    return {str(p.relative_to(out)): p.read_text() for p in out.rglob("*")
            if p.is_file() and p.parent.name != "log"}


def hooks(run, yaml_path, *args):
    return run.module("xv.tfhooks", *args, str(yaml_path))


ALL = ACTIONABLE
CASES = [
    # (runs with their statuses, tagged stems, removed stems)
    ([(["--pre_destroy"], 40)], ALL - {"aws-us-west-2-vpc-cccccccc"}, ()),
    ([(["--pre_destroy", "--force"], 0)], ALL, ()),
    ([(["--pre_destroy", "-f", "--vpc", "vpc-cccccccc"], 0)], {"aws-us-west-2-vpc-cccccccc"}, ()),
    ([(["--pre_destroy", "--vpc", "vpc-unknown"], 0)], (), ()),
    # an id listed under two regions: only the first region's files
    ([(["--pre_destroy", "--vpc", "vpc-aaaaaaaa"], 0)], {"aws-us-east-1-vpc-aaaaaaaa"}, ()),
    ([(["--pre_destroy", "--force"], 0), (["--post_destroy"], 0)], (), ALL),
    ([(["--pre_destroy", "--force"], 0), (["--post_destroy", "--vpc", "vpc-aaaaaaaa"], 0)],
     ALL - {"aws-us-east-1-vpc-aaaaaaaa"}, {"aws-us-east-1-vpc-aaaaaaaa"}),
    ([(["--pre_destroy", "--force"], 0), (["--restore"], 0)], (), ()),
    ([(["--pre_destroy", "--force"], 0), (["--restore", "--vpc", "vpc-cccccccc"], 0)], ALL - {"aws-us-west-2-vpc-cccccccc"}, ()),
    # dry runs change nothing
    ([(["--pre_destroy", "--force", "--dry_run"], 0)], (), ()),
    ([(["--pre_destroy", "--force"], 0), (["--post_destroy", "--dry_run"], 0)], ALL, ()),
    ([(["--pre_destroy", "--force"], 0), (["--restore", "--dry_run"], 0)], ALL, ()),
]


@pytest.mark.parametrize("runs, tagged, removed", CASES)
def test_hooks_rename_and_delete_exactly_the_vpc_files(run, account_folders, runs, tagged, removed):
    yaml_path, out = account_folders
    for args, status in runs:
        res = hooks(run, yaml_path, *args)
        assert res.status == status, res.output
    assert folder_state(out) == expected(tagged, removed)


def test_pre_destroy_lines_and_refusal_of_a_vpc_already_cut_over(run, account_folders):
    yaml_path, out = account_folders
    res = hooks(run, yaml_path, "--pre_destroy")
    assert res.status == 40
    lines = res.stderr.splitlines()
    a, c = "aws-us-east-1-vpc-aaaaaaaa", "aws-us-west-2-vpc-cccccccc"
    for line in (f"- Tag VPC TF files in {ACC1} for terraform destroy",
                 f"  {a}.tf to {a}.tf.destroy",
                 f"  {a}.auto.tfvars to {a}.auto.tfvars.destroy",
                 "  aws-us-east-1-vpc-bbbbbbbb.tf to aws-us-east-1-vpc-bbbbbbbb.tf.destroy",
                 f"  **Error** traffic_cutover is true in {out}/{ACC1}/{c}.tf",
                 f"- Tag VPC TF files in {ACC2} for terraform destroy",
                 "- Tag VPC TF files in 999900001111 for terraform destroy",
                 "xv.tfhooks --pre_destroy " + str(yaml_path)):
        assert line in lines
    assert "aws-us-east-1-vpc-bbbbbbbb.auto.tfvars" not in res.stderr
    assert "vpc-z" not in res.stderr and "vpc-dddddddd" not in res.stderr
    assert f"  {c}.tf to" not in res.stderr
    # only the account without a folder has nothing to tag
    assert lines.count("  Nothing to tag") == 1
    # the log file lies under the output folder
    assert f"  {a}.tf to {a}.tf.destroy" in (out / "log" / "xv.log").read_text()


def test_restore_dry_run_logs_only_the_terraform_file_lines(run, account_folders):
    yaml_path, out = account_folders
    assert hooks(run, yaml_path, "--pre_destroy", "--force").status == 0
    res = hooks(run, yaml_path, "--restore", "--dry_run")
    assert res.status == 0
    assert "  aws-us-east-1-vpc-aaaaaaaa.tf.destroy to aws-us-east-1-vpc-aaaaaaaa.tf" in res.stderr.splitlines()
    assert ".auto.tfvars.destroy to" not in res.stderr


@pytest.mark.parametrize("first, taken", [
    # a tagged file left from an earlier run, and a fresh working file beside a tagged one
    (["--pre_destroy", "--force"], "aws-us-east-1-vpc-aaaaaaaa.tf.destroy"),
    (["--pre_destroy", "--force"], "aws-us-east-1-vpc-aaaaaaaa.auto.tfvars.destroy"),
    (None, "aws-us-east-1-vpc-aaaaaaaa.tf"),
])
def test_a_rename_never_replaces_an_existing_file(run, account_folders, first, taken):
    yaml_path, out = account_folders
    folder = out / ACC1
    if first is None:  # restore over a working file that came back meanwhile
        assert hooks(run, yaml_path, "--pre_destroy", "--force").status == 0
        action = ["--restore"]
    else:
        action = first
    (folder / taken).write_text("already here\n")
    before = folder_state(out)
    res = hooks(run, yaml_path, *action)
    assert res.status == 40
    assert f"  **Error** {folder}/{taken} already exists" in res.stderr
    after = folder_state(out)
    assert after[f"{ACC1}/{taken}"] == "already here\n"
    # every other VPC was handled
    assert any(name.endswith("vpc-bbbbbbbb.tf" if first is None else "vpc-bbbbbbbb.tf.destroy") for name in after)
    if taken.endswith(".tf") or taken.endswith(".tf.destroy"):
        # the refused VPC keeps both of its files as they were
        for name in ("aws-us-east-1-vpc-aaaaaaaa.tf", "aws-us-east-1-vpc-aaaaaaaa.tf.destroy",
                     "aws-us-east-1-vpc-aaaaaaaa.auto.tfvars", "aws-us-east-1-vpc-aaaaaaaa.auto.tfvars.destroy"):
            assert after.get(f"{ACC1}/{name}") == before.get(f"{ACC1}/{name}")
    else:
        # the Terraform file moved; the variables file stayed beside the file already there
        assert after[f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.tf.destroy"] == FILES[f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.tf"]
        assert after[f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.auto.tfvars"] == "a = 1\n"


USAGE = [
    "usage:",
    "  python -m xv.tfhooks --pre_destroy discovery.yaml",
    "  python -m xv.tfhooks --pre_destroy <discovery>.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --post_destroy discovery.yaml",
    "  python -m xv.tfhooks --post_destroy <discovery>.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --restore discovery.yaml",
    "  python -m xv.tfhooks --restore discovery.yaml --vpc <vpc-id>",
    "  python -m xv.tfhooks --s3download discovery.yaml",
]
PICK = "Pick an option: --pre_destroy, --post_destroy, or --restore"


@pytest.mark.parametrize("args, pick", [
    (["--pre_destroy", "--post_destroy"], False),
    (["--restore", "--pre_destroy"], False),
    (["--restore", "--post_destroy", "--force"], False),
    (["--restore", "--pre_destroy", "--post_destroy"], False),
    ([], True),
    (["--vpc", "vpc-aaaaaaaa"], True),
    (["--force"], True),
])
def test_a_wrong_choice_of_actions_prints_the_usage(run, account_folders, args, pick):
    yaml_path, out = account_folders
    res = hooks(run, yaml_path, *args)
    assert res.status == 1
    lines = res.stderr.splitlines()
    tail = ([PICK] if pick else []) + USAGE
    assert lines[-len(tail):] == tail
    assert (PICK in lines) == pick
    assert folder_state(out) == FILES


def test_a_missing_yaml_file_is_printed(run, tmp_path):
    (tmp_path / "folder.yaml").mkdir()
    for path in ("missing.yaml", "folder.yaml"):
        res = hooks(run, path, "--pre_destroy")
        assert (res.status, res.stdout) == (1, "YAML File does not exist\n")


def test_help_shows_the_options(run):
    res = run.module("xv.tfhooks", "--help")
    assert res.status == 0
    assert "A helper tool for managing account folder" in res.stdout
    assert "yaml_file_path" in res.stdout and "force pre_destory" in res.stdout


def test_s3download_fetches_every_account_folder_and_runs_no_hook(run, aws_server, account_folders):
    yaml_path, out = account_folders
    data = yaml.safe_load(yaml_path.read_text())
    data["s3"] = {"account": "123456789012", "role_name": "s3-role", "region": "us-east-1", "name": "xv-store"}
    yaml_path.write_text(yaml.safe_dump(data))
    s3 = boto3.client("s3", region_name="us-east-1")
    s3.create_bucket(Bucket="xv-store")
    stored = {f"{ACC1}/aws-us-east-1-vpc-aaaaaaaa.tf": "from the store\n", f"{ACC1}/tmp/revert.json": "{}",
              f"{ACC2}/aws-eu-west-1-vpc-eeeeeeee.auto.tfvars": "e = 1\n", f"{ACC1}/log/xv.log": "old log\n"}
    for rel, content in stored.items():
        s3.put_object(Bucket="xv-store", Key=f"xv/{rel}", Body=content.encode())

    res = hooks(run, yaml_path, "--s3download", "--pre_destroy", "--dry_run")
    assert res.status == 0, res.output
    assert f"- Download S3 xv-store/xv/{ACC2} to {out}/{ACC2}" in res.stderr.splitlines()
    want = {**FILES, **{rel: content for rel, content in stored.items() if not rel.endswith(".log")}}
    assert folder_state(out) == want  # downloaded, nothing tagged
    assert "- Tag VPC TF files" not in res.stderr


def test_hooks_never_reach_outside_the_account_folder(run, account_folders, tmp_path):
    yaml_path, out = account_folders
    outside = tmp_path / "outside"
    outside.mkdir()
    victim = outside / "aws-us-east-1-vpc-aaaaaaaa.tf.destroy"
    victim.write_text("keep me\n")
    # a tagged file that is a link to a file outside: neither removed through nor renamed
    link = out / ACC1 / "aws-us-east-1-vpc-bbbbbbbb.tf.destroy"
    link.symlink_to(victim)
    res = hooks(run, yaml_path, "--post_destroy", "--vpc", "vpc-bbbbbbbb")
    assert res.status == 40
    assert "is a symbolic link, left as it is" in res.output
    assert link.is_symlink() and victim.read_text() == "keep me\n"

    # an account id that climbs out of the output folder is refused before anything is touched
    data = yaml.safe_load(yaml_path.read_text())
    data["account_info"][0]["account_id"] = "../outside"
    yaml_path.write_text(yaml.safe_dump(data))
    res = hooks(run, yaml_path, "--post_destroy")
    assert res.status == 1 and "12-digit" in res.stdout
    assert victim.read_text() == "keep me\n"


def test_s3download_without_aws_credentials_ends_with_error_lines_and_no_traceback(run, aws_server, account_folders,
                                                                                     tmp_path):
    yaml_path, out = account_folders
    data = yaml.safe_load(yaml_path.read_text())
    data["s3"] = {"account": "123456789012", "role_name": "s3-role", "region": "us-east-1", "name": "xv-store"}
    yaml_path.write_text(yaml.safe_dump(data))
    nothing = str(tmp_path / "no-such-file")
    # no credential anywhere boto3 looks (the instance metadata service is not asked)
    env = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None, "AWS_SESSION_TOKEN": None, "AWS_PROFILE": None,
           "AWS_SHARED_CREDENTIALS_FILE": nothing, "AWS_CONFIG_FILE": nothing, "AWS_EC2_METADATA_DISABLED": "true"}
    res = run.module("xv.tfhooks", "--s3download", str(yaml_path), env=env)
    assert res.status == 40, res.output
    assert "Traceback" not in res.output and not any(line.startswith("  File ") for line in res.output.splitlines())
    lines = res.stderr.splitlines()
    # the run stops at the first account: one store serves them all
    assert lines[-1] == f"**Error** S3 download to {out}/{ACC1} failed: Unable to locate credentials"
    assert f"- Download S3 xv-store/xv/{ACC2} to {out}/{ACC2}" not in lines
    assert folder_state(out) == FILES
