"""The per-VPC discovery output: VPC file, subnet blocks, route-table values, subnet import and undo
scripts.

The writer only opens files and hands them to the records, so the records here are small test-only
stand-ins writing the lines the subnet collection, the internet-gateway record, the route-table
collection and the per-zone manager write."""
import json
import sys
import types

import pytest

from fakes.hcl import assert_terraform_reads
from terraform.tf_helpers import REGION, VPC, assert_bash, assert_hcl, resources, snapshot
from terraform.test_tf_vpc_file import VPC_TF

VPC2 = "vpc-0ffffffffffffffff"
IMPORT = "terraform-import-subnets.sh"


class Subnets:
    def __init__(self, vpc, *ids):
        self.items = [(f"{vpc}-private-{n}", sid) for n, sid in enumerate(ids, 1)]

    def toHcl(self, outfile, ident=0):
        for name, sid in self.items:
            outfile.write(f'resource "aws_subnet" "{name}" {{\n  vpc_id = "{sid}"\n}}\n')

    def toTfImport(self, outfile, ident=0):
        for name, sid in self.items:
            outfile.write(f"terraform import aws_subnet.{name} {sid}\n")

    def toUndoTfImport(self, outfile, ident=0):
        for name, _ in self.items:
            outfile.write(f"terraform state rm aws_subnet.{name}\n")


class Igw:
    def __init__(self, vpc, gid="igw-0123456789abcdef0"):
        self.vpc, self.gid = vpc, gid

    def toTfImport(self, outfile, ident=0):
        outfile.write(f"terraform import aws_internet_gateway.igw-{self.vpc} {self.gid}\n")

    def toUndoTfImport(self, outfile, ident=0):
        outfile.write(f"terraform state rm aws_internet_gateway.igw-{self.vpc}\n")


class RoutingTables:
    def __init__(self, *ids):
        self.ids = ids

    def toHcl(self, outfile):
        outfile.write(f"route_tables_{VPC} = {{\n")
        for rid in self.ids:
            outfile.write(f'  org_{rid} = {{\n    name = "{rid}"\n  }}\n')
        outfile.write("}\n")

    def toDict(self):
        return {f"route_tables_{VPC}": {f"org_{rid}": {"name": rid, "é": None} for rid in self.ids}}


@pytest.fixture
def discovered(tf, account):
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION})
    return account


def test_vpc_file_then_subnet_blocks(tf, discovered):
    rendered = (discovered / VPC_TF).read_text()
    tf.subnetsToHcl(REGION, VPC, Subnets(VPC, "subnet-01", "subnet-02"))
    text = (discovered / VPC_TF).read_text()
    assert text.startswith(rendered)
    assert resources(assert_hcl(discovered / VPC_TF)) == [("aws_subnet", f"{VPC}-private-1"),
                                                       ("aws_subnet", f"{VPC}-private-2")]
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION})  # a new discovery drops the blocks again
    assert (discovered / VPC_TF).read_text() == rendered


@pytest.mark.terraform_unchecked(VPC_TF, reason="checked in the test itself")
def test_subnet_blocks_start_on_a_line_of_their_own(tf, discovered):
    tf.subnetsToHcl(REGION, VPC, Subnets(VPC, "subnet-01"))
    assert_terraform_reads(discovered / VPC_TF)


def test_vpc_template_with_gateway_and_names(tf, account):
    tf.generateVpcTf({"vpc_id": VPC, "region": "ap-southeast-2", "igw_id": "igw-1",
                      "spoke_gw_name": "spoke-1", "transit_gw_name": "transit-1"})
    path = account / f"aws-ap-southeast-2-{VPC}.tf"
    text = path.read_text()
    assert "\n\n\n" not in text and "{%" not in text
    assert "  traffic_cutover = false\n" in text and "aws.spoke_ap_southeast_2" in text
    parsed = assert_hcl(path)
    assert resources(parsed) == [("aws_internet_gateway", f"igw-{VPC}")]
    module = parsed["module"][0]
    assert [k.strip('"') for k in module] == [VPC]


