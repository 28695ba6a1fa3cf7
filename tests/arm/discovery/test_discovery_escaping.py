"""Values from Azure reach the Terraform files as HCL strings that read back as the same text, and the
scripts as shell words."""
import shlex
import subprocess

import hcl2

import azure_world as aw
from fakes.hcl import assert_terraform_reads, hcl_text

TRICKY = 'say "hi" \\ to ${var.x} and %{if y} \n next\tline'


def test_tags_and_ids_escaped(discovery, arm):
    world = aw.World(arm)
    account = world.account(arm.SUB, "azure-dev")
    aw.spoke(arm, world, arm.SUB, "rg(x)", "odd", tags={"note": TRICKY}, account=account)
    discovery.write(world)
    r = discovery()
    assert r.status == 0, r.output
    folder = discovery.account("azure-dev")
    for path in folder.glob("*.tf*"):
        assert_terraform_reads(path)
    with open(folder / "odd.tf") as f:
        module = next(iter(hcl2.load(f)["module"][0].values()))
    with open(folder / "odd-resources.tf") as f:
        vnet = next(iter(hcl2.load(f)["resource"][0]['"azurerm_virtual_network"'].values()))
    for tags in (module["tags"], vnet["tags"]):
        assert [hcl_text(v) for v in tags.values()] == [TRICKY]

    vnet_id = f"/subscriptions/{arm.SUB}/resourceGroups/rg(x)/providers/Microsoft.Network/virtualNetworks/odd"
    script = folder / "terraform-import-subnets.sh"
    for path in (script, folder / "tmp/terraform-undo-import-subnets.sh"):
        assert subprocess.run(["bash", "-n", str(path)]).returncode == 0
    imports = [shlex.split(line) for line in script.read_text().splitlines() if line.startswith("terraform")]
    assert imports[0][:2] == ["terraform", "import"] and imports[0][3] == vnet_id
    assert [words[3] for words in imports[1:]] == [f"{vnet_id}/subnets/sn{i}" for i in range(3)]
