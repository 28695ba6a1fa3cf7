"""Names from Azure are data: the discovery writes every VNet whose name can be used (digits first,
periods, CR, quotes in prefixes, colliding labels), reports each that cannot (ERROR naming it, status
40, the rest of the run complete), and never sends a request to another path than a resource id
names. A VNet whose files would replace the account folder's own files is refused, and every file is
replaced whole, never written through a link planted at its name. Every .tf and .tfvars reads back
in python-hcl2 and in Terraform itself."""
import hashlib
import os
import re
import shutil
from pathlib import Path

import hcl2
import pytest

import azure_world as aw
from fakes.hcl import assert_terraform_reads, hcl_text


def terraform_files(folder):
    return sorted(list(Path(folder).rglob("*.tf")) + list(Path(folder).rglob("*.tfvars")))


def read_all(folder):
    """Every .tf/.tfvars below folder parsed, each also checked by `terraform fmt`."""
    parsed = {}
    for path in terraform_files(folder):
        assert_terraform_reads(path)
        with open(path) as f:
            parsed[path.name] = hcl2.load(f)
    return parsed


def resources(parsed, kind):
    """{label: body} of every resource of a kind over all parsed files (labels unquoted); a label
    twice fails."""
    found = {}
    for doc in parsed.values():
        for block in doc.get("resource", []):
            for k, labels in block.items():
                if k.strip('"') != kind:
                    continue
                for label, body in labels.items():
                    label = label.strip('"')
                    assert label not in found, f"{kind} {label} twice"
                    found[label] = body
    return found


def tail(name):
    """The label rule's hashed tail for a name that cannot stand in an identifier."""
    return re.sub(r"[^A-Za-z0-9_-]", "_", name) + "_" + hashlib.sha1(name.encode()).hexdigest()[:8]


# ---- digits and periods: every listed VNet discovered, its three files agree ---------------------

@pytest.mark.parametrize("name, variable", [("1web", "route_tables_1web"),
                                            ("web.app", "route_tables_" + tail("web.app"))])
def test_digit_and_period_names_are_discovered_with_agreeing_files(discovery, arm, name, variable):
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-dev")
    aw.spoke(arm, world, arm.SUB, "rg1", name, account=account)
    discovery.write(world)
    r = discovery()
    assert r.status == 0, r.output
    folder = discovery.account("azure-dev")
    parsed = read_all(folder)

    module_file = parsed[f"{name}.tf"]
    assert [next(iter(v)).strip('"') for v in module_file["variable"]] == [variable]
    module = next(iter(module_file["module"][0].values()))
    assert module["route_tables"] == "${var." + variable + "}"
    tfvars = parsed[f"{name}.auto.tfvars"]
    assert list(tfvars) == [variable] and len(tfvars[variable]) == 1
    assert hcl_text(module["vnet_name"]) == name
    # the resource file and both scripts name the same addresses
    vnet_label = next(iter(resources({0: parsed[f"{name}-resources.tf"]}, "azurerm_virtual_network")))
    script = (folder / "terraform-import-subnets.sh").read_text()
    assert f"azurerm_virtual_network.{vnet_label} " in script
    for label in resources({0: parsed[f"{name}-resources.tf"]}, "azurerm_subnet"):
        assert f"azurerm_subnet.{label} " in script
        assert f"azurerm_subnet.{label}\n" in (folder / "tmp/terraform-undo-import-subnets.sh").read_text()


# ---- the hostile-name table ----------------------------------------------------------------------

LONG = "v" * 300
QUOTED_PREFIXES = ('10.40.0.0/16", "10.41.0.0/16', '10.42.0.0/16"', "10.43.0.0/16\\", "10.44.0.0/16\nx",
                   "${var.x}")


