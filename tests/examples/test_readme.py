"""What README.md and bench/README.md say, checked against the tool as it is: the samples and command
lines they show are taken from their text and run as an operator runs them. Every connection out of
127.0.0.0/8 goes to the refusing proxy (conftest.py), so a command that accepted its input gets as far
as its login and no further."""
import json
import re
import shutil
import subprocess
from pathlib import Path

import pytest
import yaml
from cutover.conftest import world_mod as cutover_world
from examples.example_env import SECRETS as EXAMPLE_SECRETS
from examples.example_env import STAGE_PRINCIPAL

REPO = Path(__file__).resolve().parents[2]
README = (REPO / "README.md").read_text()
BENCH_README = (REPO / "bench" / "README.md").read_text()
EXAMPLES = REPO / "examples"
BENCH = REPO / "bench"

AZURE_LOGIN = "login.microsoftonline.com:443"


def indented_block(text, first):
    """The indented sample of `text` (after a blank line) whose first line begins with `first`, without
    its indent."""
    lines = text.splitlines()
    start = next(i for i, line in enumerate(lines) if line.lstrip().startswith(first) and line.startswith("    ")
                 and (i == 0 or not lines[i - 1].strip()))
    indent = len(lines[start]) - len(lines[start].lstrip())
    block = []
    for line in lines[start:]:
        if not line.strip() or len(line) - len(line.lstrip()) < indent:
            break
        block.append(line[indent:])
    return "\n".join(block)


# ---- rt.json ---------------------------------------------------------------------------------------

def readme_rt_json():
    return json.loads(indented_block(README, '{"'))


def test_the_readme_rt_json_sample_is_the_example():
    assert readme_rt_json() == json.loads((EXAMPLES / "rt.json").read_text())


@pytest.mark.parametrize("form", ["the README's sample", "keyed by resource group"])
def test_the_staging_command_takes_the_readme_rt_json_and_refuses_the_other_form(run, proxy, tmp_path, form):
    sample = readme_rt_json()
    (subscription, groups), = sample.items()
    (tmp_path / "rt.json").write_text(json.dumps(sample if form == "the README's sample" else groups))
    shutil.copy(EXAMPLES / "stage.yaml", tmp_path / "stage.yaml")
    res = run.module("xv.arm.stage", "stage.yaml", "--revert",
                     env={**proxy.env, **STAGE_PRINCIPAL, "AZURE_SUBSCRIPTION_ID": subscription})
    assert res.status != 0  # the login is refused by the proxy, or the file by the input check
    if form == "the README's sample":
        assert proxy.hosts() == [AZURE_LOGIN], res.output
        assert "rt.json" not in res.output
    else:
        assert proxy.seen == []
        assert res.output.splitlines()[-1] == "rt.json must be an object of objects, one member per subscription"


# ---- the side commands' roles ----------------------------------------------------------------------

def readme_command(module):
    """The arguments of the README's example line `.venv/bin/python -m <module> ...`."""
    found = re.search(r"^\s*\.venv/bin/python -m " + re.escape(module) + r" (.+)$", README, re.M)
    assert found, f"the README shows no {module} command line"
    return found[1].split()


@pytest.mark.parametrize("role", ["as the README shows it", "as an ARN"])
def test_quota_ops_takes_the_role_name_the_readme_shows(run, role):
    account, region, name, resource = readme_command("xv.quota_ops")
    arn = f"arn:aws:iam::{account}:role/{name}"
    args = [account, region, name if role == "as the README shows it" else arn, resource]
    # nothing listens at the AWS endpoint: past its argument checks the command fails to assume the role
    res = run.module("xv.quota_ops", *args, env={"AWS_ENDPOINT_URL": "http://127.0.0.1:9", "AWS_MAX_ATTEMPTS": "1"})
    lines = res.output.splitlines()
    if role == "as the README shows it":
        assert res.status == 40, res.output
        assert len(lines) == 1 and lines[0].startswith(f"  **Error** failed to assume role {arn}: "), res.output
    else:
        assert res.status == 1, res.output
        assert lines == [f"role_arn '{arn}' is not valid"]


