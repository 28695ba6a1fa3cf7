"""Secrets are masked in every form a service or a library may echo them in: percent-encoded (either
case of escape, "/" kept or not, "+" for a blank), JSON-escaped, as Python's repr shows them, base64
(alone, paired with a known user for a Basic authorisation, or inside any longer base64 text). The
masking of the one known-secret store, then both clouds' stand-ins echoing a secret at a command."""
import base64
import json
import re
from urllib.parse import quote, quote_plus

import pytest
import yaml

import xv
from xv.MultiCloudCoreLib import _mask_known

MASK = "************"
SECRETS = ['Zq9"Mk&w /+%\\Tx', "pä'ß\"wörd€ 9/ok", "plainAlnumSecret42"]
USER = "ops-admin"


def b64(text, urlsafe=False):
    encode = base64.urlsafe_b64encode if urlsafe else base64.b64encode
    return encode(text.encode()).decode()


def lower_escapes(text):
    return re.sub(r"%[0-9A-F]{2}", lambda m: m.group(0).lower(), text)


# Each form a text may carry a secret in, exactly as the echo shows it.
FORMS = {
    "plain": lambda s: s,
    "percent-encoded, / kept (a URL path)": quote,
    "percent-encoded, nothing kept": lambda s: quote(s, safe=""),
    "lowercase escapes, / kept": lambda s: lower_escapes(quote(s)),
    "lowercase escapes, nothing kept": lambda s: lower_escapes(quote(s, safe="")),
    "+ for a blank (a form body)": quote_plus,
    "+ for a blank, lowercase escapes": lambda s: lower_escapes(quote_plus(s)),
    "JSON-escaped": lambda s: json.dumps(s)[1:-1],
    "JSON-escaped, non-ASCII kept": lambda s: json.dumps(s, ensure_ascii=False)[1:-1],
    "Python repr": lambda s: repr(s)[1:-1],
    "Python repr in a dict": lambda s: repr({"pwd": s})[9:-2],
    "Python ascii": lambda s: ascii(s)[1:-1],
    "base64": b64,
    "URL-safe base64": lambda s: b64(s, urlsafe=True),
    "Basic pair of a known user": lambda s: b64(f"{USER}:{s}"),
}


@pytest.fixture
def known(monkeypatch):
    """The store holds the secrets and the one known user."""
    monkeypatch.setattr(xv, "_secrets", list(SECRETS), raising=False)
    monkeypatch.setattr(xv, "_secret_users", [USER], raising=False)


@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("form", FORMS)
def test_every_form_of_a_known_secret_is_masked_whole(known, secret, form):
    echoed = FORMS[form](secret)
    assert _mask_known(f"echo <{echoed}> end") == f"echo <{MASK}> end"


@pytest.mark.parametrize("secret", SECRETS)
@pytest.mark.parametrize("prefix", ["x:", "ab:", "abc:", '{"client_secret": "'])
def test_a_secret_inside_longer_base64_text_is_masked(known, secret, prefix):
    # an unknown user's Basic pair, or an encoded body: the secret's bits sit at any of three offsets
    echoed = b64(prefix + secret + '"}')
    masked = _mask_known(f"Authorization: Basic {echoed}")
    before, after = masked[len("Authorization: Basic "):].split(MASK)
    # left around the mask: the neighbours' characters and those that mix their bits with the secret's
    assert len(before) <= len(b64(prefix)) and len(after) <= len(b64('"}')) + 2


def test_a_user_learnt_later_gets_its_pair_masked(known):
    pair = b64(f"late-user:{SECRETS[0]}")
    assert _mask_known(pair) != pair  # the piece inside is hidden at once ...
    xv._secret_users.append("late-user")
    assert _mask_known(pair) == MASK  # ... and the whole pair once the user is known


def test_texts_without_a_secret_are_left_as_they_are(known):
    text = ("route 10.0.0.0/8 %2F%2B b64 " + b64("another secret entirely") + " " + quote("Zq9 other") +
            " " + json.dumps({"pwd": "Zq9"}) + " dGVzdGluZw== ZXhhbXBsZQ")
    assert _mask_known(text) == text


def test_nothing_known_masks_nothing(monkeypatch):
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    assert _mask_known(f"echo {SECRETS[0]} {b64(SECRETS[0])}") == f"echo {SECRETS[0]} {b64(SECRETS[0])}"


