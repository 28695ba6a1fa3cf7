"""The three operations the client repeats after a failure: their tries, delays and reports."""
import pytest
import responses

from fakes.controller import Answer
from xv.arm.quorvane import Quorvane
from xv.exceptions import QuorvaneException

CID = "cid-Secret-5"
MASK = "************"
NOT_READY = "  sp connection to transit is not ready"


def test_edit_adv_cidr_accepted_at_the_third_run(controller, sleeps, qlog):
    controller.on("edit_gateway_advertised_cidr", Answer.refuse("a"), Answer.refuse("b"), Answer.ok())
    assert Quorvane.edit_gw_adv_cidr(controller.v1, CID, "sp", "10.0.0.0/16") is None
    assert len(controller.calls()) == 3 and sleeps == [30, 30]
    assert qlog.lines("WARNING") == [NOT_READY + ", retrying in 30 seconds..."] * 2
    assert qlog.records[-1] == ("INFO", "  Done")


def test_edit_adv_cidr_refused_every_time(controller, sleeps, qlog):
    controller.on("edit_gateway_advertised_cidr", Answer.refuse())
    with pytest.raises(Exception) as caught:
        Quorvane.edit_gw_adv_cidr(api_endpoint_url=controller.v1, CID=CID, gw_name="sp", cidrs=None)
    assert type(caught.value) is Exception and str(caught.value) == NOT_READY
    assert len(controller.calls()) == 30 and sleeps == [30] * 29
    assert len(qlog.lines("WARNING")) == 29
    assert all(r.names == ["action", "CID", "gateway_name"] for r in controller.calls())


def test_edit_adv_cidr_without_return_is_done(controller, sleeps, qlog):
    controller.on("edit_gateway_advertised_cidr", Answer.json({"results": "x"}))
    Quorvane.edit_gw_adv_cidr(controller.v1, CID, "sp", "10.0.0.0/16")
    assert qlog.lines("INFO") == ["  Done"] and sleeps == []


@responses.activate
def test_request_routine_failures_count_as_one_failed_run(sleeps, qlog):
    responses.post("https://ctrl.test/v1/api", status=500)
    with pytest.raises(QuorvaneException):
        Quorvane.edit_gw_adv_cidr("https://ctrl.test/v1/api", CID, "sp", "10.0.0.0/16")
    # 30 runs of 5 attempts each; the routine's own waits inside every run, the policy's between runs
    assert len(responses.calls) == 150
    assert sleeps == ([1, 2, 4, 8, 30] * 30)[:-1]
    warnings = qlog.lines("WARNING")
    assert len(warnings) == 29 and warnings[0].endswith(", retrying in 30 seconds...")
    assert all(CID not in w for w in warnings)


@pytest.mark.parametrize("answers, runs, error", [
    ([Answer.ok({"gateway_route_table": [{"route_table": []}]})], 10, "  s2c tr did not receive 10.2.0.0/16 yet"),
    ([Answer.refuse()], 10, "  failed to connect to tr"),
    ([Answer.ok({"gateway_route_table": []})], 10, "list index out of range"),
    ([Answer.ok({"gateway_route_table": [{"route_table": []}]}),
      Answer.ok({"gateway_route_table": [{"route_table": [{"dst": "10.2.0.0/16"}]}, {"route_table": []}]})], 2, None),
    ([Answer.json({"return": True})], 1, None),
])
def test_check_transit_received_cidr(controller, sleeps, qlog, answers, runs, error):
    controller.on("get_transit_or_spoke_gateway_details", *answers)
    if error:
        with pytest.raises(Exception) as caught:
            Quorvane.check_transit_received_cidr(controller.v1, CID, "tr", "10.2.0.0/16")
        assert str(caught.value) == error
        assert len(qlog.lines("WARNING")) == runs - 1
    else:
        assert Quorvane.check_transit_received_cidr(controller.v1, CID, "tr", "10.2.0.0/16") is None
        assert qlog.lines("INFO") == (["  Done"] if runs == 2 else [])
    assert len(controller.calls()) == runs and sleeps == [30] * (runs - 1)


def test_switch_security_domain_refused_every_time(controller, sleeps, qlog, retry_log, capsys):
    controller.on("switch_tgw_attachment_security_domain", Answer.refuse())
    with pytest.raises(Exception) as caught:
        Quorvane.switch_tgw_security_domain(controller.v1, CID, "tgw", "blue", "gw", "vpc-9", "10.0.0.0/16")
    assert type(caught.value) is Exception and caught.value.args == ()
    assert len(controller.calls()) == 15 and sleeps == [6] * 14
    out = capsys.readouterr().out
    assert out.count("qvn-migration-function---Request payload     : \n") == 15 and CID not in out
    # reported on the retry facility's default logger only, never on the system's loggers
    assert retry_log.lines("WARNING") == [", retrying in 6 seconds..."] * 14
    assert qlog.lines("WARNING") == []


def test_switch_security_domain_refused_once_then_accepted(controller, sleeps, capsys):
    controller.on("switch_tgw_attachment_security_domain", Answer.refuse(), Answer.ok({"moved": True}))
    answer = Quorvane.switch_tgw_security_domain(controller.v1, CID, "tgw", "blue", vpc_name="vpc-9")
    assert answer.json()["results"] == {"moved": True}
    assert len(controller.calls()) == 2 and sleeps == [6]
    out = capsys.readouterr().out
    assert out.count('"moved": true') == 1


def test_system_exit_is_never_retried(controller, sleeps, monkeypatch):
    def leave(*args, **kwargs):
        raise SystemExit(3)
    monkeypatch.setattr(Quorvane, "_send_quorvane_api", classmethod(leave))
    with pytest.raises(SystemExit):
        Quorvane.edit_gw_adv_cidr(controller.v1, CID, "sp", "x")
    assert sleeps == []
