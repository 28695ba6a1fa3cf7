"""Per-zone cut-over as the shipped example asks for it, and maps that would leave a subnet behind.

The example YAML sets `az_affinity` for its account, not in the VPC's entry: the cut-over library reads
it from the VPC's options as the command does, so every subnet moves to the staged table of its zone and
the association blocks are written. A route-table map without the keys the switch needs for a subnet
stops that VPC before its first change (one ERROR naming it, status 40), while the other VPCs go on."""
import json
from pathlib import Path

import boto3
import pytest
import yaml

import cutover_world as w
from terraform.tf_helpers import assert_bash, assert_hcl, resources

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"
OPTIONS = ("--rm_static_route", "--rm_propagated_route")
ZONE_TAG = "xv:staged-zone"


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def same_files(acc, files_before):
    """Every file that was in the account folder holds the bytes it held."""
    now = acc.files()
    return {p: now.get(p) for p in files_before} == files_before


def zone_copies(ec2, vpc_id):
    """(original table, zone letter or None) -> staged copy id of a VPC."""
    tables = ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [vpc_id]}])["RouteTables"]
    result = {}
    for t in tables:
        tags = {x["Key"]: x["Value"] for x in t.get("Tags") or []}
        if w.STAGED_TAG in tags:
            result[(tags[w.STAGED_TAG], tags.get(ZONE_TAG))] = t["RouteTableId"]
    return result


def assert_on_zone_copies(acc, v, before):
    """Every subnet of the VPC on the copy of its former table for its zone (an implicit member of the
    main table explicitly on the main table's copy of its zone), the main designation on the main
    table's own copy."""
    copies = zone_copies(acc.ec2, v["vpc_id"])
    zones = {s["SubnetId"]: s["AvailabilityZone"][-1].upper() for s in before["subnets"]}
    tables = acc.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["RouteTables"]
    explicit = {a["SubnetId"]: t["RouteTableId"] for t in tables for a in t.get("Associations") or []
                if a.get("SubnetId")}
    for s in v["subnets"]:
        assert explicit.get(s) == copies[(w.route_table_of_in(before, s), zones[s])], s
    main = [t["RouteTableId"] for t in tables if any(a.get("Main") for a in t.get("Associations") or [])]
    assert main == [copies[(v["main"], None)]]


def example_yaml(acc, v, folder):
    """examples/aws.yaml with the keys the README's first step names filled in for the seeded world,
    and its store pointed at a bucket of moto's."""
    text = (EXAMPLES / "aws.yaml").read_text()
    for placeholder, value in [("./output", str(acc.output)), ("10.0.0.10", acc.controller.host),
                               ('"444455556666"', f'"{w.ACCOUNT_ID}"'), ('"111122223333"', f'"{w.ACCOUNT_ID}"'),
                               ("tgw-0123456789abcdef0", acc.world["tgw_id"]),
                               ("vpc-0123456789abcdef0", v["vpc_id"]), ("spoke-app1", w.gateway_name(v))]:
        assert placeholder in text, placeholder
        text = text.replace(placeholder, value)
    (folder / "aws.yaml").write_text(text)
    data = yaml.safe_load(text)
    # what the test relies on: per-zone asked for at the account level only
    account = data["account_info"][0]
    assert account["az_affinity"] is True and data["config"]["az_affinity"] is False
    assert "az_affinity" not in account["regions"][0]["vpcs"][0]
    assert data["terraform"]["tmp_folder_id"] == "YAML_ID"
    boto3.client("s3", region_name=data["s3"]["region"]).create_bucket(Bucket=data["s3"]["name"])
    return data


def example_discovery(acc, v, work):
    """examples/discovery.json with its ids the seeded VPC's: its four subnets are laid out as the
    seeded ones (1 and 3 on a custom table in zone a, 2 explicitly and 4 implicitly on the main table
    in zone b)."""
    text = (EXAMPLES / "discovery.json").read_text().replace("vpc-0123456789abcdef0", v["vpc_id"])
    for k, sid in enumerate(v["subnets"], start=1):
        text = text.replace(f"subnet-0aaaaaaaaaaaaaaa{k}", sid)
    work.mkdir(parents=True, exist_ok=True)
    (work / "discovery.json").write_text(text)
    return json.loads(text)