# ---- a secret shorter than eight characters ------------------------------------------------------

@pytest.mark.parametrize("secret, text, shown", [
    ("e", "the key e is here", f"the key {MASK} is here"),
    ("e", "e", MASK),
    ("e", "_e_ (e) 'e' e:e", f"_{MASK}_ ({MASK}) '{MASK}' {MASK}:{MASK}"),
    # letters and digits of any script next to it: a piece of a longer word
    ("e", "5e e5 éeé 漢e", "5e e5 éeé 漢e"),
    ("ver", "server version verb ver.", f"server version verb {MASK}."),
    ("iscover", "discovery, iscover", f"discovery, {MASK}"),
    ("%", "100% done, rate % ok", f"100% done, rate {MASK} ok"),
    # its short forms stand whole too; a long one (the Basic pair) is masked wherever it stands
    ("%", "q=%25&r=x%25", f"q={MASK}&r=x%25"),
    ("e", f"Basic {b64(USER + ':e')}x", f"Basic {MASK}x"),
    # eight characters: masked wherever it stands, as any longer secret
    ("iscovery", "discovery, iscovery", f"d{MASK}, {MASK}"),
])
def test_a_short_secret_is_masked_where_it_stands_whole(monkeypatch, secret, text, shown):
    monkeypatch.setattr(xv, "_secrets", [secret], raising=False)
    monkeypatch.setattr(xv, "_secret_users", [USER], raising=False)
    assert _mask_known(text) == shown


def standing_whole(secret, text):
    """The places where `secret` stands in `text` with no letter or digit right before or after it."""
    return re.findall(rf"(?<![^\W_]){re.escape(secret)}(?![^\W_])", text)


SHORT_ALERT = "too short to be masked reliably"


# a client secret, a word of the log that holds it as the log shows that word, and whether the run
# warns that the secret is too short to be masked reliably
@pytest.mark.parametrize("secret, shown_word, warned", [
    ("e", "Create", True),
    ("rou", "group", True),
    ("ubscrip", "Subscription", True),
    ("ubscript", f"S{MASK}ion", False),
])
def test_a_short_client_secret_leaves_the_words_and_is_named_once(arm, run, tmp_path, secret, shown_word, warned):
    """prestage with a client secret of 1, 3, 7 and 8 characters; the Resource Manager refuses a write
    quoting it. The words that hold a short one stay whole, wherever it stands whole it is masked, and
    one WARNING says a secret is too short to be masked reliably."""
    from arm.stage.stageworld import SECRET_ENV, azure_yaml
    arm.principal(arm.TENANT, arm.CLIENT, secret, (arm.SUB,))
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    arm.on("PUT", "*/routeTables/spoke1-rt0", arm.Error(400, "InvalidRequest", f"you sent '{secret}'"))
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    r = run.module("xv.arm.prestage", "--yaml_file", path, env={**arm.env(), SECRET_ENV: secret})
    assert r.status == 40, r.output
    texts = output_and_logs(r, tmp_path / "out" / "log")
    log = texts["xv.log"]
    assert f"you sent '{MASK}'" in texts["xv.alert.log"], texts["xv.alert.log"]
    assert re.search(rf"\b{re.escape(shown_word)}\b", log), log
    for name, text in texts.items():
        assert not standing_whole(secret, text), (name, text)
    for name in ("stderr", "xv.log", "xv.alert.log"):
        alerts = [line for line in texts[name].splitlines() if SHORT_ALERT in line]
        assert len(alerts) == (1 if warned else 0), (name, texts[name])
        # neither the secret's length nor the secret: no digit in the line's text after its time
        assert not [line for line in alerts if re.search(r"\d", line.split(" ", 2)[-1])], alerts
    if warned:
        # no mask but the echo's: no other word was cut
        assert log.count(MASK) == log.count(f"'{MASK}'"), log


# ---- the stand-ins echo a secret at a command -------------------------------------------------------

def every_form(*secrets, users=()):
    """Every form of FORMS of each secret, and its Basic pair with each user."""
    forms = {FORMS[name](s) for s in secrets for name in FORMS if name != "Basic pair of a known user"}
    return sorted(forms | {b64(f"{u}:{s}") for s in secrets for u in users}, key=len, reverse=True)


