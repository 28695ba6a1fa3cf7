"""A fault met while a VPC is cut over stops that VPC before its transit-gateway routes are
withdrawn (ERROR, status 40), and --revert puts everything back; a fault in the revert keeps the
record for another revert."""
import json

import pytest

import cutover_world as w
from fakes.controller import Answer

OPTIONS = ("--rm_static_route", "--rm_propagated_route")


def refuse_aws(operation, code):
    return {"XV_REFUSE": json.dumps({operation: code})}


def kept_transit_routes(acc, before, v):
    """The VPC's transit-gateway route and propagation are those of the snapshot before."""
    now = acc.snapshot()
    assert now["tgw_routes_by_attachment"][v["attachment"]] == before["tgw_routes_by_attachment"][v["attachment"]]
    propagating = {p["TransitGatewayAttachmentId"] for p in now["tgw_propagations"]}
    assert v["attachment"] in propagating


# Each fault sets itself up and returns the extra command-line options and environment of the run.
def switch_refused(acc, inject):
    return (), {**inject, **refuse_aws("ReplaceRouteTableAssociation", "UnauthorizedOperation")}


def switch_throttled(acc, inject):
    return (), {**inject, **refuse_aws("ReplaceRouteTableAssociation", "Throttling")}


def listing_refused(acc, inject):
    acc.controller.on("list_primary_and_ha_spoke_gateways", Answer.refuse("no listing"))
    return (), {}


def gateway_unknown(acc, inject):
    listed = acc.visit_order()[1]
    acc.controller.on("list_primary_and_ha_spoke_gateways", Answer.ok(
        [{"name": w.gateway_name(listed), "include_cidr_list": [listed["cidr"]]}]))
    return (), {}


def reattach_refused(acc, inject):
    acc.refuse("attach_spoke_to_transit_gw", spoke_gw=w.gateway_name(acc.visit_order()[0]))
    return ("--az_affinity",), {}


# case: (fault, the VPCs it stops ("all" or the "first" visited), a text of its ERROR line)
FORWARD_FAULTS = {
    "association switch refused": (switch_refused, "all", "association change failed"),
    "association switch throttled": (switch_throttled, "all", "association change failed"),
    "gateway listing refused": (listing_refused, "all", "gateway listing failed"),
    "gateway unknown to the controller": (gateway_unknown, "first", "not found in controller"),
    "re-attach refused": (reattach_refused, "first", "refused to re-attach"),
}


@pytest.mark.parametrize("case", list(FORWARD_FAULTS))
def test_forward_fault_stops_the_vpc_before_its_routes_go(make_account, inject, case):
    acc = make_account(n_vpcs=2, n_subnets=2)
    before, files_before = acc.snapshot(), acc.files()
    fault, stopped, text = FORWARD_FAULTS[case]
    args, env = fault(acc, inject)
    r = acc.cutover(*OPTIONS, *args, env=env)
    assert r.status == 40, r.output
    assert text in r.output
    first, second = acc.visit_order()
    for v in ([first, second] if stopped == "all" else [first]):
        kept_transit_routes(acc, before, v)
    if stopped == "first":  # the other VPC was cut over as usual
        assert acc.snapshot()["tgw_routes_by_attachment"][second["attachment"]] == []

    # the fault is gone: the controller lists every gateway and accepts the re-attach again
    w.serve(acc.controller, acc.world)
    acc.accept("attach_spoke_to_transit_gw", spoke_gw=w.gateway_name(first))
    acc.revert_restores(before, files_before)


@pytest.mark.parametrize("code", ["UnauthorizedOperation", "Throttling"])
def test_refused_switch_in_the_revert_keeps_the_record(make_account, inject, code):
    acc = make_account(n_vpcs=2, n_subnets=2)
    before, files_before = acc.snapshot(), acc.files()
    assert acc.cutover(*OPTIONS).status == 0
    r = acc.cutover("--revert", env={**inject, **refuse_aws("ReplaceRouteTableAssociation", code)})
    assert r.status == 40
    assert "association change failed" in r.output and "is kept" in r.output
    assert acc.revert_json().exists()
    acc.revert_restores(before, files_before)
