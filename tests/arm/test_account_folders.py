"""Each account's files stay in its own account folder, for the two Azure commands that keep account
folders for a YAML (discovery, cleanup): a work-folder tag made of a VNet name is a plain folder name, a
tag made of the YAML path keeps its folders inside the account, two subscriptions never share an account
folder, and a work folder that a settings layout puts elsewhere is refused. Pre-staging writes into no
account folder (tests/arm/stage/test_prestage_shared_account_name.py); it refuses only folder names
that are no plain names, as every Azure command does."""
import os
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

import azure_world as aw  # noqa: E402

# Runs `python -m <command> <args>` with the SDK's waits patched away and PRELUDE run first.
DRIVER = r"""
import runpy, sys, time
time.sleep = lambda seconds: None
PRELUDE
command = sys.argv[1]
sys.argv = [command] + sys.argv[2:]
runpy.run_module(command, run_name="__main__")
"""

COMMANDS = {
    "discovery": ("xv.arm.discovery", "discovery.yaml"),
    "cleanup": ("xv.arm.cleanup", "--yaml_file", "discovery.yaml"),
}
# every Azure command that takes account_name and module_name
NAMED = {**COMMANDS, "prestage": ("xv.arm.prestage", "--yaml_file", "discovery.yaml")}

# What the pre-staging writes before it reads the YAML's values: its log folder.
LOG_FOLDER = {"prestage": "log"}


def command(run, arm, which, *args, prelude=""):
    argv = args or NAMED[which][1:]
    return run.code(DRIVER.replace("PRELUDE", prelude), NAMED[which][0], *argv,
                    env={**arm.env(), **aw.secret_env(arm)})


def tree(root):
    """Every file and link below root, with its bytes (a link: its target)."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = Path(base) / name
            if p.is_symlink():
                found[p] = "-> " + os.readlink(p)
            elif p.is_file():
                found[p] = p.read_bytes()
    return found


def without(found, root, folder):
    """The tree without what lies in `folder` (a name below root), when one is given."""
    if not folder:
        return found
    return {p: v for p, v in found.items() if not p.is_relative_to(root / folder)}


@pytest.fixture
def world(arm):
    """azure-dev (spoke1, spoke2) and azure-prod (spoke3), the cleanup section included."""
    return aw.standard(arm)


@pytest.fixture
def out(tmp_path):
    """terraform_output, holding azure-prod's revert record from an earlier cut-over."""
    victim = tmp_path / "out" / "azure-prod" / "tmp" / "revert.json"
    victim.parent.mkdir(parents=True)
    victim.write_bytes(b'{"spoke3": {"subnets": ["sn0"]}}\n')
    return tmp_path / "out"


def yaml_doc(out, world, **terraform):
    doc = aw.yaml_doc(out, world, cleanup={})
    doc["terraform"].update(terraform)
    return doc


def refused_before_any_write(run, arm, tmp_path, out, which, doc):
    """Runs the command on the YAML `doc`, which it must refuse with one line and status 1 before it
    writes anything (the pre-staging's log folder aside) or sends a request; returns the line."""
    aw.write_yaml(tmp_path / "discovery.yaml", doc)
    before = tree(tmp_path)

    r = command(run, arm, which)

    assert r.status == 1, r.output
    lines = r.stdout.splitlines()
    assert len(lines) == 1 and "Traceback" not in r.output, r.output
    assert "\x1b" not in r.output
    # azure-prod's revert record among what stays as it was
    assert without(tree(tmp_path), out, LOG_FOLDER.get(which)) == before
    assert [c for c in arm.calls if "/subscriptions/" in c.path] == []
    return lines[0]


# ---- a work-folder tag made of a VNet name --------------------------------------------------------

TAGS = {
    "into another account": "../../../../azure-prod/tmp",
    "out of terraform_output": "../../../../ESCAPED",
    "a slash": "a/b",
    "a backslash": "a\\b",
    "dot-dot": "..",
    "an escape character": "esc\x1b[2Kname",
    "a line end": "spoke\nname",
    "NEL": "spoke\x85name",
    "CSI": "spoke\x9bname",
    "a line separator": "spoke\u2028name",
    "a right-to-left override": "spoke\u202ename",
    "300 characters": "v" * 300,
    "too long with the tag's prefix": "v" * 253,
}


