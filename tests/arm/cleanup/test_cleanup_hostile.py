"""Hostile input to the cleanup: values of the wrong type or form, account names that leave
terraform_output, symbolic links planted below it, names from Azure that cannot go into a request path,
and secrets echoed by a failing service. Each ends with one line (status 1, nothing changed) or an
ERROR for the resource concerned (status 40), never a traceback, never a request to another path,
never a secret in any output."""
from urllib.parse import quote, quote_plus

import pytest

import azure_cleanup_world as cw
import azure_world as aw
from armclean_helpers import assert_clean_output, changes, deletes, quoting_launcher, rid

S1 = "00000000-0000-0000-0000-000000000001"


def edit(doc, case):
    account = doc["account_info"][0]
    cred = next(iter(doc["azure_cred"].values()))
    if case == "subscription id a number":
        account["subscription_id"] = 1
    elif case == "subscription id not a GUID":
        account["subscription_id"] = "sub-1"
    elif case == "account_name ../../victim":
        account["account_name"] = "../../victim"
    elif case == "account_name with a slash":
        account["account_name"] = "a/b"
    elif case == "account_name ..":
        account["account_name"] = ".."
    elif case == "vnet_name a number":
        account["vnets"][0]["vnet_name"] = 5
    elif case == "cleanup a text":
        doc["cleanup"] = "all"
    elif case == "resources of numbers":
        doc["cleanup"] = {"resources": [1]}
    elif case == "delete_vnet_lock a text":
        doc["cleanup"] = {"delete_vnet_lock": "yes"}
    elif case == "default_route_table a list":
        doc["prestage"] = {"default_route_table": ["a"]}
    elif case == "default_route_table with a slash":
        doc["prestage"] = {"default_route_table": "x/../y"}
    elif case == "secret_env a list":
        cred["arm_application_secret_env"] = ["X"]
    elif case == "arm_subscription_id not GUIDs":
        cred["arm_subscription_id"] = ["nope"]
    elif case == "terraform_output a number":
        doc["terraform"]["terraform_output"] = 5


@pytest.mark.parametrize("case, expected", [
    ("subscription id a number", "account_info[0].subscription_id must be a subscription id"),
    ("subscription id not a GUID", "account_info[0].subscription_id must be a subscription id"),
    ("account_name ../../victim", "account_info[0].account_name '../../victim' must be a plain folder name"),
    ("account_name with a slash", "account_info[0].account_name 'a/b' must be a plain folder name"),
    ("account_name ..", "account_info[0].account_name '..' is no folder name"),
    ("vnet_name a number", "account_info[0].vnets[0].vnet_name must be a text"),
    ("cleanup a text", "cleanup must be a mapping"),
    ("resources of numbers", "cleanup.resources must be a list of step names"),
    ("delete_vnet_lock a text", "cleanup.delete_vnet_lock must be true or false"),
    ("default_route_table a list", "prestage.default_route_table must be a route-table name"),
    ("default_route_table with a slash", "prestage.default_route_table must be a route-table name"),
    ("secret_env a list", "azure_cred.app.arm_application_secret_env must be a text"),
    ("arm_subscription_id not GUIDs", "azure_cred.app.arm_subscription_id must be a subscription id"),
    ("terraform_output a number", "terraform.terraform_output must be a folder path"),
])
def test_wrong_value_is_one_line_naming_the_key_and_nothing_changes(app, arm, cleanup, tmp_path, case, expected):
    victim = tmp_path.parent / "victim" / "tmp" / "revert.json"
    victim.parent.mkdir(parents=True, exist_ok=True)
    victim.write_text("keep")
    doc = cleanup.write(app.world, azure_cred={"app": aw.credential(arm, [S1, aw.SUB2])})
    edit(doc, case)
    aw.write_yaml(cleanup.yaml, doc)
    r = cleanup()
    assert r.status == 1, r.output
    lines = [line for line in r.stdout.splitlines() if line]
    assert len(lines) == 1 and lines[0].startswith("YAML File discovery.yaml: " + expected), r.output
    assert_clean_output(r, arm)
    assert changes(arm) == []
    assert victim.read_text() == "keep"
    assert (cleanup.output / "azure-app/tmp/revert.json").exists()


@pytest.mark.parametrize("where", ["log", "azure-app", "azure-app/tmp", "azure-app/tmp/revert.json",
                                   "azure-app/tmp/cleanup-record.json"])
def test_a_link_below_terraform_output_is_never_written_through(app, arm, cleanup, tmp_path, where):
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    (elsewhere / "keep").write_text("keep")
    link = cleanup.output / where
    if link.exists():
        if link.is_dir():
            for p in sorted(link.rglob("*"), reverse=True):
                p.unlink() if p.is_file() else p.rmdir()
            link.rmdir()
        else:
            link.unlink()
    link.parent.mkdir(parents=True, exist_ok=True)
    target = elsewhere / "keep" if where.endswith(".json") else elsewhere
    link.symlink_to(target)
    cleanup.write(app.world)
    r = cleanup()
    assert "Traceback" not in r.output, r.output
    assert sorted(p.name for p in elsewhere.iterdir()) == ["keep"] and (elsewhere / "keep").read_text() == "keep"
    assert link.is_symlink()
    assert "symbolic link" in r.output, r.output
    if where in ("log", "azure-app", "azure-app/tmp"):
        # found before anything is logged or changed: one line, status 1
        assert r.status == 1, r.output
        assert len([line for line in r.stdout.splitlines() if line]) == 1
        assert changes(arm) == []
    else:
        # the revert record stops its subscription, the cleanup record the run, before the first change;
        # the run ends 40
        assert r.status == 40, r.output
        assert deletes(arm) == []


