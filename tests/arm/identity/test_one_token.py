"""One credential per identity and process: token requests of cut-over runs across subscriptions and
peerings, what makes a new credential, the known secrets, and the token scope of the endpoint."""
import pytest
from azure.core.exceptions import ClientAuthenticationError

from arm.identity.idworld import (B_CLIENT, B_SECRET, B_TENANT, ENV_A, ENV_B, cutover_run, seed,
                                  token_requests)


@pytest.fixture
def cutover(arm, monkeypatch):
    """The library with DryRun off, the Terraform stand-in emptied, no real waits, both secrets set."""
    from xv.arm import cutoverlib
    from xv.arm.terraform import Terraform
    monkeypatch.setattr(cutoverlib.TrafficCutover, "DryRun", False)
    monkeypatch.setattr(Terraform, "calls", [])
    monkeypatch.setattr("time.sleep", lambda s: None)
    monkeypatch.setenv(ENV_A, arm.SECRET)
    monkeypatch.setenv(ENV_B, B_SECRET)


def peerings(arm):
    return sorted(k.lower() for k, v in arm.snapshot().items() if v.get("type", "").endswith("/virtualNetworkPeerings"))


def subnet_tables(arm):
    return {k.lower(): (v["properties"].get("routeTable") or {}).get("id", "").lower()
            for k, v in arm.snapshot().items() if v.get("type", "").endswith("/subnets")}


def test_a_run_asks_one_token_per_identity_for_the_endpoint(arm, cutover, monkeypatch, known_secrets):
    seed(arm)
    before_peerings, before_subnets = peerings(arm), subnet_tables(arm)
    undo = {}
    for revert in (False, True):
        start = len(arm.calls)
        cutover_run(arm, monkeypatch, revert, undo)
        asked = token_requests(arm, start)
        # every client of the run, of both identities and three subscriptions, and the access token
        # of the survey library share one credential per identity
        assert sorted((tenant, client) for tenant, client, _ in asked) == sorted(
            [(arm.TENANT, arm.CLIENT), (B_TENANT, B_CLIENT)]), asked
        assert {scope for _, _, scope in asked} == {f"{arm.url}/.default"}
        if not revert:
            assert not [p for p in peerings(arm) if "/vnet-" in p and "/far-" in p]
    # the runs did their work: every peering end and every subnet is back
    assert peerings(arm) == before_peerings and len(before_peerings) == 6
    assert subnet_tables(arm) == before_subnets
    # both secrets and every token issued are among the secrets the log filter masks
    assert arm.SECRET in known_secrets and B_SECRET in known_secrets
    assert arm.tokens and all(token in known_secrets for token in arm.tokens)


@pytest.mark.parametrize("change, same", [
    ({}, True),
    ({"secret": "an0ther-s3cret"}, False),
    ({"client": "client9"}, False),
    ({"tenant": "tenant9"}, False),
    ({"authority": "https://127.0.0.1:9/other"}, False),
], ids=["same", "secret", "client", "tenant", "authority"])
def test_what_makes_a_new_credential(arm, monkeypatch, known_secrets, change, same):
    from xv.arm.res.ConfigContext import ConfigContext, makeCredential
    first = makeCredential(arm.TENANT, arm.CLIENT, arm.SECRET)
    if "authority" in change:
        monkeypatch.setenv("XV_ARM_AUTHORITY", change["authority"])
    again = makeCredential(change.get("tenant", arm.TENANT), change.get("client", arm.CLIENT),
                           change.get("secret", arm.SECRET))
    assert (again is first) is same
    # the table of credentials keys on the secret without holding it
    secrets = {arm.SECRET, change.get("secret", arm.SECRET)}
    assert not [k for k in ConfigContext()._credentials if any(s in repr(k) for s in secrets)]
    assert secrets <= set(known_secrets)
    # a new configuration context (a new run in this process) makes its own
    monkeypatch.setattr(ConfigContext, "instance", None)
    assert makeCredential(arm.TENANT, arm.CLIENT, arm.SECRET) is not first


def test_a_rotated_secret_gets_a_credential_of_its_own(arm):
    from xv.arm.res.ConfigContext import armScope, makeCredential
    old = makeCredential(arm.TENANT, arm.CLIENT, arm.SECRET)
    arm.principal(arm.TENANT, arm.CLIENT, "r0tated-s3cret", (arm.SUB,))
    new = makeCredential(arm.TENANT, arm.CLIENT, "r0tated-s3cret")
    assert new is not old and new.get_token(armScope()).token in arm.tokens
    with pytest.raises(ClientAuthenticationError, match="AADSTS7000215"):
        old.get_token(armScope())


