"""A local HTTPS stand-in of the Azure Resource Manager and of its identity endpoints, on 127.0.0.1.

The real Azure SDK talks to it: clients built with ``base_url=armEndpoint()`` and credentials with
``authority=armAuthority()`` (xv.arm.res.ConfigContext) reach it through XV_ARM_ENDPOINT and
XV_ARM_AUTHORITY, which the `arm` fixture sets together with REQUESTS_CA_BUNDLE/SSL_CERT_FILE (the
test bed's one CA, shared with the controller fake). Scripts start it with ``ArmServer().start()`` and
hand ``env()`` to their subprocesses.

    def test_x(arm):
        vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
        rt = arm.route_table(arm.SUB, "rg1", "rt1", routes=[{"name": "r1", "addressPrefix": "0.0.0.0/0",
                                                            "nextHopType": "Internet"}])
        arm.subnet(vnet["id"], "web", "10.1.1.0/24", route_table=rt["id"])
        arm.on("DELETE", "*/routeTables/rt1", arm.Error(400, "InvalidRequestFormat", "refused"))
        ... run the code under test ...
        assert [c.method for c in arm.writes()] == [...]

What it serves:
- Identity: ``GET /{tenant}/v2.0/.well-known/openid-configuration`` and
  ``POST /{tenant}/oauth2/v2.0/token`` (client-credentials grant) for registered principals; a wrong
  secret gets 401 ``invalid_client``. Tokens are opaque random strings (``arm.tokens``).
- Resource Manager: ``api-version`` required (400), a token it issued required (401), the subscription
  granted to the token's principal (403). A store keyed by resource id, case-insensitively. PUT
  creates (201) or replaces (200) and sets id, name, type and provisioningState; a missing group or
  parent gets 404. PATCH merges (``tags`` replaced whole). GET of an absent id: 404
  ``ResourceNotFound``; DELETE of an absent id: 204. Listings page 2 per page through ``nextLink``.
- A VNet embeds its subnets and peerings; a VNet PUT that carries ``subnets`` or
  ``virtualNetworkPeerings`` replaces that list (a PUT without the key keeps it). A route table embeds
  its routes, and its ``subnets`` are computed from the subnets that name it. A peering PUT with
  ``syncRemoteAddressSpace=true`` copies the remote VNet's prefixes into the peering (a VNet whose
  prefixes change leaves its peerings ``RemoteNotInSync`` and those pointing at it ``LocalNotInSync``
  until then); ``useRemoteGateways`` needs a gateway in the remote VNet (400 ``RemoteVnetHasNoGateways``). A hub
  connection adds the hub's peering (remote VNet ``HV_<hub>_<guid>``) to the connected VNet, and its
  deletion removes it.
- Long-running operations: network and compute PUT, DELETE and POST actions answer 201/202 with
  ``Azure-AsyncOperation``, ``Location`` and ``Retry-After: 1`` (azure-core reads 0 as absent and then
  waits 30 s) and take effect on acceptance; polls then see Succeeded. Groups and locks answer at once.
- Locks at ``{id}/providers/Microsoft.Authorization/locks/{name}`` (the SDK's empty parent path ``//``
  and lower-case ``resourcegroups`` are accepted); a listing at a scope gives the locks at that scope
  and below it. A DELETE at or below a lock, or of a scope above one, and a write at or below a
  ``ReadOnly`` lock, get 409 ``ScopeLocked``.
- Refused deletes (400): a route table that a subnet names (``InUseRouteTableCannotBeDeleted``), a
  subnet or public IP that a gateway or network interface uses (``InUseSubnetCannotBeDeleted``,
  ``PublicIPAddressInUse``). A subnet PUT naming an absent route table: 400
  ``InvalidResourceReference``. References (routeTable, remoteVirtualNetwork ...) are stored as their
  id alone.
- ``GET /subscriptions``, VM ``powerOff``/``start``, ``vmSizes``, the quota list
  (``Microsoft.Capacity/.../serviceLimits/``), ``getLearnedRoutes`` (202, result through Location).
- Resource Graph ``POST /providers/Microsoft.ResourceGraph/resources``: the system's query texts
  (fakes.arm_graph), answered from the store within the body's subscriptions (each must be granted);
  any other text 400 naming it.

Identity: a default principal (``arm.TENANT``, ``arm.CLIENT``, ``arm.SECRET``) is granted ``arm.SUB``;
``arm.principal(tenant, client, secret, subscriptions)`` adds one (or replaces one, grants included:
tokens already issued follow the new grants); ``arm.subscription(id, name)`` sets the display name.

Seeding (not recorded; a missing group is made): ``group``, ``vnet``, ``subnet``, ``route_table``,
``peering``, ``public_ip``, ``gateway`` (makes the VNet's GatewaySubnet when missing), ``connection``,
``hub``, ``hub_connection``, ``nic`` (``subnet_id=`` gives it an ip configuration, ``vm_id=`` its VM),
``vm`` (``nics=``, ``size=``; running), ``lock``, ``vm_sizes``, ``quota``, ``learned_routes`` and the
generic ``seed(id, body)``; each returns the resource as GET shows it. Seeding an existing id
replaces it.

Scripted answers: ``arm.on(method, path_glob, *answers)`` ("*" for any method; the glob matches the
path without query, ignoring case). Answers are used one per matching request, in order, then normal
service resumes. ``Error(status, code, message)`` answers instead of the service; ``Delay(seconds)``
waits, then serves; ``Drop()`` closes the connection unanswered; ``Operation("Failed")`` accepts a
write without applying it and fails its operation, ``Operation("InProgress", polls=n)`` applies it and
reports InProgress for n polls, then Succeeded; ``Hook(fn, after=False, serve=True)`` calls ``fn(call)``
before the request is served (``serve=False``: and drops it unapplied; ``after=True``: once it is
applied, before the answer leaves), e.g. to kill the client there. Mind the SDK: it retries 408, 429, 5xx and dropped
connections three more times (through ``time.sleep``), so a lasting failure needs four answers. With
``polls=None`` the operation never ends: ``poller.result()`` never returns, and ``poller.wait(n)``
takes n real seconds (it joins the polling thread with a timeout; patching ``time.sleep`` does not
shorten it). Pollers poll in their own thread even when nobody waits; the stand-in slows its answers
to unending operations to five a second, and a reset ends every operation (pollers then get 404).

Journal: ``arm.calls`` (every request, identity and Resource Graph included, as ``Call``),
``arm.writes()`` (PUT, PATCH, DELETE and POST actions), ``arm.snapshot()`` (deep copy of the store: id ->
resource as GET shows it, embedded children included under their own ids), ``arm.get(id)``, and
``arm.finished(call)`` (index in ``calls`` of the poll that first saw the end of the operation a
write started).

Extension: ``arm.route(method, path_regex, handler)``, ``handler(fake, call) -> (status, headers,
body)``; routes are tried after the token checks and before the built-in service, and stay for the
session (register them once; the same method and regex replaces).
"""
import copy
import fnmatch
import json
import re
import secrets
import threading
import uuid
from dataclasses import dataclass
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qsl, quote, unquote, urlsplit

import pytest

from fakes import arm_graph
from fakes.controller import TLSServer, local_ca

PAGE_SIZE = 2
# The subscription that holds the hubs' own VNets (never granted to a principal, as in Azure).
HUB_SUBSCRIPTION = "a0d9e1b2-0000-4000-8000-00000000ffff"
# Answers to unending operations come no faster than this (seconds), so a spinning poller thread
# cannot flood the stand-in.
UNENDING_POLL_PACE = 0.2

_TYPES = ["Microsoft.Network/virtualNetworks", "Microsoft.Network/virtualNetworks/subnets",
          "Microsoft.Network/virtualNetworks/virtualNetworkPeerings", "Microsoft.Network/routeTables",
          "Microsoft.Network/routeTables/routes", "Microsoft.Network/virtualNetworkGateways",
          "Microsoft.Network/connections", "Microsoft.Network/publicIPAddresses",
          "Microsoft.Network/networkInterfaces", "Microsoft.Network/networkSecurityGroups",
          "Microsoft.Network/networkSecurityGroups/securityRules", "Microsoft.Network/virtualHubs",
          "Microsoft.Network/virtualHubs/hubVirtualNetworkConnections", "Microsoft.Network/virtualWans",
          "Microsoft.Compute/virtualMachines", "Microsoft.Resources/resourceGroups",
          "Microsoft.Authorization/locks"]
