"""Every controller action's request (method, path, ordered fields) and what each does with the
answer: verdict lines, payload dumps on the log or on standard output, results read."""
import json

import pytest
import requests
import responses

from fakes.controller import Answer
from xv.arm.quorvane import Quorvane

CID = "cid-Secret-77"
MASK = "************"
KW = "qvn-migration-function---"

# (operation, keyword arguments after api_endpoint_url and CID, method, fields after action and CID)
ACTIONS = [
    ("get_gateway_info", {}, "GET", "get_gateway_info", []),
    ("get_gateway_info", {"gw_name": "tr-1"}, "GET", "get_gateway_info", [("gateway_name", "tr-1")]),
    ("list_gateway_info", {}, "GET", "list_vpcs_summary", [("account_name", ""), ("acx_gw_only", "no")]),
    ("list_gateway_info", {"vpc_access_account_name": "acc", "acx_gw_only": "yes", "gw_name": "g"}, "GET",
     "list_vpcs_summary", [("account_name", "acc"), ("acx_gw_only", "yes"), ("gateway_name", "g")]),
    ("list_accounts", {"iam_based": "false"}, "GET", "list_accounts", [("aws_iam_role_based", "false")]),
    ("list_tgw_name", {"vpc_id": "vpc-1"}, "GET", "list_all_tgw_attachments", []),
    ("list_spoke_gateways", {}, "GET", "list_primary_and_ha_spoke_gateways", []),
    ("get_spoke_gw_adv_cidr", {}, "GET", "list_primary_and_ha_spoke_gateways", []),
    ("edit_gw_adv_cidr", {"gw_name": "sp-1", "cidrs": "10.0.0.0/16,10.1.0.0/16"}, "POST",
     "edit_gateway_advertised_cidr", [("gateway_name", "sp-1"), ("cidr", "10.0.0.0/16,10.1.0.0/16")]),
    ("edit_gw_adv_cidr", {"gw_name": "sp-1", "cidrs": None}, "POST", "edit_gateway_advertised_cidr",
     [("gateway_name", "sp-1")]),
    ("edit_gw_adv_cidr", {}, "POST", "edit_gateway_advertised_cidr", [("gateway_name", ""), ("cidr", "")]),
    ("check_transit_received_cidr", {"gateway_name": "tr-1", "aCidr": "10.2.0.0/16"}, "GET",
     "get_transit_or_spoke_gateway_details",
     [("option", "gw_route"), ("gateway_name", "tr-1"), ("cidr_filter", "10.2.0.0/16")]),
    ("attach_vpc_to_aws_tgw", {}, "POST", "attach_vpc_to_tgw",
     [("region", ""), ("vpc_account_name", ""), ("vpc_name", ""), ("tgw_name", ""),
      ("route_domain_name", "Default_Domain"), ("route_table_list", ""), ("customized_routes", ""),
      ("customized_route_advertisement", "")]),
    ("attach_vpc_to_aws_tgw", {"vpc_access_account_name": "acc", "vpc_region_name": "us-east-1", "vpc_id": "vpc-9",
                               "aws_tgw_name": "tgw", "route_domain_name": "d", "route_table_list": "rtb-1",
                               "customized_routes": "10.0.0.0/8", "customized_route_advertisement": "10.9.0.0/16"},
     "POST", "attach_vpc_to_tgw",
     [("region", "us-east-1"), ("vpc_account_name", "acc"), ("vpc_name", "vpc-9"), ("tgw_name", "tgw"),
      ("route_domain_name", "d"), ("route_table_list", "rtb-1"), ("customized_routes", "10.0.0.0/8"),
      ("customized_route_advertisement", "10.9.0.0/16")]),
    ("detach_vpc_to_aws_tgw", {"vpc_id": "vpc-9", "aws_tgw_name": "tgw"}, "POST", "detach_vpc_from_tgw",
     [("vpc_name", "vpc-9"), ("tgw_name", "tgw")]),
    ("detach_spoke_from_transit_gw", {"spoke_gw": "sp", "transit_gw": "tr"}, "POST", "detach_spoke_from_transit_gw",
     [("spoke_gw", "sp"), ("transit_gw", "tr")]),
    ("attach_spoke_to_transit_gw", {"spoke_gw": "sp", "transit_gw": "tr", "route_table_list": "rtb-1,rtb-2"},
     "POST", "attach_spoke_to_transit_gw",
     [("spoke_gw", "sp"), ("transit_gw", "tr"), ("route_table_list", "rtb-1,rtb-2")]),
    ("attach_spoke_to_transit_gw", {"spoke_gw": "sp", "transit_gw": "tr", "route_table_list": "r",
                                    "no_max_performance": "false"}, "POST", "attach_spoke_to_transit_gw",
     [("spoke_gw", "sp"), ("transit_gw", "tr"), ("route_table_list", "r"), ("no_max_performance", "false")]),
    ("attach_vpc_to_qvn_tgw", {"qvn_tgw_name": "tr", "gw_name": "sp", "route_table_list": "r"}, "POST",
     "attach_spoke_to_transit_gw", [("spoke_gw", "sp"), ("transit_gw", "tr"), ("route_table_list", "r")]),
    ("create_tgw_security_domain", {"tgw_name": "tgw"}, "POST", "add_route_domain",
     [("tgw_name", "tgw"), ("route_domain_name", "temp123")]),
    ("delete_tgw_security_domain", {"tgw_name": "tgw"}, "POST", "drop_route_domain",
     [("tgw_name", "tgw"), ("route_domain_name", "temp123")]),
    ("list_tgw_security_domain", {"tgw_name": "tgw"}, "GET", "list_tgw_security_domain_details",
     [("tgw_name", "tgw"), ("route_domain_name", "")]),
    ("switch_tgw_security_domain", {"tgw_name": "tgw", "domain": "blue", "gw_name": "unused-gw",
                                    "vpc_name": "vpc-9", "vpc_cidr": "10.99.0.0/16"}, "POST",
     "switch_tgw_attachment_security_domain",
     [("tgw_name", "tgw"), ("attachment_name", "vpc-9"), ("route_domain_name", "blue")]),
    ("enable_snat", {"gw_name": "sp", "policy_list": "[x]", "sync_snat_to_ha": True}, "POST", "enable_snat",
     [("gateway_name", "sp")]),
    ("enable_snat", {"gw_name": "sp", "mode": "customized_snat"}, "POST", "enable_snat",
     [("gateway_name", "sp"), ("mode", "customized_snat"), ("policy_list", ""), ("sync_snat_to_ha", "False")]),
    ("disable_snat", {"gw_name": "sp"}, "POST", "disable_snat", [("gateway_name", "sp")]),
    ("updateSpoke", {"gw_name": "sp"}, "POST", "update_encrypted_spoke_vpc_cidrs", [("gateway_name", "sp")]),
]