def test_closing_leaves_the_shared_credential_usable(arm, known_secrets):
    from xv.arm.cutoverlib import NetworkManagementClient
    from xv.arm.res.ConfigContext import AzureCredential, armEndpoint, armScope
    from xv.arm.surveylib import SurveyLib
    arm.vnet(arm.SUB, "rg1", "v1")
    token = SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, arm.SECRET)  # closes the credential it used
    cred = AzureCredential(arm.SUB, arm.TENANT, arm.CLIENT, arm.SECRET)
    with cred.getCSC():
        pass
    cred.getCSC().close()
    client = NetworkManagementClient(cred.getCSC(), arm.SUB, base_url=armEndpoint(), credential_scopes=[armScope()])
    assert [v.name for v in client.virtual_networks.list_all()] == ["v1"]
    # the bearer token of the REST calls is the cached one, for the endpoint's scope
    assert cred.getSPC().token["access_token"] == token == cred.getSPC().token["access_token"]
    assert token_requests(arm) == [(arm.TENANT, arm.CLIENT, f"{arm.url}/.default")]
    assert token in known_secrets


@pytest.mark.parametrize("endpoint, scope", [
    (None, "https://management.azure.com/.default"),
    ("https://management.usgovcloudapi.net", "https://management.usgovcloudapi.net/.default"),
    ("https://management.chinacloudapi.cn/", "https://management.chinacloudapi.cn/.default"),
    ("https://127.0.0.1:8443/arm/", "https://127.0.0.1:8443/.default"),
])
def test_scope_follows_the_endpoint_in_every_bridge_client(monkeypatch, endpoint, scope):
    from xv.arm import cutoverlib
    from xv.arm.res import ConfigContext as context
    if endpoint is None:
        monkeypatch.delenv("XV_ARM_ENDPOINT", raising=False)
    else:
        monkeypatch.setenv("XV_ARM_ENDPOINT", endpoint)
    monkeypatch.setattr(context.ConfigContext, "instance", None)
    assert context.armScope() == scope and context.MANAGEMENT_SCOPE == scope

    built = []

    class Client:
        def __init__(self, *args, **kwargs):
            built.append((args[1:], kwargs))
            self.resources = lambda request: "answer"
            self.management_locks = self

        def list_at_resource_level(self, *args):
            return iter(())

    for name in ("ResourceGraphClient", "ManagementLockClient"):
        monkeypatch.setattr(cutoverlib, name, Client)
    cred = context.AzureCredential("sub1", "tenant1", "client1", "s3cret-never-sent")
    from azure.mgmt.network.models import VirtualNetwork
    vnet = VirtualNetwork(id="/subscriptions/sub1/resourceGroups/rg/providers/Microsoft.Network/virtualNetworks/v",
                          name="v")
    assert cutoverlib.TrafficCutover.getResources("query", cred) == "answer"
    cutoverlib.TrafficCutover.deleteVnetLock(cred, vnet)
    expected = {"base_url": endpoint or "https://management.azure.com", "credential_scopes": [scope]}
    assert built == [((), expected), (("sub1",), expected)]


def test_an_error_echoing_the_bearer_token_is_masked_in_a_command_log(run, tmp_path):
    """A Resource Manager refusal that quotes the request's Authorization header reaches the cleanup's
    log and console with the token masked (a stand-in of its own: the echoing route stays with it)."""
    from arm.cleanup.armclean_helpers import Cleanup, cw
    from fakes.arm import ArmFake

    fake = ArmFake().start()
    try:
        def echo(server, call):
            bearer = next(v for k, v in call.headers.items() if k.lower() == "authorization")
            return 409, {}, {"error": {"code": "Conflict", "message": f"{bearer} may not delete this table"}}

        fake.route("DELETE", r"(?i).*/routeTables/app1-web-rt", echo)
        cleanup = Cleanup(run, fake, tmp_path)
        cleanup.write(cw.app1(fake).world)
        result = cleanup()
    finally:
        fake.stop()
    log = cleanup.logs()
    assert result.status == 40, result.output
    assert fake.tokens and "Bearer ************ may not delete this table" in log
    assert "Bearer ************ may not delete this table" in result.stderr
    for text in (log, result.output):
        assert not any(token in text for token in fake.tokens) and fake.SECRET not in text
