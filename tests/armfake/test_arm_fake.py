"""The Resource Manager stand-in, driven through the real Azure SDK over HTTPS."""
import time

import pytest
import requests
from azure.core.exceptions import ClientAuthenticationError, HttpResponseError, ServiceRequestError
from azure.identity import ClientSecretCredential
from azure.mgmt.network import NetworkManagementClient
from azure.mgmt.resource.locks import ManagementLockClient

from xv.arm.res.ConfigContext import AzureCredential, ConfigContext, armEndpoint


@pytest.fixture(autouse=True)
def no_waits(monkeypatch):
    monkeypatch.setattr(time, "sleep", lambda seconds: None)


@pytest.fixture
def cred(arm):
    return AzureCredential(arm.SUB, arm.TENANT, arm.CLIENT, arm.SECRET)


@pytest.fixture
def network(cred):
    return NetworkManagementClient(cred.getCSC(), cred.getSubId(), base_url=armEndpoint())


def test_listings_page_two_at_a_time(arm, network):
    names = [f"vnet{i}" for i in range(5)]
    for name in names:
        arm.vnet(arm.SUB, "rg1", name)
    arm.vnet(arm.SUB, "rg2", "elsewhere")
    assert [v.name for v in network.virtual_networks.list("rg1")] == names
    pages = [c for c in arm.calls
             if c.path.endswith("/resourceGroups/rg1/providers/Microsoft.Network/virtualNetworks")]
    assert [c.query.get("$skiptoken") for c in pages] == [None, "2", "4"]
    assert all(c.query.get("api-version") for c in pages)
    assert [v.name for v in network.virtual_networks.list_all()] == names + ["elsewhere"]


def test_route_table_subnets_follow_the_subnets_naming_it(arm, network):
    rt = arm.route_table(arm.SUB, "rg1", "rt1", routes=[
        {"name": "r1", "addressPrefix": "0.0.0.0/0", "nextHopType": "VirtualAppliance",
         "nextHopIpAddress": "10.9.0.4"}])
    v1 = arm.vnet(arm.SUB, "rg1", "v1", prefixes=("10.1.0.0/16",))
    v2 = arm.vnet(arm.SUB, "rg2", "v2", prefixes=("10.2.0.0/16",))
    arm.subnet(v1["id"], "a", "10.1.1.0/24", route_table=rt["id"])
    arm.subnet(v1["id"], "b", "10.1.2.0/24")
    arm.subnet(v2["id"], "c", "10.2.1.0/24", route_table=rt["id"].upper())  # ids compare without case

    table = network.route_tables.get("rg1", "rt1")
    assert [s.id for s in table.subnets] == [f"{v1['id']}/subnets/a", f"{v2['id']}/subnets/c"]
    assert (table.routes[0].next_hop_type, table.routes[0].next_hop_ip_address) == ("VirtualAppliance", "10.9.0.4")

    # moving subnets through the SDK: b joins, a leaves (its routeTable cleared)
    b = network.subnets.get("rg1", "v1", "b")
    b.route_table = table  # the whole table model goes out; the subnet keeps its id alone
    network.subnets.begin_create_or_update("rg1", "v1", "b", b).result()
    assert arm.get(f"{v1['id']}/subnets/b")["properties"]["routeTable"] == {"id": rt["id"]}
    a = network.subnets.get("rg1", "v1", "a")
    a.route_table = None
    assert network.subnets.begin_create_or_update("rg1", "v1", "a", a).result().route_table is None
    assert [s.name for s in network.virtual_networks.get("rg1", "v1").subnets] == ["a", "b"]
    assert [s.id for s in network.route_tables.get("rg1", "rt1").subnets] == [f"{v1['id']}/subnets/b",
                                                                             f"{v2['id']}/subnets/c"]
    arm.subnet(v1["id"], "b", "10.1.2.0/24")
    arm.subnet(v2["id"], "c", "10.2.1.0/24")
    assert network.route_tables.get("rg1", "rt1").subnets is None


def _in_use_table(arm, network, cred):
    rt = arm.route_table(arm.SUB, "rg1", "rt1")
    vnet = arm.vnet(arm.SUB, "rg1", "v1")
    arm.subnet(vnet["id"], "a", "10.0.1.0/24", route_table=rt)
    return rt["id"], lambda: network.route_tables.begin_delete("rg1", "rt1").result()