def test_the_shipped_example_moves_every_subnet_and_writes_the_blocks(make_account, tmp_path):
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False)
    v = acc.world["vpcs"][0]
    example_yaml(acc, v, tmp_path)
    work = acc.folder / "tmp" / "tmp-aws-yaml"  # tmp_folder_id YAML_ID with --yaml_file aws.yaml
    (acc.folder / "tmp" / "discovery.json").unlink()
    names = example_discovery(acc, v, work)["subnetResourceNames"][v["vpc_id"]]
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS, yaml_file="aws.yaml")

    assert r.status == 0, r.output
    assert errors(r) == []
    assert_on_zone_copies(acc, v, before)
    assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == []
    # one block per moved association: the three explicit ones and the implicit member, and the main one
    parsed = assert_hcl(acc.tf(v))
    moved = sorted(n for t, n in resources(parsed) if t == "aws_route_table_association")
    assert [n.split("_")[0] for n in moved] == sorted(v["subnets"])
    assert [t for t, _ in resources(parsed)].count("aws_main_route_table_association") == 1
    script = (acc.folder / "terraform-import-associations.sh").read_text()
    undo = (work / "terraform-undo-import-associations.sh").read_text()
    assert sorted(line.split()[3].split("/")[0] for line in script.splitlines() if line) == sorted(v["subnets"])
    assert sorted(line.rsplit(".", 1)[1] for line in undo.splitlines()) == moved
    assert (work / "terraform-import-associations.sh").read_text() == script
    for path in (acc.folder / "terraform-import-associations.sh", work / "terraform-undo-import-associations.sh"):
        assert_bash(path)
    assert all(f"aws_subnet.{name}.id" in acc.tf(v).read_text() for name in names.values())

    # and back, the store's copy of the record included
    r = acc.cutover("--revert", yaml_file="aws.yaml")
    assert r.status == 0, r.output
    assert w.without_staged_copies(acc.snapshot()) == before
    assert acc.files()[str(acc.tf(v))] == files_before[str(acc.tf(v))]
    assert not (work / "revert.json").exists()


# Drivers that wrap the cut-over library so that it hands back a map without keys the switch needs, for
# the VPC named by XV_SKIPPED alone.
WITHOUT_ZONE_KEYS = """
import os
from xv.cutoverlib import TrafficCutover
original = TrafficCutover.discoverRoutingTable.__func__
def mapped(cls, revert, vpc, target, assocs, region):
    staged = original(cls, revert, vpc, target, assocs, region)
    if not revert and vpc.id == os.environ["XV_SKIPPED"]:
        for key in [k for k in target if "_" in k]:
            del target[key]
    return staged
TrafficCutover.discoverRoutingTable = classmethod(mapped)
"""

WITHOUT_A_TABLE = """
import os
from xv.cutoverlib import TrafficCutover
original = TrafficCutover.discoverRoutingTable.__func__
def mapped(cls, revert, vpc, target, assocs, region):
    staged = original(cls, revert, vpc, target, assocs, region)
    if not revert and vpc.id == os.environ["XV_SKIPPED"]:
        del target[os.environ["XV_TABLE"]]
    return staged
TrafficCutover.discoverRoutingTable = classmethod(mapped)
"""

# case: (the map's fault, config options, the driver, per zone, what the ERROR names)
MAPS = {
    "per zone, a map without zone keys": ({"az_affinity": True}, WITHOUT_ZONE_KEYS, True,
                                          "asks for a staged route table per availability zone"),
    "whole tables, a map without the custom table": ({"az_affinity": False}, WITHOUT_A_TABLE, False,
                                                     "asks for a staged copy of each route table"),
}


