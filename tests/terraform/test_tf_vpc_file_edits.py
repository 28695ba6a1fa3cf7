"""revertFile checks what it cuts away: the VPC file goes back to its recorded size only when what follows
that size is the cut-over's own association blocks (the last one possibly cut short by a kill). A file
edited since the cut-over above those blocks keeps the edit (the blocks are taken out, the flag is the
caller's to set back); a file whose blocks cannot be told apart from an edit is left as it is, one ERROR
naming it."""
import logging

import pytest

from terraform.test_tf_vpc_file import VPC_TF, assoc, flag, main_assoc, new_revert_map
from terraform.tf_helpers import REGION, VPC, assert_hcl, resources


@pytest.fixture
def cut_over(tf, account):
    """A VPC file through discovery and a forward cut-over with three association blocks: (its path,
    the text after discovery, the revert map)."""
    tf.storeDiscoveryInfo({"subnetResourceNames": {VPC: {"subnet-0123456789abcdef0": f"{VPC}-private-1"}}})
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION, "igw_id": "igw-0123456789abcdef0",
                      "spoke_gw_name": "spoke-app1"})
    vpc_file = account / VPC_TF
    discovered = vpc_file.read_text()
    revert = new_revert_map()
    flag(tf, True)
    tf.storeFileSize(VPC_TF, revert)
    tf.createSubnetAssociationTf(assoc())
    tf.createSubnetAssociationTf(assoc(subnet="subnet-0aaaaaaaaaaaaaaaa"))
    tf.createMainRtbAssociationTf(main_assoc())
    return vpc_file, discovered, revert


def at_top(text):
    return "# moved to the new landing zone, ticket 4711\n" + text


def in_module(text):
    return text.replace('  region       = "us-east-1"\n', '  region       = "us-east-1"\n  # keep: audited\n')


def torn(text):
    """The last block as a kill in the middle of its append leaves it."""
    return text[:-40]


# case: (edit of the text the forward run left (blocks included), edit of the discovered text that the
# revert and the flag flip must give)
CARRIED = {
    "no edit": (lambda t: t, lambda t: t),
    "no edit, last block cut short": (torn, lambda t: t),
    "a comment at the top": (at_top, at_top),
    "a line inside the module block": (in_module, in_module),
    "a comment at the top, last block cut short": (lambda t: at_top(torn(t)), at_top),
    "both, a line ending in CRLF": (lambda t: in_module(at_top(t)).replace("# keep: audited\n", "# keep: audited\r\n"),
                                    lambda t: in_module(at_top(t)).replace("# keep: audited\n", "# keep: audited\r\n")),
}


@pytest.mark.parametrize("case", list(CARRIED))
def test_an_edit_above_the_blocks_is_kept_and_the_blocks_go(tf, cut_over, caplog, case):
    vpc_file, discovered, revert = cut_over
    edit, expected = CARRIED[case]
    vpc_file.write_bytes(edit(vpc_file.read_text()).encode())
    with caplog.at_level(logging.INFO, logger="xv.terraform"):
        assert tf.revertFile(VPC_TF, revert) is True
    assert not [r for r in caplog.records if r.levelno >= logging.ERROR]
    flag(tf, False)
    assert vpc_file.read_bytes() == expected(discovered).encode()
    assert [t for t, _ in resources(assert_hcl(vpc_file))] == ["aws_internet_gateway"]
    edited = [r.getMessage() for r in caplog.records if "was edited since the cut-over" in r.getMessage()]
    assert len(edited) == (case not in ("no edit", "no edit, last block cut short"))


def after_blocks(text):
    return text + '\nresource "aws_eip" "extra" {\n  domain = "vpc"\n}\n'


def block_changed(text):
    return text.replace("provider       = aws.spoke_us_east_1\n", "provider       = aws.spoke_us_east_1\n  # checked\n", 1)


def only_head(text):
    return text[:text.index('\nresource "aws_route_table_association"')] + "\n"


# case: edit of the text the forward run left that no revert can take apart from its blocks
LEFT = {
    "a block added after the cut-over's": after_blocks,
    "one of the cut-over's blocks changed": block_changed,
    "a comment at the top and a block added at the end": lambda t: at_top(after_blocks(t)),
    "shortened below the recorded size, no block left": lambda t: only_head(t)[:100] + "\n",
    "the last block's line end taken out": lambda t: t[:-1] + " # end",
}


@pytest.mark.terraform_unchecked(VPC_TF, reason="an edit the revert leaves as it is, whatever it holds")
@pytest.mark.parametrize("case", list(LEFT))
def test_an_edit_that_cannot_be_told_apart_leaves_the_file_with_one_error(tf, cut_over, caplog, case):
    vpc_file, _, revert = cut_over
    vpc_file.write_bytes(LEFT[case](vpc_file.read_text()).encode())
    left = vpc_file.read_bytes()
    with caplog.at_level(logging.INFO, logger="xv.terraform"):
        assert tf.revertFile(VPC_TF, revert) is False
    [error] = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert f"{vpc_file} was not cut back to its recorded size {revert['vpcid-tf-size'][str(vpc_file)]}" in error
    assert "left as it is" in error
    assert vpc_file.read_bytes() == left
    assert not list(vpc_file.parent.glob(".xv-*.tmp"))


@pytest.mark.parametrize("size", [2 ** 63, 10 ** 30, -1])
def test_a_recorded_size_no_file_can_have_is_no_record(tf, account, caplog, size):
    vpc_file = account / VPC_TF
    vpc_file.write_text("traffic_cutover = true\n")
    assert tf.revertFile(VPC_TF, {"vpcid-tf-size": {str(vpc_file): size}}) is False
    [error] = [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR]
    assert error == f"  **Error** {vpc_file} has no recorded size; left unchanged"
    assert vpc_file.read_text() == "traffic_cutover = true\n"
