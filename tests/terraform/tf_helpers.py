"""Helpers of the AWS Terraform writer's tests."""
import subprocess

import hcl2

VPC = "vpc-0a1b2c3d4e5f60718"
REGION = "us-east-1"


def assert_hcl(path, terraform=True):
    """The file parses as HCL2 and (unless terraform=False) Terraform itself reads it; returns the
    parsed content."""
    from pathlib import Path

    from fakes.hcl import assert_terraform_reads

    if terraform:
        assert_terraform_reads(Path(path))
    with open(path) as f:
        return hcl2.load(f)


def assert_bash(path):
    proc = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def snapshot(folder):
    """Every file under folder with its bytes, to show that nothing changed."""
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def _bare(label):
    return label[1:-1] if label.startswith('"') and label.endswith('"') else label


def resources(parsed):
    """(type, name) of every resource block that hcl2 parsed, labels without quotes (newer
    python-hcl2 versions keep them)."""
    return [(_bare(t), _bare(n)) for block in parsed.get("resource", []) for t, named in block.items()
            for n in named]