def test_route_table_values_and_json(tf, account):
    tf.routingTablesToHcl(REGION, VPC, RoutingTables("rtb-1", "rtb-2"))
    values = account / f"aws-{REGION}-{VPC}.auto.tfvars"
    assert list(assert_hcl(values)) == [f"route_tables_{VPC}"]
    tf.routingTablesToDict(REGION, VPC, RoutingTables("rtb-1"))
    text = (account / f"aws-{REGION}-{VPC}.auto.tfvars.json").read_text()
    assert text == json.dumps(RoutingTables("rtb-1").toDict(), indent=2) and "\\u00e9" in text


def test_zone_affine_values_group_before_the_file_is_opened(tf, account, monkeypatch):
    calls = []

    class RoutingTableAzManager:
        @classmethod
        def createRtbAzGroup(cls, routingTables):
            calls.append(("group", routingTables))
            if routingTables is None:
                raise RuntimeError("no tables")

        @classmethod
        def toHcl(cls, vpcId, outfile, ident=0):
            calls.append(("hcl", vpcId))
            outfile.write(f"route_tables_{vpcId} = {{\n}}\n")

    mod = types.ModuleType("xv.res.RoutingTableZoneGroup")
    mod.RoutingTableAzManager = RoutingTableAzManager
    monkeypatch.setitem(sys.modules, "xv.res.RoutingTableZoneGroup", mod)  # test-only stand-in
    tables = RoutingTables("rtb-1")
    tf.routingTablesWithAzAffinityToHcl(REGION, VPC, tables)
    values = account / f"aws-{REGION}-{VPC}.auto.tfvars"
    assert calls == [("group", tables), ("hcl", VPC)]
    assert values.read_text() == f"route_tables_{VPC} = {{\n}}\n"
    assert_hcl(values)
    with pytest.raises(RuntimeError):
        tf.routingTablesWithAzAffinityToHcl(REGION, VPC, None)
    assert values.read_text() == f"route_tables_{VPC} = {{\n}}\n"


def test_subnet_import_and_undo_scripts(tf, account):
    (account / "tmp").mkdir()
    tf.subnetsToTfImport(Subnets(VPC, "subnet-01", "subnet-02"), Igw(VPC))
    tf.subnetsToTfImport(Subnets(VPC2, "subnet-03"), None)
    script = (account / IMPORT).read_text()
    assert script.splitlines() == [
        f"terraform import aws_internet_gateway.igw-{VPC} igw-0123456789abcdef0",
        f"terraform import aws_subnet.{VPC}-private-1 subnet-01",
        f"terraform import aws_subnet.{VPC}-private-2 subnet-02",
        f"terraform import aws_subnet.{VPC2}-private-1 subnet-03"]
    assert (account / "tmp" / IMPORT).read_text() == script

    tf.undoSubnetsToTfImport(VPC, Subnets(VPC, "subnet-01"), Igw(VPC))
    tf.undoSubnetsToTfImport(VPC2, Subnets(VPC2, "subnet-03"), None, tag=7)
    assert (account / "tmp" / "terraform-undo-import-subnets.sh").read_text().splitlines() == [
        f"terraform state rm aws_subnet.{VPC}-private-1",
        f"terraform state rm aws_internet_gateway.igw-{VPC}"]
    tagged = account / "tmp" / "terraform-undo-import-subnets-7.sh"
    assert tagged.read_text() == f"terraform state rm aws_subnet.{VPC2}-private-1\n"
    for path in (account / IMPORT, tagged, account / "tmp" / "terraform-undo-import-subnets.sh"):
        assert_bash(path)

    tf.deleteUndoSubnetsTfImport(7)
    assert not tagged.exists() and (account / "tmp" / "terraform-undo-import-subnets.sh").exists()
    tf.deleteUndoSubnetsTfImport()
    assert not (account / "tmp" / "terraform-undo-import-subnets.sh").exists()
    tf.deleteTfImport()
    tf.deleteTfImport()
    assert not (account / IMPORT).exists() and (account / "tmp" / IMPORT).read_text() == script


