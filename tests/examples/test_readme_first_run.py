"""The README's first real run on the AWS side, tried against moto's server and the controller stand-in
as an operator follows it: where discovery.json must lie for each tmp_folder_id, what the s3 section
does to a revert, what diy_tgw_id does, how long a refused advertisement is tried, and what a failed
forward cut-over needs before it can run again."""
import json
import re
import shutil
from pathlib import Path

import boto3
import pytest
import yaml
from cutover.conftest import world_mod as cw
from fakes.controller import Answer

REPO = Path(__file__).resolve().parents[2]
README = " ".join((REPO / "README.md").read_text().split())
# the comments of examples/aws.yaml as one text
EXAMPLE_COMMENTS = " ".join(line.split("#", 1)[1].strip() for line in (REPO / "examples" / "aws.yaml").read_text()
                            .splitlines() if "#" in line)

# Runs the cut-over with the waits recorded in the file named by XV_SLEPT rather than waited.
DRIVER = ("import atexit, json, os, runpy, time\n"
          "slept = []\n"
          "time.sleep = slept.append\n"
          "atexit.register(lambda: open(os.environ['XV_SLEPT'], 'w').write(json.dumps(slept)))\n"
          "runpy.run_module('xv.traffic_cutover', run_name='__main__', alter_sys=True)\n")


def says(text):
    """The README holds the text (its line breaks read as blanks)."""
    return " ".join(text.split()) in README


def as_the_example(acc, tmp_folder_id="YAML_ID", **sections):
    """The account's YAML as aws.yaml beside where the command runs, with the example's tmp_folder_id
    (or another) and more top-level sections."""
    data = yaml.safe_load(acc.yaml.read_text())
    data["terraform"]["tmp_folder_id"] = tmp_folder_id
    data.update(sections)
    (acc.run.cwd / "aws.yaml").write_text(yaml.safe_dump(data))
    return "aws.yaml"


def cut_over(acc, *args, yaml_file="aws.yaml"):
    slept = acc.run.cwd / "slept.json"
    res = acc.run.code(DRIVER, "--yaml_file", yaml_file, *args, env={**acc.env, "XV_SLEPT": str(slept)})
    res.slept = json.loads(slept.read_text()) if slept.exists() else None
    return res


def moved(acc, before):
    """Whether every subnet of the account's VPC is on another route table than before."""
    after = cw.without_staged_copies(acc.snapshot())
    return all(cw.route_table_of_in(after, s) != cw.route_table_of_in(before, s) for s in acc.world["vpcs"][0]["subnets"])


# ---- where discovery.json goes ------------------------------------------------------------------------

# case: (tmp_folder_id, the work folder it gives (the YAML given as aws.yaml), the folder discovery.json
# is put in, both relative to the account folder ({vpc}: the VPC id), the status of the forward run)
PLACES = {
    "null, in tmp/": (None, "tmp", "tmp", 0),
    "left out, in tmp/": ("left out", "tmp", "tmp", 0),
    "YAML_ID, in tmp/tmp-aws-yaml/": ("YAML_ID", "tmp/tmp-aws-yaml", "tmp/tmp-aws-yaml", 0),
    "VPC_ID, in tmp/tmp-<first VPC id>/": ("VPC_ID", "tmp/tmp-{vpc}", "tmp/tmp-{vpc}", 0),
    "YAML_ID, left in tmp/": ("YAML_ID", "tmp/tmp-aws-yaml", "tmp", 40),
}


@pytest.mark.parametrize("case", PLACES)
def test_discovery_json_is_read_from_the_work_folder_only(make_account, case):
    tag, work, put, status = PLACES[case]
    assert says("`<account>/tmp/discovery.json` when `tmp_folder_id` is null, left out or any value but "
                "`YAML_ID` and `VPC_ID`; `<account>/tmp/tmp-aws-yaml/discovery.json` with the example's "
                "`tmp_folder_id: YAML_ID` and `--yaml_file aws.yaml`; `<account>/tmp/tmp-<first VPC id>/discovery.json` "
                "with `VPC_ID`")
    assert says("one left in `<account>/tmp/` makes the run end 40 with a record to revert")
    acc = make_account(n_vpcs=1, n_subnets=4)  # import_resources: true, as in the example
    vpc = acc.world["vpcs"][0]["vpc_id"]
    work, put = (acc.folder / work.format(vpc=vpc)), (acc.folder / put.format(vpc=vpc))
    put.mkdir(parents=True, exist_ok=True)
    if put != acc.folder / "tmp":
        shutil.move(str(acc.folder / "tmp" / "discovery.json"), put / "discovery.json")
    yaml_file = as_the_example(acc, tmp_folder_id=tag)
    if tag == "left out":
        data = yaml.safe_load((acc.run.cwd / yaml_file).read_text())
        del data["terraform"]["tmp_folder_id"]
        (acc.run.cwd / yaml_file).write_text(yaml.safe_dump(data))
    before = cw.without_staged_copies(acc.snapshot())

    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route")
    assert res.status == status, res.output
    assert (work / ".xv-account.lock").is_file()  # the work folder the README names
    if status == 0:
        assert moved(acc, before)
        assert re.findall(r"aws_subnet\.(\w+)\.id", acc.tf(acc.world["vpcs"][0]).read_text())
    else:
        assert (work / "revert.json").is_file()  # a record to revert
        res = cut_over(acc, "--revert")
        assert res.status == 0, res.output
        assert cw.without_staged_copies(acc.snapshot()) == before


