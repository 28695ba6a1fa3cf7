"""Commenting out the internet-gateway id lines of the VPC Terraform files and putting them back."""
import pytest

# name -> (content as bytes, content once the igw_id lines are commented)
VPC_FILES = {
    "aws-us-east-1-vpc-a.tf": (
        b'module "vpc" {\n'
        b'  igw_id = "igw-1"\n'          # leading spaces go with the match
        b'\tigw_id = "igw-tab"\n'        # a tab keeps the line as it is
        b'  # igw_id = "x"\n'             # text before igw_id keeps the line as it is
        b'  name = "igw_id"\n'
        b'igw_id_extra = 1\n'            # a longer word that begins with igw_id
        b'   igw_id = "igw-2"\n',         # a second igw_id line
        b'module "vpc" {\n'
        b'#igw_id = "igw-1"\n'
        b'\tigw_id = "igw-tab"\n'
        b'  # igw_id = "x"\n'
        b'  name = "igw_id"\n'
        b'#igw_id_extra = 1\n'
        b'#igw_id = "igw-2"\n',
    ),
    # Windows line ends stay as they were read; a file without igw_id is written anew unchanged
    "aws-us-west-2-vpc-b.tf": (b'a = 1\r\n  igw_id = "igw-3"\r\nb = 2', b'a = 1\r\n#igw_id = "igw-3"\r\nb = 2'),
    "aws-us-west-2-vpc-c.tf": (b"no gateway here\n", b"no gateway here\n"),
}
# files neither function touches
OTHERS = {
    "aws-us-east-1-vpc-d.tf.destroy": b'  igw_id = "igw-4"\n',
    "main.tf": b'  igw_id = "igw-5"\n',
}

DRIVER = """
import logging, sys
logging.basicConfig(level=logging.INFO, stream=sys.stdout, format="%(message)s")
import xv._tfhooks as hooks
hooks.Globals.setDryRun(sys.argv[2] == "dry")
getattr(hooks, sys.argv[1])()
"""


@pytest.fixture
def folder(tmp_path):
    for name, (content, _) in VPC_FILES.items():
        (tmp_path / name).write_bytes(content)
    for name, content in OTHERS.items():
        (tmp_path / name).write_bytes(content)
    return tmp_path


def state(folder):
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file()}


def call(run, function, dry=False):
    res = run.code(DRIVER, function, "dry" if dry else "real")
    assert res.status == 0, res.output
    return sorted(res.stdout.splitlines())


def test_cigwid_comments_the_lines_and_rigwid_gives_every_file_back(run, folder):
    original = state(folder)
    arrows = sorted(f"{n} -> {n}.igwid" for n in VPC_FILES)
    assert call(run, "cigwid") == arrows
    commented = state(folder)
    assert commented == {**OTHERS,
                         **{n: c for n, (_, c) in VPC_FILES.items()},
                         **{n + ".igwid": c for n, (c, _) in VPC_FILES.items()}}

    # a second run finds every kept copy and changes nothing
    assert call(run, "cigwid") == sorted(f"{n}.igwid already exists" for n in VPC_FILES)
    assert state(folder) == commented

    assert call(run, "rigwid") == sorted(f"{n}.igwid -> {n}" for n in VPC_FILES)
    assert state(folder) == original  # byte for byte, no kept copy left

    assert call(run, "rigwid") == []
    assert state(folder) == original


def test_dry_runs_log_the_same_lines_and_change_nothing(run, folder):
    original = state(folder)
    assert call(run, "cigwid", dry=True) == sorted(f"{n} -> {n}.igwid" for n in VPC_FILES)
    assert state(folder) == original

    call(run, "cigwid")
    commented = state(folder)
    assert call(run, "rigwid", dry=True) == sorted(f"{n}.igwid -> {n}" for n in VPC_FILES)
    assert state(folder) == commented


def test_a_kept_copy_without_its_file_gets_its_name_back(run, folder):
    call(run, "cigwid")
    (folder / "aws-us-west-2-vpc-c.tf").unlink()
    call(run, "rigwid")
    assert (folder / "aws-us-west-2-vpc-c.tf").read_bytes() == VPC_FILES["aws-us-west-2-vpc-c.tf"][0]
