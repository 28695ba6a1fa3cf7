"""The controller client keeps every password, API token and session id it learns among the process's
known secrets, so the log filter of every command, the launchers and the client's own texts mask them;
the staging command, which reads the session id from the login answer itself, included."""
import base64
import json
from urllib.parse import quote

import pytest
import yaml

import xv
from fakes.controller import Answer
from sidecmds.operator_session import TRACEBACK
from xv.arm.quorvane import Quorvane

USER = "ops-admin"
PASSWORD = 'pw"Secret=1 x'


def test_the_logins_remember_password_token_and_session_id(controller, sleeps):
    assert Quorvane.getCid(controller.host, USER, PASSWORD) == controller.cid
    assert sorted(xv._secrets) == sorted([PASSWORD, controller.api_token, controller.cid])
    assert xv._secret_users == [USER]


def test_a_session_id_read_from_the_login_answer_or_handed_in_is_remembered(controller, sleeps):
    # the caller reads the CID from the answer itself, as the staging command does
    assert Quorvane.login(controller.v1, USER, PASSWORD).json()["CID"] == controller.cid
    assert controller.cid in xv._secrets and PASSWORD in xv._secrets
    # a session id the client never saw at a login is a secret once it is sent
    Quorvane.get_gateway_info(api_endpoint_url=controller.v1, CID="handed-in-cid", gw_name="gw")
    assert "handed-in-cid" in xv._secrets


def test_texts_the_client_raises_mask_every_form(controller, sleeps):
    Quorvane.login(controller.v1, USER, PASSWORD)
    basic = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    echo = f"{controller.cid} {json.dumps(PASSWORD)} pw%22Secret%3d1%20x {basic} {PASSWORD!r}"
    assert Quorvane.maskSecrets(echo) == "************ \"************\" ************ ************ '************'"


# ---- the staging command against both stand-ins ------------------------------------------------

@pytest.fixture
def staging(arm, controller, run, tmp_path):
    """Runs the staging of one listed VNet (spoke1) in tmp_path with the password piped in."""
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.0.0/28")
    data = {"controller_ip": controller.host, "acc_name": "azure-acc", "aws_region": "East US",
            "transit_gw": "transit-1", "kestro_az1": ["10.100.0.0/26", "a"], "kestro_az2": ["10.100.0.64/26", "b"],
            "spoke_routes": ["10.0.0.0/8"], "kestro_mode": True,
            "account_info": [{"subscription_id": arm.SUB, "spoke_gw_size": "Standard_B2ms",
                              "vnets": [{"vnet_name": "spoke1", "spoke_gw_name": "spoke1-gw"}]}]}
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data))
    (tmp_path / "rt.json").write_text(json.dumps({arm.SUB: {}}))
    env = {**arm.env(), "AZURE_SUBSCRIPTION_ID": arm.SUB, "AZURE_TENANT_ID": arm.TENANT,
           "AZURE_CLIENT_ID": arm.CLIENT, "AZURE_CLIENT_SECRET": arm.SECRET,
           "REQUESTS_CA_BUNDLE": controller.ca_bundle}

    def go(extra_env=None):
        return run.module("xv.arm.stage", path, "--ctrl_user", USER, env={**env, **(extra_env or {})},
                          stdin=PASSWORD + "\n")
    return go


def every_text(result, tmp_path):
    logs = [tmp_path / name for name in ("xv.log", "xv.alert.log")]
    return [result.stdout, result.stderr, *(p.read_text() for p in logs if p.exists())]


def test_a_refusal_echoing_the_request_shows_no_session_id(controller, staging, tmp_path):
    # the controller refuses the gateway and quotes the request it got, session id and all
    controller.on("create_spoke_gw", Answer.refuse(f"bad request CID={controller.cid}&gw_name=spoke1-gw",
                                                   echo={"CID": controller.cid}))
    r = staging()
    assert r.status == 40, r.output
    assert "Failed to create spoke gateway spoke1-gw. bad request CID=************&gw_name=spoke1-gw" in \
        (tmp_path / "xv.log").read_text()
    for text in every_text(r, tmp_path):
        assert controller.cid not in text and PASSWORD not in text


def test_a_broken_deployment_quoting_the_session_id_is_one_masked_error_line(controller, staging, tmp_path):
    inject = tmp_path / "inject"
    inject.mkdir()
    # the gateway deployment breaks with a multi-line text that quotes the session id
    (inject / "sitecustomize.py").write_text(
        "from xv.arm.stagekit import StageKit\n"
        "def broken(sub, credential, data, api_ep_url, cid):\n"
        "    raise RuntimeError('deployment broke ' + cid + '\\nsession ' + cid)\n"
        "StageKit.deploy_spoke_gw_in_vnet = staticmethod(broken)\n")
    r = staging({"PYTHONPATH": str(inject)})
    # a failing call stops its subscription's gateways: an ERROR, the run goes on and ends 40
    assert r.status == 40, r.output
    errors = [x for x in (tmp_path / "xv.log").read_text().splitlines() if "**Error**" in x]
    assert len(errors) == 1 and errors[0].endswith("deployment broke ************"), errors
    assert TRACEBACK not in r.output
    for text in every_text(r, tmp_path):
        assert controller.cid not in text and PASSWORD not in text


def test_a_refusal_with_line_breaks_and_encoded_secrets_is_one_masked_line(controller, staging, tmp_path):
    # the reason quotes the session id percent-encoded and the operator's Basic pair, across line
    # breaks that would start records of their own
    forged = "1999-01-01 00:00:00,000   **Error** forged record"
    basic = base64.b64encode(f"{USER}:{PASSWORD}".encode()).decode()
    reason = f"bad request\r\n{forged} CID={quote(controller.cid)}\n{forged} Basic {basic}\u2028{forged}"
    controller.on("create_spoke_gw", Answer.refuse(reason))
    r = staging()
    assert r.status == 40, r.output
    for text in every_text(r, tmp_path):
        assert not [line for line in text.splitlines() if line.startswith(forged)], text
        assert controller.cid not in text and PASSWORD not in text and basic not in text
    log = (tmp_path / "xv.log").read_text()
    assert f"bad request\\r\\n{forged} CID=************\\n{forged} Basic ************\\u2028{forged}" in log, log