# ---- the s3 section and a revert ----------------------------------------------------------------------

STORE = {"account": cw.ACCOUNT_ID, "role_name": "xv-s3-role", "region": cw.REGION, "name": "xv-first-run-folders"}


def test_a_revert_removes_the_records_copy_from_the_store(make_account):
    assert says("then removes the record's copy (`xv/<account_id>/tmp/tmp-aws-yaml/revert.json` with the example's "
                "work folder) and `xv/<account_id>/terraform-import-associations.sh` there")
    acc = make_account(n_vpcs=1, n_subnets=4)
    work = acc.folder / "tmp" / "tmp-aws-yaml"
    work.mkdir()
    shutil.move(str(acc.folder / "tmp" / "discovery.json"), work / "discovery.json")
    s3 = boto3.client("s3", region_name=STORE["region"])
    s3.create_bucket(Bucket=STORE["name"])
    yaml_file = as_the_example(acc, s3=STORE)

    def keys():
        return sorted(o["Key"] for o in s3.list_objects_v2(Bucket=STORE["name"]).get("Contents", []))

    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route", "--s3backup", yaml_file=yaml_file)
    assert res.status == 0, res.output
    record = f"xv/{cw.ACCOUNT_ID}/tmp/tmp-aws-yaml/revert.json"
    script = f"xv/{cw.ACCOUNT_ID}/terraform-import-associations.sh"
    assert {record, script} <= set(keys())
    res = cut_over(acc, "--revert", yaml_file=yaml_file)
    assert res.status == 0, res.output
    assert record not in keys() and script not in keys()


def test_with_an_s3_section_naming_no_bucket_every_revert_ends_40(make_account):
    assert says("a bucket that does not exist ends each `--revert` with status 40: each account is back in AWS "
                "and in its files, but each file the revert could not archive is one ERROR line "
                "(`PutObject … NoSuchBucket`), and the account keeps its `revert.json`")
    assert "Fill it in or leave the whole section out" in EXAMPLE_COMMENTS
    acc = make_account(n_vpcs=1, n_subnets=4)
    work = acc.folder / "tmp" / "tmp-aws-yaml"
    work.mkdir()
    shutil.move(str(acc.folder / "tmp" / "discovery.json"), work / "discovery.json")
    yaml_file = as_the_example(acc, s3=STORE)  # the bucket was never made
    before = cw.without_staged_copies(acc.snapshot())
    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route")
    assert res.status == 0, res.output  # a forward run without --s3backup leaves the store alone
    res = cut_over(acc, "--revert")
    assert res.status == 40, res.output
    refused = [x for x in res.output.splitlines() if "NoSuchBucket" in x and "PutObject" in x]
    assert refused and all("**Error** S3 upload of " in x for x in refused), res.output
    [kept] = [x for x in res.output.splitlines() if "is kept, here and in the store" in x]
    assert cw.ACCOUNT_ID in kept, kept
    # the account itself is reverted; its local record stays, since the store could not be brought in line
    assert cw.without_staged_copies(acc.snapshot()) == before
    assert (work / "revert.json").exists()
    # without the s3 section, the next revert finishes
    data = yaml.safe_load((acc.run.cwd / yaml_file).read_text())
    del data["s3"]
    (acc.run.cwd / yaml_file).write_text(yaml.safe_dump(data))
    res = cut_over(acc, "--revert")
    assert res.status == 0, res.output
    assert cw.without_staged_copies(acc.snapshot()) == before
    assert not (work / "revert.json").exists()


# ---- diy_tgw_id ---------------------------------------------------------------------------------------

# case: what diy_tgw_id names (the seeded transit gateway, none, another one), whether the transit-gateway
# routes are withdrawn
TGW = {"the VPC's transit gateway": ("seeded", True), "null": (None, True),
       "another transit gateway (a placeholder)": ("tgw-0123456789abcdef0", False)}


