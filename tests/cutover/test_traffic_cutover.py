"""The traffic cut-over and its revert, run as an operator runs them: a subprocess against moto's
server and the local HTTPS controller stand-in."""
import json

import pytest

import cutover_world as w

REVERT_MEMBERS = ["vpcid-tf-size", "static", "propagated", "gw_adv_cidr", "vpc_changes"]


def test_forward_run_then_revert_restores_everything(make_account):
    acc = make_account(n_vpcs=2, n_subnets=4)
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover("--rm_static_route", "--rm_propagated_route")
    assert r.status == 0, r.output

    # every subnet sits on the staged copy of the table it used before
    for v in acc.world["vpcs"]:
        copies = w.staged_copies(acc.ec2, v["vpc_id"])
        for s in v["subnets"]:
            assert w.route_table_of(acc.ec2, s) == copies[w.route_table_of_in(before, s)]
        text = acc.tf(v).read_text()
        assert "traffic_cutover = true" in text and "traffic_cutover = false" not in text

    record = json.loads(acc.revert_json().read_text())
    assert list(record) == REVERT_MEMBERS
    assert sorted(record["vpcid-tf-size"]) == sorted(str(acc.tf(v)) for v in acc.world["vpcs"])
    for v in acc.world["vpcs"]:
        key = f"{w.ACCOUNT_ID}-{w.REGION}-{v['vpc_id']}"
        assert record["static"][f"{key}-{v['attachment']}-{acc.world['tgw_rtb_id']}"] == [v["cidr"]]
        propagated = [p for k, ps in record["propagated"].items() if k == key or k.startswith(key + "-") for p in ps]
        assert [p["State"] for p in propagated] == ["enabled"]
        assert record["gw_adv_cidr"][w.gateway_name(v)] == [v["cidr"]]
        assert record["vpc_changes"][key] == {"gw_name": w.gateway_name(v), "snat": False, "advertisement": True}
    after = acc.snapshot()
    assert all(cidrs == [] for cidrs in after["tgw_routes_by_attachment"].values())
    assert after["tgw_propagations"] == []

    # the controller: the advertisement of each spoke, all VPC CIDRs (no cidr field)
    edits = acc.requests("edit_gateway_advertised_cidr")
    assert [e["gateway_name"] for e in edits] == [w.gateway_name(v) for v in acc.visit_order()]
    assert all("cidr" not in e for e in edits)

    # a second forward run is refused at the gate and changes nothing
    files_cut = acc.files()
    again = acc.cutover("--rm_static_route")
    assert again.status == 40
    assert f"revert.json found for account {w.ACCOUNT_ID}" in again.output
    assert acc.snapshot() == after and acc.files() == files_cut

    acc.revert_restores(before, files_before)


def test_dry_run_changes_nothing(make_account):
    acc = make_account(n_vpcs=2, n_subnets=4, staged=False)
    before, files = acc.snapshot(), acc.files()
    r = acc.cutover("--dry_run", "--rm_static_route", "--rm_propagated_route", "--az_affinity")
    assert r.status == 0, r.output
    assert acc.snapshot() == before
    assert acc.files() == files
    assert not acc.revert_json().exists()
    assert "  Detach spoke-0 from transit-east" in r.output
    changing = {"edit_gateway_advertised_cidr", "attach_spoke_to_transit_gw", "detach_spoke_from_transit_gw",
                "enable_snat", "disable_snat"}
    assert not [q for q in acc.requests() if q.get("action") in changing]


def test_refusal_on_third_vpc_leaves_a_record_that_reverts(make_account):
    acc = make_account(n_vpcs=3, n_subnets=4)
    before, files_before = acc.snapshot(), acc.files()
    first, second, third = acc.visit_order()
    acc.refuse("edit_gateway_advertised_cidr", gateway_name=w.gateway_name(third))

    r = acc.cutover("--rm_static_route")
    assert r.status == 40
    assert f"advertised CIDRs of {w.gateway_name(third)} failed" in r.output
    record = json.loads(acc.revert_json().read_text())
    assert sorted(record["vpcid-tf-size"]) == sorted(str(acc.tf(v)) for v in (first, second, third))
    mid = acc.snapshot()
    # the refused VPC keeps its transit-gateway route; the first two were withdrawn
    assert mid["tgw_routes_by_attachment"][third["attachment"]] == [third["cidr"]]
    assert mid["tgw_routes_by_attachment"][first["attachment"]] == []

    # a revert while the controller still refuses restores AWS and files, but keeps the record
    r = acc.cutover("--revert")
    assert r.status == 40
    assert acc.snapshot() == before
    assert acc.revert_json().exists()
    assert "revert.json of account" in r.output and "is kept" in r.output

    # once the controller accepts, the revert runs again without cutting the restored files
    acc.accept("edit_gateway_advertised_cidr", gateway_name=w.gateway_name(third))
    acc.revert_restores(before, files_before)