def _locked_peering(arm, network, cred):
    v1 = arm.vnet(arm.SUB, "rg1", "v1", prefixes=("10.1.0.0/16",))
    v2 = arm.vnet(arm.SUB, "rg2", "v2", prefixes=("10.2.0.0/16",))
    peering = arm.peering(v1["id"], "p1", v2["id"])
    locks = ManagementLockClient(cred.getSPC(), cred.getSubId(), base_url=armEndpoint())
    locks.management_locks.create_or_update_at_resource_level(
        "rg1", "Microsoft.Network", "", "virtualNetworks", "v1", "keep", {"level": "CanNotDelete"})
    assert [lock.name for lock in locks.management_locks.list_at_resource_level(
        "rg1", "Microsoft.Network", "", "virtualNetworks", "v1")] == ["keep"]
    return peering["id"], lambda: network.virtual_network_peerings.begin_delete("rg1", "v1", "p1").result()


def _gateway_subnet(arm, network, cred):
    vnet = arm.vnet(arm.SUB, "rg1", "v1")
    arm.gateway(arm.SUB, "rg1", "gw1", vnet["id"], "ExpressRoute")
    return f"{vnet['id']}/subnets/GatewaySubnet", \
        lambda: network.subnets.begin_delete("rg1", "v1", "GatewaySubnet").result()


@pytest.mark.parametrize("case, status, code", [(_in_use_table, 400, "InUseRouteTableCannotBeDeleted"),
                                                 (_locked_peering, 409, "ScopeLocked"),
                                                 (_gateway_subnet, 400, "InUseSubnetCannotBeDeleted")])
def test_refused_deletes_change_nothing(arm, network, cred, case, status, code):
    rid, delete = case(arm, network, cred)
    before = arm.snapshot()
    with pytest.raises(HttpResponseError) as refused:
        delete()
    assert (refused.value.status_code, refused.value.error.code) == (status, code)
    assert arm.snapshot() == before and arm.get(rid) is not None


def test_lock_removed_then_peering_deleted_from_its_vnet(arm, network, cred):
    _, delete = _locked_peering(arm, network, cred)
    locks = ManagementLockClient(cred.getSPC(), cred.getSubId(), base_url=armEndpoint())
    locks.management_locks.delete_at_resource_level("rg1", "Microsoft.Network", "", "virtualNetworks", "v1", "keep")
    # the SDK writes the empty parent path as "//" and the group segment in lower case
    assert any("/resourcegroups/rg1/providers/Microsoft.Network//virtualNetworks/v1/providers/" in c.path
               for c in arm.writes())
    delete()
    assert network.virtual_networks.get("rg1", "v1").virtual_network_peerings == []
    assert [c.status for c in arm.writes() if c.method == "DELETE"] == [200, 202]


def test_scripted_failed_operation_leaves_the_store_alone(arm, network):
    arm.group(arm.SUB, "rg1")
    arm.on("PUT", "*/routeTables/rt1", arm.Operation("Failed", code="Canceled", message="no room"))
    with pytest.raises(HttpResponseError, match="no room"):
        network.route_tables.begin_create_or_update("rg1", "rt1", {"location": "eastus"}).result()
    assert arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/rt1") is None


def test_scripted_operation_in_progress_for_some_polls(arm, network):
    arm.group(arm.SUB, "rg1")
    arm.on("PUT", "*/routeTables/rt1", arm.Operation("InProgress", polls=3))
    poller = network.route_tables.begin_create_or_update("rg1", "rt1", {"location": "eastus"})
    assert poller.result().provisioning_state == "Succeeded"
    polls = [c for c in arm.calls if "/operations/" in c.path]
    assert [c.status for c in polls] == [200] * 4
    initial = next(c for c in arm.calls if c.method == "PUT")
    assert initial.status == 201 and arm.calls[arm.finished(initial)] is polls[-1]


def test_unending_operation_never_finishes_but_took_effect(arm, network):
    arm.route_table(arm.SUB, "rg1", "rt1")
    arm.on("DELETE", "*/routeTables/rt1", arm.Operation("InProgress", polls=None))
    poller = network.route_tables.begin_delete("rg1", "rt1")
    started = time.monotonic()
    poller.wait(0.5)  # real seconds: the wait joins the polling thread
    assert time.monotonic() - started >= 0.5
    assert not poller.done() and arm.finished(arm.writes()[0]) is None
    assert arm.get(f"/subscriptions/{arm.SUB}/resourceGroups/rg1/providers/Microsoft.Network/routeTables/rt1") is None