CANONICAL_TYPES = {t.lower(): t for t in _TYPES}
CANONICAL_NAMESPACES = {t.split("/")[0].lower(): t.split("/")[0] for t in _TYPES}
# Child types kept inside their parent's properties (list key), as Azure shows them.
EMBEDDED = {"microsoft.network/virtualnetworks/subnets": "subnets",
            "microsoft.network/virtualnetworks/virtualnetworkpeerings": "virtualNetworkPeerings",
            "microsoft.network/routetables/routes": "routes",
            "microsoft.network/networksecuritygroups/securityrules": "securityRules"}
# Properties that refer to another resource.
REFERENCES = ("routeTable", "networkSecurityGroup", "natGateway", "remoteVirtualNetwork", "virtualMachine",
              "virtualNetworkGateway1", "virtualNetworkGateway2", "localNetworkGateway2")
VNET = "microsoft.network/virtualnetworks"
SUBNET = "microsoft.network/virtualnetworks/subnets"
PEERING = "microsoft.network/virtualnetworks/virtualnetworkpeerings"
ROUTE_TABLE = "microsoft.network/routetables"
GATEWAY = "microsoft.network/virtualnetworkgateways"
HUB_CONNECTION = "microsoft.network/virtualhubs/hubvirtualnetworkconnections"
PUBLIC_IP = "microsoft.network/publicipaddresses"
NIC = "microsoft.network/networkinterfaces"
VM = "microsoft.compute/virtualmachines"
GROUP = "microsoft.resources/resourcegroups"
LOCK = "microsoft.authorization/locks"


# -- scripted answers ---------------------------------------------------------------------------
@dataclass
class Error:
    """An error answer in Azure's shape: {"error": {"code", "message"}}."""

    status: int
    code: str = "InternalServerError"
    message: str = "scripted error"


@dataclass
class Delay:
    """Wait, then serve the request normally."""

    seconds: float


@dataclass
class Drop:
    """Close the connection without an answer."""


@dataclass
class Operation:
    """The long-running operation of a write: InProgress for `polls` polls (None: for ever), then
    Succeeded, or Failed with `code` and `message` when `state` is "Failed" (the write is then not
    applied)."""

    state: str = "InProgress"
    polls: object = 1
    code: str = "OperationFailed"
    message: str = "scripted operation failure"


@dataclass
class Hook:
    """Calls `fn(call)`: before the service sees the request (`after=False`), or once the service has
    applied it and before the answer leaves (`after=True`). The request is then served normally,
    unless `serve=False` (before only): the connection is closed and the write never applied.
    Kill-point tests use it to end the client at a chosen request, either side of the write."""

    fn: object
    after: bool = False
    serve: bool = True


@dataclass
class Call:
    """One request as the stand-in received it; `status` is the answer's status (None when dropped),
    `operation` the id of the long-running operation it started, if any."""

    method: str
    path: str
    query: dict
    headers: dict
    body: object = None
    status: object = None
    operation: object = None


class _Refusal(Exception):
    def __init__(self, status, code, message):
        super().__init__(message)
        self.status, self.code, self.message = status, code, message


def _not_found(rid):
    return _Refusal(404, "ResourceNotFound", f"The Resource '{rid}' was not found.")


