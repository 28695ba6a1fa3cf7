"""Subnet association switches against moto: whole table, per zone, implicit members, and back."""
import boto3
import pytest
from moto import mock_aws

REGION = "us-east-1"
ALIAS = "spoke_us_east_1"


class Vpc:
    """A VPC in moto with subnets in zones a and b, its main table and helpers to read associations."""

    def __init__(self):
        self.ec2 = boto3.client("ec2", region_name=REGION)
        self.id = self.ec2.create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
        self.vpc = boto3.resource("ec2", region_name=REGION).Vpc(self.id)
        self.main = self.tables(main=True)[0]["RouteTableId"]
        self._n = 0

    def subnet(self, zone):
        self._n += 1
        return self.ec2.create_subnet(VpcId=self.id, CidrBlock=f"10.0.{self._n}.0/24",
                                      AvailabilityZone=REGION + zone)["Subnet"]["SubnetId"]

    def table(self, *subnets):
        rtb = self.ec2.create_route_table(VpcId=self.id)["RouteTable"]["RouteTableId"]
        for s in subnets:
            self.ec2.associate_route_table(RouteTableId=rtb, SubnetId=s)
        return rtb

    def tables(self, main=None):
        filters = [{"Name": "vpc-id", "Values": [self.id]}]
        if main:
            filters.append({"Name": "association.main", "Values": ["true"]})
        return self.ec2.describe_route_tables(Filters=filters)["RouteTables"]

    def assocs(self, *rtbs):
        """rtb_assocs_map as the cut-over library gives it: table id -> its association entries."""
        by_id = {t["RouteTableId"]: t["Associations"] for t in self.tables()}
        return {r: [{k: a[k] for k in ("RouteTableAssociationId", "SubnetId") if k in a} for a in by_id[r]]
                for r in rtbs}

    def table_of(self, subnet):
        """The table the subnet is explicitly associated with, or None for an implicit member."""
        for t in self.tables():
            for a in t["Associations"]:
                if a.get("SubnetId") == subnet:
                    return t["RouteTableId"]
        return None

    def main_table(self):
        return self.tables(main=True)[0]["RouteTableId"]


@pytest.fixture
def vpc():
    with mock_aws():
        yield Vpc()


def test_whole_table_switch_moves_every_association_and_back(aws, vpc, lines, terraform):
    tf = terraform()
    s1, s2, s3 = vpc.subnet("a"), vpc.subnet("b"), vpc.subnet("a")
    r = vpc.table(s1, s2)
    vpc.ec2.associate_route_table(RouteTableId=vpc.main, SubnetId=s3)
    staged_r, staged_main = vpc.table(), vpc.table()
    options = {"import_resources": False}

    aws.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id, {r: staged_r, vpc.main: staged_main},
                                vpc.assocs(r, vpc.main), options)
    assert [vpc.table_of(s) for s in (s1, s2, s3)] == [staged_r, staged_r, staged_main]
    assert vpc.main_table() == staged_main
    # without import_resources: the table line only, discovery.json is not read
    assert lines() == [("INFO", f"- Switch subnet(s) from {r} to {staged_r}"),
                       ("INFO", f"- Switch subnet(s) from {vpc.main} to {staged_main}")]
    assert tf.reads == 0

    aws.updateSubnetAssociation(True, vpc.ec2, REGION, ALIAS, vpc.id, {staged_r: r, staged_main: vpc.main},
                                vpc.assocs(staged_r, staged_main), options)
    assert [vpc.table_of(s) for s in (s1, s2, s3)] == [r, r, vpc.main]
    assert vpc.main_table() == vpc.main