def hostile_world(arm):
    """One subscription: a plain VNet, VNets whose names can be used (CR in the name and group,
    quotes in the prefixes, two pairs whose subnet labels collide) and VNets whose names or groups
    cannot (each with the ERROR it must give)."""
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-dev")
    aw.spoke(arm, world, arm.SUB, "rg1", "plain", account=account)
    aw.spoke(arm, world, arm.SUB, 'rg\rlocals { injected = "pwn" }\r#', "cr\rname", prefixes=("10.5.0.0/16",),
             account=account)
    aw.spoke(arm, world, arm.SUB, "rg1", "quoted", prefixes=QUOTED_PREFIXES, subnets=0, route_tables=0,
             account=account)
    # VNet x-a subnet b and VNet x subnet a-b would both be azurerm_subnet "x-a-b"
    for vnet, subnet, n in (("x-a", "b", 60), ("x", "a-b", 61)):
        v = arm.vnet(arm.SUB, "rg1", vnet, prefixes=(f"10.{n}.0.0/16",))
        arm.subnet(v["id"], subnet, f"10.{n}.1.0/24")
        account["vnets"].append(vnet)
    unusable = {}
    for rg, name, error in (
            ("rg1", "back\\slash", "Vnet 'back\\\\slash': name holds a backslash"),
            ("rg1", "it's", "Vnet \"it's\": name holds a quote"),
            ("rg1", "..", "Vnet '..': name cannot be a segment of a request path"),
            ("rg1", ".", "Vnet '.': name cannot be a segment of a request path"),
            ("rg1", LONG, f"Vnet '{LONG}': name is too long for a file name (300 bytes)"),
            ("..", "in-dotdot-group", "Vnet 'in-dotdot-group': resource group '..' cannot be a segment"),
            ("rg'q", "in-quoted-group", "Vnet 'in-quoted-group': resource group \"rg'q\" holds a quote"),
    ):
        arm.group(arm.SUB, rg)
        v = arm.vnet(arm.SUB, rg, name, prefixes=("10.90.0.0/16",))
        arm.subnet(v["id"], "s", "10.90.1.0/24")
        account["vnets"].append(name)
        unusable[name] = error
    return world, unusable


def allowed_path(path, groups):
    """A request path the discovery may send: the identity endpoints, the subscription's listings,
    a gateway listing of a group whose name is a usable segment, Resource Graph."""
    sub = r"/subscriptions/[0-9a-f-]{36}"
    if re.fullmatch(r"/[^/]+/(v2\.0/\.well-known/openid-configuration|oauth2/v2\.0/token)", path):
        return True
    if path == "/providers/Microsoft.ResourceGraph/resources":
        return True
    if re.fullmatch(sub + r"/(resourcegroups|providers/Microsoft\.Network/(virtualNetworks|routeTables))", path):
        return True
    m = re.fullmatch(sub + r"/resourceGroups/(.+)/providers/Microsoft\.Network/virtualNetworkGateways", path)
    return bool(m) and m.group(1) in groups and m.group(1) not in (".", "..") and "/" not in m.group(1)


def test_hostile_names(discovery, arm):
    world, unusable = hostile_world(arm)
    discovery.write(world)
    r = discovery()
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    log = (discovery.output / "log/xv.log").read_text()
    for name, error in unusable.items():
        assert error in log, error
    assert "resource group '..' cannot be a segment of a request path -- its gateways not listed" in log
    # no log line was forged: every line of the log is a record of its own
    assert "\r" not in log and not any(line.startswith("locals") for line in log.splitlines())

    folder = discovery.account("azure-dev")
    written = sorted(p.name[:-len("-resources.tf")] for p in folder.glob("*-resources.tf"))
    assert written == sorted(["plain", "cr\rname", "quoted", "x-a", "x"])
    read_all(discovery.output / "module_azure_brownfield_spoke_vnet")
    parsed = read_all(folder)

    # exactly the expected resources: one network and its subnets per written VNet, labels unique
    vnets = resources(parsed, "azurerm_virtual_network")
    assert sorted(hcl_text(v["name"]) for v in vnets.values()) == sorted(written)
    subnets = resources(parsed, "azurerm_subnet")
    pairs = sorted((hcl_text(s["virtual_network_name"]), hcl_text(s["name"])) for s in subnets.values())
    assert pairs == sorted([("plain", "sn0"), ("plain", "sn1"), ("plain", "sn2"), ("cr\rname", "sn0"),
                            ("cr\rname", "sn1"), ("cr\rname", "sn2"), ("x-a", "b"), ("x", "a-b")])
    assert "x-a-b" in subnets and len([k for k in subnets if k.startswith("x-a-b")]) == 2
    # no locals or other block smuggled in by a name
    for name, doc in parsed.items():
        assert not set(doc) & {"locals", "data", "output", "import"}, (name, set(doc))

    # each import goes to its own address, the undo script takes out the same ones
    script = (folder / "terraform-import-subnets.sh").read_text()
    addresses = re.findall(r"^terraform import (\S+) ", script, re.M)
    assert len(addresses) == len(set(addresses)) == len(vnets) + len(subnets)
    undo = re.findall(r"^terraform state rm (\S+)$", (folder / "tmp/terraform-undo-import-subnets.sh").read_text(), re.M)
    assert sorted(undo) == sorted(addresses)

    # the prefixes reach both lists as the texts Azure gave, one member each
    module = next(iter(parsed["quoted.tf"]["module"][0].values()))
    assert [hcl_text(p) for p in module["vnet_cidr"]] == list(QUOTED_PREFIXES)
    network = next(iter(resources({0: parsed["quoted-resources.tf"]}, "azurerm_virtual_network").values()))
    assert [hcl_text(p) for p in network["address_space"]] == list(QUOTED_PREFIXES)
    # the comment line keeps the CR escaped
    first = (folder / "cr\rname.tf").read_text().splitlines()[0]
    assert first.startswith("# VNet cr\\x0dname of resource group rg\\x0dlocals")

    # every request went to a path that a resource id (or a listing) names
    groups = {rg for (_, rg) in arm_groups(arm)}
    stray = [c.path for c in arm.calls if not allowed_path(c.path, groups)]
    assert stray == []


