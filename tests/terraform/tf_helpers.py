"""Helpers of the AWS Terraform writer's tests."""
import subprocess

import hcl2

VPC = "vpc-0a1b2c3d4e5f60718"
REGION = "us-east-1"


def assert_hcl(path):
    """The file parses as HCL2; returns the parsed content."""
    with open(path) as f:
        return hcl2.load(f)


def assert_bash(path):
    proc = subprocess.run(["bash", "-n", str(path)], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


def snapshot(folder):
    """Every file under folder with its bytes, to show that nothing changed."""
    return {p.relative_to(folder): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}
