"""Resource Graph queries, the gateway check, the access token and the two REST calls against the
Resource Manager stand-in."""
import logging

import pytest

import xv.arm.surveylib as surveylib
from xv.arm.surveylib import SurveyLib


VNG_QUERY = ("Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
             "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
             "ipconfig.properties.subnet.id =~ '{}' | project properties.gatewayType")


def graph_calls(arm):
    return [c for c in arm.calls if c.method == "POST" and "Microsoft.ResourceGraph" in c.path]


@pytest.mark.parametrize("rg, asked, result, line", [
    ("rg1", "Vpn", True, "- vnet spoke1 has VNG - Vpn"),
    ("rg2", "Vpn", False, "- vnet spoke1 has VNG but NOT type Vpn"),
    ("rg2", "ExpressRoute", True, "- vnet spoke1 has VNG - ExpressRoute"),
    ("rg1", "vpn", False, "- vnet spoke1 has VNG but NOT type vpn"),
])
def test_vnet_with_vng(arm, world, cred, logs, rg, asked, result, line, vnet_of):
    vnet = vnet_of(rg, "spoke1")
    assert SurveyLib.isVnetWithVng(cred, vnet, asked) is result
    assert logs.lines() == [line]
    [call] = graph_calls(arm)
    assert call.body["query"] == VNG_QUERY.format(vnet.id + "/subnets/GatewaySubnet")
    assert call.body["subscriptions"] == [arm.SUB]
    assert call.body["options"]["resultFormat"] == "objectArray"


def test_vnet_without_vng(arm, world, cred, logs, vnet_of):
    assert SurveyLib.isVnetWithVng(cred, vnet_of("rg1", "hub1"), SurveyLib.VPN) is False
    assert logs.lines() == ["- vnet hub1 has no VNG"]


def test_get_resources_returns_rows(arm, world, cred):
    answer = SurveyLib.getResources(VNG_QUERY.format(world.spoke1["id"] + "/subnets/GatewaySubnet"), cred)
    assert answer.total_records == 1
    assert answer.data == [{"properties_gatewayType": "Vpn"}]


@pytest.mark.parametrize("name", ["it's", "back\\slash"])
def test_quote_in_graph_value_refused_before_any_request(arm, world, cred, name, vnet_of):
    vnet = vnet_of("rg1", "spoke1")
    vnet.id = vnet.id.replace("/spoke1", "/" + name)
    vnet.name = name
    before = len(arm.calls)
    with pytest.raises(ValueError, match="Resource Graph"):
        SurveyLib.isVnetWithVng(cred, vnet, SurveyLib.VPN)
    with pytest.raises(ValueError, match="Resource Graph"):
        SurveyLib.discoverSpokeGw(cred, vnet)
    assert not graph_calls(arm) and len(arm.calls) == before


def test_access_token(arm, logs):
    token = SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, arm.SECRET)
    assert token in arm.tokens
    assert logs.lines() == []


@pytest.mark.parametrize("wrong", ["secret", "tenant"])
def test_access_token_refused(arm, logs, capsys, wrong):
    tenant, secret = (arm.TENANT, "wrong-secret") if wrong == "secret" else ("no-such-tenant", arm.SECRET)
    assert SurveyLib.getAccessToken(tenant, arm.CLIENT, secret) is None
    [error] = logs.at(logging.ERROR)
    assert logs.lines() == [error]
    out = capsys.readouterr()
    for text in (logs.all_text(), out.out, out.err):
        assert arm.SECRET not in text and "wrong-secret" not in text
        assert not any(t in text for t in arm.tokens)


def test_access_token_failure_quoting_the_secret_is_logged_masked(arm, logs, monkeypatch):
    """Should a sign-in failure ever quote the secret, the ERROR line shows the mask in its place."""
    import xv.arm.res.ConfigContext as context

    class Quoting:
        def __init__(self, tenant, client, secret):
            self.secret, self.closed = secret, False

        def get_token(self, scope):
            raise RuntimeError(f"refused {self.secret} and again {self.secret}!")

        def close(self):
            self.closed = True

    made = []
    monkeypatch.setattr(context, "makeCredential", lambda *a: made.append(Quoting(*a)) or made[-1])
    assert SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, "s3cret-value") is None
    assert logs.at(logging.ERROR) == ["refused ************ and again ************!"]
    assert made[0].closed