def test_forward_switch_hands_association_records_to_terraform(aws, vpc, lines, terraform):
    s1, s2 = vpc.subnet("a"), vpc.subnet("b")
    r = vpc.table(s1, s2)
    target = vpc.table()
    tf = terraform({"subnetResourceNames": {vpc.id: {s1: "app_a"}}})
    assocs = vpc.assocs(r, vpc.main)
    a1, a2 = (a["RouteTableAssociationId"] for a in assocs[r])
    main_assoc = assocs[vpc.main][0]["RouteTableAssociationId"]

    aws.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id, {r: target, vpc.main: target}, assocs,
                                {"import_resources": True})

    ref = f'module.{vpc.id}.aws_route_table_quorvane_managed["org_{r}"].id'
    assert tf.subnet == [{"region": REGION, "vpc_id": vpc.id, "rname": f"{s1}_{target}",
                          "subnet_id_ref": "aws_subnet.app_a.id", "route_table_id_ref": ref, "subnet_id": s1,
                          "route_table_id": target, "provider": "aws." + ALIAS, "import_resources": True}]
    assert list(tf.subnet[0]) == ["region", "vpc_id", "rname", "subnet_id_ref", "route_table_id_ref", "subnet_id",
                                  "route_table_id", "provider", "import_resources"]
    main_ref = f'module.{vpc.id}.aws_route_table_quorvane_managed["org_{vpc.main}"].id'
    assert tf.main == [{"region": REGION, "rname": f"{vpc.id}_{target}", "vpc_id": vpc.id, "route_table_id": target,
                        "route_table_id_ref": main_ref, "provider": "aws." + ALIAS, "import_resources": True}]
    assert list(tf.main[0]) == ["region", "rname", "vpc_id", "route_table_id", "route_table_id_ref", "provider",
                                "import_resources"]
    # s2 has no resource name: an error, no block that would name a missing subnet, still moved
    assert ("ERROR", f"   **Error** aws_subnet resource name not found for {s2}") in lines()
    assert ("INFO", f"  {a1} {s1}") in lines() and ("INFO", f"  {a2} {s2}") in lines()
    assert ("INFO", f"  {main_assoc} Main") in lines()
    assert vpc.table_of(s1) == vpc.table_of(s2) == target
    assert vpc.main_table() == target


@pytest.mark.parametrize("discovery, error", [
    ({}, "  **Error** missing subnets info in discovery.json"),
    ({"subnetResourceNames": {"vpc-other": {"subnet-1": "x"}}}, "  **Error** missing {vpc} subnets info in discovery.json"),
])
def test_missing_subnet_names_stop_the_forward_switch_only(aws, vpc, lines, terraform, discovery, error):
    s1 = vpc.subnet("a")
    r = vpc.table(s1)
    target = vpc.table()
    tf = terraform(discovery)
    options = {"import_resources": True}

    aws.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id, {r: target}, vpc.assocs(r), options)
    assert lines() == [("ERROR", error.format(vpc=vpc.id))]
    assert vpc.table_of(s1) == r

    # the revert records nothing, so it does not depend on the subnet names
    aws.updateSubnetAssociation(True, vpc.ec2, REGION, ALIAS, vpc.id, {r: target}, vpc.assocs(r), options)
    assert vpc.table_of(s1) == target
    assert tf.subnet == [] and tf.main == []


def test_whole_table_switch_reports_and_survives_bad_entries(aws, vpc, lines, terraform):
    terraform()
    s1 = vpc.subnet("a")
    r = vpc.table(s1)
    target = vpc.table()
    assocs = vpc.assocs(r)
    assocs[r].insert(0, {"RouteTableAssociationId": "rtbassoc-0000000000000dead", "SubnetId": "subnet-gone"})

    aws.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id,
                                {"rtb-missing": target, r: target, "rtb-empty": target},
                                dict(assocs, **{"rtb-empty": []}), {"import_resources": False})

    got = lines()
    assert ("WARNING", "  **Alert** rtb-missing not found") in got
    assert ("WARNING", "  **Alert** no subnets associated with rtb-empty") in got
    # a refused association change is an ERROR: the caller must not go on as if the subnet had moved
    failed = [m for lvl, m in got if lvl == "ERROR" and "dead" in m]
    assert len(failed) == 1 and failed[0].startswith("  **Error** association change failed: ")
    assert "InvalidAssociationID" in failed[0]
    assert vpc.table_of(s1) == target


def test_empty_target_map_logs_and_changes_nothing(aws, vpc, lines, terraform):
    tf = terraform({"subnetResourceNames": {vpc.id: {"s": "n"}}})
    aws.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id, {}, {}, {"import_resources": True})
    assert aws.updateSubnetAssociationWithAz(False, vpc.ec2, REGION, ALIAS, vpc.vpc, {}, {},
                                             {"import_resources": False}) is None
    assert aws.updateImplicitSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.vpc, {}, {"import_resources": False},
                                               None) is None
    assert aws.revertSubnetAssociationWithAz(vpc.ec2, vpc.vpc, {}, {}) is None
    alert = f"  **Alert** no subnet needs to be switched in {vpc.id}"
    assert lines() == [
        ("INFO", "- Switch subnet(s)"), ("WARNING", alert),
        ("INFO", "- Switch subnet(s)"), ("WARNING", alert),
        ("INFO", "- Switch implicit association subnet(s)"),
        ("WARNING", f"  **Alert** no implicit association subnet needs to be switched in {vpc.id}"),
        ("INFO", "- Revert subnet(s) association"), ("WARNING", alert),
    ]
    assert tf.reads == 3  # forward whole-table (import_resources), implicit and revert


