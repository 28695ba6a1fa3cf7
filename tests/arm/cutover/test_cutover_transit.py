"""Transit lookup through the controller and the security-domain attach."""
import pytest
from fakes.controller import Answer

CID = "cid-7a1e"
TRANSIT = "azu-use-transit-gw"


def gateways(*entries):
    return Answer.ok([{"gw_name": n, "account_name": a, "vpc_id": v} for n, a, v in entries])


def accounts(*entries):
    return Answer.ok({"account_list": [{"account_name": a, "arm_subscription_id": s} for a, s in entries]})


@pytest.fixture
def transit(arm, TC, controller):
    arm.group(arm.SUB, "rg-t")
    arm.vnet(arm.SUB, "rg-t", "vnet-transit", prefixes=("10.9.0.0/16",))
    return controller


def test_lookup_finds_first_gateway_and_account(TC, arm, transit, lines):
    transit.on("list_vpcs_summary", gateways(("other-gw", "acc-x", "x:y"), (TRANSIT, "acc-t", "vnet-transit:rg-t:ignored"),
                                             (TRANSIT, "acc-late", "late:rg-late")))
    transit.on("list_accounts", accounts(("acc-x", "sub-x"), ("acc-t", arm.SUB), ("acc-t", "sub-second")))
    cred, vnet = TC.getTransitVnet(transit.v1, CID, TRANSIT)
    assert cred.getSubId() == arm.SUB and vnet.name == "vnet-transit" and vnet.id == arm.get(vnet.id)["id"]
    summary, listing = transit.calls("list_vpcs_summary"), transit.calls("list_accounts")
    assert [(r.method, r.fields) for r in summary] == [
        ("GET", [("action", "list_vpcs_summary"), ("CID", CID), ("account_name", ""), ("acx_gw_only", "no")])]
    assert [(r.method, r.fields) for r in listing] == [
        ("GET", [("action", "list_accounts"), ("CID", CID), ("aws_iam_role_based", "false")])]
    assert lines.info == ["- Lookup transit gw account and vnet info",
                          f"  {TRANSIT} in vnet vnet-transit resource group rg-t"]
    assert not lines.errors


@pytest.mark.parametrize("gw_answer, acc_answer, error, asks_accounts", [
    (Answer.refuse("no"), None, "  **Error** Failed to get gateway info from controller", False),
    (gateways(("Azu-Use-Transit-Gw", "acc-t", "v:rg")), None,
     f"  **Error** No account info for transit gateway {TRANSIT} found in controller", False),
    (Answer.status(500, "down"), None, f"  **Error** No account info for transit gateway {TRANSIT} found in controller", False),
    (Answer.text("not json"), None, f"  **Error** No account info for transit gateway {TRANSIT} found in controller", False),
    (gateways((TRANSIT, "acc-t", "vnet-transit")), None,
     f"  **Error** vpc_id vnet-transit of transit gateway {TRANSIT} names no resource group", False),
    (gateways((TRANSIT, "acc-t", "vnet-transit:rg-t")), Answer.refuse("no"),
     "  **Error** Failed to get account info from controller", True),
    (gateways((TRANSIT, "acc-t", "vnet-transit:rg-t")), accounts(("acc-other", "sub-o")),
     "  **Error** Failed to identify Azure account info for acc-t", True),
    (gateways((TRANSIT, "acc-t", "vnet-transit:rg-t")), accounts(("acc-t", "sub-without-credential")),
     f"  **Error** Missing credential for subscription sub-without-credential of transit gateway {TRANSIT}", True),
])
def test_lookup_failures_give_error_and_two_nones(TC, arm, transit, lines, gw_answer, acc_answer, error,
                                                  asks_accounts):
    transit.on("list_vpcs_summary", gw_answer)
    if acc_answer:
        transit.on("list_accounts", acc_answer)
    before = len(arm.calls)
    assert TC.getTransitVnet(transit.v1, CID, TRANSIT) == (None, None)
    assert lines.errors == [error]
    assert bool(transit.calls("list_accounts")) is asks_accounts
    assert len(arm.calls) == before  # no Azure request


def test_lookup_with_empty_name_names_it_blank(TC, transit, lines):
    transit.on("list_vpcs_summary", gateways((TRANSIT, "acc-t", "v:rg")))
    assert TC.getTransitVnet(transit.v1, CID) == (None, None)
    assert lines.errors == ["  **Error** No account info for transit gateway  found in controller"]


@pytest.fixture
def domain(TC, controller, monkeypatch):
    from xv.arm.res.Globals import Globals
    settings = {"configure_gw_name": True, "domain": "blue", "spoke_gw_name": "spoke-a"}
    monkeypatch.setattr(Globals, "yaml", settings)
    monkeypatch.setattr(Globals, "CID", CID)
    monkeypatch.setattr(Globals, "api_ep_url", controller.v1)
    monkeypatch.setattr(Globals, "dryRun", False)
    return settings


@pytest.mark.parametrize("attach, action, line", [
    (True, "associate_attachment_to_multi_cloud_security_domain", "- Attach spoke-a to domain blue"),
    (False, "disassociate_attachment_from_multi_cloud_security_domain", "- Detach spoke-a from domain blue"),
])
def test_attach_and_detach_post_the_four_fields(TC, controller, domain, lines, attach, action, line):
    TC.attach_spoke_domain(attach)
    assert [(r.method, r.path, r.fields) for r in controller.calls()] == [
        ("POST", "/v1/api", [("action", action), ("CID", CID), ("domain_name", "blue"), ("attachment_name", "spoke-a")])]
    assert lines.info == [line]


@pytest.mark.parametrize("change, logged", [
    ({"configure_gw_name": False}, []),
    ({"domain": None}, []),
    ({"dry": True}, ["- Attach spoke-a to domain blue"]),
])
def test_attach_sends_nothing(TC, controller, domain, lines, monkeypatch, change, logged):
    from xv.arm.res.Globals import Globals
    if change.pop("dry", False):
        monkeypatch.setattr(Globals, "dryRun", True)
    domain.update(change)
    TC.attach_spoke_domain(True)
    assert controller.calls() == [] and lines.info == logged


def test_attach_with_empty_domain_is_sent_and_refusal_is_an_error(TC, controller, domain, lines):
    domain["domain"] = ""
    controller.on("associate_attachment_to_multi_cloud_security_domain", Answer.refuse("no such domain"))
    TC.attach_spoke_domain(True)
    assert controller.calls()[0].value("domain_name") == ""
    assert lines.errors == ["  **Error** associate_attachment_to_multi_cloud_security_domain refused for "
                            "attachment spoke-a and domain : no such domain"]
    assert CID not in " ".join(m for _, m in lines.records)