@pytest.mark.parametrize("which", list(COMMANDS))
@pytest.mark.parametrize("case", list(TAGS))
def test_a_vnet_name_that_is_no_folder_name_is_no_tag(run, arm, world, out, tmp_path, which, case):
    name = TAGS[case]
    doc = yaml_doc(out, world, tmp_folder_id="VNET_ID")
    doc["account_info"][0]["vnets"][0]["vnet_name"] = name

    line = refused_before_any_write(run, arm, tmp_path, out, which, doc)

    assert line.startswith("YAML File discovery.yaml: account_info[0].vnets[0].vnet_name "), line
    assert repr(name)[:60] in line and "terraform.tmp_folder_id VNET_ID" in line
    assert not (tmp_path / "ESCAPED").exists() and not (out / "ESCAPED").exists()


@pytest.mark.parametrize("which", list(COMMANDS))
def test_a_vnet_name_that_is_a_folder_name_is_the_tag(run, arm, world, out, tmp_path, which):
    """The same YAML with the first VNet's own name: the run goes on past the input checks."""
    aw.write_yaml(tmp_path / "discovery.yaml", yaml_doc(out, world, tmp_folder_id="VNET_ID"))
    r = command(run, arm, which, *COMMANDS[which][1:], "--dry_run") if which != "discovery" \
        else command(run, arm, which)
    assert r.status == 0, r.output
    assert (out / "azure-dev/tmp/tmp-spoke1" / ".xv-account.lock").is_file()
    assert (out / "azure-prod/tmp/revert.json").read_bytes() == b'{"spoke3": {"subnets": ["sn0"]}}\n'


# ---- a tag made of the YAML path ------------------------------------------------------------------

@pytest.mark.parametrize("which", ["discovery", "cleanup"])
@pytest.mark.parametrize("absolute", [False, True], ids=["relative", "absolute"])
def test_a_yaml_path_with_folders_and_dot_dot_stays_inside_its_account(run, arm, world, out, tmp_path, which,
                                                                       absolute):
    (tmp_path / "conf").mkdir()
    aw.write_yaml(tmp_path / "discovery.yaml", yaml_doc(out, world, tmp_folder_id="YAML_ID"))
    typed = ("conf/../discovery.yaml" if not absolute else str(tmp_path / "conf/../discovery.yaml"))
    args = (typed,) if which == "discovery" else ("--yaml_file", typed, "--dry_run")

    r = command(run, arm, which, *args)

    assert r.status == 0, r.output
    tag = typed.replace(".", "-")
    works = {Path(str(out / account / "tmp" / "tmp-") + tag): out / account for account in ("azure-dev", "azure-prod")}
    for work, account in works.items():
        assert work.resolve().is_relative_to(account.resolve())
    # every lock lies in a work folder of its account (or the cleanup's in the log folder), and every
    # file the run wrote below out/
    locks = {p for p in tree(tmp_path) if p.name == ".xv-account.lock"} - {out / "log/.xv-account.lock"}
    assert locks == {work / ".xv-account.lock" for work in works}, sorted(tree(out))
    assert [p for p in tree(tmp_path) if p.parent != tmp_path and not p.is_relative_to(out)] == []
    assert (out / "azure-prod/tmp/revert.json").read_bytes() == b'{"spoke3": {"subnets": ["sn0"]}}\n'


@pytest.mark.parametrize("which", list(COMMANDS))
@pytest.mark.parametrize("case", ["an escape character", "a line break", "a line separator"])
def test_a_yaml_path_with_a_control_character_makes_no_tag(run, arm, world, out, tmp_path, which, case):
    typed = {"an escape character": "disc\x1b[2Kovery.yaml", "a line break": "disc\novery.yaml",
             "a line separator": "disc\u2028overy.yaml"}[case]
    aw.write_yaml(tmp_path / typed, yaml_doc(out, world, tmp_folder_id="YAML_ID"))
    before = tree(tmp_path)

    r = command(run, arm, which, *((typed,) if which == "discovery" else ("--yaml_file", typed)))

    assert r.status == 1, r.output
    [line] = r.stdout.splitlines()
    assert line == (f"YAML File {repr(typed)[1:-1]}: the YAML path {typed!r} holds a control "
                    "character, the work-folder tag of terraform.tmp_folder_id YAML_ID"), line
    assert "Traceback" not in r.output and "\x1b" not in r.output and "\u2028" not in r.output
    assert without(tree(tmp_path), out, LOG_FOLDER.get(which)) == before
    assert [c for c in arm.calls if "/subscriptions/" in c.path] == []


