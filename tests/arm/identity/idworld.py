"""Two identities over three subscriptions, VNets peered across them, and the cut-over runs the tests
count token requests of."""
import types

SUB2 = "00000000-0000-0000-0000-000000000002"
SUB3 = "00000000-0000-0000-0000-000000000003"
B_TENANT, B_CLIENT, B_SECRET = "tenant-b", "client-b", "s3cret-of-b-4711"
ENV_A, ENV_B = "XV_TEST_ID_SECRET_A", "XV_TEST_ID_SECRET_B"
PREFIX = "qv-peer-"
VNETS = ("vnet-1", "vnet-2")


def token_requests(arm, since=0):
    """The client-credentials token requests the stand-in received: (tenant, client id, scope)."""
    out = []
    for call in arm.calls[since:]:
        if call.method == "POST" and call.path.lower().endswith("/oauth2/v2.0/token"):
            form = call.body if isinstance(call.body, dict) else {}
            out.append((call.path.split("/")[1], form.get("client_id"), form.get("scope")))
    return out


def seed(arm):
    """The default principal holds arm.SUB and SUB2, principal B holds SUB3. vnet-1 and vnet-2 (arm.SUB,
    rg-a) each have their main tables, an original table and its copy, and three subnets, two on the
    original; vnet-1 is peered with far-2 (SUB2) and far-3 (SUB3), vnet-2 with far-3, both ends each."""
    arm.principal(arm.TENANT, arm.CLIENT, arm.SECRET, (arm.SUB, SUB2))
    arm.principal(B_TENANT, B_CLIENT, B_SECRET, (SUB3,))
    far = {"far-2": arm.vnet(SUB2, "rg-r", "far-2", prefixes=("10.20.0.0/16",)),
           "far-3": arm.vnet(SUB3, "rg-r", "far-3", prefixes=("10.30.0.0/16",))}
    vnets = {}
    for i, name in enumerate(VNETS, 1):
        vnet = arm.vnet(arm.SUB, "rg-a", name, prefixes=(f"10.{i}.0.0/16",))
        for suffix in ("-main-1", "-main-2"):
            arm.route_table(arm.SUB, "rg-a", name + suffix)
        original = arm.route_table(arm.SUB, "rg-a", f"rt-{i}")
        arm.route_table(arm.SUB, "rg-a", f"rt-{i}-copy", tags={"Org_RT": f"org_rt-{i}"})
        for s in range(3):
            arm.subnet(vnet["id"], f"sn-{s}", f"10.{i}.{s}.0/24", route_table=original["id"] if s < 2 else None)
        vnets[name] = vnet
    for local, remote in (("vnet-1", "far-2"), ("vnet-1", "far-3"), ("vnet-2", "far-3")):
        arm.peering(vnets[local]["id"], "to-" + remote, far[remote]["id"], allowVirtualNetworkAccess=True)
        arm.peering(far[remote]["id"], "to-" + local, vnets[local]["id"], allowVirtualNetworkAccess=True)
    return vnets


def subscription_map(arm):
    a = {"secret_env": ENV_A, "app_id": arm.CLIENT, "dir_id": arm.TENANT}
    b = {"secret_env": ENV_B, "app_id": B_CLIENT, "dir_id": B_TENANT}
    return {arm.SUB: a, SUB2: a, SUB3: b}


def cutover_run(arm, monkeypatch, revert, undo):
    """One run over both VNets as the cut-over command drives the library: a configuration context of
    its own and one network client of the subscription; forward it also checks for a gateway, removes
    the VNet lock and takes the access token a gateway-CIDR record keeps."""
    from xv.arm.cutoverlib import NetworkManagementClient, TrafficCutover as TC
    from xv.arm.res.ConfigContext import ConfigContext, armEndpoint, armScope
    from xv.arm.surveylib import SurveyLib

    monkeypatch.setattr(ConfigContext, "instance", None)
    ConfigContext().setSubscriptionMap(subscription_map(arm))
    cred = ConfigContext().generateAzureCredential(arm.SUB)
    nc = NetworkManagementClient(cred.getCSC(), arm.SUB, base_url=armEndpoint(), credential_scopes=[armScope()])
    settings = {"default_route_table": None, "subscriptionId": arm.SUB, "subscriptionInfo": {"alias": "sub"}}
    for name in VNETS:
        vnet = nc.virtual_networks.get("rg-a", name)
        rtb_map = {}
        staged = TC.discoverRoutingTable(nc, revert, vnet, rtb_map)
        TC.updateSubnetAssociation(settings, revert, nc, vnet, rtb_map)
        if not revert:
            TC.isVnetWithVng(cred, vnet, TC.VPN)
            props = TC.setDisableAllRoutingTablePropagationInVnet(types.SimpleNamespace(revert=False), nc, vnet,
                                                                  staged, rtb_map, True)
            undo[name] = (props, TC.deletePeerings(arm.SUB, vnet, nc, PREFIX))
            TC.deleteVnetLock(cred, vnet)
            assert SurveyLib.getAccessToken(arm.TENANT, arm.CLIENT, arm.SECRET)
        else:
            props, pairs = undo[name]
            TC.restoreRoutingTablePropagationInVnet(nc, props)
            TC.addPeerings(pairs)
