"""The request routine: wire form, attempts and waits, log lines, QuorvaneException, time-outs,
certificate checks and the generic post."""
import socket
from urllib.parse import parse_qsl, urlsplit

import pytest
import requests
import responses

import xv.arm.quorvane
from fakes.controller import Answer
from xv.arm.quorvane import Quorvane
from xv.exceptions import QuorvaneException

KW = "kw-"
PREFIX = "  kw-"
FAILED = "ERROR: Failed to invoke Quorvane API. Max retry exceeded. The following includes all retry responses: "
SECRET_CID = "cid/Secret+42=="
MASK = "************"

# None dropped, lists repeated in order, booleans and integers as Python writes them, empty kept.
PAYLOAD = {"action": "probe", "CID": "c1", "skip": None, "many": ["a b", "c&d"], "yes": True, "no": False,
           "n": 7, "empty": ""}
WIRE = [("action", "probe"), ("CID", "c1"), ("many", "a b"), ("many", "c&d"), ("yes", "True"), ("no", "False"),
        ("n", "7"), ("empty", "")]


def send(url, method="GET", payload=None, retry_count=5, **kw):
    return Quorvane._send_quorvane_api(api_endpoint_url=url, request_method=method,
                                       payload={"action": "probe"} if payload is None else payload,
                                       retry_count=retry_count, keyword_for_log=KW, indent="  ", **kw)


def wait_lines(i, wait):
    return [PREFIX + "START: Wait until retry", PREFIX + f"    i == {i}",
            PREFIX + f"    Wait for: {wait} second(s) until next retry", PREFIX + "ENDED: Wait until retry  \n\n"]


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# ---- wire form ------------------------------------------------------------------------------------

@pytest.mark.parametrize("method", ["GET", "get", "POST", "Post"])
def test_fields_go_in_payload_order_with_form_encoding(controller, method, sleeps):
    answer = send(controller.v1, method, PAYLOAD)
    assert answer.status_code == 200
    (request,) = controller.calls()
    assert request.method == method.upper()
    assert request.fields == WIRE
    if method.upper() == "POST":
        assert request.headers["Content-Type"] == "application/x-www-form-urlencoded"


@responses.activate
def test_wire_form_against_responses(sleeps, monkeypatch):
    for name in ("REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE"):
        monkeypatch.delenv(name, raising=False)
    responses.get("https://ctrl.test/v1/api", json={"return": True})
    responses.post("https://ctrl.test/v1/api", json={"return": True})
    send("https://ctrl.test/v1/api", "GET", PAYLOAD)
    send("https://ctrl.test/v1/api", "POST", PAYLOAD, headers={"X-One": "1", "X-None": None})
    get, post = responses.calls
    assert urlsplit(get.request.url).query == "action=probe&CID=c1&many=a+b&many=c%26d&yes=True&no=False&n=7&empty="
    assert post.request.body == "action=probe&CID=c1&many=a+b&many=c%26d&yes=True&no=False&n=7&empty="
    assert parse_qsl(post.request.body, keep_blank_values=True) == WIRE
    assert post.request.headers["X-One"] == "1" and "X-None" not in post.request.headers
    # every request is bounded in time and verifies the certificate
    for call in responses.calls:
        assert call.request.req_kwargs["timeout"] == xv.arm.quorvane.REQUEST_TIMEOUT
        assert call.request.req_kwargs["verify"] is True


def test_headers_only_go_with_post(controller, sleeps):
    send(controller.v1, "GET", headers={"X-Access-Key": "k"})
    send(controller.v1, "POST", headers={"X-Access-Key": "k"})
    get, post = controller.calls()
    assert "X-Access-Key" not in get.headers and post.headers["X-Access-Key"] == "k"


# ---- attempts, waits and their lines ------------------------------------------------------------

def test_first_answer_200_is_returned_without_a_line(controller, qlog, sleeps):
    controller.on("probe", Answer.ok({"x": 1}))
    answer = send(controller.v1)
    assert answer.json() == {"return": True, "results": {"x": 1}}
    assert qlog.records == [] and sleeps == []