@pytest.mark.parametrize("case", ["no token", "other subscription", "wrong secret"])
def test_identity_and_token_checks(arm, case):
    arm.principal(subscriptions=("sub1",))
    arm.vnet("sub1", "rg1", "v1")
    if case == "no token":
        answer = requests.get(f"{arm.url}/subscriptions/sub1/providers/Microsoft.Network/virtualNetworks",
                              params={"api-version": "2024-05-01"}, timeout=10)
        assert (answer.status_code, answer.json()["error"]["code"]) == (401, "AuthenticationFailed")
        return
    secret = "wrong" if case == "wrong secret" else arm.SECRET
    client = NetworkManagementClient(AzureCredential("sub1", arm.TENANT, arm.CLIENT, secret).getCSC(), "sub1",
                                     base_url=armEndpoint())
    if case == "wrong secret":
        with pytest.raises(ClientAuthenticationError, match="AADSTS7000215"):
            list(client.virtual_networks.list_all())
        assert arm.tokens == [] and [c.status for c in arm.calls if c.path.endswith("/token")] == [401]
    else:
        with pytest.raises(HttpResponseError) as refused:
            list(client.virtual_networks.list_all())
        assert (refused.value.status_code, refused.value.error.code) == (403, "AuthorizationFailed")


@pytest.mark.parametrize("case", ["client without base_url", "credential without authority"])
def test_tripwire_stops_a_client_built_without_the_setting(arm, cred, case):
    if case == "client without base_url":
        client = NetworkManagementClient(cred.getCSC(), arm.SUB)
    else:
        client = NetworkManagementClient(ClientSecretCredential(arm.TENANT, arm.CLIENT, arm.SECRET), arm.SUB,
                                         base_url=armEndpoint())
    started = time.monotonic()
    with pytest.raises((ServiceRequestError, ClientAuthenticationError)):
        list(client.virtual_networks.list_all())
    assert time.monotonic() - started < 10
    assert not [c for c in arm.calls if "virtualNetworks" in c.path]


def test_config_context_credential_reaches_the_stand_in(arm, monkeypatch):
    arm.subscription(arm.SUB, "Prod")
    monkeypatch.setenv("ARM_SECRET", arm.SECRET)
    ConfigContext().setSubscriptionMap({arm.SUB: {"secret_env": "ARM_SECRET", "app_id": arm.CLIENT,
                                                  "dir_id": arm.TENANT, "sub_id": arm.SUB}})
    cred = ConfigContext().generateAzureCredential(arm.SUB)
    token = cred.getSPC().token["access_token"]
    assert token in arm.tokens and arm.SECRET not in token
    answer = requests.get(f"{armEndpoint()}/subscriptions/", params={"api-version": "2015-01-01"},
                          headers={"Authorization": f"Bearer {token}"}, timeout=10)
    assert [(s["displayName"], s["subscriptionId"]) for s in answer.json()["value"]] == [("Prod", arm.SUB)]
    assert cred.getCSC().get_token("https://management.azure.com/.default").token in arm.tokens


GATEWAY_CHECK = ("Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand "
                 "nics=properties.networkProfile | mvexpand ipconfig=properties.ipConfigurations | where "
                 "ipconfig.properties.subnet.id =~ '%s' | project properties.gatewayType")
GATEWAY_ROWS = GATEWAY_CHECK.replace(
    "project properties.gatewayType",
    "project id, resourceGroup, name, properties.gatewayType, properties.ipConfigurations")
SUBNET_CHECK = ("Resources | where type =~ 'Microsoft.Network/virtualNetworks' | mvexpand subnet=properties.subnets"
                " | where subnet.id =~ '%s'")
NICS = ("Resources | where type =~ 'Microsoft.Network/networkInterfaces' and tags contains "
        "'Quorvane-Created-Resource' | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id has '%s'")
VMS = ("Resources | where type =~ 'microsoft.compute/virtualMachines' and tags contains 'Quorvane-Created-Resource'"
       " | mvexpand nics=properties.networkProfile | mvexpand nic=nics.networkInterfaces | where nic.id =~ '%s'")
HUBS = "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '%s' | project resourceGroup"


