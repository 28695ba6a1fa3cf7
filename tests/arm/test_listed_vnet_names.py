"""A VNet name the YAML lists that no VNet of its subscription holds (a typo, a name of another
subscription, the name in another letter case) is named by every Azure command that takes the YAML's
VNet lists: one ERROR per name (naming the VNets whose names differ from it only in letter case),
status 40, and the other listed VNets handled as ever. Names stay compared exactly: a VNet whose name
differs only in letter case is never touched for the listed name. (The staging command, which takes its
own YAML, has its case in tests/arm/stage/test_stage.py.)"""
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

import azure_world as aw  # noqa: E402

# Runs `python -m <command> <args>` with the SDK's waits patched away.
DRIVER = r"""
import runpy, sys, time
time.sleep = lambda seconds: None
command = sys.argv[1]
sys.argv = [command] + sys.argv[2:]
runpy.run_module(command, run_name="__main__")
"""

ADDED = "10.250.0.0/24"  # every listed VNet's qrvn_cidr in azure_world's YAML


def subnet_table(arm, vnet_id):
    ref = arm.get(vnet_id + "/subnets/sn0")["properties"].get("routeTable")
    return ref["id"].rsplit("/", 1)[-1] if ref else None


# What each command does to a VNet it handles, read back per VNet (sub, rg, name, id):
# discovery writes <vnet>.tf into the account folder; pre-staging puts sn0 (no table) under
# <vnet>-prestage; cleanup deletes the pre-staging table <vnet>-prestage (seeded for every VNet);
# vnet_cidr_ops adds the listed CIDR to the address space.
def discovered(arm, out, vnet):
    return any(out.glob(f"*/{vnet['name']}.tf"))


def prestaged(arm, out, vnet):
    return subnet_table(arm, vnet["id"]) == f"{vnet['name']}-prestage"


def cleaned(arm, out, vnet):
    return arm.get(vnet["id"].split("/providers/")[0] + f"/providers/Microsoft.Network/routeTables/"
                   f"{vnet['name']}-prestage") is None


def widened(arm, out, vnet):
    return ADDED in arm.get(vnet["id"])["properties"]["addressSpace"]["addressPrefixes"]


COMMANDS = {
    "discovery": (("xv.arm.discovery", "discovery.yaml"), discovered),
    "prestage": (("xv.arm.prestage", "--yaml_file", "discovery.yaml"), prestaged),
    "cleanup": (("xv.arm.cleanup", "--yaml_file", "discovery.yaml"), cleaned),
    "vnet_cidr_ops": (("xv.arm.vnet_cidr_ops", "discovery.yaml"), widened),
}

# The first subscription's list (it holds spoke1, spoke2 and the unlisted bystander; spoke3 is the
# second subscription's) and the ERROR texts it makes, {sub} its subscription. spoke1 is never listed
# exactly, so spoke2 (and the second subscription's spoke3) are the only VNets handled.
CASES = {
    "a typo": (["spoke-1", "spoke2"], ["vnet spoke-1 not found in subscription {sub}"]),
    "another letter case": (["Spoke1", "spoke2"], [
        "vnet Spoke1 not found in subscription {sub}; a VNet named 'spoke1' exists (names are compared exactly)"]),
    "a VNet of the other subscription": (["spoke3", "spoke2"], ["vnet spoke3 not found in subscription {sub}"]),
    "two of them, each listed twice": (["SPOKE1", "spoke2", "spoke-9", "SPOKE1", "spoke-9"], [
        "vnet SPOKE1 not found in subscription {sub}; a VNet named 'spoke1' exists (names are compared exactly)",
        "vnet spoke-9 not found in subscription {sub}"]),
    "two VNets in other letter cases": (["Spoke1", "spoke2"], [
        "vnet Spoke1 not found in subscription {sub}; VNets named 'spoke1', 'SPOKE1' exist "
        "(names are compared exactly)"]),
}


@pytest.fixture
def world(arm):
    """azure_world's standard world, every VNet with its pre-staging table "<vnet>-prestage" (the
    cleanup deletes those of the VNets it handles)."""
    world = aw.standard(arm)
    for (sub, name), ids in world.vnet_ids.items():
        for vnet_id in ids:
            arm.route_table(sub, vnet_id.split("/")[4], f"{name}-prestage")
    return world


def vnets(arm, world):
    """Every VNet of the world: its subscription, name and id."""
    return [{"sub": sub, "name": name, "id": vnet_id}
            for (sub, name), ids in world.vnet_ids.items() for vnet_id in ids]


@pytest.mark.parametrize("which", list(COMMANDS))
@pytest.mark.parametrize("case", list(CASES))
def test_a_listed_name_no_vnet_holds_is_named_and_the_others_go_on(run, arm, world, tmp_path, which, case):
    listed, said = CASES[case]
    if case == "two VNets in other letter cases":
        aw.spoke(arm, world, arm.SUB, "rg9", "SPOKE1", prefixes=("10.8.0.0/16",), listed=False)
        arm.route_table(arm.SUB, "rg9", "SPOKE1-prestage")
    out = tmp_path / "out"
    doc = aw.yaml_doc(out, world, cleanup={})
    doc["account_info"][0]["vnets"] = [aw.vnet_entry(name) for name in listed]
    aw.write_yaml(tmp_path / "discovery.yaml", doc)
    argv, handled = COMMANDS[which]

    r = run.code(DRIVER, *argv, env={**arm.env(), **aw.secret_env(arm)})

    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = [line.strip() for line in r.output.splitlines() if "**Error**" in line]
    assert errors == ["**Error** " + text.format(sub=arm.SUB) for text in said], r.output
    assert {v["name"] for v in vnets(arm, world) if handled(arm, out, v)} == {"spoke2", "spoke3"}
    # no request names a VNet of the first subscription but spoke2: a name differing in letter case
    # reaches no VNet (Azure's paths would take it for the VNet it differs from)
    touched = {m.group(1).lower() for c in arm.calls
               for m in [re.search(rf"/subscriptions/{arm.SUB}/resourcegroups/[^/]+/providers/"
                                   r"microsoft\.network/virtualnetworks/([^/?]+)", c.path.lower())] if m}
    assert touched <= {"spoke2"}, touched
