"""Login and session id: API token with the second-version login, the first-version login, the
end of the process on a failed login, and no secret in any output."""
import logging
import textwrap

import pytest
import responses

from fakes.controller import Answer
from xv.arm.quorvane import Quorvane
from xv.exceptions import QuorvaneException
from xv.quorvane import Quorvane as AwsSideQuorvane

USER = "ops-admin"
PASSWORD = "pw&Secret=1 x"
CID = "sess-7c1e-Secret"
V2_LINE = "- Use Controller login V2 API"
V1_LINE = "- Use controller login V1 API"


def info_lines(qlog):
    return qlog.lines("INFO")


def test_aws_side_client_is_this_client():
    assert AwsSideQuorvane is Quorvane


def test_api_token_leads_to_the_second_version_login(controller, qlog, sleeps):
    controller.on("login", Answer.json({"return": True, "CID": CID}))
    assert Quorvane.getCid(controller.host, USER, PASSWORD) == CID
    token, login = controller.calls()
    assert (token.method, token.path, token.fields) == ("GET", "/v2/api", [("action", "get_api_token")])
    assert (login.method, login.path) == ("POST", "/v2/api")
    assert login.fields == [("action", "login"), ("username", USER), ("password", PASSWORD)]
    assert login.headers["X-Access-Key"] == controller.api_token
    assert info_lines(qlog) == [V2_LINE]


@pytest.mark.parametrize("token_answer, level, note", [
    (Answer.json({"return": False, "reason": "disabled"}), "INFO", "  not available!"),
    (Answer.json({"results": {"api_token": "t"}}), "INFO", "  not available!"),
    # an older controller: the token request fails altogether, after one attempt and as a WARNING
    (Answer.status(404), "WARNING", "  **Alert** API token request failed, not available: ERROR: Failed to invoke"),
    (Answer.text("<html>old</html>"), "WARNING", "  **Alert** API token request failed, not available: Expecting"),
    (Answer.ok({}), "WARNING", "  **Alert** API token request failed, not available: 'api_token'"),
])
def test_first_version_login_when_no_token_comes(controller, qlog, sleeps, token_answer, level, note):
    controller.on("get_api_token", token_answer)
    controller.on("login", Answer.json({"return": True, "CID": CID}), path="/v1/api")
    assert Quorvane.getCid(controller.host, USER, PASSWORD) == CID
    login = controller.calls("login")
    assert [(r.method, r.path) for r in login] == [("POST", "/v1/api")]
    assert login[0].fields == [("action", "login"), ("username", USER), ("password", PASSWORD)]
    assert "X-Access-Key" not in login[0].headers
    assert len(controller.calls("get_api_token")) == 1 and sleeps == []
    lines = info_lines(qlog)
    assert lines[0] == V2_LINE and lines[-1] == V1_LINE
    assert qlog.lines(level)[-1 if level == "WARNING" else -2].startswith(note)
    assert qlog.lines("ERROR") == []


def test_empty_token_still_uses_the_second_version_login(controller, qlog, sleeps):
    controller.on("get_api_token", Answer.ok({"api_token": ""}))
    Quorvane.getCid(controller.host, USER, PASSWORD)
    (login,) = controller.calls("login")
    assert login.path == "/v2/api" and login.headers.get("X-Access-Key") == ""


@pytest.mark.parametrize("path", ["/v2/api", "/v1/api"])
@pytest.mark.parametrize("answer, error", [
    (Answer.json({"return": False, "reason": "bad password"}), "Check your Controller password"),
    (Answer.text("<html>login</html>"), "Expecting value: line 1 column 1 (char 0)"),
    (Answer.status(500), "ERROR: Failed to invoke Quorvane API. Max retry exceeded. The following includes all "
                         "retry responses: [<Response [500]>, <Response [500]>, <Response [500]>, "
                         "<Response [500]>, <Response [500]>]"),
])
def test_failed_login_ends_the_process_with_status_1(controller, qlog, sleeps, path, answer, error):
    if path == "/v1/api":
        controller.on("get_api_token", Answer.refuse())
    controller.on("login", answer)
    with pytest.raises(SystemExit) as caught:
        Quorvane.getCid(controller.host, USER, PASSWORD)
    assert caught.value.code == 1
    assert qlog.lines("ERROR")[-1] == error
    assert controller.calls("login")[0].path == path


