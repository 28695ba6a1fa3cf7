"""A hard link planted at a file the writer makes never carries the writer's text to the file outside:
every write replaces the file whole, an append or a cut-back included (an append adds its lines in
place only to a file that has no other name), and the outside file keeps its bytes."""
import os

import pytest

from terraform.test_tf_account_files import settings
from terraform.test_tf_discovery_output import Igw, RoutingTables, Subnets
from terraform.test_tf_vpc_file import VPC_TF, assoc, flag, main_assoc, new_revert_map
from terraform.tf_helpers import REGION, VPC

OUTSIDE_TEXT = "# a file outside the account folder\n"


def discovered(tf):
    tf.storeDiscoveryInfo({"subnetResourceNames": {VPC: {assoc()["subnet_id"]: f"{VPC}-private-1"}}})
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION, "spoke_gw_name": "spoke-app1"})


def cut_over(tf):
    discovered(tf)
    flag(tf, True)


def cut_over_and_sized(tf):
    cut_over(tf)
    record = new_revert_map()
    tf.storeFileSize(VPC_TF, record)
    tf.createSubnetAssociationTf(assoc())
    return record


def yaml_source(tf):
    src = os.path.join(tf.base, "..", "input.yaml")
    with open(src, "w") as f:
        f.write("account_info: []\n")
    return src


# case: (file relative to the account folder, set-up before the link is planted, the write after it)
WRITES = {
    "VPC file (discovery)": (VPC_TF, None, lambda tf, _: discovered(tf)),
    "VPC file (subnet blocks)": (VPC_TF, discovered,
                                 lambda tf, _: tf.subnetsToHcl(REGION, VPC, Subnets(VPC, "subnet-0aaaaaaaaaaaaaaaa"))),
    "VPC file (flag flip)": (VPC_TF, discovered, lambda tf, _: flag(tf, True)),
    "VPC file (association block)": (VPC_TF, cut_over, lambda tf, _: tf.createSubnetAssociationTf(assoc())),
    "VPC file (main association)": (VPC_TF, cut_over, lambda tf, _: tf.createMainRtbAssociationTf(main_assoc())),
    "VPC file (cut back)": (VPC_TF, cut_over_and_sized, lambda tf, record: tf.revertFile(VPC_TF, record)),
    "association import script": ("terraform-import-associations.sh", cut_over,
                                  lambda tf, _: tf.createSubnetAssociationTf(assoc())),
    "its copy in the work folder": ("tmp/terraform-import-associations.sh", cut_over,
                                    lambda tf, _: tf.createSubnetAssociationTf(assoc())),
    "association undo script": ("tmp/terraform-undo-import-associations.sh", cut_over,
                                lambda tf, _: tf.createSubnetAssociationTf(assoc())),
    "route-table values": (f"aws-{REGION}-{VPC}.auto.tfvars", None,
                           lambda tf, _: tf.routingTablesToHcl(REGION, VPC, RoutingTables("rtb-0123456789abcdef0"))),
    "route-table JSON": (f"aws-{REGION}-{VPC}.auto.tfvars.json", None,
                         lambda tf, _: tf.routingTablesToDict(REGION, VPC, RoutingTables("rtb-0123456789abcdef0"))),
    "subnet import script": ("terraform-import-subnets.sh", None,
                             lambda tf, _: tf.subnetsToTfImport(Subnets(VPC, "subnet-0aaaaaaaaaaaaaaaa"), Igw(VPC))),
    "subnet undo script": ("tmp/terraform-undo-import-subnets.sh", None,
                           lambda tf, _: tf.undoSubnetsToTfImport(VPC, Subnets(VPC, "subnet-0aaaaaaaaaaaaaaaa"),
                                                                  None)),
    "terraform.tfvars": ("terraform.tfvars", None, lambda tf, _: tf.generateTfVars(settings())),
    "versions.tf": ("versions.tf", None, lambda tf, _: tf.generateVersionTf(settings(quorvane_provider_version="~> 3.1"))),
    "variables.tf (appended)": ("variables.tf", None, lambda tf, _: tf.updateVariablesTf("extra")),
    "main.tf (onboarding)": ("main.tf", None, lambda tf, _: tf.generateOnboardAccountTf(True)),
    "discovery.yaml": ("tmp/discovery.yaml", None, lambda tf, _: tf.copyYaml(tf.base, yaml_source(tf))),
}


@pytest.mark.terraform_unchecked("outside.tf", reason="the planted outside file is not Terraform")
@pytest.mark.parametrize("case", list(WRITES))
def test_a_hard_link_at_a_written_file_leaves_the_outside_file_unchanged(tf, account, tmp_path, case):
    relative, prepare, write = WRITES[case]
    (account / "tmp").mkdir(exist_ok=True)
    record = prepare(tf) if prepare else None
    target = account / relative
    # the outside file starts as the account's file is now, so that an append or a cut-back through
    # the link would show as a change of it
    outside = tmp_path / "outside.tf"
    outside.write_text(target.read_text() if target.exists() else OUTSIDE_TEXT)
    if target.exists():
        target.unlink()
    os.link(outside, target)
    before = outside.read_bytes()

    write(tf, record)

    assert outside.read_bytes() == before
    assert not os.path.samefile(outside, target)
    assert target.read_bytes() != before