# ---- the benchmarks' options -----------------------------------------------------------------------

USAGES = re.findall(r"`\.venv/bin/python (bench/\w+\.py) ([^`]*)`", BENCH_README)
OPTIONS = sorted({(script, option) for script, rest in USAGES for option in re.findall(r"--[a-z][a-z-]*", rest)})


def test_bench_readme_shows_how_to_run_every_benchmark():
    assert {script for script, _ in USAGES} == {f"bench/{p.name}" for p in BENCH.glob("*.py")}


@pytest.mark.parametrize("script, option", OPTIONS, ids=[f"{s} {o}" for s, o in OPTIONS])
def test_every_benchmark_option_the_readme_names_is_taken(run, script, option):
    """A value argparse cannot convert is refused under the option's own name (an unknown option would
    be refused as unrecognised), before any stand-in starts; a flag is taken, and only an unknown option
    beside it is refused."""
    usage = run._run([REPO / script, "--help"], timeout=60)
    assert usage.status == 0, usage.output
    if f"[{option}]" in " ".join(usage.stdout.split()):
        res = run._run([REPO / script, option, "--no-such-option"], timeout=60)
        assert res.status == 2, res.output
        assert "unrecognized arguments: --no-such-option" in res.stderr and option not in res.stderr.splitlines()[-1]
        return
    res = run._run([REPO / script, option, "x"], timeout=60)
    assert res.status == 2, res.output
    assert f"argument {option}" in res.stderr and "invalid int value: 'x'" in res.stderr, res.stderr
    assert "unrecognized arguments" not in res.stderr


# ---- bad input -------------------------------------------------------------------------------------

def without(name, *keys):
    """The example YAML `name` with the keys removed (a path of keys names one inside a section)."""
    data = yaml.safe_load((EXAMPLES / name).read_text())
    for key in keys:
        *path, last = key.split(".")
        section = data
        for part in path:
            section = section[part]
        del section[last]
    return yaml.safe_dump(data)


ALERT_AZURE = "**Alert** Expect YAML for AZURE, got None instead!"
LABEL_MISSING = '**alert** attribute "label" missing'
# command, its arguments, the YAML written as `the file` (None: no file), the line it ends with
BAD_INPUT = {
    "traffic_cutover, no file": ("xv.traffic_cutover", ["--yaml_file", "aws.yaml"], None,
                                 "YAML File aws.yaml does not exist"),
    "prestage, no file": ("xv.arm.prestage", ["--yaml_file", "aws.yaml"], None, "YAML File aws.yaml does not exist"),
    "tfhooks, no file": ("xv.tfhooks", ["aws.yaml", "--pre_destroy"], None, "YAML File does not exist"),
    "discovery, no file": ("xv.arm.discovery", ["aws.yaml"], None, "YAML File does not exist"),
    "stage, no file": ("xv.arm.stage", ["aws.yaml", "--revert"], None, "YAML File does not exist"),
    "vnet_cidr_ops, no file": ("xv.arm.vnet_cidr_ops", ["aws.yaml"], None, "YAML File does not exist"),
    "traffic_cutover, a key missing": ("xv.traffic_cutover", ["--yaml_file", "aws.yaml"],
                                       without("aws.yaml", "terraform.terraform_output"),
                                       "YAML File aws.yaml: missing key terraform.terraform_output"),
    "discovery, no label": ("xv.arm.discovery", ["aws.yaml"], without("azure.yaml", "label"), ALERT_AZURE),
    "cleanup, no label": ("xv.arm.cleanup", ["--yaml_file", "aws.yaml"], without("azure.yaml", "label"),
                          ALERT_AZURE),
    "prestage, no label": ("xv.arm.prestage", ["--yaml_file", "aws.yaml"], without("azure.yaml", "label"),
                           ALERT_AZURE),
    "vnet_cidr_ops, no label": ("xv.arm.vnet_cidr_ops", ["aws.yaml"], without("azure.yaml", "label"),
                                "**Alert** expecting VNET_CIDR_OPS or AZURE type yaml"),
}