class ZoneSetup:
    """Main table M with explicit subnets in zones a and b, table T with subnets in both zones,
    two implicit members of M (zones a and b), and the staged copies."""

    def __init__(self, vpc):
        self.vpc = vpc
        self.m_a, self.m_b = vpc.subnet("a"), vpc.subnet("b")
        self.t_a, self.t_b = vpc.subnet("a"), vpc.subnet("b")
        self.i_a, self.i_b = vpc.subnet("a"), vpc.subnet("b")
        m = vpc.main
        for s in (self.m_a, self.m_b):
            vpc.ec2.associate_route_table(RouteTableId=m, SubnetId=s)
        self.t = vpc.table(self.t_a, self.t_b)
        self.staged_m, self.staged_m_a, self.staged_t_b = vpc.table(), vpc.table(), vpc.table()
        self.forward_map = {m: self.staged_m, m + "_A": self.staged_m_a, self.t + "_B": self.staged_t_b}
        self.discovery = {
            "subnetResourceNames": {vpc.id: {s: "n_" + s for s in (self.m_a, self.m_b, self.t_a, self.t_b,
                                                                  self.i_a, self.i_b)}},
            "mainRtbSubnetZoneRecords": {vpc.id: [
                {"subnetId": self.m_a, "az": REGION + "a", "explicit_association": True},
                {"subnetId": self.m_b, "az": REGION + "b", "explicit_association": True},
                {"subnetId": self.i_a, "az": REGION + "a", "explicit_association": False},
                {"subnetId": self.i_b, "az": REGION + "b", "explicit_association": False},
            ]},
        }

    def forward(self, aws, options):
        vpc = self.vpc
        main_key = aws.updateSubnetAssociationWithAz(False, vpc.ec2, REGION, ALIAS, vpc.vpc, self.forward_map,
                                                     vpc.assocs(vpc.main, self.t), options)
        aws.updateImplicitSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.vpc, self.forward_map, options,
                                            main_key)
        return main_key

    def revert(self, aws):
        vpc = self.vpc
        back = {self.staged_m: vpc.main, self.staged_m_a: vpc.main, self.staged_t_b: self.t}
        return aws.revertSubnetAssociationWithAz(vpc.ec2, vpc.vpc, back,
                                                 vpc.assocs(self.staged_m, self.staged_m_a, self.staged_t_b))

    def placement(self):
        return {s: self.vpc.table_of(s) for s in (self.m_a, self.m_b, self.t_a, self.t_b, self.i_a, self.i_b)}


def test_zone_switch_moves_per_zone_with_implicit_members_and_back(aws, vpc, lines, terraform):
    z = ZoneSetup(vpc)
    tf = terraform(z.discovery)
    before = z.placement()

    assert z.forward(aws, {"import_resources": True}) == vpc.main
    assert z.placement() == {z.m_a: z.staged_m_a, z.m_b: vpc.main, z.t_a: z.t, z.t_b: z.staged_t_b,
                             z.i_a: z.staged_m_a, z.i_b: None}
    assert vpc.main_table() == z.staged_m
    # one record per moved subnet, named after the full zone key; one main record
    assert [(d["subnet_id"], d["route_table_id"], d["subnet_id_ref"]) for d in tf.subnet] == [
        (z.m_a, z.staged_m_a, f"aws_subnet.n_{z.m_a}.id"),
        (z.t_b, z.staged_t_b, f"aws_subnet.n_{z.t_b}.id"),
        (z.i_a, z.staged_m_a, f"aws_subnet.n_{z.i_a}.id"),
    ]
    assert tf.subnet[0]["route_table_id_ref"] == f'module.{vpc.id}.aws_route_table_quorvane_managed["org_{vpc.main}_A"].id'
    assert [(d["rname"], d["route_table_id"]) for d in tf.main] == [(f"{vpc.id}_{z.staged_m}", z.staged_m)]
    msgs = [m for _, m in lines()]
    assert f"- Switch main route table from {vpc.main} to {z.staged_m}" in msgs
    assert f"- Switch subnet(s) in AZ A from {vpc.main} to {z.staged_m_a}" in msgs
    assert f"  {z.i_a} in AZ A from main {vpc.main} to {z.staged_m_a}" in msgs
    assert any(m.startswith("  update ") and m.endswith(" to Main") for m in msgs)

    assert z.revert(aws) == z.staged_m
    assert z.placement() == before
    assert vpc.main_table() == vpc.main
    assert any(m.startswith("  delete ") and m.endswith(f" to {z.i_a}") for _, m in lines())