@pytest.mark.parametrize("granted, lines", [({"abc": "Prod"}, ["Prod:abc"]), ({}, [])])
def test_subscriptions_logged(arm, logs, granted, lines):
    arm.principal(tenant="t2", client="c2", secret="another-s3cret", subscriptions=granted)
    token = SurveyLib.getAccessToken("t2", "c2", "another-s3cret")
    before = len(arm.calls)
    SurveyLib.getSubscriptions(token)
    assert logs.lines() == lines
    [call] = arm.calls[before:]
    assert (call.method, call.path, call.query["api-version"]) == ("GET", "/subscriptions/", "2015-01-01")
    assert token not in logs.all_text() and "another-s3cret" not in logs.all_text()


def test_subscription_list_error_reaches_caller(arm, logs):
    with pytest.raises(KeyError):
        SurveyLib.getSubscriptions("not-a-token")
    assert logs.lines() == []


class Recorder:
    """requests, recording the URL and the keyword arguments of each call."""

    def __init__(self, real):
        self.real, self.urls, self.kwargs = real, [], []

    def __getattr__(self, name):
        def call(url, **kwargs):
            self.urls.append(url)
            self.kwargs.append(kwargs)
            return getattr(self.real, name)(url, **kwargs)
        return call


@pytest.fixture
def recorder(monkeypatch):
    recorder = Recorder(surveylib.requests)
    monkeypatch.setattr(surveylib, "requests", recorder)
    return recorder


def test_learned_routes_request(arm, world, recorder, logs):
    token = SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, arm.SECRET)
    before = len(arm.calls)
    assert SurveyLib.getVngLearnedRoutes({"subscription_id": arm.SUB, "accessToken": token}, "rg1", "gw-vpn") is None
    [call] = arm.calls[before:]
    assert call.method == "POST"
    assert call.path.endswith("/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworkGateways/gw-vpn"
                              "/getLearnedRoutes")
    assert call.query["api-version"] == SurveyLib.API_VERSION
    assert call.headers["Authorization"] == "Bearer " + token
    # a bounded wait, from the module's setting
    assert recorder.kwargs[0]["timeout"] == surveylib.REQUEST_TIMEOUT and all(surveylib.REQUEST_TIMEOUT)
    assert logs.lines() == []


def test_learned_routes_path_segments_encoded(arm, world, recorder):
    SurveyLib.getVngLearnedRoutes({"subscription_id": arm.SUB, "accessToken": "t"}, "rg 1", "gw/../x?y#z")
    [url] = recorder.urls
    assert url == (f"{arm.url}/subscriptions/{arm.SUB}/resourceGroups/rg%201/providers/Microsoft.Network/"
                   "virtualNetworkGateways/gw%2F..%2Fx%3Fy%23z/getLearnedRoutes?api-version=2020-11-01")


@pytest.mark.parametrize("endpoint, scope", [
    (None, "https://management.azure.com/.default"),
    ("context", "https://from-the-context.example/.default"),  # the context's own scope operation
    ("https://management.sovereign.example:8443/", "https://management.sovereign.example:8443/.default"),
    ("https://arm.local/base/path", "https://arm.local/.default"),
])
def test_access_token_scope_follows_the_endpoint(arm, logs, monkeypatch, endpoint, scope):
    import xv.arm.res.ConfigContext as context

    asked = []

    class Recording:
        def __init__(self, *a):
            pass

        def get_token(self, *scopes):
            asked.append(scopes)
            return type("T", (), {"token": "tok"})()

    monkeypatch.setattr(context, "makeCredential", Recording)
    if endpoint == "context":
        monkeypatch.setattr(context, "armScope", lambda: scope, raising=False)
    elif endpoint is None:
        monkeypatch.delenv("XV_ARM_ENDPOINT", raising=False)
    else:
        monkeypatch.setenv("XV_ARM_ENDPOINT", endpoint)
    assert SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, "x") == "tok"
    assert asked == [(scope,)]


def test_access_token_failure_echoing_the_secret_encoded_is_masked(arm, logs):
    """An identity refusal that echoes the secret, plain and URL-encoded: the ERROR line holds neither."""
    from urllib.parse import quote, quote_plus
    secret = 'w r"o&ng/+%'
    echo = f"{secret} {quote(secret, safe='')} {quote_plus(secret)}"
    arm.on("POST", "*/oauth2/v2.0/token", arm.Error(401, "invalid_client", echo))
    assert SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, secret) is None
    [error] = logs.at(logging.ERROR)
    assert "************ ************ ************" in error
    for form in (secret, quote(secret, safe=""), quote_plus(secret)):
        assert form not in error