def test_hostile_names_from_azure_are_errors_and_never_reach_a_request(arm, cleanup):
    """VNets listed in the YAML whose names cannot go into a request path or a query, and a staged
    table whose tag names a dot original: each is an ERROR and skipped; app1 is cleaned."""
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    app = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16", tables=("app1-rt",), account=account)
    cw.cut_over(arm, app["id"])
    hostile = ["a\\b", "it's", "..", ".", "x\ry", "v" * 300]
    arm.group(arm.SUB, "rg-bad")
    for name in hostile:
        arm.seed(f"/subscriptions/{arm.SUB}/resourceGroups/rg-bad/providers/Microsoft.Network/virtualNetworks/"
                 f"{quote(name, safe='')}" if name in ("..", ".") else
                 f"/subscriptions/{arm.SUB}/resourceGroups/rg-bad/providers/Microsoft.Network/virtualNetworks/{name}",
                 {"location": "eastus", "properties": {"addressSpace": {"addressPrefixes": ["10.9.0.0/16"]}}})
        account["vnets"].append(name)
    # peerings of app1 whose names cannot go into a request path
    hub = cw.er_hub(arm, arm.SUB, "rg-hub")
    for name in ("..", "p" * 300):
        arm.peering(app["id"], name, hub["id"], peeringState="Connected")
    arm.route_table(arm.SUB, "rg-app", "dots", tags={"Org_RT": "org_.."})
    arm.subnet(app["id"], "odd", "10.1.99.0/24", route_table=f"/subscriptions/{arm.SUB}/resourceGroups/rg-app/"
                                                            "providers/Microsoft.Network/routeTables/dots")
    cleanup.write(world)
    r = cleanup()
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = [line for line in r.stderr.splitlines() if "**Error**" in line]
    assert any("route table rg-app:.. skipped" in line for line in errors), errors
    skipped = [line for line in errors if "skipped" in line and "VNet" in line]
    assert len(skipped) >= 4, errors
    assert not any("\r" in line for line in r.stderr.splitlines())
    assert any("peering name '..' would name another resource" in line for line in errors), errors
    assert any("peering name 'ppppp" in line and "longer than Azure allows" in line for line in errors), errors
    assert not [c.path for c in arm.calls if "rg-bad" in c.path.lower() or "p" * 100 in c.path
                or c.path.lower().rstrip("/").endswith(("/virtualnetworkpeerings", "/virtualnetworks"))
                and c.method != "GET"]
    assert not [c.path for c in arm.calls if c.path.lower().endswith("/virtualnetworks/app1")
                and c.method == "GET"]  # a ".." peering read would have reached the VNet itself
    assert rid(S1, "rg-app", "routeTables", "app1-rt") in deletes(arm)
    assert not [p for p in deletes(arm) if p.endswith("/routetables") or p.endswith("/virtualnetworks")]


SECRET = 'p@ss"&w rd/+%'


def test_secret_echoed_by_resource_manager_is_masked_in_every_form(arm, cleanup):
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-app")
    app = cw.vnet(arm, world, arm.SUB, "rg-app", "app1", "10.1.0.0/16", tables=("app1-rt",), account=account)
    cw.cut_over(arm, app["id"])
    arm.principal(arm.TENANT, arm.CLIENT, SECRET, (arm.SUB,))
    forms = [SECRET, quote(SECRET, safe=""), quote_plus(SECRET), SECRET.replace('"', '\\"')]
    arm.on("DELETE", "*/routetables/app1-rt", arm.Error(409, "Conflict", "echo " + " | ".join(forms)))
    cleanup.write(world)
    r = cleanup(env={aw.SECRET_ENV: SECRET})
    assert r.status == 40, r.output
    texts = [r.output, cleanup.logs()]
    assert "echo ************" in r.stderr
    for form in forms:
        assert not any(form in t for t in texts), form
    assert "Traceback" not in r.output


UNFORESEEN = r"""
import os, sys, time
time.sleep = lambda seconds: None
sys.argv = ["xv.arm.cleanup"] + sys.argv[1:]
import xv.arm._cleanup as command

def broken():
    raise RuntimeError("context broke on " + os.environ["XV_ARM_CLIENT_SECRET"])

command.ConfigContext = broken
from xv._launch import launch
launch("xv.arm._cleanup", "xv.arm.cleanup")
"""


def test_unforeseen_error_is_one_masked_line_and_status_1(app, arm, cleanup, run):
    cleanup.write(app.world)
    r = run.code(UNFORESEEN, "--yaml_file", cleanup.yaml.name, env=cleanup.env())
    assert r.status == 1, r.output
    assert r.stderr.splitlines()[-1] == ("**Error** the run stopped on an unforeseen error: RuntimeError: "
                                         "context broke on ************")
    assert_clean_output(r, arm, cleanup.logs())
    assert changes(arm) == []


def test_identity_refusal_echoing_the_secret_encoded_is_masked(app, arm, cleanup, run):
    cleanup.write(app.world)
    # the refusal quotes the secret URL-encoded and JSON-escaped
    refusal = 'f"refused client_secret={quote_plus(s)} or {quote(s, safe=\'\')} in {json.dumps(s)}"'
    r = run.code(quoting_launcher(refusal), "--yaml_file", cleanup.yaml.name,
                 env={**cleanup.env(), aw.SECRET_ENV: SECRET})
    assert r.status == 1, r.output
    assert "refused client_secret=************ or ************ in \"************\"" in r.stderr, r.output
    texts = [r.output, cleanup.logs()]
    for form in (SECRET, quote(SECRET, safe=""), quote_plus(SECRET), SECRET.replace('"', '\\"')):
        assert not any(form in t for t in texts), form
    assert changes(arm) == []
