"""What the discovery writes per VNet does not grow with the subscription: each VNet adds its lines at
the end of the two import scripts (terraform-import-subnets.sh and the work folder's undo script) and
two lines to the note of their appends; no script is written whole again for it. The bytes are
counted as the discovery benchmark counts them (its COUNTER, the interpreter's audit events of the
command's process), the command run against the Resource Manager stand-in."""
import importlib.machinery
import json
import re
import subprocess
import types
from pathlib import Path

import azure_world as aw

BENCH = Path(__file__).resolve().parents[3] / "bench" / "azure_discovery_bench.py"
SIZES = (10, 50, 100)
SUBNETS = 3
# A writer that rewrites the scripts whole for each VNet writes, per VNet, about half of what the
# scripts hold at the end: at 100 VNets some 9 times what it writes per VNet at 10. A writer that
# appends writes the same per VNet at every size (a little less as the files written once per run
# weigh less).
FLAT = 1.2


def bench():
    loader = importlib.machinery.SourceFileLoader("azure_discovery_bench", str(BENCH))
    module = types.ModuleType(loader.name)
    module.__file__ = str(BENCH)
    loader.exec_module(module)
    return module


def test_the_bytes_written_per_vnet_stay_flat_from_10_to_100_vnets(arm, run, tmp_path):
    driver = bench().DRIVER
    per_vnet, written, accounts = {}, {}, {}
    for n in SIZES:
        arm.reset()
        world = aw.scale(arm, n, subnets=SUBNETS)
        out, count = tmp_path / f"out-{n}", tmp_path / f"count-{n}.json"
        yaml = tmp_path / f"discovery-{n}.yaml"
        aw.write_yaml(yaml, aw.yaml_doc(out, world))
        r = run.code(driver, yaml.name, env={**aw.secret_env(arm), "XV_COUNT_FILE": str(count),
                                             "XV_COUNT_FOLDER": str(out)})
        assert r.status == 0, r.output
        written[n] = json.loads(count.read_text())
        per_vnet[n] = {kind: b / n for kind, b in written[n].items()}
        accounts[n] = out / "azure-bench"

    small = per_vnet[SIZES[0]]
    for n in SIZES[1:]:
        for kind in ("scripts", "note", "other"):
            assert per_vnet[n][kind] <= FLAT * small[kind], (kind, n, per_vnet)
    for n in SIZES:
        # each byte of the scripts and of the note written once, and every VNet's lines there
        scripts = [accounts[n] / "terraform-import-subnets.sh", accounts[n] / "tmp/terraform-undo-import-subnets.sh"]
        assert written[n]["scripts"] == sum(p.stat().st_size for p in scripts)
        assert written[n]["note"] == (accounts[n] / "tmp/.xv-script-appends").stat().st_size
        assert len(re.findall(r"^terraform import \S*azurerm_virtual_network\.", scripts[0].read_text(), re.M)) == n
        assert len(re.findall(r"^terraform state rm \S*azurerm_virtual_network\.", scripts[1].read_text(), re.M)) == n
        for path in scripts:
            assert subprocess.run(["bash", "-n", str(path)]).returncode == 0, path