def test_failed_attempts_wait_doubling_until_a_200(controller, qlog, sleeps):
    controller.on("probe", Answer.status(500), Answer.status(503), Answer.ok())
    assert send(controller.v1).status_code == 200
    assert len(controller.calls()) == 3
    assert sleeps == [1, 2]
    assert qlog.records == [("INFO", line) for line in wait_lines(0, 1) + wait_lines(1, 2)]


def test_404_on_every_attempt_raises_with_all_answers(controller, qlog, sleeps):
    controller.on("probe", Answer.status(404))
    with pytest.raises(QuorvaneException) as caught:
        send(controller.v1)
    assert str(caught.value) == caught.value.message == FAILED + "[" + ", ".join(["<Response [404]>"] * 5) + "]"
    assert sleeps == [1, 2, 4, 8]
    not_found = PREFIX + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."
    assert qlog.lines("ERROR") == [not_found] * 5
    expected = []
    for i in range(5):
        expected.append(("ERROR", not_found))
        if i < 4:
            expected += [("INFO", line) for line in wait_lines(i, 2 ** i)]
    assert qlog.records == expected


def test_unknown_path_is_a_404(controller, qlog, sleeps):
    with pytest.raises(QuorvaneException):
        send(f"https://{controller.host}/v9/api", retry_count=2)
    assert qlog.lines("ERROR") == [PREFIX + "ERROR: Oops, 404 Not Found. Please check your URL or route path..."] * 2


@pytest.mark.parametrize("count, requests_sent", [(1, 1), (0, 0), (-2, 0)])
def test_retry_count_bounds_the_attempts(controller, qlog, sleeps, count, requests_sent):
    controller.on("probe", Answer.status(500))
    if count == 1:
        with pytest.raises(QuorvaneException) as caught:
            send(controller.v1, retry_count=count)
        assert str(caught.value) == FAILED + "[<Response [500]>]"
    else:
        assert send(controller.v1, retry_count=count) is None
    assert len(controller.calls()) == requests_sent
    assert sleeps == [] and qlog.records == []


def test_dropped_connection_is_a_warning_then_the_answer(controller, qlog, sleeps):
    controller.on("probe", Answer.dropped(), Answer.ok())
    assert send(controller.v1, "POST").status_code == 200
    assert qlog.records == [("WARNING", PREFIX + "WARNING: Oops, it looks like the server is not responding...")] + [
        ("INFO", line) for line in wait_lines(0, 1)]


def test_status_of_an_earlier_404_is_reported_again_after_a_dropped_connection(controller, qlog, sleeps):
    controller.on("probe", Answer.status(404), Answer.dropped(), Answer.ok())
    send(controller.v1)
    levels = [lv for lv, _ in qlog.records if lv != "INFO"]
    assert levels == ["ERROR", "WARNING", "ERROR"]


def test_outcome_list_holds_answers_and_connection_texts(controller, sleeps):
    controller.on("probe", Answer.status(500), Answer.dropped())
    with pytest.raises(QuorvaneException) as caught:
        send(controller.v1, retry_count=2)
    # an answer as Response [status], a connection failure as its quoted message text
    dropped = "('Connection aborted.', RemoteDisconnected('Remote end closed connection without response'))"
    assert str(caught.value) == FAILED + "[<Response [500]>, " + repr(dropped) + "]"


@pytest.mark.parametrize("count", [1, 3])
def test_unsupported_method(controller, qlog, sleeps, count):
    if count == 1:
        with pytest.raises(QuorvaneException) as caught:
            send(controller.v1, "Put", retry_count=count)
        assert str(caught.value) == FAILED + "[]"
    else:
        assert send(controller.v1, "Put", retry_count=count) == "ERROR: Bad HTTPS request type: Put"
        assert sleeps == [1]
    assert controller.calls() == []
    assert qlog.lines("ERROR") == [KW + "ERROR: Bad HTTPS request type: Put"]


# ---- time-outs, certificates, unexpected failures -----------------------------------------------