@pytest.mark.parametrize("case", BAD_INPUT)
def test_bad_input_ends_with_the_line_the_readme_quotes(run, proxy, tmp_path, case):
    module, args, content, line = BAD_INPUT[case]
    assert f"`{line}`" in README
    if content is not None:
        (tmp_path / "aws.yaml").write_text(content)
    res = run.module(module, *args, env={**proxy.env, **EXAMPLE_SECRETS})
    assert res.status == 1, res.output
    # the command-line banner (stage, prestage) aside, the line and only it (and prestage's label alerts,
    # logged on standard error while the line goes to standard output)
    shown = [x for x in res.output.splitlines()
             if x.strip() and set(x.strip()) != {"#"} and not x.startswith(("xv.stage ", "xv.arm.prestage "))]
    assert sorted(shown) == sorted([LABEL_MISSING] * 2 * (case == "prestage, no label") + [line]), res.output
    assert proxy.seen == []
    assert f"`{LABEL_MISSING}`" in README


# ---- where the locks lie -------------------------------------------------------------------------------

# command, its arguments, the example it runs with, the locks it takes, how the README names the folder
LOCKS = {
    "traffic_cutover": ("xv.traffic_cutover", ["--yaml_file", "aws.yaml", "--dry_run"], "aws.yaml",
                        ["output/444455556666/tmp/tmp-aws-yaml/.xv-account.lock"],
                        "`<account>/tmp/tmp-aws-yaml/.xv-account.lock`"),
    "traffic_cutover, ./aws.yaml": ("xv.traffic_cutover", ["--yaml_file", "./aws.yaml", "--dry_run"], "aws.yaml",
                                    ["output/444455556666/tmp/tmp--/aws-yaml/.xv-account.lock"],
                                    "`<account>/tmp/tmp--/aws-yaml/`"),
    "cleanup": ("xv.arm.cleanup", ["--yaml_file", "azure.yaml", "--dry_run"], "azure.yaml",
                ["output/log/.xv-account.lock", "output/azure-dev/tmp/tmp-azure-yaml/.xv-account.lock",
                 "output/azure-prod/tmp/tmp-azure-yaml/.xv-account.lock"],
                "the log folder's `.xv-account.lock`; each account's work folder: `.xv-account.lock`"),
}


@pytest.mark.parametrize("case", LOCKS)
def test_with_the_examples_tmp_folder_id_the_lock_lies_where_the_readme_says(run, proxy, tmp_path, case):
    module, args, example, locks, readme = LOCKS[case]
    assert readme in README
    shutil.copy(EXAMPLES / example, tmp_path / example)
    res = run.module(module, *args, env={**proxy.env, **EXAMPLE_SECRETS})
    assert proxy.hosts(), res.output  # it got as far as its login, holding its locks
    assert sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob(".xv-account.lock")) == sorted(locks)


def test_what_the_readme_commands_leave_in_the_repository_is_ignored():
    if shutil.which("git") is None or subprocess.run(["git", "-C", str(REPO), "rev-parse"],
                                                     capture_output=True).returncode != 0:
        pytest.skip("not a git work tree")
    # the examples' terraform_output (./output), and the logs and lock of the commands that keep them
    # where they run (the staging command, add_qrvn_cidr, the side commands)
    for path in ("output/log/xv.log", "output/444455556666/tmp/revert.json", "xv.log", "xv.alert.log",
                 ".xv-account.lock"):
        res = subprocess.run(["git", "-C", str(REPO), "check-ignore", "-q", "--no-index", path])
        assert res.returncode == 0, f"{path} is not ignored"


# ---- the command lines of the README's tables ----------------------------------------------------------