@pytest.fixture
def graph_world(arm):
    arm.principal(arm.TENANT, arm.CLIENT, arm.SECRET, subscriptions=(arm.SUB, "sub2"))
    v1 = arm.vnet(arm.SUB, "RG1", "v1", prefixes=("10.1.0.0/16",))
    v2 = arm.vnet("sub2", "rg2", "v2", prefixes=("10.2.0.0/16",))
    pip = arm.public_ip(arm.SUB, "RG1", "pip1")
    arm.gateway(arm.SUB, "RG1", "gw1", v1["id"], "Vpn", public_ip_id=pip["id"])
    arm.gateway("sub2", "rg2", "gw2", v2["id"], "ExpressRoute")
    spoke = arm.subnet(v1["id"], "quorvane-spoke-gw-1", "10.1.9.0/24")
    other = arm.subnet(v1["id"], "quorvane-spoke-gw2", "10.1.8.0/24")
    tag = {"Quorvane-Created-Resource": "true"}
    arm.vm(arm.SUB, "RG1", "gw-vm", tags=tag,
           nics=[arm.nic(arm.SUB, "RG1", "nic1", tags=tag, subnet_id=spoke["id"])["id"]])
    arm.nic(arm.SUB, "RG1", "nic2", tags=tag, subnet_id=other["id"])
    arm.hub(arm.SUB, "rg-hubs", "Hub-East")
    return v1["id"]


@pytest.mark.parametrize("query, value, rows", [
    (GATEWAY_CHECK, "{v1}/SUBNETS/gatewaysubnet", [{"properties_gatewayType": "Vpn"}]),
    (GATEWAY_ROWS, "{v1}/subnets/GatewaySubnet",
     [("gw1", "rg1", "/resourceGroups/RG1/providers/Microsoft.Network/publicIPAddresses/pip1")]),
    (GATEWAY_CHECK, "{v2}/subnets/GatewaySubnet", []),  # another subscription than the request's
    (SUBNET_CHECK, "{v1}/subnets/GatewaySubnet", 1),
    (NICS, "/subscriptions/{sub}/resourceGroups/RG1/providers/Microsoft.Network/virtualNetworks/v1/subnets/"
           "quorvane-spoke-gw", ["nic1"]),  # a whole term: quorvane-spoke-gw2 does not count
    (VMS, "{v1rg}/providers/Microsoft.Network/networkInterfaces/NIC1", ["gw-vm"]),
    (HUBS, "hub", [{"resourceGroup": "rg-hubs"}]),
])
def test_resource_graph_answers_the_known_texts(arm, cred, graph_world, query, value, rows):
    from azure.mgmt.resourcegraph import ResourceGraphClient
    from azure.mgmt.resourcegraph.models import QueryRequest, QueryRequestOptions
    v1 = graph_world
    value = value.format(v1=v1, v2=v1.replace(arm.SUB, "sub2").replace("RG1", "rg2").replace("v1", "v2"),
                         sub=arm.SUB, v1rg=v1.rsplit("/providers/", 1)[0])
    client = ResourceGraphClient(cred.getCSC(), base_url=armEndpoint())
    answer = client.resources(QueryRequest(subscriptions=[arm.SUB], query=query % value,
                                           options=QueryRequestOptions(result_format="objectArray")))
    if isinstance(rows, int):
        assert answer.total_records == rows
    elif rows and isinstance(rows[0], tuple):
        public_ip = [r["properties_ipConfigurations"][0]["properties"]["publicIPAddress"]["id"] for r in answer.data]
        assert [(r["name"], r["resourceGroup"], ip.split(arm.SUB, 1)[1]) for r, ip in zip(answer.data, public_ip)
                ] == rows
    elif rows and isinstance(rows[0], str):
        assert [r["name"] for r in answer.data] == rows
    else:
        assert (answer.total_records, answer.data) == (len(rows), rows)


def test_resource_graph_refuses_other_texts(arm, cred):
    from azure.mgmt.resourcegraph import ResourceGraphClient
    from azure.mgmt.resourcegraph.models import QueryRequest
    client = ResourceGraphClient(cred.getCSC(), base_url=armEndpoint())
    with pytest.raises(HttpResponseError, match="Resources \\| project name") as refused:
        client.resources(QueryRequest(subscriptions=[arm.SUB], query="Resources | project name"))
    assert refused.value.status_code == 400