def assert_no_form(texts, forms):
    for name, text in texts.items():
        shown = [form for form in forms if form in text]
        assert not shown, f"{name} shows {shown}"


def output_and_logs(result, log_folder):
    """The run's standard output and error, its two logs, and every other file the run left below the
    output folder (the log folder's parent)."""
    texts = {"stdout": result.stdout, "stderr": result.stderr}
    for name in ("xv.log", "xv.alert.log"):
        path = log_folder / name
        texts[name] = path.read_text() if path.exists() else ""
    for path in log_folder.parent.rglob("*"):
        if path.is_file() and not path.is_symlink() and path not in (log_folder / "xv.log", log_folder / "xv.alert.log"):
            texts[str(path)] = path.read_text(errors="replace")
    return texts


def test_controller_echoing_password_session_id_and_basic_pair(aws_server, controller, run, tmp_path):
    """drop_peer_route: the controller refuses the transit gateway's lookup, quoting every form of the
    password, of the session id and of the operator's Basic pair."""
    from fakes.controller import Answer
    from peering.peerworld import ENV, seed, write_yaml
    password = SECRETS[0]
    user = ENV["quorvane_controller_user"]
    world = seed()
    forms = every_form(password, controller.cid, users=(user,))
    controller.on("get_gateway_info", Answer.refuse("you sent " + " | ".join(forms)))
    write_yaml(tmp_path / "input.yaml", tmp_path / "out", controller.host, world)
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml",
                   env={**ENV, "quorvane_controller_password": password})
    assert r.status == 40, r.output
    texts = output_and_logs(r, tmp_path / "out" / "log")
    assert "you sent " + MASK in texts["xv.alert.log"], texts["xv.alert.log"]
    assert_no_form(texts, forms)


@pytest.mark.parametrize("echoing", ["identity endpoint", "resource manager"])
def test_azure_echoing_client_secret_token_and_basic_pair(arm, run, tmp_path, echoing):
    """prestage: the identity endpoint refuses the login, or the Resource Manager a write, quoting
    every form of the client secret, of the bearer token the write carried and of the client's Basic
    pair."""
    from arm.stage.stageworld import SECRET_ENV, azure_yaml
    secret = SECRETS[0]  # the stand-in compares secrets with compare_digest, which takes ASCII only
    arm.principal(arm.TENANT, arm.CLIENT, secret, (arm.SUB,))
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    if echoing == "identity endpoint":
        echo = " | ".join(every_form(secret, users=(arm.CLIENT,)))
        arm.on("POST", "*/oauth2/v2.0/token", arm.Error(401, "invalid_client", "you sent " + echo))
    else:
        def refuse_the_write(call):
            token = next(v for k, v in call.headers.items() if k.lower() == "authorization").split()[-1]
            echo = " | ".join(every_form(secret, token, users=(arm.CLIENT,)))
            arm.on("PUT", "*/routeTables/spoke1-rt0", arm.Error(400, "InvalidRequest", "you sent " + echo))
        arm.on("GET", "*/providers/Microsoft.Network/routeTables", arm.Hook(refuse_the_write))
    data = azure_yaml(arm, tmp_path / "out", [{"subscription_id": arm.SUB, "vnets": [{"vnet_name": "spoke1"}]}])
    path = tmp_path / "discovery.yaml"
    path.write_text(yaml.safe_dump(data, sort_keys=False))
    r = run.module("xv.arm.prestage", "--yaml_file", path, env={**arm.env(), SECRET_ENV: secret})
    assert r.status == (1 if echoing == "identity endpoint" else 40), r.output
    texts = output_and_logs(r, tmp_path / "out" / "log")
    assert "you sent " + MASK in texts["xv.alert.log"], texts["xv.alert.log"]
    assert_no_form(texts, every_form(secret, *arm.tokens, users=(arm.CLIENT,)))


