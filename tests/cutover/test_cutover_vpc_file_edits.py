"""A VPC file the operator edited after the cut-over is never cut blind: --revert takes the cut-over's
association blocks out and sets the flag back by text, keeping an edit above them (a comment at the top, a
line inside the module block); a file whose blocks it cannot tell apart from an edit is left as it is, one
ERROR naming it, its entry kept in the record and status 40, while the rest of the account (AWS, the other
VPC's file byte for byte) is restored. "Set traffic_cutover to false" is logged only for a file it set."""
import json

import pytest

from fakes.hcl import assert_terraform_reads

OPTIONS = ("--rm_static_route", "--rm_propagated_route")


def at_top(text):
    return "# kept for the audit, ticket 4711\n" + text


def in_module(text):
    assert "  traffic_cutover = " in text
    return text.replace("  traffic_cutover = ", "  # reviewed by the network team\n  traffic_cutover = ", 1)


def after_blocks(text):
    return text + '\nresource "aws_eip" "extra" {\n  domain = "vpc"\n}\n'


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def flipped_back(r, path):
    return f"Set traffic_cutover to false in {path}" in r.output


@pytest.fixture
def cut_over(make_account):
    """Two VPCs cut over: (account, AWS before, files before, the edited VPC, the other one)."""
    acc = make_account(n_vpcs=2, n_subnets=2)
    before, files = acc.snapshot(), acc.files()
    r = acc.cutover(*OPTIONS)
    assert r.status == 0, r.output
    # the record of this build keeps a size per VPC file, no more: the form older builds wrote
    sizes = json.loads(acc.revert_json().read_text())["vpcid-tf-size"]
    assert sorted(sizes) == sorted(str(acc.tf(v)) for v in acc.world["vpcs"])
    assert all(type(size) is int for size in sizes.values())
    edited, other = acc.visit_order()
    return acc, before, files, edited, other


@pytest.mark.parametrize("edit", [at_top, in_module, lambda t: in_module(at_top(t))],
                         ids=["a comment at the top", "a line inside the module block", "both"])
def test_an_edit_above_the_blocks_is_carried_over(cut_over, edit):
    acc, before, files, edited, other = cut_over
    discovered = files[str(acc.tf(edited))].decode()
    acc.tf(edited).write_text(edit(acc.tf(edited).read_text()))

    r = acc.cutover("--revert")

    assert r.status == 0, r.output
    assert errors(r) == [] and "Traceback" not in r.output
    assert acc.snapshot() == before
    assert not acc.revert_json().exists()
    assert acc.tf(edited).read_text() == edit(discovered)
    assert_terraform_reads(acc.tf(edited))
    assert acc.tf(other).read_bytes() == files[str(acc.tf(other))]
    assert flipped_back(r, acc.tf(edited)) and flipped_back(r, acc.tf(other))
    assert f"{acc.tf(edited)} was edited since the cut-over" in r.output
    assert acc.cutover("--revert").status == 0  # nothing left to revert


@pytest.mark.parametrize("edit", [after_blocks, lambda t: at_top(after_blocks(t))],
                         ids=["a block after the cut-over's", "a comment at the top and a block at the end"])
def test_an_edit_the_revert_cannot_take_apart_leaves_the_file_with_one_error(cut_over, edit):
    acc, before, files, edited, other = cut_over
    cut_text = acc.tf(edited).read_text()
    acc.tf(edited).write_text(edit(cut_text))
    left = acc.tf(edited).read_bytes()

    r = acc.cutover("--revert")

    assert r.status == 40, r.output
    [error] = errors(r)
    assert f"{acc.tf(edited)} was not cut back to its recorded size" in error and "left as it is" in error
    assert "Traceback" not in r.output
    assert acc.tf(edited).read_bytes() == left
    assert not flipped_back(r, acc.tf(edited)) and flipped_back(r, acc.tf(other))
    # the rest of the account is back: AWS whole, the other VPC's file byte for byte
    assert acc.snapshot() == before
    assert acc.tf(other).read_bytes() == files[str(acc.tf(other))]
    # the record keeps the file's entry for another revert
    record = json.loads(acc.revert_json().read_text())
    assert list(record["vpcid-tf-size"]) == [str(acc.tf(edited))]

    # the operator puts the file back as the cut-over left it: the next revert finishes
    acc.tf(edited).write_text(cut_text)
    acc.revert_restores(before, files)