def test_peering_sync_and_remote_gateways(arm, network, cred):
    v1 = arm.vnet(arm.SUB, "rg1", "v1", prefixes=("10.1.0.0/16",))
    v2 = arm.vnet(arm.SUB, "rg2", "v2", prefixes=("10.2.0.0/16",))
    peering = arm.peering(v1["id"], "p1", v2["id"])
    arm.peering(v2["id"], "back", v1["id"])
    arm.vnet(arm.SUB, "rg2", "v2", prefixes=("10.2.0.0/16", "10.3.0.0/16"))  # re-seeding keeps its peerings
    assert arm.get(f"{v2['id']}/virtualNetworkPeerings/back")["properties"]["peeringSyncLevel"] == "RemoteNotInSync"
    url = f"{armEndpoint()}{peering['id']}"
    headers = {"Authorization": f"Bearer {cred.getSPC().token['access_token']}", "Content-type": "application/json"}
    plain = requests.put(url, params={"api-version": "2021-02-01"}, json=arm.get(peering["id"]), headers=headers,
                         timeout=10)
    assert plain.status_code == 200 and arm.get(peering["id"])["properties"]["remoteAddressSpace"] == {
        "addressPrefixes": ["10.2.0.0/16"]}
    synced = requests.put(url, params={"syncRemoteAddressSpace": "true", "api-version": "2021-02-01"},
                          json=arm.get(peering["id"]), headers=headers, timeout=10)
    assert synced.status_code == 200 and arm.get(peering["id"])["properties"]["remoteAddressSpace"] == {
        "addressPrefixes": ["10.2.0.0/16", "10.3.0.0/16"]}
    both = (peering["id"], f"{v2['id']}/virtualNetworkPeerings/back")
    assert [arm.get(p)["properties"]["peeringSyncLevel"] for p in both] == ["FullyInSync", "FullyInSync"]

    p1 = network.virtual_network_peerings.get("rg1", "v1", "p1")
    p1.use_remote_gateways = True
    with pytest.raises(HttpResponseError, match="RemoteVnetHasNoGateways"):
        network.virtual_network_peerings.begin_create_or_update("rg1", "v1", "p1", p1).result()
    arm.gateway(arm.SUB, "rg2", "gw2", v2["id"])
    assert network.virtual_network_peerings.begin_create_or_update("rg1", "v1", "p1", p1).result().use_remote_gateways


def test_hub_connection_brings_and_takes_the_hub_peering(arm, network):
    arm.hub(arm.SUB, "rg-hub", "hub1")
    vnet = arm.vnet(arm.SUB, "rg1", "v1")
    network.hub_virtual_network_connections.begin_create_or_update(
        "rg-hub", "hub1", "conn1", {"remote_virtual_network": {"id": vnet["id"]}}).result()
    (peering,) = network.virtual_networks.get("rg1", "v1").virtual_network_peerings
    assert peering.remote_virtual_network.id.split("/")[8].startswith("HV_hub1_")
    records = [c.serialize() for c in network.hub_virtual_network_connections.list("rg-hub", "hub1")]
    network.hub_virtual_network_connections.begin_delete("rg-hub", "hub1", "conn1").result()
    assert network.virtual_networks.get("rg1", "v1").virtual_network_peerings == []
    network.hub_virtual_network_connections.begin_create_or_update("rg-hub", "hub1", "conn1", records[0]).result()
    assert [p.name for p in network.virtual_networks.get("rg1", "v1").virtual_network_peerings] == [peering.name]