class ArmFake:
    """The server, its store, its principals, scripts and journal."""

    TENANT = "tenant0"
    CLIENT = "client0"
    SECRET = "s3cret-value-0"
    SUB = "00000000-0000-0000-0000-000000000001"

    Error, Delay, Drop, Operation, Hook, Call = Error, Delay, Drop, Operation, Hook, Call

    def __init__(self):
        ca = local_ca()
        self.ca_bundle = ca.bundle
        self._context = ca.server_context()
        self._lock = threading.RLock()
        self._routes = []
        self._server = TLSServer(("127.0.0.1", 0), _Handler, self)
        self.port = self._server.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-arm", daemon=True)
        self.reset()

    # -- life cycle ------------------------------------------------------------------------------
    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def reset(self):
        """An empty store and journal, no scripts, only the default principal."""
        with self._lock:
            self._store = {}
            self._principals = {}
            self._tokens = {}
            self.tokens = []
            self.calls = []
            self._scripts = []
            self._ops = {}
            self._vm_sizes = {}
            self._quota = {}
            self._learned = {}
            self._sub_names = {}
            self.principal(self.TENANT, self.CLIENT, self.SECRET, (self.SUB,))

    def env(self):
        """The variables a process needs to use the stand-in."""
        return {"XV_ARM_ENDPOINT": self.url, "XV_ARM_AUTHORITY": self.url,
                "REQUESTS_CA_BUNDLE": self.ca_bundle, "SSL_CERT_FILE": self.ca_bundle}

    # -- identity --------------------------------------------------------------------------------
    def principal(self, tenant="tenant1", client="client1", secret="s3cret-value", subscriptions=("sub1",)):
        """Registers a service principal granted `subscriptions` (ids, or a dict id -> display name);
        the same tenant and client again replaces it."""
        with self._lock:
            if isinstance(subscriptions, dict):
                self._sub_names.update(subscriptions)
            self._principals[(tenant.lower(), client)] = {
                "tenant": tenant, "client": client, "secret": secret,
                "subscriptions": list(subscriptions), "granted": {s.lower() for s in subscriptions}}

    def subscription(self, sub, display_name):
        """The display name `GET /subscriptions` gives a subscription."""
        with self._lock:
            self._sub_names[sub] = display_name

    # -- scripts and extension ---------------------------------------------------------------------
    def on(self, method, path_glob, *answers):
        """Answers for the next requests of `method` ("*": any) whose path matches `path_glob`."""
        if not answers:
            raise ValueError("give at least one answer")
        with self._lock:
            self._scripts.append((method.upper(), path_glob.lower(), list(answers)))

    def route(self, method, path_regex, handler):
        """Serves `method` requests whose whole path matches `path_regex` (ignoring case) with
        ``handler(fake, call) -> (status, headers, body)``."""
        with self._lock:
            self._routes = [r for r in self._routes if (r[0], r[1].pattern) != (method.upper(), path_regex)]
            self._routes.append((method.upper(), re.compile(path_regex, re.I), handler))

    def unroute(self, method, path_regex):
        """Takes back what route(method, path_regex, ...) added."""
        with self._lock:
            self._routes = [r for r in self._routes if (r[0], r[1].pattern) != (method.upper(), path_regex)]

    # -- journal -----------------------------------------------------------------------------------
    def writes(self):
        """The calls that change something: PUT, PATCH, DELETE and POST actions (not the token, not
        Resource Graph)."""
        with self._lock:
            return [c for c in self.calls if c.method in ("PUT", "PATCH", "DELETE")
                    or (c.method == "POST" and not c.path.lower().endswith("/oauth2/v2.0/token")
                        and c.path.lower() != "/providers/microsoft.resourcegraph/resources")]

    def snapshot(self):
        """Every stored resource as GET shows it, embedded children under their own ids."""
        with self._lock:
            out = {}
            for res in self._store.values():
                view = self._view(res)
                out[res["id"]] = view
                # the resource's own children only: a route table's "subnets" are references
                own = [key for child_type, key in EMBEDDED.items()
                       if child_type.rsplit("/", 1)[0] == res["type"].lower()]
                for key in own:
                    for child in (view.get("properties") or {}).get(key) or []:
                        out[child["id"]] = copy.deepcopy(child)
            return out

    def finished(self, call):
        """Where in `calls` the poll stands that first saw the end of the operation `call` started
        (None while nobody has seen it end). Pollers poll in their own thread even when nobody waits:
        to prove a caller awaited an operation, script some in-progress polls (``Operation(polls=3)``)
        and check that its next request comes after this."""
        with self._lock:
            op = self._ops.get(call.operation)
            found = op.get("finished") if op else None
            return None if found is None else next(i for i, c in enumerate(self.calls) if c is found)

    def get(self, resource_id):
        """One resource as GET shows it, or None."""
        with self._lock:
            found = self._find(resource_id)
            return None if found is None else self._view(found)

    # -- seeding (not recorded) --------------------------------------------------------------------
    def seed(self, resource_id, body):
        """Stores `body` under `resource_id` (a group is made when missing); returns it as stored."""
        with self._lock:
            ref = self._ref_of_id(resource_id)
            sub, rg = ref["sub"], ref["rg"]
            if rg and not ref["type"].lower() == GROUP and self._group(sub, rg) is None:
                self.group(sub, rg, (body or {}).get("location", "eastus"))
            try:
                res = self._put(ref, copy.deepcopy(body or {}))
            except _Refusal as refusal:
                raise KeyError(refusal.message) from None
            return self._view(res)

    def group(self, sub, rg, location="eastus"):
        with self._lock:
            found = self._group(sub, rg)
            if found is not None:
                return copy.deepcopy(found)
            res = {"id": f"/subscriptions/{sub}/resourceGroups/{rg}", "name": rg,
                   "type": "Microsoft.Resources/resourceGroups", "location": location,
                   "properties": {"provisioningState": "Succeeded"}}
            self._store[res["id"].lower()] = res
            return copy.deepcopy(res)

    def vnet(self, sub, rg, name, prefixes=("10.0.0.0/16",), location="eastus", tags=None, **props):
        properties = {"addressSpace": {"addressPrefixes": list(prefixes)}, **props}
        return self.seed(_rid(sub, rg, "Microsoft.Network/virtualNetworks", name),
                         _body(location, tags, properties))

    def subnet(self, vnet_id, name, prefix, route_table=None, **props):
        properties = {"addressPrefix": prefix, **props}
        if route_table:
            properties["routeTable"] = {"id": _id_of(route_table)}
        return self.seed(f"{vnet_id}/subnets/{name}", {"properties": properties})

    def route_table(self, sub, rg, name, routes=(), location="eastus", tags=None, disable_bgp=False):
        routes = [r if "properties" in r else
                  {"name": r["name"], "properties": {k: v for k, v in r.items() if k != "name"}} for r in routes]
        properties = {"routes": routes, "disableBgpRoutePropagation": disable_bgp}
        return self.seed(_rid(sub, rg, "Microsoft.Network/routeTables", name), _body(location, tags, properties))

    def peering(self, vnet_id, name, remote_vnet_id, **props):
        properties = {"remoteVirtualNetwork": {"id": remote_vnet_id}, "allowVirtualNetworkAccess": True,
                      "allowForwardedTraffic": False, "allowGatewayTransit": False,
                      "useRemoteGateways": False, **props}
        return self.seed(f"{vnet_id}/virtualNetworkPeerings/{name}", {"properties": properties})

    def public_ip(self, sub, rg, name, address="20.0.0.1", location="eastus", tags=None, **props):
        properties = {"ipAddress": address, "publicIPAllocationMethod": "Static", **props}
        return self.seed(_rid(sub, rg, "Microsoft.Network/publicIPAddresses", name),
                         _body(location, tags, properties))

    def gateway(self, sub, rg, name, vnet_id, gateway_type="Vpn", public_ip_id=None, location="eastus",
                tags=None, **props):
        """A virtual-network gateway in the VNet's GatewaySubnet (made when missing)."""
        with self._lock:
            vnet = self._find(vnet_id)
            if vnet is None:
                raise KeyError(f"no VNet {vnet_id}")
            if self._find(f"{vnet['id']}/subnets/GatewaySubnet") is None:
                self.subnet(vnet["id"], "GatewaySubnet", _gateway_prefix(vnet))
            gid = _rid(sub, rg, "Microsoft.Network/virtualNetworkGateways", name)
            ipconf = {"name": "default", "id": f"{gid}/ipConfigurations/default",
                      "properties": {"privateIPAllocationMethod": "Dynamic",
                                     "subnet": {"id": f"{vnet['id']}/subnets/GatewaySubnet"}}}
            if public_ip_id:
                ipconf["properties"]["publicIPAddress"] = {"id": _id_of(public_ip_id)}
            properties = {"gatewayType": gateway_type, "ipConfigurations": [ipconf], **props}
            if gateway_type == "Vpn":
                properties.setdefault("vpnType", "RouteBased")
            return self.seed(gid, _body(location, tags, properties))

    def connection(self, sub, rg, name, gateway_id, location="eastus", tags=None, **props):
        gateway = self._find(_id_of(gateway_id))
        kind = "ExpressRoute" if gateway and gateway["properties"].get("gatewayType") == "ExpressRoute" else "IPsec"
        properties = {"virtualNetworkGateway1": {"id": _id_of(gateway_id)}, "connectionType": kind, **props}
        return self.seed(_rid(sub, rg, "Microsoft.Network/connections", name), _body(location, tags, properties))

    def hub(self, sub, rg, name, location="eastus", tags=None, **props):
        properties = {"addressPrefix": "10.255.0.0/23", **props}
        return self.seed(_rid(sub, rg, "Microsoft.Network/virtualHubs", name), _body(location, tags, properties))

    def hub_connection(self, hub_id, name, remote_vnet_id, **props):
        properties = {"remoteVirtualNetwork": {"id": _id_of(remote_vnet_id)}, **props}
        return self.seed(f"{_id_of(hub_id)}/hubVirtualNetworkConnections/{name}", {"properties": properties})

    def nic(self, sub, rg, name, tags=None, vm_id=None, subnet_id=None, location="eastus", **props):
        """A network interface; `subnet_id` gives it an ip configuration there, `vm_id` its VM (whose
        network profile then lists it)."""
        nid = _rid(sub, rg, "Microsoft.Network/networkInterfaces", name)
        properties = dict(props)
        if subnet_id:
            properties.setdefault("ipConfigurations", [
                {"name": "ipconfig1", "id": f"{nid}/ipConfigurations/ipconfig1",
                 "properties": {"subnet": {"id": _id_of(subnet_id)}, "privateIPAllocationMethod": "Dynamic"}}])
        with self._lock:
            if vm_id:
                properties["virtualMachine"] = {"id": _id_of(vm_id)}
                vm = self._find(_id_of(vm_id))
                if vm is not None:
                    nics = vm["properties"].setdefault("networkProfile", {}).setdefault("networkInterfaces", [])
                    if nid.lower() not in [n["id"].lower() for n in nics]:
                        nics.append({"id": nid})
            return self.seed(nid, _body(location, tags, properties))

    def vm(self, sub, rg, name, tags=None, nics=(), size="Standard_D2_v2", location="eastus", **props):
        """A virtual machine using the network interfaces `nics` (ids), running."""
        vid = _rid(sub, rg, "Microsoft.Compute/virtualMachines", name)
        properties = {"hardwareProfile": {"vmSize": size},
                      "networkProfile": {"networkInterfaces": [{"id": _id_of(n)} for n in nics]},
                      "extended": {"instanceView": {"powerState": {"code": "PowerState/running"}}}, **props}
        with self._lock:
            for n in nics:
                nic = self._find(_id_of(n))
                if nic is not None:
                    nic["properties"]["virtualMachine"] = {"id": vid}
            return self.seed(vid, _body(location, tags, properties))

    def lock(self, scope_id, name, level="CanNotDelete"):
        return self.seed(f"{_id_of(scope_id)}/providers/Microsoft.Authorization/locks/{name}",
                         {"properties": {"level": level}})

    def vm_sizes(self, sub, location, sizes):
        """The VM sizes of a location: {name: vCPUs}."""
        with self._lock:
            self._vm_sizes[(sub.lower(), location.lower())] = dict(sizes)

    def quota(self, sub, location, rows):
        """The compute quota rows of a location: (name, limit, currentValue) tuples, or dicts with
        "name", "limit" and "currentValue" (or full rows with "properties")."""
        out = []
        for row in rows:
            if isinstance(row, (tuple, list)):
                row = {"name": row[0], "limit": row[1], "currentValue": row[2]}
            if "properties" not in row:
                row = {"name": row["name"], "properties": {
                    "limit": row["limit"], "currentValue": row["currentValue"], "unit": "Count",
                    "name": {"value": row["name"], "localizedValue": row["name"]}}}
            rid = (f"/subscriptions/{sub}/providers/Microsoft.Capacity/resourceProviders/Microsoft.Compute/"
                   f"locations/{location}/serviceLimits/{row['name']}")
            out.append({"id": rid, "type": "Microsoft.Capacity/ServiceLimits", **row})
        with self._lock:
            self._quota[(sub.lower(), location.lower())] = out

    def learned_routes(self, gateway_id, routes):
        """What ``getLearnedRoutes`` of a gateway answers (a list of route dicts)."""
        with self._lock:
            self._learned[_id_of(gateway_id).lower()] = list(routes)

    # -- store -------------------------------------------------------------------------------------
    def _group(self, sub, rg):
        return self._store.get(f"/subscriptions/{sub}/resourcegroups/{rg}".lower())

    def _find(self, rid):
        """The stored resource (a top-level dict, or an embedded child's dict) or None."""
        rid = _norm(rid)
        found = self._store.get(rid.lower())
        if found is not None:
            return found
        parent_id, _, name = rid.rpartition("/")
        parent_id, _, key = parent_id.rpartition("/")
        parent = self._store.get(parent_id.lower())
        if parent is None:
            return None
        list_key = EMBEDDED.get(f"{parent['type']}/{key}".lower())
        if list_key is None:
            return None
        return next((c for c in parent["properties"].get(list_key) or [] if c["name"].lower() == name.lower()),
                    None)

    def _ref_of_id(self, rid):
        """Parses a resource id into a reference (id with canonical casing, type, sub, rg)."""
        segs = [s for s in _norm(rid).split("/") if s]
        if len(segs) < 2 or segs[0].lower() != "subscriptions":
            raise ValueError(f"not a resource id: {rid}")
        sub = segs[1]
        if len(segs) == 4 and segs[2].lower() == "resourcegroups":
            return {"id": f"/subscriptions/{sub}/resourceGroups/{segs[3]}",
                    "type": "Microsoft.Resources/resourceGroups", "sub": sub, "rg": segs[3], "parent": None, "name": segs[3]}
        low = [s.lower() for s in segs]
        if "microsoft.authorization" in low:
            i = low.index("providers", low.index("microsoft.authorization") - 1)
            scope = self._canonical_id("/" + "/".join(segs[:i]))
            rg = segs[3] if len(segs) > 3 and low[2] == "resourcegroups" else None
            return {"id": f"{scope}/providers/Microsoft.Authorization/locks/{segs[-1]}", "sub": sub, "rg": rg,
                    "type": "Microsoft.Authorization/locks", "parent": None, "name": segs[-1], "scope": scope}
        if len(segs) < 8 or low[2] != "resourcegroups" or low[4] != "providers" or len(segs) % 2:
            raise ValueError(f"not a resource id: {rid}")
        rg = segs[3]
        group = self._group(sub, rg)
        rg = group["name"] if group else rg
        ns = CANONICAL_NAMESPACES.get(low[5], segs[5])
        kinds, names = segs[6::2], segs[7::2]
        path, type_path = f"/subscriptions/{sub}/resourceGroups/{rg}/providers/{ns}", ns
        for kind, name in zip(kinds, names):
            type_path = CANONICAL_TYPES.get(f"{type_path}/{kind}".lower(), f"{type_path}/{kind}")
            path = f"{path}/{type_path.rsplit('/', 1)[1]}/{name}"
            existing = self._find(path)
            if existing is not None:
                path = existing["id"]
        parent = path.rsplit("/", 2)[0] if len(kinds) > 1 else None
        return {"id": path, "type": type_path, "sub": sub, "rg": rg, "parent": parent, "name": path.rsplit("/", 1)[1]}

    def _canonical_id(self, rid):
        found = self._find(rid)
        return found["id"] if found is not None else _norm(rid)

    def _put(self, ref, body):
        """Stores `body` as the resource `ref`; returns the stored dict."""
        body.update({"id": ref["id"], "name": ref["name"], "type": ref["type"]})
        props = body.setdefault("properties", {})
        if props is None:
            props = body["properties"] = {}
        props["provisioningState"] = "Succeeded"
        for key in REFERENCES:
            # a reference is kept as Azure keeps it: the id alone, whatever the request embedded
            if isinstance(props.get(key), dict) and props[key].get("id"):
                props[key] = {"id": props[key]["id"]}
        tlow = ref["type"].lower()
        if ref["parent"] is not None:
            parent = self._find(ref["parent"])
            if parent is None:
                raise _not_found(ref["parent"])
            key = EMBEDDED.get(tlow)
            if key is not None:
                body.pop("location", None)
                items = parent["properties"].setdefault(key, [])
                self._before_child_put(parent, tlow, body)
                for i, item in enumerate(items):
                    if item["name"].lower() == ref["name"].lower():
                        items[i] = body
                        break
                else:
                    items.append(body)
                return body
        if tlow in (GROUP, LOCK):
            props.pop("provisioningState")
        if tlow == LOCK:
            body["scope"] = ref["scope"]
        if tlow == VNET:
            # a PUT that carries a child list replaces it; one without keeps the stored one
            old = self._store.get(ref["id"].lower())
            given = {}
            for key in ("subnets", "virtualNetworkPeerings"):
                if props.get(key) is not None:
                    given[key] = props[key]
                    props[key] = []
                else:
                    props[key] = copy.deepcopy(old["properties"].get(key) or []) if old else []
            self._store[ref["id"].lower()] = body
            for key, children in given.items():
                for child in children:
                    name = child.get("name") or child.get("id", "").rsplit("/", 1)[-1]
                    self._put(self._ref_of_id(f"{ref['id']}/{key}/{name}"), copy.deepcopy(child))
            if old is not None and _prefixes(old) != _prefixes(body):
                # peerings see the new address space only once synchronised
                for peering in props["virtualNetworkPeerings"]:
                    peering["properties"]["peeringSyncLevel"] = "RemoteNotInSync"
                for peering in self._peerings_to(ref["id"]):
                    peering["properties"]["peeringSyncLevel"] = "LocalNotInSync"
            return body
        if tlow == HUB_CONNECTION:
            self._hub_peering(ref, body, add=True)
        # other parents with embedded children (a route table's routes, a security group's rules):
        # each child given in the body is stored as a child, with its own id, name and type
        child_keys = [key for child_type, key in EMBEDDED.items() if child_type.rsplit("/", 1)[0] == tlow]
        given = {key: props.pop(key) for key in child_keys if isinstance(props.get(key), list)}
        for key in given:
            props[key] = []
        self._store[ref["id"].lower()] = body
        for key, children in given.items():
            for child in children:
                name = child.get("name") or child.get("id", "").rsplit("/", 1)[-1]
                self._put(self._ref_of_id(f"{ref['id']}/{key}/{name}"), copy.deepcopy(child))
        return body

    def _before_child_put(self, parent, tlow, body):
        props = body["properties"]
        if tlow == PEERING:
            remote = self._find((props.get("remoteVirtualNetwork") or {}).get("id", ""))
            if remote is not None and "remoteAddressSpace" not in props:
                props["remoteAddressSpace"] = copy.deepcopy(remote["properties"].get("addressSpace"))
                props["remoteVirtualNetworkAddressSpace"] = copy.deepcopy(remote["properties"].get("addressSpace"))
            if "peeringState" not in props:
                back = remote is not None and any(
                    (p["properties"].get("remoteVirtualNetwork") or {}).get("id", "").lower() == parent["id"].lower()
                    for p in remote["properties"].get("virtualNetworkPeerings") or [])
                props["peeringState"] = "Connected" if back else "Initiated"
                if back:
                    for p in remote["properties"]["virtualNetworkPeerings"]:
                        if _remote_id(p).lower() == parent["id"].lower():
                            p["properties"]["peeringState"] = "Connected"
            props.setdefault("peeringSyncLevel", "FullyInSync")

    def _hub_peering(self, ref, body, add):
        """A hub connection's peering on the connected VNet, named after the connection."""
        remote_id = ((body.get("properties") or {}).get("remoteVirtualNetwork") or {}).get("id", "")
        vnet = self._find(remote_id)
        if vnet is None:
            return
        hub_id = ref["id"].rsplit("/", 2)[0]
        hub_name = hub_id.rsplit("/", 1)[1]
        guid = uuid.uuid5(uuid.NAMESPACE_URL, hub_id.lower())
        hv = (f"/subscriptions/{HUB_SUBSCRIPTION}/resourceGroups/RG_{hub_name}_{guid}/providers/"
              f"Microsoft.Network/virtualNetworks/HV_{hub_name}_{guid}")
        name = f"RemoteVnetToHubPeering_{uuid.uuid5(uuid.NAMESPACE_URL, ref['id'].lower())}"
        peerings = vnet["properties"].setdefault("virtualNetworkPeerings", [])
        peerings[:] = [p for p in peerings if p["name"].lower() != name.lower()]
        if add:
            peerings.append({"id": f"{vnet['id']}/virtualNetworkPeerings/{name}", "name": name,
                             "type": "Microsoft.Network/virtualNetworks/virtualNetworkPeerings",
                             "properties": {"remoteVirtualNetwork": {"id": hv}, "peeringState": "Connected",
                                            "allowVirtualNetworkAccess": True, "allowForwardedTraffic": False,
                                            "allowGatewayTransit": False, "useRemoteGateways": False,
                                            "provisioningState": "Succeeded"}})

    def _delete(self, rid):
        """Removes a resource, its children and the locks at or below it."""
        res = self._find(rid)
        if res is None:
            return
        tlow = res["type"].lower()
        if tlow in EMBEDDED:
            parent = self._find(res["id"].rsplit("/", 2)[0])
            items = parent["properties"][EMBEDDED[tlow]]
            items[:] = [c for c in items if c is not res]
            if tlow == PEERING:
                remote = self._find((res["properties"].get("remoteVirtualNetwork") or {}).get("id", ""))
                for p in (remote or {}).get("properties", {}).get("virtualNetworkPeerings") or []:
                    if _remote_id(p).lower() == parent["id"].lower():
                        p["properties"]["peeringState"] = "Disconnected"
            return
        if tlow == HUB_CONNECTION:
            self._hub_peering(self._ref_of_id(res["id"]), res, add=False)
        prefix = res["id"].lower()
        for key in [k for k in self._store if k == prefix or k.startswith(prefix + "/")]:
            del self._store[key]

    def _view(self, res):
        """A resource as GET shows it: a copy, with the computed members."""
        view = copy.deepcopy(res)
        tlow = res["type"].lower()
        if tlow == ROUTE_TABLE:
            used = [{"id": s["id"]} for s in self._all_subnets()
                    if ((s["properties"].get("routeTable") or {}).get("id") or "").lower() == res["id"].lower()]
            if used:
                view["properties"]["subnets"] = used
            else:
                view["properties"].pop("subnets", None)
        return view

    def _all_subnets(self):
        for res in self._store.values():
            if res["type"].lower() == VNET:
                yield from res["properties"].get("subnets") or []

    def _listing(self, sub, type_lower, rg=None, parent=None):
        if parent is not None:
            key = EMBEDDED.get(type_lower)
            if key is not None:
                return [self._view(c) for c in parent["properties"].get(key) or []]
            prefix = parent["id"].lower() + "/"
            return [self._view(r) for k, r in self._store.items()
                    if k.startswith(prefix) and r["type"].lower() == type_lower]
        prefix = f"/subscriptions/{sub}/".lower() + (f"resourcegroups/{rg}/".lower() if rg else "")
        return [self._view(r) for k, r in self._store.items()
                if k.startswith(prefix) and r["type"].lower() == type_lower]

    def _locks_over(self, rid):
        """Locks whose scope is `rid` or above it (level, lock id)."""
        low = rid.lower()
        return [r for r in self._store.values() if r["type"].lower() == LOCK
                and (low == r["scope"].lower() or low.startswith(r["scope"].lower() + "/"))]

    def _locks_under(self, rid):
        low = rid.lower() + "/"
        return [r for r in self._store.values() if r["type"].lower() == LOCK and r["scope"].lower().startswith(low)]

    def _check_locks(self, method, rid):
        if method == "DELETE":
            locks = self._locks_over(rid) + self._locks_under(rid)
        else:
            locks = [r for r in self._locks_over(rid) if r["properties"].get("level") == "ReadOnly"]
        if locks:
            scopes = ",".join(f"'{r['scope']}'" for r in locks)
            verb = "delete" if method == "DELETE" else "write"
            raise _Refusal(409, "ScopeLocked", f"The scope '{rid}' cannot perform {verb} operation because "
                                               f"following scope(s) are locked: {scopes}. Please remove the lock "
                                               f"and try again.")

    # -- serving -----------------------------------------------------------------------------------
    def _scripted(self, call):
        with self._lock:
            for method, glob, answers in self._scripts:
                if answers and method in ("*", call.method) and fnmatch.fnmatchcase(call.path.lower(), glob):
                    return answers.pop(0)
        return None

    def _serve(self, call):
        """(status, headers, body) for one request; raises _Drop to close the connection."""
        answer = self._scripted(call)
        if isinstance(answer, Drop):
            raise _DropConnection()
        if isinstance(answer, Delay):
            threading.Event().wait(answer.seconds)  # not time.sleep, which tests patch
        if isinstance(answer, Error):
            return _error(answer.status, answer.code, answer.message)
        if isinstance(answer, Hook) and not answer.after:
            answer.fn(call)
            if not answer.serve:
                raise _DropConnection()
        operation = answer if isinstance(answer, Operation) else None
        try:
            with self._lock:
                result = self._dispatch(call, operation)
        except _Refusal as refusal:
            result = _error(refusal.status, refusal.code, refusal.message)
        if isinstance(answer, Hook) and answer.after:
            answer.fn(call)
        return result

    def _dispatch(self, call, operation):
        segs = [s for s in call.path.split("/") if s]
        low = [s.lower() for s in segs]
        # identity
        if len(segs) == 4 and low[1:] == ["v2.0", ".well-known", "openid-configuration"] and call.method == "GET":
            return self._openid(segs[0])
        if len(segs) == 4 and low[1:] == ["oauth2", "v2.0", "token"] and call.method == "POST":
            return self._token(segs[0], call)
        if "api-version" not in call.query:
            raise _Refusal(400, "MissingApiVersionParameter",
                           "The api-version query parameter (?api-version=) is required for all requests.")
        principal = self._principal_of(call)
        if low == ["providers", "microsoft.resourcegraph", "resources"] and call.method == "POST":
            return self._graph(principal, call)
        if len(segs) >= 2 and low[0] == "subscriptions" and segs[1].lower() not in principal["granted"]:
            raise _Refusal(403, "AuthorizationFailed",
                           f"The client '{principal['client']}' does not have authorization to perform action "
                           f"over scope '/subscriptions/{segs[1]}' or the scope is invalid.")
        for route_method, regex, handler in list(self._routes):
            if route_method in ("*", call.method) and regex.fullmatch(call.path):
                return handler(self, call)
        if not segs or low[0] != "subscriptions":
            raise _Refusal(404, "NotFound", f"no such path: {call.path}")
        if len(segs) == 1:
            subs = [{"id": f"/subscriptions/{s}", "subscriptionId": s, "tenantId": principal["tenant"],
                     "displayName": self._display_name(s), "state": "Enabled"}
                    for s in self._granted_names(principal)]
            return self._page(call, subs)
        sub = segs[1]
        if len(segs) == 2:
            return 200, {}, {"id": f"/subscriptions/{sub}", "subscriptionId": sub, "state": "Enabled",
                             "displayName": self._display_name(sub), "tenantId": principal["tenant"]}
        rest, rlow = segs[2:], low[2:]
        if "microsoft.authorization" in rlow:
            return self._locks(call, segs, low)
        if rlow[0] == "resourcegroups":
            if len(rest) == 1:
                return self._page(call, self._listing(sub, GROUP))
            if len(rest) == 2:
                return self._group_call(call, sub, rest[1])
            if rlow[2] != "providers" or len(rest) < 5:
                raise _Refusal(404, "NotFound", f"no such path: {call.path}")
            return self._resource_call(call, operation, sub, rest[1], rest[3], rest[4:])
        if rlow[0] == "providers" and len(rest) >= 3:
            return self._provider_call(call, sub, rest[1], rest[2:])
        raise _Refusal(404, "NotFound", f"no such path: {call.path}")

    # identity ----------------------------------------------------------------------------------
    def _openid(self, tenant):
        if not any(p["tenant"].lower() == tenant.lower() for p in self._principals.values()):
            return 400, {}, {"error": "invalid_tenant",
                             "error_description": f"AADSTS90002: Tenant '{tenant}' not found."}
        base = f"{self.url}/{tenant}"
        return 200, {}, {"token_endpoint": f"{base}/oauth2/v2.0/token",
                         "authorization_endpoint": f"{base}/oauth2/v2.0/authorize",
                         "device_authorization_endpoint": f"{base}/oauth2/v2.0/devicecode",
                         "issuer": f"{base}/v2.0", "jwks_uri": f"{base}/discovery/v2.0/keys",
                         "token_endpoint_auth_methods_supported": ["client_secret_post"],
                         "response_types_supported": ["code", "token"], "tenant_region_scope": "NA"}

    def _token(self, tenant, call):
        form = call.body if isinstance(call.body, dict) else {}
        found = self._principals.get((tenant.lower(), form.get("client_id")))
        if found is None:
            return 400, {}, {"error": "unauthorized_client", "error_codes": [700016],
                             "error_description": f"AADSTS700016: Application with identifier "
                                                  f"'{form.get('client_id')}' was not found in the directory "
                                                  f"'{tenant}'."}
        if form.get("grant_type") != "client_credentials":
            return 400, {}, {"error": "unsupported_grant_type", "error_description": "AADSTS70003"}
        if not secrets.compare_digest(str(form.get("client_secret", "")), found["secret"]):
            return 401, {}, {"error": "invalid_client", "error_codes": [7000215],
                             "error_description": "AADSTS7000215: Invalid client secret provided. Ensure the "
                                                  "secret being sent in the request is the client secret value, "
                                                  "not the client secret ID."}
        token = "fake-arm-token-" + secrets.token_urlsafe(24)
        self._tokens[token] = (tenant.lower(), found["client"])
        self.tokens.append(token)
        return 200, {}, {"token_type": "Bearer", "expires_in": 3599, "ext_expires_in": 3599,
                         "access_token": token}

    def _principal_of(self, call):
        auth = next((v for k, v in call.headers.items() if k.lower() == "authorization"), "")
        scheme, _, token = auth.partition(" ")
        key = self._tokens.get(token) if scheme.lower() == "bearer" else None
        # the principal as registered now: grants given after the token was issued count
        found = self._principals.get(key)
        if found is None:
            code = "AuthenticationFailed" if not auth else "InvalidAuthenticationToken"
            raise _Refusal(401, code, "Authentication failed. The 'Authorization' header is missing or "
                                      "holds no valid bearer token.")
        return found

    def _granted_names(self, principal):
        return list(principal["subscriptions"])

    def _display_name(self, sub):
        return next((n for s, n in self._sub_names.items() if s.lower() == sub.lower()), f"Subscription {sub}")

    # paging ------------------------------------------------------------------------------------
    def _page(self, call, items):
        start = int(call.query.get("$skiptoken") or 0)
        page = {"value": items[start:start + PAGE_SIZE]}
        if start + PAGE_SIZE < len(items):
            query = "&".join(f"{quote(k)}={quote(v)}" for k, v in call.query.items() if k != "$skiptoken")
            page["nextLink"] = f"{self.url}{quote(call.path)}?{query}&$skiptoken={start + PAGE_SIZE}"
        return 200, {}, page

    # groups and locks --------------------------------------------------------------------------
    def _group_call(self, call, sub, rg):
        found = self._group(sub, rg)
        if call.method == "GET":
            if found is None:
                raise _Refusal(404, "ResourceGroupNotFound", f"Resource group '{rg}' could not be found.")
            return 200, {}, copy.deepcopy(found)
        if call.method == "HEAD":
            return (204 if found else 404), {}, None
        if call.method == "PUT":
            body = call.body if isinstance(call.body, dict) else {}
            if found is not None:
                self._check_locks("PUT", found["id"])
                found.update({k: v for k, v in body.items() if k in ("location", "tags")})
                return 200, {}, copy.deepcopy(found)
            self.group(sub, rg, body.get("location", "eastus"))
            if body.get("tags"):
                self._group(sub, rg)["tags"] = body["tags"]
            return 201, {}, self._group(sub, rg)
        if call.method == "DELETE":
            if found is None:
                return 204, {}, None
            self._check_locks("DELETE", found["id"])
            self._delete(found["id"])
            return 200, {}, None
        raise _Refusal(405, "MethodNotAllowed", f"{call.method} {call.path}")

    def _locks(self, call, segs, low):
        i = low.index("providers", low.index("microsoft.authorization") - 1)
        if low[i + 2:i + 3] != ["locks"]:
            raise _Refusal(404, "NotFound", f"no such path: {call.path}")
        scope = "/" + "/".join(segs[:i])
        if len(segs) > 2 and (self._find(scope) is None and self._group_of_path(scope) is None):
            raise _not_found(scope)
        scope = self._canonical_id(scope)
        if len(segs) == i + 3:
            if call.method != "GET":
                raise _Refusal(405, "MethodNotAllowed", f"{call.method} {call.path}")
            listed = [r for r in self._store.values() if r["type"].lower() == LOCK and
                      (r["scope"].lower() == scope.lower() or r["scope"].lower().startswith(scope.lower() + "/"))]
            return self._page(call, [copy.deepcopy(r) for r in listed])
        name = segs[i + 3]
        lid = f"{scope}/providers/Microsoft.Authorization/locks/{name}"
        found = self._store.get(lid.lower())
        if call.method == "GET":
            if found is None:
                raise _Refusal(404, "LockNotFound", f"The lock '{name}' could not be found.")
            return 200, {}, copy.deepcopy(found)
        if call.method == "PUT":
            body = copy.deepcopy(call.body) if isinstance(call.body, dict) else {}
            body.update({"id": lid, "name": name, "type": "Microsoft.Authorization/locks", "scope": scope})
            body.setdefault("properties", {})
            self._store[lid.lower()] = body
            return (200 if found else 201), {}, copy.deepcopy(body)
        if call.method == "DELETE":
            if found is None:
                return 204, {}, None
            del self._store[lid.lower()]
            return 200, {}, None
        raise _Refusal(405, "MethodNotAllowed", f"{call.method} {call.path}")

    def _group_of_path(self, scope):
        segs = [s for s in scope.split("/") if s]
        if len(segs) >= 4 and segs[2].lower() == "resourcegroups":
            return self._group(segs[1], segs[3])
        return True if len(segs) == 2 else None

    # provider-level endpoints ------------------------------------------------------------------
    def _provider_call(self, call, sub, ns, rest):
        nslow, rlow = ns.lower(), [s.lower() for s in rest]
        if call.method != "GET":
            raise _Refusal(405, "MethodNotAllowed", f"{call.method} {call.path}")
        if nslow == "microsoft.compute" and len(rest) == 3 and rlow[0] == "locations" and rlow[2] == "vmsizes":
            sizes = self._vm_sizes.get((sub.lower(), rest[1].lower()), {})
            return 200, {}, {"value": [{"name": n, "numberOfCores": c, "osDiskSizeInMB": 1047552,
                                        "resourceDiskSizeInMB": 7168 * c, "memoryInMB": 3584 * c,
                                        "maxDataDiskCount": 4 * c} for n, c in sizes.items()]}
        if len(rest) == 4 and rlow[0] == "locations" and rlow[2] in ("operations", "operationresults"):
            return self._poll(call, rest[3], rlow[2] == "operationresults")
        if nslow == "microsoft.capacity" and len(rest) in (5, 6) and rlow[0] == "resourceproviders" \
                and rlow[2] == "locations" and rlow[4] == "servicelimits":
            rows = copy.deepcopy(self._quota.get((sub.lower(), rest[3].lower()), []))
            if len(rest) == 6 and rest[5]:
                row = next((r for r in rows if r["name"].lower() == rest[5].lower()), None)
                if row is None:
                    raise _not_found(call.path)
                return 200, {}, row
            return 200, {}, {"value": rows}
        if len(rest) == 1:
            type_lower = f"{ns}/{rest[0]}".lower()
            return self._page(call, self._listing(sub, type_lower))
        raise _Refusal(404, "NotFound", f"no such path: {call.path}")

    # long-running operations -------------------------------------------------------------------
    def _accept(self, call, status, body, sub, location, kind, apply, result=None, operation=None):
        """Answers a write as a long-running operation; `apply` makes the change (not when the
        scripted operation fails)."""
        op = {"status": "Succeeded", "polls": 0, "kind": kind, "result": result, "error": None}
        if operation is not None:
            op["polls"] = operation.polls
            if operation.state == "Failed":
                op["status"] = "Failed"
                op["error"] = {"code": operation.code, "message": operation.message}
        if op["status"] != "Failed":
            body = apply()
        opid = str(uuid.uuid4())
        self._ops[opid] = op
        call.operation = opid
        segs = call.path.split("/")
        ns = next((segs[i + 1] for i, seg in enumerate(segs[:-1]) if seg.lower() == "providers"), "Microsoft.Network")
        base = f"{self.url}/subscriptions/{sub}/providers/{ns}/locations/{location or 'eastus'}"
        api = quote(call.query.get("api-version", ""))
        headers = {"Azure-AsyncOperation": f"{base}/operations/{opid}?api-version={api}",
                   "Location": f"{base}/operationResults/{opid}?api-version={api}", "Retry-After": "1"}
        if body is not None:
            body = copy.deepcopy(body)
            body.setdefault("properties", {})["provisioningState"] = "Updating" if kind == "PUT" else "Succeeded"
        return status, headers, body

    def _stale_poll(self, path):
        segs = [x.lower() for x in path.split("/") if x]
        return len(segs) == 8 and segs[4] == "locations" and segs[6] in ("operations", "operationresults") \
            and path.rsplit("/", 1)[1] not in self._ops

    def _poll(self, call, opid, results):
        op = self._ops.get(opid)
        if op is None:
            raise _not_found(call.path)
        running = op["polls"] is None or op["polls"] > 0
        if running and op["polls"] is None:
            self._lock.release()
            try:
                threading.Event().wait(UNENDING_POLL_PACE)
            finally:
                self._lock.acquire()
        if results:
            if running:
                return 202, {"Retry-After": "1"}, None
            if op["status"] == "Failed":
                return 400, {}, {"error": op["error"]}
            return (200, {}, op["result"]) if op["result"] is not None else (204, {}, None)
        if running:
            if op["polls"] is not None:
                op["polls"] -= 1
            return 200, {"Retry-After": "1"}, {"status": "InProgress"}
        op.setdefault("finished", call)
        answer = {"status": op["status"]}
        if op["error"]:
            answer["error"] = op["error"]
        return 200, {}, answer

    # resources ---------------------------------------------------------------------------------
    def _resource_call(self, call, operation, sub, rg, ns, tail):
        tlow_ns = ns.lower()
        method = call.method
        action = None
        if len(tail) % 2 == 1 and method == "POST" and len(tail) >= 3:
            action, tail = tail[-1], tail[:-1]
        if len(tail) == 3 and method == "GET" and tlow_ns == "microsoft.compute" \
                and tail[2].lower() == "instanceview":
            vm = self._find(f"/subscriptions/{sub}/resourceGroups/{rg}/providers/{ns}/{tail[0]}/{tail[1]}")
            if vm is None:
                raise _not_found(call.path)
            power = vm["properties"].get("extended", {}).get("instanceView", {}).get("powerState", {})
            return 200, {}, {"statuses": [{"code": "ProvisioningState/succeeded", "level": "Info"},
                                          {"code": power.get("code", "PowerState/running"), "level": "Info"}]}
        if len(tail) % 2 == 1:
            if method != "GET":
                raise _Refusal(405, "MethodNotAllowed", f"{method} {call.path}")
            if self._group(sub, rg) is None:
                raise _Refusal(404, "ResourceGroupNotFound", f"Resource group '{rg}' could not be found.")
            type_lower = "/".join([tlow_ns] + [t.lower() for t in tail[0::2]])
            if len(tail) == 1:
                return self._page(call, self._listing(sub, type_lower, rg=rg))
            parent_id = f"/subscriptions/{sub}/resourceGroups/{rg}/providers/{ns}/" + "/".join(tail[:-1])
            parent = self._find(parent_id)
            if parent is None:
                raise _not_found(parent_id)
            return self._page(call, self._listing(sub, type_lower, parent=parent))
        rid = f"/subscriptions/{sub}/resourceGroups/{rg}/providers/{ns}/" + "/".join(tail)
        found = self._find(rid)
        if method == "GET":
            if found is None:
                raise _not_found(rid)
            return 200, {}, self._view(found)
        if method == "DELETE":
            if found is None:
                return 204, {}, None
            self._check_locks("DELETE", found["id"])
            if found["type"].lower() == ROUTE_TABLE:
                used = self._view(found)["properties"].get("subnets")
                if used:
                    raise _Refusal(400, "InUseRouteTableCannotBeDeleted",
                                   f"Route table {found['id']} is in use and cannot be deleted. In use by "
                                   f"subnets: {', '.join(s['id'] for s in used)}.")
            users = self._ip_configurations_using(found["id"])
            if users and found["type"].lower() in (SUBNET, PUBLIC_IP):
                code = "InUseSubnetCannotBeDeleted" if found["type"].lower() == SUBNET else "PublicIPAddressInUse"
                raise _Refusal(400, code, f"Resource {found['id']} is in use by {', '.join(users)} and cannot "
                                          f"be deleted.")
            return self._accept(call, 202, None, sub, self._location_of(found), "DELETE",
                                lambda: self._delete(found["id"]), operation=operation)
        if method in ("PUT", "PATCH"):
            if self._group(sub, rg) is None:
                raise _Refusal(404, "ResourceGroupNotFound", f"Resource group '{rg}' could not be found.")
            ref = self._ref_of_id(rid)
            if ref["parent"] is not None and self._find(ref["parent"]) is None:
                raise _not_found(ref["parent"])
            self._check_locks(method, ref["id"])
            if method == "PATCH":
                if found is None:
                    raise _not_found(rid)
                merged = _merge(copy.deepcopy(found), call.body if isinstance(call.body, dict) else {})
                self._validate(ref, merged, call)
                return 200, {}, self._view(self._put(ref, merged))
            body = copy.deepcopy(call.body) if isinstance(call.body, dict) else {}
            self._validate(ref, body, call)
            return self._accept(call, 200 if found else 201, None, sub,
                                body.get("location") or self._location_of(found or self._find(ref["parent"] or "")),
                                "PUT", lambda: self._view(self._put(ref, body)), operation=operation)
        if method == "POST" and action is not None:
            if found is None:
                raise _not_found(rid)
            self._check_locks(method, found["id"])
            return self._action(call, operation, sub, found, action)
        raise _Refusal(405, "MethodNotAllowed", f"{method} {call.path}")

    def _location_of(self, res):
        return (res or {}).get("location") or "eastus"

    def _validate(self, ref, body, call):
        props = body.get("properties") or {}
        tlow = ref["type"].lower()
        if tlow == PEERING:
            remote = self._find((props.get("remoteVirtualNetwork") or {}).get("id", ""))
            if str(call.query.get("syncRemoteAddressSpace", "")).lower() == "true" and remote is not None:
                props["remoteAddressSpace"] = copy.deepcopy(remote["properties"].get("addressSpace"))
                props["remoteVirtualNetworkAddressSpace"] = copy.deepcopy(remote["properties"].get("addressSpace"))
                props["peeringSyncLevel"] = "FullyInSync"
                local_vnet = ref["id"].rsplit("/", 2)[0]
                for back in remote["properties"].get("virtualNetworkPeerings") or []:
                    if _remote_id(back).lower() == local_vnet.lower():
                        back["properties"]["peeringSyncLevel"] = "FullyInSync"
            if props.get("useRemoteGateways") and not self._has_gateway(remote):
                raise _Refusal(400, "RemoteVnetHasNoGateways",
                               f"Virtual network peering {ref['id']} cannot have UseRemoteGateways flag set to "
                               f"true because remote virtual network "
                               f"{(props.get('remoteVirtualNetwork') or {}).get('id')} has no gateways.")
        if tlow == SUBNET:
            rt = (props.get("routeTable") or {}).get("id")
            if rt and self._find(rt) is None:
                raise _Refusal(400, "InvalidResourceReference", f"Resource {rt} referenced by resource "
                                                                f"{ref['id']} was not found.")

    def _ip_configurations_using(self, rid):
        """The ip configurations (of gateways and network interfaces) whose subnet or public IP is
        `rid`."""
        low = rid.lower()
        return [c.get("id", r["id"]) for r in self._store.values() if r["type"].lower() in (GATEWAY, NIC)
                for c in (r.get("properties") or {}).get("ipConfigurations") or []
                if low in (((c.get("properties") or {}).get("subnet") or {}).get("id", "").lower(),
                           ((c.get("properties") or {}).get("publicIPAddress") or {}).get("id", "").lower())]

    def _peerings_to(self, vnet_id):
        """The peerings of other VNets whose remote VNet is `vnet_id`."""
        return [p for r in self._store.values() if r["type"].lower() == VNET
                for p in r["properties"].get("virtualNetworkPeerings") or []
                if _remote_id(p).lower() == vnet_id.lower()]

    def _has_gateway(self, vnet):
        if vnet is None:
            return False
        gateway_subnet = f"{vnet['id']}/subnets/GatewaySubnet".lower()
        return any(r["type"].lower() == GATEWAY and any(
            ((c.get("properties") or {}).get("subnet") or {}).get("id", "").lower() == gateway_subnet
            for c in r["properties"].get("ipConfigurations") or []) for r in self._store.values())

    def _action(self, call, operation, sub, res, action):
        tlow, alow = res["type"].lower(), action.lower()
        if tlow == VM and alow in ("poweroff", "start", "deallocate", "restart"):
            code = {"poweroff": "PowerState/stopped", "start": "PowerState/running",
                    "deallocate": "PowerState/deallocated", "restart": "PowerState/running"}[alow]

            def apply():
                view = res["properties"].setdefault("extended", {}).setdefault("instanceView", {})
                view["powerState"] = {"code": code}
            return self._accept(call, 202, None, sub, self._location_of(res), "POST", apply, operation=operation)
        if tlow == GATEWAY and alow == "getlearnedroutes":
            result = {"value": copy.deepcopy(self._learned.get(res["id"].lower(), []))}
            return self._accept(call, 202, None, sub, self._location_of(res), "POST", lambda: None,
                                result=result, operation=operation)
        raise _Refusal(400, "InvalidAction", f"action {action} is not known to the stand-in")

    # Resource Graph ----------------------------------------------------------------------------
    def _graph(self, principal, call):
        body = call.body if isinstance(call.body, dict) else {}
        query = body.get("query") or ""
        # no subscription list: every subscription the principal may read, as the service does
        subs = [s.lower() for s in body.get("subscriptions") or principal["subscriptions"]]
        refused = [s for s in subs if s not in principal["granted"]]
        if refused:
            raise _Refusal(403, "AuthorizationFailed", f"no access to subscriptions {refused}")
        rows = []
        for res in self._store.values():
            tlow = res["type"].lower()
            if tlow.count("/") != 1 or tlow in (GROUP, LOCK):
                continue
            parts = res["id"].split("/")
            if parts[2].lower() not in subs:
                continue
            view = self._view(res)
            rows.append({"id": view["id"], "name": view["name"], "type": tlow, "tenantId": principal["tenant"],
                         "kind": view.get("kind", ""), "location": view.get("location", ""),
                         "resourceGroup": parts[4].lower(), "subscriptionId": parts[2],
                         "managedBy": "", "sku": view.get("sku"), "plan": None,
                         "properties": view.get("properties") or {}, "tags": view.get("tags"),
                         "identity": None, "zones": None, "extendedLocation": None})
        try:
            data = arm_graph.run(query, rows)
        except arm_graph.QueryError as exc:
            raise _Refusal(400, "BadRequest", str(exc)) from None
        return 200, {}, {"totalRecords": len(data), "count": len(data), "resultTruncated": "false",
                         "data": data, "facets": []}


