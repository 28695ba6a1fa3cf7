"""add_qrvn_cidr's status when something is refused before any change, one line each: the sign-in
refused or left unanswered in any of its requests (the identity endpoint's OpenID configuration, the
token) is a refused login, status 1; a read Azure refuses (the VNet listing, the peering, its remote
end's listing) is a refused call, status 40. Nothing changes in either case."""
import pytest

from arm.vnetcidr.cidrworld import NEW

OPENID = ("GET", "*/v2.0/.well-known/openid-configuration")
TOKEN = ("POST", "*/oauth2/v2.0/token")


def refused(status, code):
    return lambda arm: [arm.Error(status, code, "refused by the test")] * 8


def dropped(arm):
    # more than the identity client's and the SDK's own retries
    return [arm.Drop()] * 8


CASES = {
    "openid refused": (OPENID, refused(400, "invalid_request"), 1, "Azure login for subscription"),
    "openid dropped": (OPENID, dropped, 1, "Azure login for subscription"),
    "token refused": (TOKEN, refused(401, "invalid_client"), 1, "Azure login for subscription"),
    "token dropped": (TOKEN, dropped, 1, "Azure login for subscription"),
    "vnet listing refused": (("GET", "*/virtualNetworks"), refused(403, "AuthorizationFailed"), 40,
                             "**Error** vnet vnet-a not listed in subscription"),
    "peering read refused": (("GET", "*/virtualNetworkPeerings/a-to-b"), refused(403, "AuthorizationFailed"), 40,
                             "**Error** vnet vnet-a: "),
    "remote end listing refused": (("GET", "*/virtualNetworks/vnet-b/virtualNetworkPeerings"),
                                   refused(403, "AuthorizationFailed"), 40, "**Error** vnet vnet-a: "),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_refusal_before_any_change_ends_with_its_status_in_one_line(make_world, case):
    (method, glob), answers, status, line = CASES[case]
    world = make_world(hub=False)
    arm = world.arm
    arm.on(method, glob, *answers(arm))
    before = arm.snapshot()

    r = world.add_cidr(world.sub, "vnet-a", NEW)

    assert r.status == status, r.output
    assert "Traceback" not in r.output
    # the console shows WARNING and above: the one line, and nothing else
    shown = [x for x in r.stderr.splitlines() if x.strip()]
    assert len(shown) == 1 and line in shown[0], r.output
    if status == 1:
        assert world.sub in shown[0]
        assert [c for c in arm.calls if "/subscriptions/" in c.path] == []
    assert arm.writes() == [] and arm.snapshot() == before
    world.assert_no_secret(r)