def test_vpcs_that_cannot_be_cut_over_are_skipped(make_account):
    acc = make_account(n_vpcs=3, n_subnets=2)
    done, migrated, undiscovered = acc.visit_order()
    acc.tf(migrated).write_text(acc.tf(migrated).read_text().replace("= false", "= true"))
    acc.tf(undiscovered).unlink()
    before = acc.snapshot()

    r = acc.cutover()
    assert r.status == 40
    assert (f"Cannot perform xv.traffic_cutover for {migrated['vpc_id']} because the traffic_cutover attribute "
            f"is already set to true in aws-{w.REGION}-{migrated['vpc_id']}.tf") in r.output
    assert f"aws-{w.REGION}-{undiscovered['vpc_id']}.tf NOT found, {undiscovered['vpc_id']} is skipped" in r.output
    for v in (migrated, undiscovered):
        for s in v["subnets"]:
            assert w.route_table_of(acc.ec2, s) == w.route_table_of_in(before, s)
    record = json.loads(acc.revert_json().read_text())
    assert list(record["vpcid-tf-size"]) == [str(acc.tf(done))]

    # the revert leaves the VPCs without a recorded size alone and removes the record
    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert f"{migrated['vpc_id']} is left untouched" in r.output
    assert "traffic_cutover = true" in acc.tf(migrated).read_text()
    assert acc.snapshot() == before
    assert not acc.revert_json().exists()


def test_reattach_with_staged_tables_and_a_refused_reattach(make_account):
    acc = make_account(n_vpcs=2, n_subnets=2)
    accepted, refused = acc.visit_order()
    acc.refuse("attach_spoke_to_transit_gw", spoke_gw=w.gateway_name(refused))

    r = acc.cutover("--az_affinity", "--rm_static_route")
    assert r.status == 40
    assert (f"controller refused to re-attach spoke {w.gateway_name(refused)} to transit transit-east"
            in r.output)
    attaches = acc.requests("attach_spoke_to_transit_gw")
    ok = [a for a in attaches if a["spoke_gw"] == w.gateway_name(accepted)][0]
    copies = w.staged_copies(acc.ec2, accepted["vpc_id"])
    assert sorted(ok["route_table_list"].split(",")) == sorted(copies.values())
    assert ok["no_max_performance"] == "false"
    after = acc.snapshot()
    assert after["tgw_routes_by_attachment"][accepted["attachment"]] == []
    assert after["tgw_routes_by_attachment"][refused["attachment"]] == [refused["cidr"]]
    assert not [e for e in acc.requests("edit_gateway_advertised_cidr")
                if e["gateway_name"] == w.gateway_name(refused)]


@pytest.mark.parametrize("case", ["missing_file", "wrong_label", "missing_credential"])
def test_bad_input_ends_with_status_1_and_changes_nothing(make_account, case):
    acc = make_account(n_vpcs=1, n_subnets=2)
    before, files = acc.snapshot(), acc.files()
    env, yaml_arg = {}, acc.yaml
    if case == "missing_file":
        yaml_arg = f"{acc.yaml}.missing"
        expected = f"YAML File {yaml_arg} does not exist"
    elif case == "wrong_label":
        acc.yaml.write_text("label: AZURE\n" + acc.yaml.read_text())
        expected = "**Alert** Expect YAML for AWS, got AZURE instead!"
    else:  # the two variables unset, not empty
        env = {"quorvane_controller_user": None, "quorvane_controller_password": None}
        expected = "Missing Quorvane controller username: --ctrl_user <user>"
    r = acc.cutover(yaml_file=yaml_arg, env=env)
    assert r.status == 1
    assert expected in r.output
    assert acc.snapshot() == before and acc.files() == files
    assert acc.requests() == []