def arm_groups(arm):
    return {(rid.split("/")[2], rid.split("/")[4]) for rid in arm.snapshot()
            if rid.lower().count("/") == 4 and "/resourcegroups/" in rid.lower()}


# ---- no VNet file over a file of the account folder ------------------------------------------------

# VNet names whose files would replace one of the account folder's own files, with that file
ACCOUNT_FILE_NAMES = {"main": "main.tf", "providers": "providers.tf", "versions": "versions.tf",
                      "variables": "variables.tf", "terraform": "terraform.auto.tfvars",
                      "subnet-associations": "subnet-associations.tf",
                      "main-rtb-associations": "main-rtb-associations.tf"}


def written_files(root):
    """{relative path: bytes} of every file below root but the logs and the YAML's copy, which differ
    between runs of different YAML files."""
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*"))
            if p.is_file() and p.parts[len(Path(root).parts)] != "log" and p.name != "discovery.yaml"}


@pytest.mark.parametrize("onboard, tf_cloud", [(True, True), (False, False)])
def test_vnets_named_after_account_files_are_refused(discovery, world, arm, onboard, tf_cloud):
    for i, name in enumerate(ACCOUNT_FILE_NAMES):
        aw.spoke(arm, world, arm.SUB, "rg1", name, prefixes=(f"10.{100 + i}.0.0/16",), listed=False)
    doc = aw.yaml_doc(discovery.output, world)
    doc["terraform"]["tf_cloud"] = tf_cloud
    doc["account_info"][0]["onboard_account"] = onboard
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    without = written_files(discovery.output)

    shutil.rmtree(discovery.output)
    doc["account_info"][0]["vnets"] += [aw.vnet_entry(name) for name in ACCOUNT_FILE_NAMES]
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    log = (discovery.output / "log/xv.log").read_text()
    for name, file in ACCOUNT_FILE_NAMES.items():
        assert f"**Error** Vnet '{name}' would write '{file}', a file of the account folder itself -- skipped" in log
    assert written_files(discovery.output) == without
    assert [c[1]["vnet_name"] for c in discovery.calls() if c[0] == "generateVnetTf"] == ["spoke1", "spoke2", "spoke3"]
    read_all(discovery.output / "azure-dev")


# ---- generated files are replaced, never written through a hard link ----------------------------

LINKED = ["azure-dev/spoke1.tf", "azure-dev/spoke1-resources.tf", "azure-dev/spoke1.auto.tfvars",
          "azure-dev/terraform.tfvars", "azure-dev/versions.tf", "azure-dev/providers.tf",
          "azure-dev/variables.tf", "azure-dev/terraform-import-subnets.sh", "azure-dev/tmp/discovery.yaml",
          "azure-dev/tmp/terraform-undo-import-subnets.sh", "module_azure_brownfield_spoke_vnet/main.tf",
          "module_azure_brownfield_spoke_vnet/versions.tf"]


def test_a_hard_link_at_a_generated_file_leaves_the_outside_file_alone(discovery, world, tmp_path):
    discovery.write(world)
    r = discovery()
    assert r.status == 0, r.output
    expected = {p: (discovery.output / p).read_bytes() for p in LINKED}

    shutil.rmtree(discovery.output)
    outside = tmp_path / "outside"
    outside.mkdir()
    for i, p in enumerate(LINKED):
        victim = outside / f"{i}.txt"
        victim.write_text(f"# theirs {i}\n")
        (discovery.output / p).parent.mkdir(parents=True, exist_ok=True)
        os.link(victim, discovery.output / p)
    r = discovery()
    assert r.status == 0, r.output
    for i, p in enumerate(LINKED):
        assert (outside / f"{i}.txt").read_text() == f"# theirs {i}\n", p
        assert (discovery.output / p).read_bytes() == expected[p], p
        assert (discovery.output / p).stat().st_nlink == 1, p
    assert not list(discovery.output.rglob(".xv-*.tmp"))
    read_all(discovery.output)
