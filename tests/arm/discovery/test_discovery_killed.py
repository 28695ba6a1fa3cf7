"""A discovery killed (SIGKILL) while it writes a file leaves that file as the previous run wrote it,
never half of it; the next run takes up the temporary file the killed one left and writes everything
as a run that was never interrupted."""
import signal
from pathlib import Path

import pytest

from fakes.hcl import assert_terraform_reads

# The process kills itself at the chosen point, so the order is exact without any waiting: either
# while the route tables are being written (half of their text given to the writer), or when a
# finished file is about to be put in place.
KILL = r"""
import os, signal
KIND, TARGET = {kind!r}, {target!r}
from xv.arm.terraform import Terraform

if KIND == "writing":
    write_tables = Terraform.routingTablesToHcl.__func__

    class HalfWritten:
        def __init__(self, tables):
            self.tables = tables
        def toHcl(self, f):
            import io
            text = io.StringIO()
            self.tables.toHcl(text)
            f.write(text.getvalue()[: len(text.getvalue()) // 2])
            f.flush()
            os.kill(os.getpid(), signal.SIGKILL)

    def routingTablesToHcl(cls, name, tables):
        if f"{{name}}.auto.tfvars" == TARGET.rsplit("/", 1)[-1]:
            tables = HalfWritten(tables)
        return write_tables(cls, name, tables)
    Terraform.routingTablesToHcl = classmethod(routingTablesToHcl)
else:
    real_replace = os.replace

    def replace(src, dst, *a, **k):
        if str(dst).endswith(TARGET):
            os.kill(os.getpid(), signal.SIGKILL)
        return real_replace(src, dst, *a, **k)
    os.replace = replace
"""


def files(root):
    return {str(p.relative_to(root)): p.read_bytes() for p in sorted(Path(root).rglob("*"))
            if p.is_file() and "log" not in p.relative_to(root).parts}


@pytest.mark.parametrize("kind, target", [
    ("writing", "azure-dev/spoke1.auto.tfvars"),
    ("replacing", "azure-dev/spoke1.tf"),
    ("replacing", "azure-dev/providers.tf"),
    ("replacing", "azure-dev/tmp/discovery.yaml"),
    ("replacing", "module_azure_brownfield_spoke_vnet/main.tf"),
])
def test_killed_while_writing_a_file(discovery, world, kind, target):
    discovery.write(world)
    r = discovery()
    assert r.status == 0, r.output
    before = files(discovery.output)

    r = discovery(prelude=KILL.format(kind=kind, target=target))
    assert r.status == -signal.SIGKILL, r.output
    assert (discovery.output / target).read_bytes() == before[target]
    # a finished temporary file stays behind the kill (the next run's to take up), a half text never
    assert bool(list(discovery.output.rglob(".xv-*.tmp"))) == (kind == "replacing")
    if target.endswith((".tf", ".tfvars")):
        assert_terraform_reads(discovery.output / target)

    r = discovery()
    assert r.status == 0, r.output
    assert files(discovery.output) == before