def answer_for(action):
    """An accepted answer each action can read."""
    if action == "get_transit_or_spoke_gateway_details":
        return Answer.ok({"gateway_route_table": [{"route_table": [{"destination": "10.2.0.0/16"}]}]})
    if action in ("list_all_tgw_attachments", "list_primary_and_ha_spoke_gateways"):
        return Answer.ok([])
    return Answer.ok()


@pytest.mark.parametrize("operation, kwargs, method, action, fields", ACTIONS,
                         ids=[f"{a[0]}-{i}" for i, a in enumerate(ACTIONS)])
def test_request_fields_of_every_action(controller, sleeps, capsys, qlog, operation, kwargs, method, action,
                                        fields):
    controller.on(action, answer_for(action))
    getattr(Quorvane, operation)(api_endpoint_url=controller.v1, CID=CID, **kwargs)
    (request,) = controller.calls()
    assert (request.method, request.path) == (method, "/v1/api")
    assert request.fields == [("action", action), ("CID", CID)] + fields
    # the session id is shown nowhere
    out = capsys.readouterr().out
    assert CID not in out and all(CID not in m for _, m in qlog.records)


# Where each action writes its payload dump, and what leads it (with indent "  ", keyword "k-").
DUMPS = [
    ("get_gateway_info", {"gw_name": "g"}, "log", "k-"),
    ("list_accounts", {}, "log", "  k-"),
    ("edit_gw_adv_cidr", {}, "log", "k-"),
    ("detach_vpc_to_aws_tgw", {"indent": "  "}, "log", "  k-"),
    ("attach_spoke_to_transit_gw", {"indent": "  "}, "log", "  k-"),
    ("detach_spoke_from_transit_gw", {"indent": "  "}, None, None),
    ("attach_vpc_to_aws_tgw", {"indent": "  "}, "stdout", "  k-"),
    ("attach_vpc_to_qvn_tgw", {"indent": "  "}, "stdout", "  k-"),
    ("create_tgw_security_domain", {}, "stdout", "k-"),
    ("list_tgw_security_domain", {}, "stdout", "k-"),
    ("switch_tgw_security_domain", {}, "stdout", "k-"),
    ("enable_snat", {}, "log", "k-"),
]