SHOWN = sorted({(module, option) for module, rest in re.findall(r"`python -m (xv\.[\w.]+) ([^`]*)`", README)
                for option in re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", rest)})


@pytest.mark.parametrize("module", sorted({m for m, _ in SHOWN}))
def test_every_option_the_readme_shows_is_in_the_commands_usage(run, module):
    res = run.module(module, "--help")
    assert res.status == 0, res.output
    usage = re.findall(r"(?<![\w-])(--?[a-z][\w-]*)", res.stdout.split("\n\n")[0])
    assert [option for m, option in SHOWN if m == module and option not in usage] == []


# ---- the discovery record of an AWS account folder ------------------------------------------------------

def readme_discovery_json():
    """The README's sample of tmp/discovery.json: the indented object whose first member is
    subnetResourceNames."""
    lines = README.splitlines()
    start = next(i for i, line in enumerate(lines[:-1])
                 if line.strip() == "{" and lines[i + 1].strip().startswith('"subnetResourceNames"'))
    return json.loads(indented_block("\n".join(lines[start - 1:]), "{"))


def test_the_readme_discovery_json_sample_is_the_example():
    assert readme_discovery_json() == json.loads((EXAMPLES / "discovery.json").read_text())


def example_for(acc):
    """examples/discovery.json with its VPC and subnet ids replaced by those of the account's seeded VPC,
    in order: the example describes the same layout (four subnets, the second and fourth on the main
    table, the fourth only implicitly), so its records stay as they are but for the ids."""
    text = (EXAMPLES / "discovery.json").read_text()
    (vpc_id, names), = json.loads(text)["subnetResourceNames"].items()
    seeded = acc.world["vpcs"][0]
    for old, new in {vpc_id: seeded["vpc_id"], **dict(zip(names, seeded["subnets"]))}.items():
        text = text.replace(old, new)
    mapped = json.loads(text)
    assert mapped["mainRtbSubnetZoneRecords"][seeded["vpc_id"]] == seeded["main_records"]
    return mapped, list(names.values())


# what is done to the example before the cut-over reads it, the status, the ERROR line it gives
DISCOVERY_CASES = {
    "as the example": (lambda record, vpc: None, 0, None),
    "without the VPC's subnet names": (lambda record, vpc: record["subnetResourceNames"].pop(vpc), 40,
                                       "  **Error** missing subnets info in discovery.json"),
}


@pytest.mark.parametrize("case", DISCOVERY_CASES)
def test_the_cut_over_reads_the_example_discovery_json(make_account, case):
    edit, status, error = DISCOVERY_CASES[case]
    # az_affinity reads the main table's implicit members, import_resources the subnets' names
    acc = make_account(n_vpcs=1, n_subnets=4, config={"import_resources": True}, vpc_options={"az_affinity": True})
    record, names = example_for(acc)
    v = acc.world["vpcs"][0]
    edit(record, v["vpc_id"])
    (acc.folder / "tmp" / "discovery.json").write_text(json.dumps(record))
    before = cutover_world.without_staged_copies(acc.snapshot())

    res = acc.cutover()
    assert res.status == status, res.output
    # (the per-zone staged copies the run makes stay, as every staged copy does)
    after = cutover_world.without_staged_copies(acc.snapshot())
    if error:
        assert error in res.output.splitlines()
        assert after == before  # no subnet moved
        return
    # every subnet moved, the implicit member of the main table included, each named as the example says
    for subnet in v["subnets"]:
        assert cutover_world.route_table_of_in(after, subnet) != cutover_world.route_table_of_in(before, subnet)
    assert sorted(re.findall(r"aws_subnet\.(\w+)\.id", acc.tf(v).read_text())) == sorted(names)
    # and the revert makes the implicit member implicit again, as the example's records say
    res = acc.cutover("--revert")
    assert res.status == 0, res.output
    assert cutover_world.without_staged_copies(acc.snapshot()) == before