def test_zone_affinity_moves_each_subnet_to_its_zone_copy_and_back(make_account):
    acc = make_account(n_vpcs=1, n_subnets=4, staged=False, vpc_options={"az_affinity": True})
    before, files_before = acc.snapshot(), acc.files()
    v = acc.world["vpcs"][0]

    r = acc.cutover()
    assert r.status == 0, r.output
    tables = acc.ec2.describe_route_tables(Filters=[{"Name": "vpc-id", "Values": [v["vpc_id"]]}])["RouteTables"]
    zone_copy = {}
    for t in tables:
        tags = {x["Key"]: x["Value"] for x in t.get("Tags") or []}
        if w.STAGED_TAG in tags:
            zone_copy[(tags[w.STAGED_TAG], tags.get("xv:staged-zone"))] = t
    subnets = {s["SubnetId"]: s["AvailabilityZone"] for s in before["subnets"]}
    for s in v["subnets"]:
        was = w.route_table_of_in(before, s)
        assert w.route_table_of(acc.ec2, s) == zone_copy[(was, subnets[s][-1].upper())]["RouteTableId"]
    # the VPC's main table is now the whole-table copy of the original main table
    assert any(a.get("Main") for a in zone_copy[(v["main"], None)]["Associations"])

    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert w.without_staged_copies(acc.snapshot()) == before
    assert acc.files()[str(acc.tf(v))] == files_before[str(acc.tf(v))]


def test_s3_backup_and_download_carry_the_record_between_machines(make_account):
    import boto3
    acc = make_account(n_vpcs=1, n_subnets=2, extra={
        "s3": {"account": w.ACCOUNT_ID, "role_name": "xv-s3", "region": w.REGION, "name": "xv-folders"}})
    s3 = boto3.client("s3", region_name=w.REGION)
    s3.create_bucket(Bucket="xv-folders")
    key = f"xv/{w.ACCOUNT_ID}/tmp/revert.json"

    assert acc.cutover("--s3backup").status == 0
    stored = s3.get_object(Bucket="xv-folders", Key=key)["Body"].read()
    assert stored == acc.revert_json().read_bytes()

    # another machine: only the store holds the record; --s3download brings it back for the revert
    acc.revert_json().unlink()
    r = acc.cutover("--revert", "--s3download", "--s3backup")
    assert r.status == 0, r.output
    assert not acc.revert_json().exists()
    names = [o["Key"] for o in s3.list_objects_v2(Bucket="xv-folders").get("Contents", [])]
    assert key not in names
    assert f"xv/{w.ACCOUNT_ID}/tmp/switch-xv.log" in names
    assert "traffic_cutover = false" in acc.tf(acc.world["vpcs"][0]).read_text()


def test_spoke_egress_gets_single_ip_snat_and_loses_it_on_revert(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2, config={"enable_spoke_egress": True})
    gw = w.gateway_name(acc.world["vpcs"][0])
    assert acc.cutover().status == 0
    assert [q for q in acc.requests("enable_snat")] == [
        {"action": "enable_snat", "CID": acc.controller.cid, "gateway_name": gw}]
    assert acc.requests("disable_snat") == []
    assert acc.cutover("--revert").status == 0
    assert [q["gateway_name"] for q in acc.requests("disable_snat")] == [gw]


def test_failed_subnet_switch_keeps_the_transit_gateway_routes(make_account):
    acc = make_account(n_vpcs=1, n_subnets=2)
    (acc.folder / "tmp" / "discovery.json").unlink()  # the switch needs the subnets' resource names
    before, files_before = acc.snapshot(), acc.files()
    v = acc.world["vpcs"][0]

    r = acc.cutover("--rm_static_route")
    assert r.status == 40
    assert f"{v['vpc_id']}: its subnets were not all switched" in r.output
    assert acc.snapshot() == before
    assert acc.requests("edit_gateway_advertised_cidr") == []

    assert acc.cutover("--revert").status == 0
    assert acc.files() == files_before


def test_custom_single_ip_snat_uses_the_spoke_private_ip(make_account):
    from fakes.controller import Answer
    acc = make_account(n_vpcs=1, n_subnets=2, config={"customized_single_ip_snat": True})
    gw = w.gateway_name(acc.world["vpcs"][0])
    acc.controller.on("get_gateway_info", Answer.ok(
        {"gw_name": gw, "private_ip": "10.0.0.5", "transit_gw_name": "transit-east"}))

    assert acc.cutover().status == 0
    [enable] = acc.requests("enable_snat")
    assert (enable["gateway_name"], enable["mode"]) == (gw, "customized_snat")
    [policy] = json.loads(enable["policy_list"])
    assert (policy["new_src_ip"], policy["dst_ip"], policy["interface"]) == ("10.0.0.5", "0.0.0.0/0", "eth0")

    assert acc.cutover("--revert").status == 0
    assert [q["gateway_name"] for q in acc.requests("disable_snat")] == [gw]
