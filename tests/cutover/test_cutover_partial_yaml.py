"""A YAML that walks only some of what the account folders hold: a damaged discovery.json matters only to
a run that reads it, and then stops that account alone; a revert that does not walk every VPC or
region of its record keeps what it did not restore, locally and in the store, for a later revert."""
import json
from pathlib import Path

import boto3
import pytest
import yaml

import cutover_world as w

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
OTHER_ACCOUNT = "210987654321"
OTHER_REGION = "us-west-2"
DAMAGED = {"not JSON": '{"subnetResourceNames": {', "a list": "[]"}


def errors(r):
    return [line for line in r.output.splitlines() if "**Error**" in line]


def files(folder):
    return {p: p.read_bytes() for p in Path(folder).rglob("*") if p.is_file()}


def unchanged(before, folder, but=()):
    """The files that were there before hold the same bytes (those named in `but` aside)."""
    now = files(folder)
    return {p: now.get(p) for p in before if p not in but} == {p: b for p, b in before.items() if p not in but}


def vpc_entry(v, options):
    return {"vpc_id": v["vpc_id"], "spoke_gw_name": w.gateway_name(v), "transit_gw_name": "transit-east",
            **options}


def region_entry(region, world, options):
    return {"region": region, "alias": "spoke_" + region.replace("-", "_"), "diy_tgw_id": world["tgw_id"],
            "vpcs": [vpc_entry(v, options) for v in world["vpcs"]]}


def renumbered(world, first):
    """The world with its VPCs numbered from `first`, so that their gateway names are their own."""
    for k, v in enumerate(world["vpcs"]):
        v["index"] = first + k
    return world


def serve_all(acc, *worlds):
    w.serve(acc.controller, {"vpcs": [v for world in worlds for v in world["vpcs"]]})


class OtherWorld:
    """A second world beside the seeded account's: its EC2 client, VPCs and YAML entry."""

    def __init__(self, ec2, world, folder, region):
        self.ec2, self.world, self.folder, self.region = ec2, world, folder, region

    def snapshot(self):
        return w.snapshot(self.ec2, self.world)

    def tf(self, v):
        return self.folder / f"aws-{self.region}-{v['vpc_id']}.tf"


def add_account(acc, options, staged, first):
    """A second account (seeded through its role, as the command reaches it), its folder and its entry
    in the YAML, before (`first`) or after the seeded account's."""
    creds = boto3.client("sts", region_name=w.REGION).assume_role(
        RoleArn=f"arn:aws:iam::{OTHER_ACCOUNT}:role/seed", RoleSessionName="seed")["Credentials"]
    ec2 = boto3.client("ec2", region_name=w.REGION, aws_access_key_id=creds["AccessKeyId"],
                       aws_secret_access_key=creds["SecretAccessKey"], aws_session_token=creds["SessionToken"])
    world = renumbered(w.seed(ec2, 1, 2, staged=staged), 10)
    folder = w.write_account_folder(str(acc.output), world, account_id=OTHER_ACCOUNT)
    data = yaml.safe_load(acc.yaml.read_text())
    entry = {"account_id": OTHER_ACCOUNT, "regions": [region_entry(w.REGION, world, options)]}
    data["account_info"].insert(0 if first else 1, entry)
    acc.yaml.write_text(yaml.safe_dump(data, sort_keys=False))
    serve_all(acc, acc.world, world)
    return OtherWorld(ec2, world, Path(folder), w.REGION)


def add_region(acc):
    """A second region of the seeded account with one VPC, its files in the account folder and its
    subnet names in discovery.json."""
    ec2 = w.ec2_client(OTHER_REGION)
    world = renumbered(w.seed(ec2, 1, 2), 10)
    discovery = acc.folder / "tmp" / "discovery.json"
    names = json.loads(discovery.read_text())
    w.write_account_folder(str(acc.output), world, region=OTHER_REGION)
    for member, more in json.loads(discovery.read_text()).items():
        names[member].update(more)
    discovery.write_text(json.dumps(names, indent=2))
    data = yaml.safe_load(acc.yaml.read_text())
    data["account_info"][0]["regions"].append(region_entry(OTHER_REGION, world, {}))
    acc.yaml.write_text(yaml.safe_dump(data, sort_keys=False))
    serve_all(acc, acc.world, world)
    return OtherWorld(ec2, world, acc.folder, OTHER_REGION)