def test_compute_quota_and_gateway_routes(arm, cred):
    from azure.mgmt.compute import ComputeManagementClient
    from azure.mgmt.reservations import AzureReservationAPI
    arm.vm_sizes(arm.SUB, "eastus", {"Standard_D2_v2": 2})
    arm.quota(arm.SUB, "eastus", [("standardDv2Family", 10, 6), ("cores", 10, 0)])
    compute = ComputeManagementClient(cred.getSPC(), arm.SUB, base_url=armEndpoint())
    sizes = compute.virtual_machine_sizes.list("eastus")
    assert [(s.name, s.number_of_cores) for s in sizes] == [("Standard_D2_v2", 2)]
    reservations = AzureReservationAPI(cred.getCSC(), base_url=armEndpoint())
    quota = reservations.quota.get(arm.SUB, "Microsoft.Compute", "eastus", "")  # the whole list
    assert [(r["name"], r["properties"]["limit"], r["properties"]["currentValue"])
            for r in quota.additional_properties["value"]] == [("standardDv2Family", 10, 6), ("cores", 10, 0)]

    vm = arm.vm(arm.SUB, "rg1", "vm1", tags={"role": "test"})
    compute.virtual_machines.begin_power_off("rg1", "vm1").result()
    assert arm.get(vm["id"])["properties"]["extended"]["instanceView"]["powerState"]["code"] == "PowerState/stopped"
    compute.virtual_machines.begin_start("rg1", "vm1").result()
    assert [c.path.rsplit("/", 1)[1] for c in arm.writes()] == ["powerOff", "start"]

    vnet = arm.vnet(arm.SUB, "rg1", "v1")
    gateway = arm.gateway(arm.SUB, "rg1", "gw1", vnet["id"])
    arm.learned_routes(gateway["id"], [{"network": "10.5.0.0/16", "origin": "EBgp"}])
    headers = {"Authorization": f"Bearer {cred.getSPC().token['access_token']}"}
    accepted = requests.post(f"{armEndpoint()}{gateway['id']}/getLearnedRoutes", params={"api-version": "2020-11-01"},
                             headers=headers, timeout=10)
    assert (accepted.status_code, accepted.content, accepted.headers["Retry-After"]) == (202, b"", "1")
    assert requests.get(accepted.headers["Location"], headers=headers, timeout=10).json() == {
        "value": [{"network": "10.5.0.0/16", "origin": "EBgp"}]}


def test_put_creates_or_replaces_and_patch_merges(arm, network):
    vnet = arm.vnet(arm.SUB, "rg1", "v1", prefixes=("10.1.0.0/16",), tags={"a": "1"})
    arm.subnet(vnet["id"], "a", "10.1.1.0/24")
    arm.subnet(vnet["id"], "b", "10.1.2.0/24")
    model = network.virtual_networks.get("RG1", "V1")  # ids and names compare without case
    model.subnets = [s for s in model.subnets if s.name == "b"]
    network.virtual_networks.begin_create_or_update("rg1", "v1", model).result()
    network.virtual_networks.update_tags("rg1", "v1", {"tags": {"b": "2"}})
    stored = arm.get(vnet["id"])
    assert [s["name"] for s in stored["properties"]["subnets"]] == ["b"] and stored["tags"] == {"b": "2"}
    assert arm.get(f"{vnet['id']}/subnets/a") is None
    network.virtual_networks.begin_create_or_update("rg1", "v2", {"location": "eastus"}).result()
    with pytest.raises(HttpResponseError, match="ResourceGroupNotFound"):
        network.virtual_networks.begin_create_or_update("nogroup", "v3", {"location": "eastus"}).result()
    assert [(c.method, c.status) for c in arm.writes()] == [("PUT", 200), ("PATCH", 200), ("PUT", 201),
                                                             ("PUT", 404)]


@pytest.mark.parametrize("answer", ["error", "drop"])
def test_transient_failures_are_retried_by_the_sdk(arm, network, answer):
    arm.vnet(arm.SUB, "rg1", "v1")
    scripted = arm.Error(503, "ServerBusy", "busy") if answer == "error" else arm.Drop()
    arm.on("GET", "*/virtualNetworks/v1", scripted)
    assert network.virtual_networks.get("rg1", "v1").name == "v1"
    assert [c.status for c in arm.calls if c.path.endswith("/v1")] == [503 if answer == "error" else None, 200]


def test_a_command_process_reaches_the_stand_in(arm, run):
    arm.vnet(arm.SUB, "rg1", "v1")
    result = run.code(
        "import sys\n"
        "from azure.mgmt.network import NetworkManagementClient\n"
        "from xv.arm.res.ConfigContext import AzureCredential, armEndpoint\n"
        "cred = AzureCredential(*sys.argv[1:])\n"
        "print([v.name for v in NetworkManagementClient(cred.getCSC(), cred.getSubId(),\n"
        "                                               base_url=armEndpoint()).virtual_networks.list_all()])\n",
        arm.SUB, arm.TENANT, arm.CLIENT, arm.SECRET, env=arm.env())
    assert (result.status, result.stdout.strip()) == (0, "['v1']"), result.stderr


def test_one_ca_bundle_trusts_both_stand_ins(arm, controller):
    assert arm.env()["REQUESTS_CA_BUNDLE"] == controller.ca_bundle
    answer = requests.post(controller.v1, data={"action": "login"}, timeout=10)  # verified by that bundle
    assert answer.json()["CID"] == controller.cid
