"""A revert record that parses but does not hold what a revert needs (left by an interrupted run, then
altered) stops the revert of the account before anything changes: one ERROR line naming the file and
what is wrong, the status of a record that cannot be read at all, the file kept byte for byte. A record
of the current form, and one of the older form without the controller changes, still revert."""
import json

import pytest

import cutover_world as w

OPTIONS = ("--rm_static_route", "--rm_propagated_route")
# What a revert may change on the controller; a refused revert sends none of them.
CHANGING = {"edit_gateway_advertised_cidr", "attach_spoke_to_transit_gw", "detach_spoke_from_transit_gw",
            "enable_snat", "disable_snat", "update_gateway_snat", "disable_single_ip_snat"}


def first(mapping):
    return next(iter(mapping))


def setting(path, value):
    """A damage: the value at path (member, then keys; None for the first key) replaced."""
    def damage(record):
        node = record
        for key in path[:-1]:
            node = node[first(node) if key is None else key]
        last = path[-1]
        node[first(node) if last is None else last] = value
    return damage


def removing(*path):
    def damage(record):
        node = record
        for key in path[:-1]:
            node = node[first(node) if key is None else key]
        del node[first(node) if path[-1] is None else path[-1]]
    return damage


def replacing(member, make):
    def damage(record):
        record[member] = make(record[member])
    return damage


# case: (damage of the parsed record, or the raw text of the file; a text of the ERROR line)
DAMAGED = {
    "not JSON": ('{"vpcid-tf-size": {', "cannot be read"),
    "top level a list": ("[]", "is not a map"),
    "static a list": (setting(["static"], []), '"static" is not a mapping'),
    "propagated missing": (removing("propagated"), '"propagated" is missing'),
    "vpcid-tf-size missing": (removing("vpcid-tf-size"), '"vpcid-tf-size" is missing'),
    "gw_adv_cidr a number": (setting(["gw_adv_cidr"], 5), '"gw_adv_cidr" is not a mapping'),
    "vpc_changes a list": (replacing("vpc_changes", lambda m: list(m.values())), '"vpc_changes" is not a mapping'),
    "vpc_changes entry as text": (setting(["vpc_changes", None], "advertisement"), "is not a mapping"),
    "vpc_changes entry without snat": (removing("vpc_changes", None, "snat"), "has no snat true or false"),
    "static CIDRs as one text": (setting(["static", None], "10.0.0.0/16"), "is not a list of CIDR texts"),
    "static CIDR a number": (setting(["static", None, 0], 167772160), "is not a CIDR text"),
    "static CIDR malformed": (setting(["static", None, 0], "10.0.0.0/33"), "is not a CIDR text"),
    "static key of another account": (replacing("static", lambda m: {k.replace(w.ACCOUNT_ID, "999999999999"): v
                                                                     for k, v in m.items()}),
                                      "is not a key of this account's routes"),
    "propagation entry as text": (setting(["propagated", None, 0], "enabled"), "[0] is not a mapping"),
    "propagation entry without State": (removing("propagated", None, 0, "State"), "has no State text"),
    "propagation route table a number": (setting(["propagated", None, 0, "TransitGatewayRouteTableId"], 7),
                                         "has no TransitGatewayRouteTableId"),
    "advertised CIDR a number": (setting(["gw_adv_cidr", None, 0], 10), "is not a CIDR text"),
    "VPC file size as text": (replacing("vpcid-tf-size", lambda m: {k: str(v) for k, v in m.items()}),
                              "is not a size in bytes"),
    "VPC file size null": (setting(["vpcid-tf-size", None], None), "is not a size in bytes"),
    "VPC file size negative": (setting(["vpcid-tf-size", None], -1), "is not a size in bytes"),
    "VPC file size past any file": (setting(["vpcid-tf-size", None], 10 ** 30), "is not a size in bytes"),
    "unknown member": (setting(["staticroutes"], {}), "unknown member 'staticroutes'"),
}


@pytest.fixture
def cut_over(make_account):
    """An account cut over with its transit-gateway routes withdrawn: (account, snapshot before)."""
    acc = make_account(n_vpcs=2, n_subnets=2)
    before = acc.snapshot(), acc.files()
    r = acc.cutover(*OPTIONS)
    assert r.status == 0, r.output
    return acc, before


@pytest.mark.parametrize("case", list(DAMAGED))
def test_damaged_record_stops_the_revert_before_any_change(cut_over, case):
    acc, before = cut_over
    damage, text = DAMAGED[case]
    if isinstance(damage, str):
        acc.revert_json().write_text(damage)
    else:
        record = json.loads(acc.revert_json().read_text())
        damage(record)
        acc.revert_json().write_text(json.dumps(record, indent=2))
    state, files = acc.snapshot(), acc.files()
    changes_before = [q for q in acc.requests() if q.get("action") in CHANGING]

    r = acc.cutover("--revert", *OPTIONS)

    assert r.status == 40, r.output
    errors = [line for line in r.output.splitlines() if "**Error**" in line]
    assert len(errors) == 1 and text in errors[0], r.output
    assert str(acc.revert_json()) in errors[0] and w.ACCOUNT_ID in errors[0]
    assert "Traceback" not in r.output
    assert acc.snapshot() == state
    assert acc.files() == files
    assert [q for q in acc.requests() if q.get("action") in CHANGING] == changes_before


def test_older_record_without_the_controller_changes_still_reverts(cut_over):
    acc, (state_before, files_before) = cut_over
    record = json.loads(acc.revert_json().read_text())
    del record["vpc_changes"], record["gw_adv_cidr"]
    acc.revert_json().write_text(json.dumps(record, indent=2))
    acc.revert_restores(state_before, files_before)


def test_vpc_file_not_cut_back_keeps_its_flag_and_the_record(cut_over):
    acc, (state_before, files_before) = cut_over
    v = acc.visit_order()[0]
    vpc_file = acc.tf(v)
    # the operator shortened the file below the size recorded at the cut-over
    cut_text = vpc_file.read_text()
    vpc_file.write_text('module "m" {\n  traffic_cutover = true\n}\n')
    for _ in range(2):  # a second revert finds the same, not a file whose flag reads false
        r = acc.cutover("--revert", *OPTIONS)
        assert r.status == 40, r.output
        assert f"{vpc_file} was not cut back to its recorded size" in r.output
        assert "traffic_cutover = true" in vpc_file.read_text()
        assert acc.revert_json().exists()
    # the file put back as the cut-over left it: the next revert finishes
    vpc_file.write_text(cut_text)
    acc.revert_restores(state_before, files_before)


def test_record_with_changes_of_a_vpc_but_no_size_of_its_file_is_kept(cut_over):
    acc, (state_before, files_before) = cut_over
    v = acc.visit_order()[0]
    record = json.loads(acc.revert_json().read_text())
    good = acc.revert_json().read_text()
    # the size's key names the account folder by another text than this run's
    sizes = record["vpcid-tf-size"]
    sizes[str(acc.tf(v)).replace("/output/", "/output/./")] = sizes.pop(str(acc.tf(v)))
    acc.revert_json().write_text(json.dumps(record, indent=2))
    r = acc.cutover("--revert", *OPTIONS)
    assert r.status == 40, r.output
    assert f"revert.json holds changes of {v['vpc_id']} but no size of {acc.tf(v)}" in r.output
    assert acc.revert_json().exists()
    assert "traffic_cutover = true" in acc.tf(v).read_text()
    acc.revert_json().write_text(good)
    acc.revert_restores(state_before, files_before)
