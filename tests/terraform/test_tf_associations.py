"""Association blocks, their import and undo scripts, the SNAT import lines; dry run and refused
values."""

import pytest

from terraform.tf_helpers import VPC, assert_bash, assert_hcl, resources, snapshot
from terraform.test_tf_vpc_file import VPC_TF, assoc, main_assoc

IMPORT = "terraform-import-associations.sh"
UNDO = "terraform-undo-import-associations.sh"


class Spoke:
    """Stand-in of the spoke-gateway record: the writer reads gw_name only."""

    def __init__(self, gw_name):
        self.gw_name = gw_name


@pytest.fixture
def work(tf, account):
    """Account folder with its work folder, as discovery leaves it."""
    (account / "tmp").mkdir()
    (account / VPC_TF).write_text(f'module "{VPC}" {{\n  traffic_cutover = true\n}}\n')
    return account


def test_two_subnet_associations(tf, work):
    a, b = assoc(), assoc(subnet="subnet-0aaaaaaaaaaaaaaaa", rtb="rtb-0bbbbbbbbbbbbbbbb", key="rtb-1_A")
    tf.createSubnetAssociationTf(a)
    tf.createSubnetAssociationTf(b)

    assert resources(assert_hcl(work / VPC_TF)) == [("aws_route_table_association", a["rname"]),
                                                    ("aws_route_table_association", b["rname"])]
    assert (work / VPC_TF).read_text().endswith("}\n")

    script = (work / IMPORT).read_text()
    assert script == (f"terraform import aws_route_table_association.{a['rname']} {a['subnet_id']}/{a['route_table_id']}\n\n"
                      f"terraform import aws_route_table_association.{b['rname']} {b['subnet_id']}/{b['route_table_id']}\n\n")
    assert (work / "tmp" / IMPORT).read_text() == script
    assert (work / "tmp" / UNDO).read_text() == (f"terraform state rm aws_route_table_association.{a['rname']}\n"
                                                  f"terraform state rm aws_route_table_association.{b['rname']}\n")
    for path in (work / IMPORT, work / "tmp" / UNDO):
        assert_bash(path)


def test_main_association_changes_only_the_vpc_file(tf, work):
    before = snapshot(work)
    tf.createMainRtbAssociationTf(main_assoc())
    after = snapshot(work)
    assert [k for k in after if after[k] != before.get(k)] == [work.relative_to(work) / VPC_TF]
    assert resources(assert_hcl(work / VPC_TF)) == [("aws_main_route_table_association", main_assoc()["rname"])]


def test_snat_import_line_and_undo_line(tf, work):
    tf.createSubnetAssociationTf(assoc())
    copy_before = (work / "tmp" / IMPORT).read_text()
    tf.updateImportTfWithSnat(VPC, Spoke("spoke-app1"), 0)
    tf.updateImportTfWithSnat(vpcId=VPC, spoke=Spoke("spoke-app1"), index="1")
    lines = (work / IMPORT).read_text().splitlines()
    assert lines[-2:] == [f'terraform import "module.{VPC}.quorvane_gateway_snat.internet[0]" spoke-app1',
                          f'terraform import "module.{VPC}.quorvane_gateway_snat.internet[1]" spoke-app1']
    assert (work / "tmp" / UNDO).read_text().splitlines()[-1] == \
        f'terraform state rm "module.{VPC}.quorvane_gateway_snat.internet[1]"'
    assert (work / "tmp" / IMPORT).read_text() == copy_before  # refreshed only by the next association
    assert_bash(work / IMPORT)
    assert_bash(work / "tmp" / UNDO)


def test_deletes(tf, work):
    tf.deleteSubnetAssociationTf()  # nothing there: no error
    tf.deleteUndoSubnetAssociationTf()
    tf.createSubnetAssociationTf(assoc())
    tf.deleteSubnetAssociationTf()
    assert not (work / IMPORT).exists() and (work / "tmp" / IMPORT).exists()
    tf.deleteUndoSubnetAssociationTf()
    assert not (work / "tmp" / UNDO).exists()


@pytest.mark.parametrize("op", [
    lambda tf: tf.createSubnetAssociationTf(assoc()),
    lambda tf: tf.createMainRtbAssociationTf(main_assoc()),
    lambda tf: tf.updateImportTfWithSnat(VPC, Spoke("gw"), 0),
    lambda tf: tf.deleteSubnetAssociationTf(),
    lambda tf: tf.deleteUndoSubnetAssociationTf(),
], ids=["subnet", "main", "snat", "delete", "delete-undo"])
def test_dry_run_leaves_every_file(tf, work, op):
    tf.createSubnetAssociationTf(assoc())
    before = snapshot(work)
    tf.setDryRun()
    op(tf)
    assert snapshot(work) == before


@pytest.mark.parametrize("key,value", [
    ("vpc_id", "vpc-1/../../etc"),
    ("region", "us-east-1; rm -rf ~"),
    ("rname", "subnet-1_rtb-2 $(touch pwned)"),
    ("subnet_id", "subnet-1 `id`"),
    ("route_table_id", "rtb-1\nrm -rf /"),
    ("route_table_id", None),
])
def test_association_with_a_malformed_value_is_refused(tf, work, caplog, key, value):
    before = snapshot(work)
    tf.createSubnetAssociationTf({**assoc(), key: value})
    assert snapshot(work) == before
    assert [r.levelname for r in caplog.records] == ["ERROR"]
    assert caplog.records[0].getMessage().startswith("  **Error** refused to write ")


def test_main_association_with_a_malformed_vpc_id_is_refused(tf, work, caplog):
    before = snapshot(work)
    tf.createMainRtbAssociationTf({**main_assoc(), "vpc_id": "../vpc-1"})
    assert snapshot(work) == before and caplog.records[0].levelname == "ERROR"


@pytest.mark.parametrize("vpc,gw,index", [
    ("vpc-1;id", "gw", 0),
    (VPC, "gw; rm -rf /", 0),
    (VPC, "", 0),
    (VPC, "gw", -1),
    (VPC, "gw", "0]\" x"),
    (VPC, "gw", True),
])
def test_snat_line_with_a_malformed_value_is_refused(tf, work, caplog, vpc, gw, index):
    before = snapshot(work)
    tf.updateImportTfWithSnat(vpc, Spoke(gw), index)
    assert snapshot(work) == before
    assert [r.levelname for r in caplog.records] == ["ERROR"]


def test_missing_import_template_appends_nothing(tf, work, monkeypatch):
    monkeypatch.setattr(tf, "template", "no-such-folder")
    before = snapshot(work)
    with pytest.raises(FileNotFoundError):
        tf.createSubnetAssociationTf(assoc())
    assert snapshot(work) == before


def test_record_without_region_fails(tf, work):
    record = assoc()
    del record["region"]
    with pytest.raises(KeyError):
        tf.createSubnetAssociationTf(record)