@pytest.mark.parametrize("case", TGW)
def test_diy_tgw_id_chooses_the_attachments_and_a_placeholder_skips_the_step_silently(make_account, case):
    value, withdrawn = TGW[case]
    assert says("an id they have no attachment to (the example's placeholder) skips that step without a word")
    acc = make_account(n_vpcs=1, n_subnets=4)
    data = yaml.safe_load(acc.yaml.read_text())
    region = data["account_info"][0]["regions"][0]
    region["diy_tgw_id"] = acc.world["tgw_id"] if value == "seeded" else value
    acc.yaml.write_text(yaml.safe_dump(data))
    before = acc.snapshot()
    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route", yaml_file=str(acc.yaml))
    assert res.status == 0, res.output
    after = acc.snapshot()
    attachment = acc.world["vpcs"][0]["attachment"]
    assert (after["tgw_routes_by_attachment"][attachment] == []) is withdrawn
    assert (after["tgw_propagations"] != before["tgw_propagations"]) is withdrawn
    if not withdrawn:
        assert after["tgw_routes_by_attachment"] == before["tgw_routes_by_attachment"]
        # nothing compared, nothing said
        assert not any("tgw-0123456789abcdef0" in x or "**Alert**" in x or "**Error**" in x
                       for x in res.output.splitlines()), res.output


# ---- a refused advertisement, and the way back from a failed forward run ---------------------------------

def test_a_failed_forward_cut_over_needs_a_revert_then_the_forward_run(make_account):
    assert says("A controller refusal of the spoke's advertised CIDRs (`edit_gateway_advertised_cidr`, sent by "
                "every forward cut-over and by a revert that puts them back) is tried 30 times, 30 s apart, "
                "with a WARNING each time: about 15 minutes before that VPC's ERROR and status 40.")
    refusal = readme_refusal("revert.json", "traffic_cutover")
    acc = make_account(n_vpcs=1, n_subnets=4)
    yaml_file = str(acc.yaml)
    before = cw.without_staged_copies(acc.snapshot())
    acc.refuse("edit_gateway_advertised_cidr")

    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route", yaml_file=yaml_file)
    assert res.status == 40, res.output
    assert len(acc.requests("edit_gateway_advertised_cidr")) == 30
    assert res.slept == [30] * 29
    assert sum("retrying in 30 seconds" in x for x in res.output.splitlines()) == 29
    assert acc.revert_json().is_file()
    half_done = acc.snapshot()

    # the same forward run is refused for the account, with the README's line, and changes nothing
    acc.accept("edit_gateway_advertised_cidr")
    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route", yaml_file=yaml_file)
    assert res.status == 40, res.output
    assert refusal in [x.strip() for x in res.output.splitlines()], res.output
    assert acc.snapshot() == half_done

    # --revert, then the forward run
    res = cut_over(acc, "--revert", yaml_file=yaml_file)
    assert res.status == 0, res.output
    assert cw.without_staged_copies(acc.snapshot()) == before
    res = cut_over(acc, "--rm_static_route", "--rm_propagated_route", yaml_file=yaml_file)
    assert res.status == 0, res.output
    assert moved(acc, before)


def readme_refusal(record, command):
    """The README's line for a forward run over a record, for that record and command."""
    quoted = re.search(r"skips that account with `(\*\*Error\*\* <record> found for account <account_id>\. "
                       r"Please revert first [^`]*)` \(`<command>` reads `traffic_cutover` or `xv\.drop_peer_route`; "
                       r"status 40\)\. Run it with `--revert`", README)
    assert quoted, "the README quotes the refusal of a forward run over a record"
    return (quoted[1].replace("<record>", record).replace("<account_id>", cw.ACCOUNT_ID)
            .replace("<command>", command))


@pytest.mark.parametrize("command, record", [("xv.traffic_cutover", "revert.json"),
                                             ("xv.drop_peer_route", "peer-route-revert.json")])
def test_a_forward_run_over_its_record_skips_the_account_with_the_readme_line(make_account, command, record):
    from examples.test_exit_statuses import readme_table
    assert "an account whose record is still there skipped by a forward run" in \
        readme_table()[command.split(".")[1]][40]
    acc = make_account(n_vpcs=1, n_subnets=2)
    acc.controller.on("get_gateway_info", Answer.ok({"vpc_id": "vpc-0123456789abcdef0"}))
    (acc.folder / "tmp" / record).write_text("{}")
    before = acc.snapshot()
    res = acc.run.code(f"import runpy, time; time.sleep = lambda s: None; "
                       f"runpy.run_module({command!r}, run_name='__main__', alter_sys=True)",
                       "--yaml_file", str(acc.yaml), env=acc.env)
    assert res.status == 40, res.output
    shown = {"xv.traffic_cutover": "traffic_cutover", "xv.drop_peer_route": "xv.drop_peer_route"}[command]
    assert readme_refusal(record, shown) in [x.strip() for x in res.output.splitlines()], res.output
    assert acc.snapshot() == before
    assert (acc.folder / "tmp" / record).read_text() == "{}"