@pytest.mark.parametrize("operation, kwargs, where, lead", DUMPS, ids=[d[0] for d in DUMPS])
def test_payload_dump_place_and_lead(controller, sleeps, capsys, qlog, operation, kwargs, where, lead):
    getattr(Quorvane, operation)(api_endpoint_url=controller.v1, CID=CID, keyword_for_log="k-", **kwargs)
    (request,) = controller.calls()
    payload = dict(request.fields, CID=MASK)
    dump = lead + "Request payload     : \n" + json.dumps(payload, indent=4) if lead else None
    out = capsys.readouterr().out
    debug = qlog.lines("DEBUG")
    if where == "log":
        assert debug == [dump] and dump not in out
    elif where == "stdout":
        assert out.startswith(dump + "\n") and debug == []
    else:
        assert debug == [] and "Request payload" not in out


def test_payload_dump_shows_a_null_field_that_the_wire_leaves_out(controller, sleeps, qlog):
    Quorvane.get_gateway_info(controller.v1, CID)
    assert qlog.lines("DEBUG") == [KW + 'Request payload     : \n{\n    "action": "get_gateway_info",\n'
                                   f'    "CID": "{MASK}",\n    "gateway_name": null\n}}']
    assert controller.calls()[0].names == ["action", "CID"]


def test_routine_lines_stand_four_blanks_deeper(controller, sleeps, qlog):
    controller.on("detach_spoke_from_transit_gw", Answer.status(500), Answer.ok())
    Quorvane.detach_spoke_from_transit_gw(controller.v1, CID, "sp", "tr", keyword_for_log="k-", indent="  ")
    assert qlog.lines("INFO")[0] == "      k-START: Wait until retry"
    controller.on("get_gateway_info", Answer.status(500), Answer.ok())
    Quorvane.get_gateway_info(controller.v1, CID, keyword_for_log="k-")
    assert "    k-START: Wait until retry" in qlog.lines("INFO")


# ---- verdicts and results ---------------------------------------------------------------------

@pytest.mark.parametrize("operation, kwargs", [
    ("detach_spoke_from_transit_gw", {"spoke_gw": "sp", "transit_gw": "tr"}),
    ("attach_spoke_to_transit_gw", {"spoke_gw": "sp", "transit_gw": "tr"}),
    ("detach_vpc_to_aws_tgw", {"vpc_id": "vpc-9"}),
])
@pytest.mark.parametrize("answer, line", [
    ({"return": False, "reason": "still attached"}, ("WARNING", "  **Alert** still attached")),
    ({"return": True, "results": "ok"}, ("INFO", "  Done")),
])
def test_transit_actions_log_the_verdict(controller, sleeps, qlog, operation, kwargs, answer, line):
    for action in ("detach_spoke_from_transit_gw", "attach_spoke_to_transit_gw", "detach_vpc_from_tgw"):
        controller.on(action, Answer.json(answer))
    result = getattr(Quorvane, operation)(controller.v1, CID, **kwargs)
    assert qlog.records[-1] == line
    if operation == "detach_vpc_to_aws_tgw":
        assert result == answer
    else:
        assert isinstance(result, requests.Response) and result.json() == answer


@pytest.mark.parametrize("operation", ["attach_vpc_to_aws_tgw", "attach_vpc_to_qvn_tgw",
                                       "create_tgw_security_domain", "delete_tgw_security_domain"])
def test_answer_is_written_to_stdout_without_a_verdict(controller, sleeps, capsys, qlog, operation):
    for action in ("attach_vpc_to_tgw", "attach_spoke_to_transit_gw", "add_route_domain", "drop_route_domain"):
        controller.on(action, Answer.refuse(f"refused {CID}"))
    answer = getattr(Quorvane, operation)(controller.v1, CID)
    assert answer.json()["return"] is False
    out = capsys.readouterr().out
    assert out.endswith(json.dumps({"return": False, "reason": f"refused {MASK}"}, indent=4) + "\n")
    assert qlog.lines("INFO") == [] and qlog.lines("WARNING") == []