# ---- discovery.json is checked where a run reads it --------------------------------------------


# case: (direction, import_resources); a revert reads discovery.json only for the per-zone switch back
NOT_READING = {
    "forward, import_resources false": ("forward", False),
    "revert, import_resources false": ("revert", False),
    "revert, import_resources true: the whole-table switch back reads no subnet names": ("revert", True),
}


@pytest.mark.parametrize("damage", list(DAMAGED))
@pytest.mark.parametrize("case", list(NOT_READING))
def test_a_run_that_does_not_read_discovery_json_passes_over_its_damage(make_account, case, damage):
    direction, import_resources = NOT_READING[case]
    acc = make_account(n_vpcs=2, n_subnets=2, config={"import_resources": import_resources})
    before, files_before = acc.snapshot(), files(acc.folder)
    discovery = acc.folder / "tmp" / "discovery.json"
    if direction == "revert":
        assert acc.cutover(*OPTIONS).status == 0
    discovery.write_text(DAMAGED[damage])

    r = acc.cutover(*OPTIONS, *(["--revert"] if direction == "revert" else []))

    assert r.status == 0, r.output
    assert errors(r) == []
    if direction == "revert":
        assert not acc.revert_json().exists()
        assert acc.snapshot() == before
        assert unchanged(files_before, acc.folder, but=[discovery])
    else:
        for v in acc.world["vpcs"]:
            staged = w.staged_copies(acc.ec2, v["vpc_id"])
            for s in v["subnets"]:
                assert w.route_table_of(acc.ec2, s) == staged[w.route_table_of_in(before, s)]
            assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == []
            assert "traffic_cutover = true" in acc.tf(v).read_text()


# case: (direction, options that make the run read discovery.json, the damaged account comes first,
#        expected status)
READING = {
    "forward, import_resources, damaged account second": ("forward", {"import_resources": True}, False, 40),
    "forward, az_affinity, damaged account second": ("forward", {"import_resources": False, "az_affinity": True},
                                                     False, 40),
    "revert, az_affinity, damaged account second": ("revert", {"import_resources": False, "az_affinity": True},
                                                    False, 40),
    "forward, damaged account first: nothing changed yet": ("forward", {"import_resources": True}, True, 1),
    "revert, damaged account first: nothing changed yet": ("revert", {"import_resources": False, "az_affinity": True},
                                                           True, 1),
}


@pytest.mark.parametrize("case", list(READING))
def test_a_damaged_discovery_json_that_is_read_stops_its_account_alone(make_account, case):
    direction, options, first, status = READING[case]
    affine = options.get("az_affinity", False)
    acc = make_account(n_vpcs=1, n_subnets=2, staged=not affine, config={"import_resources": options["import_resources"]},
                       vpc_options={k: v for k, v in options.items() if k == "az_affinity"})
    other = add_account(acc, {k: v for k, v in options.items() if k == "az_affinity"}, not affine, first)
    revert = ["--revert"] if direction == "revert" else []
    original = acc.snapshot()
    if revert:
        r = acc.cutover(*OPTIONS)
        assert r.status == 0, r.output
    mine, others, other_files = acc.snapshot(), other.snapshot(), files(other.folder)
    discovery = other.folder / "tmp" / "discovery.json"
    discovery.write_text(DAMAGED["not JSON"])

    r = acc.cutover(*OPTIONS, *revert)

    assert r.status == status, r.output
    assert "Traceback" not in r.output
    [line] = errors(r)
    assert str(discovery) in line and "cannot be read" in line and OTHER_ACCOUNT in line
    # the damaged account is left as it was, its revert record included
    assert other.snapshot() == others
    assert unchanged(other_files, other.folder, but=[discovery])
    v = acc.world["vpcs"][0]
    if first:  # the run ended before the seeded account
        assert acc.snapshot() == mine
    elif revert:  # the seeded account went on and was reverted
        assert not acc.revert_json().exists()
        assert w.without_staged_copies(acc.snapshot()) == w.without_staged_copies(original)
        assert "traffic_cutover = false" in acc.tf(v).read_text()
    else:  # the seeded account went on and was cut over
        assert acc.revert_json().exists()
        assert "traffic_cutover = true" in acc.tf(v).read_text()
        assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == []


# ---- a revert keeps what it did not restore -----------------------------------------------------


def drop_vpc(data, acc, west):
    """The YAML without the seeded region's second VPC; returns the VPCs left out."""
    dropped = acc.visit_order()[1]
    vpcs = data["account_info"][0]["regions"][0]["vpcs"]
    vpcs[:] = [e for e in vpcs if e["vpc_id"] != dropped["vpc_id"]]
    return [dropped]


def drop_region(data, acc, west):
    """The YAML without the second region; returns its VPCs."""
    regions = data["account_info"][0]["regions"]
    regions[:] = [r for r in regions if r["region"] != OTHER_REGION]
    return west.world["vpcs"]


LEFT_OUT = {"a VPC dropped from the YAML": drop_vpc, "a region the YAML does not walk": drop_region}


def entries_of(record, vpcs):
    """The record's entries of those VPCs: keys naming their ids, and their gateways' advertised CIDRs."""
    ids = [v["vpc_id"] for v in vpcs]
    gateways = {w.gateway_name(v) for v in vpcs}
    return {member: {k: e for k, e in entries.items()
                     if (k in gateways if member == "gw_adv_cidr" else any(i in k for i in ids))}
            for member, entries in record.items()}


@pytest.mark.parametrize("case", list(LEFT_OUT))
def test_a_revert_keeps_what_it_did_not_restore(make_account, tmp_path, case):
    acc = make_account(n_vpcs=2, n_subnets=2, extra={
        "s3": {"account": w.ACCOUNT_ID, "role_name": "xv-s3", "region": w.REGION, "name": "xv-folders"}})
    s3 = boto3.client("s3", region_name=w.REGION)
    s3.create_bucket(Bucket="xv-folders")
    stored = f"xv/{w.ACCOUNT_ID}/tmp/revert.json"
    west = add_region(acc)
    before, before_west, files_before = acc.snapshot(), west.snapshot(), acc.files()
    r = acc.cutover(*OPTIONS, "--s3backup")
    assert r.status == 0, r.output
    full = json.loads(acc.revert_json().read_text())
    data = yaml.safe_load(acc.yaml.read_text())
    left_out = LEFT_OUT[case](data, acc, west)
    partial = tmp_path / "partial.yaml"
    partial.write_text(yaml.safe_dump(data, sort_keys=False))

    r = acc.cutover("--revert", "--s3backup", yaml_file=partial)

    assert r.status == 40, r.output
    [line] = errors(r)
    vpc_files = {v["vpc_id"]: west.tf(v) if v in west.world["vpcs"] else acc.tf(v) for v in left_out}
    assert "did not restore" in line and all(repr(str(f)) in line for f in vpc_files.values())
    kept = json.loads(acc.revert_json().read_text())
    assert kept == entries_of(full, left_out) != entries_of(full, [])
    assert s3.get_object(Bucket="xv-folders", Key=stored)["Body"].read() == acc.revert_json().read_bytes()
    walked = [v for v in acc.world["vpcs"] if v not in left_out]
    for v in walked:
        assert "traffic_cutover = false" in acc.tf(v).read_text()
        assert acc.snapshot()["tgw_routes_by_attachment"][v["attachment"]] == [v["cidr"]]
    for v in left_out:
        assert "traffic_cutover = true" in vpc_files[v["vpc_id"]].read_text()
        snapshot = west.snapshot() if v in west.world["vpcs"] else acc.snapshot()
        assert snapshot["tgw_routes_by_attachment"][v["attachment"]] == []

    # a revert with the whole YAML restores the rest, and the record goes
    r = acc.cutover("--revert", "--s3backup")
    assert r.status == 0, r.output
    assert not acc.revert_json().exists()
    assert stored not in [o["Key"] for o in s3.list_objects_v2(Bucket="xv-folders").get("Contents", [])]
    assert acc.snapshot() == before and west.snapshot() == before_west
    files_now = acc.files()
    for path, data in files_before.items():
        assert files_now[path] == data, path