def test_get_cid_v2_and_login_calls_direct(controller, sleeps):
    assert Quorvane.getCidV2(controller.v2, USER, PASSWORD, "tok") == controller.cid
    answer = Quorvane.login(controller.v1, USER, PASSWORD)
    assert answer.json()["CID"] == controller.cid
    v2, v1 = controller.calls()
    assert v2.headers["X-Access-Key"] == "tok" and "X-Access-Key" not in v1.headers


@responses.activate
def test_both_logins_against_responses(qlog, sleeps):
    responses.get("https://10.1.2.3/v2/api", json={"return": False})
    responses.post("https://10.1.2.3/v1/api", json={"return": True, "CID": CID})
    assert Quorvane.getCid("10.1.2.3", USER, PASSWORD) == CID
    responses.get("https://10.9.9.9/v2/api", json={"return": True, "results": {"api_token": "tk"}})
    responses.post("https://10.9.9.9/v2/api", json={"return": True, "CID": "other"})
    assert Quorvane.getCid("10.9.9.9", USER, PASSWORD) == "other"
    urls = [(c.request.method, c.request.url.split("?")[0]) for c in responses.calls]
    assert urls == [("GET", "https://10.1.2.3/v2/api"), ("POST", "https://10.1.2.3/v1/api"),
                    ("GET", "https://10.9.9.9/v2/api"), ("POST", "https://10.9.9.9/v2/api")]
    assert responses.calls[3].request.headers["X-Access-Key"] == "tk"


# ---- no secret reaches any output of a failing login run ---------------------------------------

DRIVER = textwrap.dedent("""
    import logging, logging.config, sys, time
    import xv.logsetup
    from xv.quorvane import Quorvane
    time.sleep = lambda seconds: None
    cfg = xv.logsetup.logging_config
    for handler in ("consoleHandler", "logConsoleHandler", "alertHandler"):
        cfg["handlers"][handler]["level"] = logging.DEBUG
    cfg["root"]["level"] = logging.DEBUG  # every library's records reach the console too
    logging.config.dictConfig(cfg)
    try:
        print("session", Quorvane.getCid(sys.argv[1], sys.argv[2], sys.argv[3]))
    except Exception as e:
        print("exception", repr(e), str(e))
        raise
""")

FAILING_RUNS = {
    "token-404, v1 login answers 500 with the CID in its body": [
        ("get_api_token", Answer.status(404)),
        ("login", Answer.json({"return": True, "CID": CID}, status=500))],
    "v2 login answer that is not JSON but holds both secrets": [
        ("login", Answer.text(f"CID={CID} password={PASSWORD}"))],
    "v1 login dropped every time": [
        ("get_api_token", Answer.refuse()), ("login", Answer.dropped())],
    "v2 login refused with the password echoed in the reason": [
        ("login", Answer.refuse(f"wrong password {PASSWORD} for session {CID}"))],
}


@pytest.mark.parametrize("scenario", list(FAILING_RUNS))
def test_failing_login_run_shows_neither_session_id_nor_password(controller, run, scenario):
    for action, answer in FAILING_RUNS[scenario]:
        controller.on(action, answer)
    result = run.code(DRIVER, controller.host, USER, PASSWORD)
    assert result.status == 1 and "exception" not in result.stdout
    outputs = {"stdout": result.stdout, "stderr": result.stderr,
               "xv.log": (result.cwd / "xv.log").read_text(),
               "xv.alert.log": (result.cwd / "xv.alert.log").read_text()}
    assert "- Use Controller login V2 API" in outputs["xv.log"]
    for name, text in outputs.items():
        for secret in (CID, PASSWORD, "pw%26Secret%3D1+x", "pw%26Secret%3D1%20x"):
            assert secret not in text, f"{secret!r} shown in {name}"


def test_failing_login_exception_texts_hold_no_secret(controller, qlog, caplog, sleeps):
    caplog.set_level(logging.DEBUG)
    controller.on("login", Answer.json({"return": True, "CID": CID}, status=500))
    with pytest.raises(QuorvaneException) as caught:
        Quorvane.loginV2(controller.v2, USER, PASSWORD, api_token="tok-secret")
    texts = [str(caught.value), repr(caught.value)] + [m for _, m in qlog.records] + caplog.messages
    for secret in (CID, PASSWORD, "tok-secret"):
        assert not any(secret in t for t in texts)