@pytest.mark.parametrize("case", list(MAPS))
def test_a_map_that_would_leave_subnets_behind_skips_its_vpc_untouched(make_account, tmp_path, case):
    config, driver, per_zone, named = MAPS[case]
    acc = make_account(n_vpcs=2, n_subnets=4, staged=not per_zone, config=config)
    done, skipped = acc.visit_order()
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(driver)
    env = {"PYTHONPATH": str(inject), "XV_SKIPPED": skipped["vpc_id"], "XV_TABLE": skipped["app"]}
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS, env=env)

    assert r.status == 40, r.output
    [line] = errors(r)
    assert skipped["vpc_id"] in line and named in line and f"{skipped['vpc_id']} is skipped" in line
    assert done["vpc_id"] not in line
    # the skipped VPC: its subnets, routes, file, controller side and record entry untouched
    for s in skipped["subnets"]:
        assert w.route_table_of(acc.ec2, s) == w.route_table_of_in(before, s)
    after = acc.snapshot()
    assert after["tgw_routes_by_attachment"][skipped["attachment"]] == [skipped["cidr"]]
    assert acc.files()[str(acc.tf(skipped))] == files_before[str(acc.tf(skipped))]
    touched = [q for q in acc.requests() if w.gateway_name(skipped) in q.values()]
    assert touched == []
    record = json.loads(acc.revert_json().read_text())
    assert list(record["vpcid-tf-size"]) == [str(acc.tf(done))]
    assert all(skipped["vpc_id"] not in key for member in record.values() for key in member)
    undo = (acc.folder / "tmp" / "terraform-undo-import-associations.sh").read_text()
    assert not any(s in undo for s in skipped["subnets"])
    # the other VPC went on
    if per_zone:
        assert_on_zone_copies(acc, done, before)
    assert after["tgw_routes_by_attachment"][done["attachment"]] == []
    assert "traffic_cutover = true" in acc.tf(done).read_text()

    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert w.without_staged_copies(acc.snapshot()) == w.without_staged_copies(before)
    assert same_files(acc, files_before)


def test_a_lone_vpc_skipped_for_its_map_leaves_no_record_and_a_later_run_goes_on(make_account, tmp_path):
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False, config={"az_affinity": True})
    v = acc.world["vpcs"][0]
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(WITHOUT_ZONE_KEYS)
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS, env={"PYTHONPATH": str(inject), "XV_SKIPPED": v["vpc_id"]})

    assert r.status == 40, r.output
    assert len(errors(r)) == 1
    assert not acc.revert_json().exists()
    assert w.without_staged_copies(acc.snapshot()) == before
    assert same_files(acc, files_before)
    # with a map that has its zone keys, the next forward run is not refused
    r = acc.cutover(*OPTIONS)
    assert r.status == 0, r.output
    assert_on_zone_copies(acc, v, before)


def test_a_dry_run_shows_the_moves_of_copies_still_to_be_made(make_account):
    """Per zone, with no staged copy made yet: the dry run names the copies the real run makes and
    shows every move, ends 0 and changes nothing."""
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False, config={"az_affinity": True})
    v = acc.world["vpcs"][0]
    before, files_before = acc.snapshot(), acc.files()
    r = acc.cutover("--dry_run", *OPTIONS)
    assert r.status == 0, r.output
    assert errors(r) == []
    assert acc.snapshot() == before and acc.files() == files_before
    assert f"- Switch subnet(s) in AZ A from {v['app']} to (new staged copy of {v['app']} for AZ A)" in r.output
    assert f"- Switch main route table from {v['main']} to (new staged copy of {v['main']})" in r.output