# Every EC2 DeleteRoute is refused with an error quoting the secret key and session token the request
# was signed with (an assumed role's) and those of the environment, plain and percent-encoded; the
# quoted values are written to the file XV_TEST_QUOTED for the test.
AWS_ECHO = r'''
import json, os, urllib.parse
import boto3
from botocore.awsrequest import AWSResponse

def refuse(request_signer, **kwargs):
    signing = request_signer._credentials.get_frozen_credentials()
    quoted = [signing.secret_key, signing.token, os.environ["AWS_SECRET_ACCESS_KEY"], os.environ["AWS_SESSION_TOKEN"]]
    with open(os.environ["XV_TEST_QUOTED"], "w") as f:
        json.dump(quoted, f)
    text = " | ".join(quoted + [urllib.parse.quote(q, safe="") for q in quoted])
    error = {"Code": "AuthFailure", "Message": "request signed with " + text + " refused"}
    return AWSResponse("https://127.0.0.1/", 400, {}, None), {"Error": error, "ResponseMetadata": {}}

boto3.setup_default_session()
boto3.DEFAULT_SESSION.events.register("before-call.ec2.DeleteRoute", refuse)
'''


def test_aws_error_quoting_the_role_and_environment_keys(aws_server, controller, run, tmp_path):
    """drop_peer_route: EC2 refuses a route's deletion with an error that quotes the assumed role's
    secret key and session token and the environment's."""
    from fakes.controller import Answer
    from peering.peerworld import ENV, seed, write_yaml
    world = seed()
    controller.on("get_gateway_info", Answer.ok({"vpc_id": world.transit}))
    write_yaml(tmp_path / "input.yaml", tmp_path / "out", controller.host, world)
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(AWS_ECHO)
    quoted_file = tmp_path / "quoted.json"
    env = {**ENV, "PYTHONPATH": str(inject), "XV_TEST_QUOTED": str(quoted_file),
           "AWS_SECRET_ACCESS_KEY": "envSecret/Key+0123456789abcdefABCDEF", "AWS_SESSION_TOKEN": "envToken/Zq9+session=="}
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml", env=env)
    assert r.status == 40, r.output
    quoted = json.loads(quoted_file.read_text())
    assert quoted[2:] == [env["AWS_SECRET_ACCESS_KEY"], env["AWS_SESSION_TOKEN"]]
    assert quoted[0] != quoted[2] and quoted[1] != quoted[3]  # signed with the assumed role's keys
    texts = output_and_logs(r, tmp_path / "out" / "log")
    assert f"request signed with {MASK} | {MASK} | {MASK} | {MASK}" in texts["xv.alert.log"], texts["xv.alert.log"]
    assert_no_form(texts, [form for q in quoted for form in (q, quote(q, safe=""))])


# ---- the alert about a short secret is a fixed text of ours ---------------------------------------

SHORT_ALERT_LINE = ("**Alert** a known secret is too short to be masked reliably: it is masked only where it "
                    "stands whole, not inside a longer word")


@pytest.mark.parametrize("password", ["secret", "masked", "short", "whole", "word"])
def test_a_password_that_is_a_word_of_the_short_secret_alert_leaves_the_alert_whole(aws_server, controller, run,
                                                                                     tmp_path, password):
    """drop_peer_route with a controller password equal to a word of the alert, the controller
    refusing the transit gateway's lookup quoting the password: the alert is written whole, once, on
    the console and in both logs, and the password is masked in the refusal all the same."""
    from fakes.controller import Answer
    from peering.peerworld import ENV, seed, write_yaml
    controller.on("get_gateway_info", Answer.refuse(f"you sent {password} again"))
    write_yaml(tmp_path / "input.yaml", tmp_path / "out", controller.host, seed())
    r = run.module("xv.drop_peer_route", "--yaml_file", tmp_path / "input.yaml",
                   env={**ENV, "quorvane_controller_password": password})
    assert r.status == 40, r.output
    texts = output_and_logs(r, tmp_path / "out" / "log")
    for name in ("stderr", "xv.log", "xv.alert.log"):
        lines = texts[name].splitlines()
        assert [line for line in lines if line.endswith(SHORT_ALERT_LINE)] == \
            [line for line in lines if SHORT_ALERT in line], (name, texts[name])
        assert len([line for line in lines if SHORT_ALERT in line]) == 1, (name, texts[name])
        assert [line for line in lines if "you sent" in line], (name, texts[name])
        for line in lines:
            if "you sent" in line:
                assert f"you sent {MASK} again" in line, (name, line)
            elif SHORT_ALERT not in line:
                assert not standing_whole(password, line), (name, line)