ArmServer = ArmFake

class _DropConnection(Exception):
    pass


def _rid(sub, rg, type_, name):
    return f"/subscriptions/{sub}/resourceGroups/{rg}/providers/{type_}/{name}"


def _id_of(value):
    return value["id"] if isinstance(value, dict) else value


def _norm(rid):
    return "/" + "/".join(s for s in rid.split("/") if s)


def _remote_id(peering):
    return ((peering.get("properties") or {}).get("remoteVirtualNetwork") or {}).get("id") or ""


def _prefixes(vnet):
    return ((vnet.get("properties") or {}).get("addressSpace") or {}).get("addressPrefixes") or []


def _body(location, tags, properties):
    body = {"location": location, "properties": properties}
    if tags is not None:
        body["tags"] = dict(tags)
    return body


def _gateway_prefix(vnet):
    import ipaddress
    prefixes = (vnet["properties"].get("addressSpace") or {}).get("addressPrefixes") or []
    if not prefixes:
        return None
    net = ipaddress.ip_network(prefixes[0], strict=False)
    if net.version != 4 or net.prefixlen > 27:
        return str(net)
    return str(list(net.subnets(new_prefix=27))[-1])


def _merge(target, patch):
    """JSON merge: objects merge, null removes, anything else (and "tags") replaces."""
    for key, value in patch.items():
        if value is None:
            target.pop(key, None)
        elif isinstance(value, dict) and isinstance(target.get(key), dict) and key != "tags":
            _merge(target[key], value)
        else:
            target[key] = copy.deepcopy(value)
    return target