def test_the_library_reads_az_affinity_from_the_options_it_was_handed():
    """In-process: the stand-in takes the VPC's options that discoverVpcCidr was handed (the narrowest
    level that gives az_affinity, as the command reads it), and a VPC's own entry only without them."""
    from moto import mock_aws

    from xv.cutoverlib import TrafficCutover

    with mock_aws():
        ec2 = boto3.resource("ec2", region_name=w.REGION)
        vpc = ec2.create_vpc(CidrBlock="10.7.0.0/16")
        ec2.meta.client.create_subnet(VpcId=vpc.id, CidrBlock="10.7.0.0/24", AvailabilityZone=w.REGION + "a")
        region = {"region": w.REGION, "vpcs": [{"vpc_id": vpc.id}]}
        keys = {}
        for options in (None, {"az_affinity": True}, {"az_affinity": False}, {"az_affinity": "yes"}):
            TrafficCutover._vpcOptions.pop(vpc.id, None)
            if options is not None:
                TrafficCutover.discoverVpcCidr(ec2.meta.client, vpc, {**options, "allow_vpc_cidrs": None})
            target = {}
            TrafficCutover.discoverRoutingTable(False, vpc, target, {}, region)
            keys[str(options)] = sorted(k.partition("_")[2] for k in target)
        TrafficCutover._vpcOptions.pop(vpc.id, None)
    whole, zoned = [""], ["", "A"]
    assert keys == {"None": whole, "{'az_affinity': True}": zoned, "{'az_affinity': False}": whole,
                    "{'az_affinity': 'yes'}": zoned}


def test_an_edge_association_of_a_custom_table_does_not_stop_a_per_zone_run(make_account):
    """A gateway (edge) association of a table that is not the main one has no zone and no main key in
    a per-zone map; the switch leaves it where it is, so the VPC is not skipped for it."""
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False, config={"az_affinity": True})
    v = acc.world["vpcs"][0]
    igw = acc.ec2.create_internet_gateway()["InternetGateway"]["InternetGatewayId"]
    acc.ec2.attach_internet_gateway(InternetGatewayId=igw, VpcId=v["vpc_id"])
    edge = acc.ec2.associate_route_table(RouteTableId=v["app"], GatewayId=igw)["AssociationId"]
    before = acc.snapshot()

    r = acc.cutover(*OPTIONS)

    assert r.status == 0, r.output
    assert errors(r) == []
    assert_on_zone_copies(acc, v, before)
    tables = acc.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["RouteTables"]
    [held_by] = [t["RouteTableId"] for t in tables for a in t.get("Associations") or []
                 if a["RouteTableAssociationId"] == edge]
    assert held_by == v["app"]


def test_a_table_held_only_by_a_gateway_does_not_stop_a_whole_table_run(make_account, tmp_path):
    """Without az_affinity, a table whose only association is the internet gateway's edge association,
    which the route-table map leaves out, holds no subnet and not the main designation: the VPC is cut
    over, the edge association stays on its table, and the revert puts everything back."""
    acc = make_account(n_vpcs=1, n_subnets=4, config={"az_affinity": False})
    v = acc.world["vpcs"][0]
    [igw] = acc.ec2.describe_internet_gateways(
        Filters=[{"Name": "attachment.vpc-id", "Values": [v["vpc_id"]]}])["InternetGateways"]
    edge_table = acc.ec2.create_route_table(VpcId=v["vpc_id"])["RouteTable"]["RouteTableId"]
    edge = acc.ec2.associate_route_table(RouteTableId=edge_table, GatewayId=igw["InternetGatewayId"])["AssociationId"]
    # Terraform staged the subnets' tables only; the map leaves the gateway's table out
    acc.ec2.create_route_table(VpcId=v["vpc_id"], TagSpecifications=[{"ResourceType": "route-table", "Tags": [
        {"Key": w.STAGED_TAG, "Value": edge_table}]}])
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(WITHOUT_A_TABLE)
    env = {"PYTHONPATH": str(inject), "XV_SKIPPED": v["vpc_id"], "XV_TABLE": edge_table}
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*OPTIONS, env=env)

    assert r.status == 0, r.output
    assert errors(r) == []
    copies = w.staged_copies(acc.ec2, v["vpc_id"])
    for s in v["subnets"]:
        assert w.route_table_of(acc.ec2, s) == copies[w.route_table_of_in(before, s)], s
    tables = acc.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["RouteTables"]
    [held_by] = [t["RouteTableId"] for t in tables for a in t.get("Associations") or []
                 if a["RouteTableAssociationId"] == edge]
    assert held_by == edge_table
    assert "traffic_cutover = true" in acc.tf(v).read_text()
    assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == []

    r = acc.cutover("--revert", env=env)
    assert r.status == 0, r.output
    assert acc.snapshot() == before
    assert same_files(acc, files_before)