@pytest.mark.parametrize("op", [
    lambda tf: tf.generateVpcTf({"vpc_id": VPC, "region": "us-east-1/../../x"}),
    lambda tf: tf.subnetsToHcl(REGION, "vpc-1 x", Subnets(VPC, "subnet-01")),
    lambda tf: tf.routingTablesToHcl("../us-east-1", VPC, RoutingTables()),
    lambda tf: tf.routingTablesToDict(REGION, "vpc-..", RoutingTables()),
    lambda tf: tf.subnetsToTfImport(Subnets(VPC, "subnet-01; rm -rf ~"), None),
    lambda tf: tf.subnetsToTfImport(Subnets(VPC, "subnet-01"), Igw(VPC, "igw-1 $(id)")),
    lambda tf: tf.undoSubnetsToTfImport(VPC, Subnets("vpc-1`id`", "subnet-01"), None),
    lambda tf: tf.undoSubnetsToTfImport(VPC, Subnets(VPC, "subnet-01"), None, "../../x"),
    lambda tf: tf.deleteUndoSubnetsTfImport("x/../../y"),
], ids=["vpc-file", "subnets", "values", "json", "import", "igw", "undo", "tag", "delete-tag"])
def test_malformed_values_are_refused(tf, discovered, caplog, op):
    (discovered / "tmp").mkdir()
    (discovered / "tmp" / "terraform-undo-import-subnets.sh").write_text("")
    before = snapshot(discovered.parent)
    op(tf)
    assert snapshot(discovered.parent) == before
    assert [r.levelname for r in caplog.records if r.name == "xv.terraform"] == ["ERROR"]


@pytest.mark.terraform_unchecked(VPC_TF, reason="subnet blocks appended to the VPC file: the known fault that "
                                                "test_subnet_blocks_start_on_a_line_of_their_own pins")
def test_discovery_writers_ignore_dry_run(tf, account):
    tf.setDryRun()
    (account / "tmp").mkdir()
    tf.generateVpcTf({"vpc_id": VPC, "region": REGION})
    tf.subnetsToHcl(REGION, VPC, Subnets(VPC, "subnet-01"))
    tf.routingTablesToHcl(REGION, VPC, RoutingTables("rtb-1"))
    tf.routingTablesToDict(REGION, VPC, RoutingTables("rtb-1"))
    tf.subnetsToTfImport(Subnets(VPC, "subnet-01"), None)
    tf.undoSubnetsToTfImport(VPC, Subnets(VPC, "subnet-01"), None)
    assert sorted(p.name for p in account.rglob("*") if p.is_file()) == sorted([
        VPC_TF, f"aws-{REGION}-{VPC}.auto.tfvars", f"aws-{REGION}-{VPC}.auto.tfvars.json", IMPORT, IMPORT,
        "terraform-undo-import-subnets.sh"])
    tf.deleteTfImport()
    tf.deleteUndoSubnetsTfImport()
    assert not (account / IMPORT).exists()


def test_route_table_values_from_the_route_table_model_parse(tf, account):
    """With the route-table model and the per-zone manager of the records (when built here)."""
    zone_group = pytest.importorskip("xv.res.RoutingTableZoneGroup")
    from xv.res.SubnetZoneRecord import SubnetZoneRecord
    from xv.routingtable import RoutingTable
    from xv.routingtables import RoutingTables as Model

    tables = Model(VPC)
    main = RoutingTable("rtb-0aaaaaaaaaaaaaaaa", [{"Key": "Name", "Value": "main"}], main=True)
    main.addSubnetZoneRecord(SubnetZoneRecord("subnet-01", "us-east-1a", False))
    main.addSubnetZoneRecord(SubnetZoneRecord("subnet-02", "us-east-1b"))
    tables.add(main)
    tf.routingTablesToHcl(REGION, VPC, tables)
    values = account / f"aws-{REGION}-{VPC}.auto.tfvars"
    assert list(assert_hcl(values)) == [f"route_tables_{VPC}"]
    tf.routingTablesToDict(REGION, VPC, tables)
    assert json.loads((account / f"aws-{REGION}-{VPC}.auto.tfvars.json").read_text()) == tables.toDict()
    tf.routingTablesWithAzAffinityToHcl(REGION, VPC, tables)
    parsed = assert_hcl(values)[f"route_tables_{VPC}"]
    assert len(parsed) == len(zone_group.RoutingTableAzManager.rtb_az_group) == 3