# ---- folder names of the input ----------------------------------------------------------------------

# Characters no folder name of the input may hold, beside those of the tags above (escape, line end).
CONTROLS = {"NEL": "\x85", "CSI": "\x9b", "a line separator": "\u2028", "a paragraph separator": "\u2029",
            "a right-to-left override": "\u202e", "a first-strong isolate": "\u2068", "a tab": "\t"}


def account_name(doc, value):
    doc["account_info"][0]["account_name"] = value
    return "account_info[0].account_name"


def module_name(doc, value):
    doc["terraform"]["module_name"] = value
    return "terraform.module_name"


@pytest.mark.parametrize("which, key", [(which, account_name) for which in NAMED] +
                         [("discovery", module_name), ("prestage", module_name)])
@pytest.mark.parametrize("case", list(CONTROLS))
def test_a_folder_name_with_a_control_character_is_refused(run, arm, world, out, tmp_path, which, key, case):
    doc = yaml_doc(out, world)
    value = "azure" + CONTROLS[case] + "dev"
    where = key(doc, value)

    line = refused_before_any_write(run, arm, tmp_path, out, which, doc)

    assert f"{where} {value!r}" in line and "must be a plain folder name" in line, line
    assert CONTROLS[case] not in line
    assert [p for p in out.iterdir() if p.name.startswith("azure") and p.name != "azure-prod"] == []


# ---- one folder, one subscription -----------------------------------------------------------------

def same_name(out, doc):
    doc["account_info"][1]["account_name"] = "azure-dev"


def same_name_other_case_of_the_setting(out, doc):
    doc["terraform"]["account_folder"] = "NAME"
    doc["account_info"][1]["account_name"] = "azure-dev"


def linked_folder(out, doc):
    (out / "azure-dev").mkdir()
    (out / "azure-prod").rename(out.parent / "prod-kept")
    (out / "azure-prod").symlink_to(out / "azure-dev")


SHARED = {
    "the same account_name": (same_name, "account_info[0] (subscription '{0}') and account_info[1] "
                                         "(subscription '{1}') would share the account folder {out}/azure-dev"),
    "the same account_name, account_folder NAME": (same_name_other_case_of_the_setting,
                                                   "would share the account folder {out}/azure-dev"),
    "a folder linked to the other": (linked_folder, "would share the account folder {out}/azure-prod"),
}


@pytest.mark.parametrize("which", list(COMMANDS))
@pytest.mark.parametrize("case", list(SHARED))
def test_two_subscriptions_sharing_an_account_folder_are_refused(run, arm, world, out, tmp_path, which, case):
    change, said = SHARED[case]
    doc = yaml_doc(out, world)
    change(out, doc)

    line = refused_before_any_write(run, arm, tmp_path, out, which, doc)

    assert said.format(arm.SUB, aw.SUB2, out=out) in line, line


def test_one_subscription_listed_twice_keeps_its_one_folder(run, arm, world, out, tmp_path):
    """Two entries of one subscription share its folder, as a subscription listed twice is handled
    twice; only different subscriptions are kept apart."""
    doc = yaml_doc(out, world)
    twice = dict(doc["account_info"][0], vnets=[aw.vnet_entry("spoke2")])
    doc["account_info"].append(twice)
    aw.write_yaml(tmp_path / "discovery.yaml", doc)
    r = command(run, arm, "discovery")
    assert r.status == 0, r.output
    assert "would share" not in r.output
    assert (out / "azure-dev/spoke2.tf").is_file()


# ---- a work folder that the settings put outside its account ---------------------------------------

# The Azure settings laying azure-dev's work folder out beside the account folders, inside
# terraform_output, as a settings class of another layout could: the commands must find it outside its
# account folder.
ELSEWHERE = r"""
from xv.arm.res.Globals import Globals
_setup = Globals.setupAccountPath.__func__
def elsewhere(cls, accountPath, tmpFolderTag=None):
    _setup(cls, accountPath, tmpFolderTag)
    if accountPath.endswith("/azure-dev"):
        cls.tmpPath = accountPath + "/../elsewhere"
Globals.setupAccountPath = classmethod(elsewhere)
"""