def test_read_time_out_is_a_failed_attempt(controller, qlog, sleeps, monkeypatch):
    monkeypatch.setattr(xv.arm.quorvane, "REQUEST_TIMEOUT", (5, 0.2))
    controller.on("probe", Answer.ok(delay=1.5), Answer.ok())
    assert send(controller.v1).status_code == 200
    errors = qlog.lines("ERROR")
    assert errors[0] == PREFIX + "Oops! Quorvane Migration Function caught an exception! The traceback message is: "
    assert "ReadTimeout" in errors[1] and "Traceback" in errors[1]
    assert errors[2] == (KW + "Oops! Quorvane Mogration Function caught an exception! The traceback message is: \n"
                         + errors[1])
    assert sleeps == [1]


def test_certificate_of_an_unknown_authority_is_refused(controller, qlog, sleeps, monkeypatch):
    monkeypatch.delenv("REQUESTS_CA_BUNDLE")
    with pytest.raises(QuorvaneException) as caught:
        send(controller.v1, retry_count=2)
    assert "CERTIFICATE_VERIFY_FAILED" in str(caught.value)
    assert qlog.lines("WARNING") == [PREFIX + "WARNING: Oops, it looks like the server is not responding..."] * 2
    assert controller.calls() == []


def test_session_id_is_masked_in_connection_failures(qlog, sleeps):
    url = f"https://127.0.0.1:{closed_port()}/v1/api"
    with pytest.raises(QuorvaneException) as caught:
        send(url, "GET", {"action": "probe", "CID": SECRET_CID}, retry_count=2)
    text = str(caught.value)
    assert "CID=" + MASK in text
    for form in (SECRET_CID, requests.utils.quote(SECRET_CID, safe=""), "cid%2FSecret%2B42%3D%3D"):
        assert form not in text
    assert all(SECRET_CID not in m for _, m in qlog.records)


@responses.activate
def test_unexpected_failure_report_is_masked(qlog, sleeps):
    responses.get("https://ctrl.test/v1/api", body=ValueError(f"bad value near {SECRET_CID}"))
    with pytest.raises(QuorvaneException) as caught:
        send("https://ctrl.test/v1/api", "GET", {"action": "probe", "CID": SECRET_CID}, retry_count=1)
    assert "ValueError: bad value near " + MASK in str(caught.value)
    assert SECRET_CID not in str(caught.value)
    assert len(qlog.lines("ERROR")) == 3
    assert all(SECRET_CID not in m for _, m in qlog.records)


# ---- the generic post -------------------------------------------------------------------------

@pytest.mark.parametrize("answer, line", [
    (Answer.refuse("domain unknown"), ("WARNING", "  **Alert** domain unknown")),
    (Answer.ok(), ("INFO", "  Done")),
])
def test_quorvane_post_logs_the_verdict(controller, qlog, sleeps, answer, line):
    form = {"action": "associate_attachment_to_multi_cloud_security_domain", "CID": SECRET_CID,
            "domain_name": "blue", "attachment_name": "spoke-1"}
    controller.on(form["action"], answer)
    result = Quorvane.quorvane_post(controller.v1, form)
    assert isinstance(result, requests.Response)
    (request,) = controller.calls()
    assert request.method == "POST"
    assert request.fields == [("action", "associate_attachment_to_multi_cloud_security_domain"),
                              ("CID", SECRET_CID), ("domain_name", "blue"), ("attachment_name", "spoke-1")]
    debug = qlog.lines("DEBUG")
    assert debug == ['    qvn-migration-function---Request payload     : \n{\n'
                     '    "action": "associate_attachment_to_multi_cloud_security_domain",\n'
                     f'    "CID": "{MASK}",\n    "domain_name": "blue",\n    "attachment_name": "spoke-1"\n}}']
    assert qlog.records[-1] == line
    assert form["CID"] == SECRET_CID  # the caller's payload is left as it was


@pytest.mark.parametrize("answer, error", [
    (Answer.text("<html>oops</html>"), ValueError),
    (Answer.json({"results": {}}), KeyError),
    (Answer.json({"return": False}), KeyError),
])
def test_quorvane_post_lets_unreadable_answers_through(controller, sleeps, answer, error):
    controller.on("x", answer)
    with pytest.raises(error):
        Quorvane.quorvane_post(controller.v1, {"action": "x", "CID": "c"})

