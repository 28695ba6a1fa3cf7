"""What the Azure example's comments say of keys that may be left out, tried against the Resource
Manager stand-in: the work-folder tag and the keys of account_info and vnets entries marked "default
null (as false)" or "default null" read as null when left out, so the discovery writes the same files
without them (and without the prestage section); a pre-staging without a table name changes nothing,
and the cleanup takes the prestage section left out."""
import sys
from pathlib import Path

import pytest

REPO = Path(__file__).resolve().parents[2]
sys.path.insert(0, str(REPO / "scripts"))
import azure_world as aw  # noqa: E402

EXAMPLE = (REPO / "examples" / "azure.yaml").read_text()
# the example's comments as one text
COMMENTS = " ".join(line.split("#", 1)[1].strip() for line in EXAMPLE.splitlines() if "#" in line)

# keys of an account_info entry and of a vnets entry whose example comment says "default null", with
# the value the comment says null stands for
ACCOUNT_DEFAULTS = {"onboard_account": False, "hpe": False, "spoke_gw_size": None, "max_hpe_performance": None}
VNET_DEFAULTS = {"use_azs": False, "spoke_gw_size": None, "hpe": None, "inspection": None, "domain": None,
                 "max_hpe_performance": None, "copy_quad_zero_route": False}


def comment_of(key, indent):
    """The example's comment on the first line that gives `key` at that indent (a list entry's first key
    counts with its "- ")."""
    for line in EXAMPLE.splitlines():
        body = line[indent:]
        if line[:indent].strip(" -") == "" and body.startswith(key + ":") and "#" in line:
            return line.split("#", 1)[1].strip()
    raise AssertionError(f"{key} not found")


def test_the_example_says_these_keys_default_to_null():
    for key in ACCOUNT_DEFAULTS:
        assert comment_of(key, 4).startswith("default null"), key
    for key in VNET_DEFAULTS:
        assert comment_of(key, 8).startswith("default null"), key
    assert comment_of("tmp_folder_id", 2).startswith("default null (no tag)")


def files_of(folder):
    """Bytes of the files the discovery wrote, but the YAML's own copy (which differs as the YAMLs do)."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*"))
            if p.is_file() and p.name != "discovery.yaml" and p.parent.name != "log"
            and p.name != ".xv-account.lock"}


def test_the_discovery_writes_the_same_files_with_those_keys_left_out(run, arm, tmp_path):
    world = aw.standard(arm)
    written = {}
    for case in ("given", "left out"):
        doc = aw.yaml_doc(tmp_path / case / "output", world)
        for entry in doc["account_info"]:
            for key, value in ACCOUNT_DEFAULTS.items():
                entry.pop(key) if case == "left out" else entry.__setitem__(key, value)
            for vnet in entry["vnets"]:
                for key, value in VNET_DEFAULTS.items():
                    vnet.pop(key) if case == "left out" else vnet.__setitem__(key, value)
        if case == "left out":
            del doc["terraform"]["tmp_folder_id"]
            del doc["prestage"]  # the discovery takes it left out
        (tmp_path / case).mkdir()
        aw.write_yaml(tmp_path / case / "azure.yaml", doc)
        res = run.module("xv.arm.discovery", "azure.yaml", cwd=tmp_path / case,
                         env={**arm.env(), **aw.secret_env(arm)})
        assert res.status == 0, res.output
        written[case] = files_of(tmp_path / case / "output")
    assert written["given"] and written["left out"] == written["given"]
    # no tag: the work folder is <account>/tmp
    assert (tmp_path / "left out" / "output" / "azure-dev" / "tmp" / ".xv-account.lock").is_file()


def test_a_prestaging_without_a_table_name_changes_nothing(run, arm, tmp_path):
    assert "the pre-staging then changes nothing" in COMMENTS
    world = aw.standard(arm)
    aw.write_yaml(tmp_path / "azure.yaml",
                  aw.yaml_doc(tmp_path / "output", world, prestage={"default_route_table": None}))
    before = arm.snapshot()
    res = run.module("xv.arm.prestage", "--yaml_file", "azure.yaml", env={**arm.env(), **aw.secret_env(arm)})
    assert res.status == 0, res.output
    assert arm.writes() == [] and arm.snapshot() == before


@pytest.mark.parametrize("prestage", ["given", "left out"])
def test_the_cleanup_takes_the_prestage_section_left_out(run, arm, tmp_path, prestage):
    """Given, the cleanup's dry run names each VNet's pre-staging table for deletion; left out, none, and
    the run ends as it does with it."""
    assert comment_of("prestage", 0) == "default null: left out (or null), no pre-staging table is"
    assert "named, as with a null default_route_table below" in COMMENTS
    world = aw.standard(arm)
    doc = aw.yaml_doc(tmp_path / "output", world, cleanup=None)
    if prestage == "left out":
        del doc["prestage"]
    aw.write_yaml(tmp_path / "azure.yaml", doc)
    res = run.module("xv.arm.cleanup", "--yaml_file", "azure.yaml", "--dry_run",
                     env={**arm.env(), **aw.secret_env(arm)})
    assert res.status == 0, res.output
    named = [x.strip() for x in res.output.splitlines() if x.strip().endswith("-prestage")]
    expected = ["Delete route table rg1:spoke1-prestage", "Delete route table rg1:spoke2-prestage",
                "Delete route table rg2:spoke3-prestage"]
    assert named == (expected if prestage == "given" else [])