def test_list_tgw_security_domain_does_not_read_the_answer(controller, sleeps):
    controller.on("list_tgw_security_domain_details", Answer.text("not json"))
    assert Quorvane.list_tgw_security_domain(controller.v1, CID, "tgw", "d").text == "not json"


@pytest.mark.parametrize("answer, expected, alert", [
    (Answer.ok([{"name": "vpc-1", "tgw_name": "a"}, {"name": "vpc-2", "tgw_name": "b"},
                {"name": "vpc-1", "tgw_name": "c"}]), "c", None),
    (Answer.ok([{"name": "vpc-2", "tgw_name": "b"}]), "", None),
    (Answer.ok([]), "", None),
    (Answer.text("<html/>"), "", "  **Alert** Expecting value: line 1 column 1 (char 0)"),
    (Answer.ok([{"name": "vpc-1"}]), "", "  **Alert** 'tgw_name'"),
])
def test_list_tgw_name_takes_the_last_match(controller, sleeps, qlog, answer, expected, alert):
    controller.on("list_all_tgw_attachments", answer)
    assert Quorvane.list_tgw_name(controller.v1, CID, "vpc-1") == expected
    assert qlog.lines("WARNING") == ([alert] if alert else [])


def test_advertised_cidr_map(controller, sleeps):
    controller.on("list_primary_and_ha_spoke_gateways",
                  Answer.ok([{"name": "sp", "include_cidr_list": "10.0.0.0/16"},
                             {"name": "sp-hagw", "include_cidr_list": ""}]))
    assert Quorvane.get_spoke_gw_adv_cidr(controller.v1, CID) == {"sp": "10.0.0.0/16", "sp-hagw": ""}
    controller.on("list_primary_and_ha_spoke_gateways", Answer.refuse())
    assert Quorvane.list_spoke_gateways(controller.v1, CID) is None
    assert Quorvane.get_spoke_gw_adv_cidr(controller.v1, CID) == []
    controller.on("list_primary_and_ha_spoke_gateways", Answer.json({"results": []}))
    with pytest.raises(KeyError):
        Quorvane.list_spoke_gateways(controller.v1, CID)


@pytest.mark.parametrize("operation, message", [
    ("enable_snat", "**Error** Failed to update SNAT on sp. no eip"),
    ("disable_snat", "**Error** Failed to disable SNAT on sp. no eip"),
    ("updateSpoke", "**Error** Failed to update spoke CIDR on sp. no eip"),
])
def test_gateway_changes_log_a_refusal_at_error(controller, sleeps, qlog, operation, message):
    for action in ("enable_snat", "disable_snat", "update_encrypted_spoke_vpc_cidrs"):
        controller.on(action, Answer.refuse("no eip"))
    assert getattr(Quorvane, operation)(controller.v1, CID, "sp") is None
    assert qlog.lines("ERROR") == [message]
    # no "return" counts as a refusal too; accepted logs nothing but the dump
    for action in ("enable_snat", "disable_snat", "update_encrypted_spoke_vpc_cidrs"):
        controller.on(action, Answer.json({"reason": "half"}))
    getattr(Quorvane, operation)(controller.v1, CID, "sp")
    assert qlog.lines("ERROR")[-1] == message.replace("no eip", "half")
    for action in ("enable_snat", "disable_snat", "update_encrypted_spoke_vpc_cidrs"):
        controller.on(action, Answer.ok())
    before = len(qlog.records)
    getattr(Quorvane, operation)(controller.v1, CID, "sp")
    assert [lv for lv, _ in qlog.records[before:]] == ["DEBUG"]


@responses.activate
def test_action_fields_against_responses(sleeps):
    responses.post("https://ctrl.test/v1/api", json={"return": True})
    Quorvane.attach_spoke_to_transit_gw(api_endpoint_url="https://ctrl.test/v1/api", CID=CID, spoke_gw="sp",
                                        transit_gw="tr", route_table_list="a,b", no_max_performance=True)
    Quorvane.enable_snat("https://ctrl.test/v1/api", CID, "sp", "primary", ["p1", "p2"], True)
    attach, snat = (c.request.body for c in responses.calls)
    assert attach == f"action=attach_spoke_to_transit_gw&CID={CID}&spoke_gw=sp&transit_gw=tr&route_table_list=a%2Cb" \
                     "&no_max_performance=True"
    assert snat == f"action=enable_snat&CID={CID}&gateway_name=sp&mode=primary&policy_list=p1&policy_list=p2" \
                   "&sync_snat_to_ha=True"