def test_zone_switch_ignores_lower_case_zones_and_unknown_subnets(aws, vpc, lines, terraform):
    terraform()
    s_a = vpc.subnet("a")
    t = vpc.table(s_a)
    target = vpc.table()
    assocs = vpc.assocs(t)
    assocs[t].append({"RouteTableAssociationId": "rtbassoc-0000000000000beef", "SubnetId": "subnet-elsewhere"})
    main_key = aws.updateSubnetAssociationWithAz(False, vpc.ec2, REGION, ALIAS, vpc.vpc,
                                                 {t + "_a": target, t + "_A": target}, assocs,
                                                 {"import_resources": False})
    assert main_key is None
    assert vpc.table_of(s_a) == target
    assert ("WARNING", "  **Alert** availability zone of subnet-elsewhere not found, subnet-elsewhere not switched") \
        in lines()
    # the lower-case key moved nothing and said nothing about its subnets
    assert [m for _, m in lines() if m.startswith("  update ")] == [
        f"  update {assocs[t][0]['RouteTableAssociationId']} to {s_a}"]


def test_zone_lookup_failure_is_logged_with_its_trace(aws, lines, capsys):
    class BrokenVpc:
        id = "vpc-1"

        class subnets:
            @staticmethod
            def filter(**kw):
                raise RuntimeError("describe failed")

    assert aws.discoverSubnetZoneRecord(BrokenVpc, "subnet-1") is None
    assert lines() == [("ERROR", "**Error** describe failed")]
    assert "RuntimeError: describe failed" in capsys.readouterr().err


def test_zone_lookup_lets_an_interrupt_through(aws, lines):
    class InterruptedVpc:
        class subnets:
            @staticmethod
            def filter(**kw):
                raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        aws.discoverSubnetZoneRecord(InterruptedVpc, "subnet-1")
    assert lines() == []


def test_zone_lookup_returns_the_subnet_zone(aws, vpc):
    s = vpc.subnet("b")
    rec = aws.discoverSubnetZoneRecord(vpc.vpc, s)
    assert (rec.subnetId, rec.az, rec.explicit_association) == (s, REGION + "b", True)
    assert aws.discoverSubnetZoneRecord(vpc.vpc, "subnet-0000000000000000f") is None


def test_implicit_switch_on_revert_does_nothing(aws, vpc, lines, terraform):
    tf = terraform()
    assert aws.updateImplicitSubnetAssociation(True, vpc.ec2, REGION, ALIAS, vpc.vpc, {"x_A": "y"},
                                               {"import_resources": True}, "x") is None
    assert lines() == [] and tf.reads == 0


def test_dry_run_sends_no_association_change(dry, vpc, lines, terraform, counter):
    z = ZoneSetup(vpc)
    tf = terraform(z.discovery)
    before = z.placement()
    calls = counter(vpc.ec2, vpc.vpc.meta.client)

    assert z.forward(dry, {"import_resources": True}) == vpc.main
    dry.updateSubnetAssociation(False, vpc.ec2, REGION, ALIAS, vpc.id, {z.t: z.staged_t_b}, vpc.assocs(z.t),
                                {"import_resources": True})
    assert calls.mutating() == []
    assert "DescribeSubnets" in calls.names()  # reads go on
    assert z.placement() == before and vpc.main_table() == vpc.main
    # Terraform is still handed the records (it honours its own dry-run flag)
    assert len(tf.subnet) == 3 + 2 and len(tf.main) == 1
    assert any(m.startswith("  update ") for _, m in lines())

    # a real forward run, then a dry revert that must leave it in place
    dry.DryRun = False
    z.forward(dry, {"import_resources": False})
    after = z.placement()
    dry.setDryRun()
    calls.calls.clear()
    assert z.revert(dry) == z.staged_m
    assert calls.mutating() == []
    assert z.placement() == after and vpc.main_table() == z.staged_m
    assert any(m.startswith("  delete ") for _, m in lines())


def test_update_main_rtb_association_associates_each_subnet(aws, vpc):
    s1, s2 = vpc.subnet("a"), vpc.subnet("b")
    target = vpc.table()

    class AzInfo:
        subnetIds = [s1, s2]

    aws.updateMainRtbAssociation(vpc.ec2, target, AzInfo)
    assert vpc.table_of(s1) == vpc.table_of(s2) == target