@pytest.mark.parametrize("which, status, said", [
    ("discovery", 40, "account folder of subscription " + "00000000-0000-0000-0000-000000000001"),
    ("cleanup", 1, "; the account folder cannot be locked"),
])
def test_a_work_folder_outside_its_account_is_refused(run, arm, world, out, tmp_path, which, status, said):
    aw.write_yaml(tmp_path / "discovery.yaml", yaml_doc(out, world))

    r = command(run, arm, which, prelude=ELSEWHERE)

    assert r.status == status, r.output
    assert said in r.output and "lies outside the account folder" in r.output, r.output
    assert "Traceback" not in r.output
    assert not (out / "elsewhere").exists()
    assert (out / "azure-prod/tmp/revert.json").read_bytes() == b'{"spoke3": {"subnets": ["sn0"]}}\n'
    if which == "discovery":
        # the other account is written all the same, in its own work folder
        assert (out / "azure-prod/spoke3.tf").is_file()
        assert not (out / "azure-dev/spoke1.tf").exists()
    else:
        assert arm.writes() == []


# ---- the log folder is no account's and no module's ----------------------------------------------

def linked_to_the_log_folder(out, doc):
    (out / "log").mkdir()
    (out / "azure-dev").symlink_to(out / "log")
    return "account_info[0].account_name 'azure-dev'", "each account"


def account_named_log(out, doc):
    doc["account_info"][1]["account_name"] = "log"
    return "account_info[1].account_name 'log'", "each account"


def module_named_log(out, doc):
    doc["terraform"]["module_name"] = "log"
    return "terraform.module_name 'log'", "the module"


# (command, YAML change): the commands that make the folder refuse it, one line naming the key
LOG_FOLDER_REFUSED = [("discovery", account_named_log), ("cleanup", account_named_log),
                      ("discovery", module_named_log), ("discovery", linked_to_the_log_folder),
                      ("cleanup", linked_to_the_log_folder)]


@pytest.mark.parametrize("which, change", LOG_FOLDER_REFUSED,
                         ids=[f"{w}-{c.__name__}" for w, c in LOG_FOLDER_REFUSED])
def test_an_account_or_module_folder_that_is_the_log_folder_is_refused(run, arm, world, out, tmp_path, which,
                                                                       change):
    doc = yaml_doc(out, world)
    key, whose = change(out, doc)

    line = refused_before_any_write(run, arm, tmp_path, out, which, doc)

    assert line == (f"YAML File discovery.yaml: {key} would share the log folder {out}/log, where xv.log is "
                    f"written; {whose} needs a folder of its own"), line
    assert not (out / "log" / "xv.log").exists()


def by_subscription_id(doc):
    doc["terraform"]["account_folder"] = "id"


# The same names where the command makes no folder of them: account folders named by subscription id,
# the cleanup (no module folder) and the pre-staging (neither): the run goes on, its logs alone in the
# log folder.
LOG_NAME_TAKEN = [("discovery", account_named_log, by_subscription_id), ("cleanup", module_named_log, None),
                  ("prestage", account_named_log, None), ("prestage", module_named_log, None)]


@pytest.mark.parametrize("which, change, setting", LOG_NAME_TAKEN,
                         ids=[f"{w}-{c.__name__}" + ("-by-id" if s else "") for w, c, s in LOG_NAME_TAKEN])
def test_a_name_log_that_makes_no_folder_is_taken(run, arm, world, out, tmp_path, which, change, setting):
    doc = yaml_doc(out, world)
    change(out, doc)
    if setting:
        setting(doc)
    aw.write_yaml(tmp_path / "discovery.yaml", doc)

    r = command(run, arm, which, *NAMED[which][1:], *(("--dry_run",) if which != "discovery" else ()))

    assert r.status == 0, r.output
    assert "would share" not in r.output
    assert {p.name for p in (out / "log").iterdir()} <= {"xv.log", "xv.alert.log", ".xv-account.lock"}
    if which == "discovery":
        assert (out / aw.SUB2 / "spoke3.tf").is_file()