def _error(status, code, message):
    return status, {}, {"error": {"code": code, "message": message}}


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        self._handle()

    do_PUT = do_PATCH = do_DELETE = do_POST = do_HEAD = do_GET

    def _handle(self):
        fake = self.server.fake
        parts = urlsplit(self.path)
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        body = None
        if raw:
            text = raw.decode("utf-8", "replace")
            if "x-www-form-urlencoded" in (self.headers.get("Content-Type") or "").lower():
                body = dict(parse_qsl(text, keep_blank_values=True))
            else:
                try:
                    body = json.loads(text)
                except ValueError:
                    body = text
        call = Call(self.command, unquote(parts.path), dict(parse_qsl(parts.query, keep_blank_values=True)),
                    dict(self.headers.items()), body)
        with fake._lock:
            # a poller left over from an earlier test polls an operation this store never had: served
            # (404), not recorded
            if not fake._stale_poll(call.path):
                fake.calls.append(call)
        try:
            status, headers, answer = fake._serve(call)
        except _DropConnection:
            self.close_connection = True
            self.connection.close()
            return
        call.status = status
        data = b"" if answer is None else json.dumps(answer).encode("utf-8")
        self.send_response(status)
        for name, value in (headers or {}).items():
            self.send_header(name, value)
        if answer is not None:
            self.send_header("Content-Type", "application/json; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        # headers and body leave in one write: written apart, Nagle's algorithm and the client's
        # delayed acknowledgement hold every answer back by about 40 ms
        self._headers_buffer.append(b"\r\n")
        if self.command != "HEAD":
            self._headers_buffer.append(data)
        self.flush_headers()


class stand_ins:
    """`with stand_ins(n) as fakes:` n stand-ins of their own, started, and stopped at the end (for
    worlds run side by side: one stand-in holds one world at a time)."""

    def __init__(self, n):
        self.fakes = [ArmFake().start() for _ in range(n)]

    def __enter__(self):
        return self.fakes

    def __exit__(self, *exc):
        for fake in self.fakes:
            fake.stop()


def side_by_side(fakes, cases, check):
    """Runs check(fake, case) for every case, as many at once as there are stand-ins, each world on a
    stand-in of its own, reset first. Kill-point and fault tables use it: the SDK's retries and a
    command's start-up take real seconds, so one world after another would take minutes. Returns the
    failures as "case: text", from a check's AssertionError or a text it returns."""
    import queue
    from concurrent.futures import ThreadPoolExecutor

    free = queue.Queue()
    for fake in fakes:
        free.put(fake)

    def one(case):
        fake = free.get()
        try:
            fake.reset()
            return check(fake, case)
        except AssertionError as e:
            return str(e) or "failed"
        finally:
            free.put(fake)

    with ThreadPoolExecutor(len(fakes)) as pool:
        results = list(pool.map(one, cases))
    return [f"{case}: {problem}" for case, problem in zip(cases, results) if problem]


@pytest.fixture(scope="session")
def arm_server():
    """The Resource Manager stand-in, one per test session."""
    fake = ArmFake().start()
    yield fake
    fake.stop()


@pytest.fixture
def arm(arm_server, monkeypatch):
    """The stand-in with an empty store, the default principal and no scripts; the endpoint, authority
    and CA variables set; the ConfigContext singleton reset."""
    arm_server.reset()
    for name, value in arm_server.env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    from xv.arm.res import ConfigContext
    monkeypatch.setattr(ConfigContext.ConfigContext, "instance", None)
    yield arm_server
    arm_server.reset()
