"""Scripted stand-ins of Azure's classic service-management interface, for the tests of
xv.arm.lib.vnet_testkit. The classic interface has no local emulator and cannot be reached from here,
so it is tested against these fakes only.

One `Classic` object holds a small world and hands out both fakes:

- `classic.sms_class`: in place of `ServiceManagementService(subscription_id, cert_file)`. Every
  client made is recorded in `classic.clients`, every operation in `classic.calls` as
  `(name, args, kwargs)`. An operation answers from a script first (`classic.on(name, *answers)`:
  one answer per call, in order; an exception instance is raised) and otherwise from the world:
  hosted services, reserved addresses, the gateway image, deployments, the VNet sites of the
  stored network configuration.
- `classic.https_class`: in place of `http.client.HTTPSConnection(host, ..., context=...)`. Each
  connection is recorded in `classic.connections` with its host, port, time-out, context, debug
  level and the order of its events ("debuglevel", "request", "getresponse", "close"). It answers
  from `classic.reply(reason, body)` scripts first, else from the world: a GET gives the stored
  network configuration (or the service's "ResourceNotFound" error when there is none), a PUT is
  "Accepted" and replaces the stored configuration with its body.

Asynchronous operations: every operation that starts one (`create_virtual_machine_deployment`,
`delete_deployment`, `add_service_certificate`) takes the next outcome of `classic.outcome(...)`
(default: "Succeeded" at once) and returns a result with its `request_id`;
`get_operation_status(request_id)` then walks that outcome's statuses, the last one repeating.
`classic.request(*statuses)` makes such an operation directly. Each deployment request is also
rendered by the classic package's own serializer when it is made (`classic.deployment_bodies`), so a
test sees what would have been sent at that attempt.
"""
import inspect
from collections import defaultdict, deque
from types import SimpleNamespace

import xmltodict
from azure.servicemanagement import ServiceManagementService
from azure.servicemanagement._serialization import _XmlSerializer

NOT_FOUND_BODY = (b'<Error xmlns="http://schemas.microsoft.com/windowsazure" xmlns:i="http://www.w3.org/2001/'
                  b'XMLSchema-instance"><Code>ResourceNotFound</Code><Message>No deployments were found.'
                  b'</Message></Error>')
ALLOCATION_FAILURE = "Networking.DeploymentVNetAddressAllocationFailure"


def render_deployment(**kwargs):
    """The request body the classic package would send for these create_virtual_machine_deployment
    arguments (bound to its real signature, so an unknown argument fails as it would)."""
    bound = inspect.signature(ServiceManagementService.create_virtual_machine_deployment).bind(None, **kwargs)
    bound.apply_defaults()
    a = bound.arguments
    return _XmlSerializer.virtual_machine_deployment_to_xml(
        a["deployment_name"], a["deployment_slot"], a["label"], a["role_name"], a["system_config"],
        a["os_virtual_hard_disk"], a["role_type"], a["network_config"], a["availability_set_name"],
        a["data_virtual_hard_disks"], a["role_size"], a["virtual_network_name"], a["resource_extension_references"],
        a["provision_guest_agent"], a["vm_image_name"], a["media_location"], a["dns_servers"], a["reserved_ip_name"])


class ClassicError(Exception):
    """A refusal of the classic interface (the SDK raises its own HTTP errors, with the service's
    message as their text)."""


def status(value, code=""):
    """An operation status as the SDK reads it: `error` is always an object, its `code` empty
    unless the service named one."""
    return SimpleNamespace(id="", status=value, http_status_code="",
                           error=SimpleNamespace(code=code, message=""))


class ScriptedSMS:
    """One client; its operations are the world's."""

    def __init__(self, world, subscription_id=None, cert_file=None):
        self._world = world
        world.clients.append((subscription_id, cert_file))

    def __getattr__(self, name):
        handler = getattr(self._world, "_op_" + name, None)
        if handler is None:
            raise AttributeError(name)

        def operation(*args, **kwargs):
            self._world.calls.append((name, args, kwargs))
            queue = self._world._scripts.get(name)
            if queue:
                answer = queue.popleft()
                if isinstance(answer, BaseException):
                    raise answer
                return answer
            return handler(*args, **kwargs)

        return operation


class FakeResponse:
    def __init__(self, reason, body, status_code):
        self.reason = reason
        self.status = status_code
        self._body = body

    def read(self):
        return self._body


class FakeConnection:
    """One HTTPS connection: records what the module asks and answers from the world."""

    def __init__(self, world, host, port=None, timeout=None, source_address=None, *, context=None,
                 **others):
        self._world = world
        self.host = host
        self.port = port
        self.timeout = timeout
        self.context = context
        self.others = others
        self.debuglevel = 0
        self.events = []
        self.method = self.url = self.body = self.headers = None
        world.connections.append(self)

    def set_debuglevel(self, level):
        self.debuglevel = level
        self.events.append("debuglevel")

    def request(self, method, url, body=None, headers={}, **kwargs):
        self.method, self.url, self.body, self.headers = method, url, body, dict(headers)
        self.events.append("request")

    def getresponse(self):
        self.events.append("getresponse")
        return self._world._answer(self)

    def close(self):
        self.events.append("close")


class Classic:
    """The classic world of one test."""

    def __init__(self):
        self.calls = []
        self.clients = []
        self.connections = []
        self._scripts = defaultdict(deque)
        self._replies = deque()
        self._outcomes = deque()
        self._requests = {}
        # the world
        self.network_config = None      # bytes of the stored document; None: nothing configured
        self.extra_sites = []           # VNet site names listed besides those of the document
        self.locations = ["West US", "East US"]
        self.image_location = "West US"
        self.image_media_link = "https://brinnetstore.blob.core.windows.net/vhds/gateway/image.vhd"
        self.reserved = {}              # name -> address
        self.next_address = "192.0.2.10"
        self.services = []              # hosted service names
        self.certificates = []          # (service, data, format, password)
        self.deployments = {}           # service -> deployment kwargs
        self.deployment_bodies = []     # XML of every deployment request, rendered when it was made
        self.deployment_states = deque()  # statuses get_deployment_by_name walks, last repeating
        self.role_states = deque()        # role-instance statuses (None: not listed yet), last repeating

    # ---- scripting ----
    def on(self, name, *answers):
        """The next calls of operation `name` answer these, in order (exceptions are raised)."""
        self._scripts[name].extend(answers)

    def reply(self, reason="OK", body=b"", status_code=200):
        """The next HTTPS request is answered with this reason phrase and body."""
        self._replies.append((reason, body, status_code))

    def outcome(self, *statuses):
        """The next asynchronous operation walks these statuses; a tuple is (status, error code)."""
        self._outcomes.append(deque(status(*s) if isinstance(s, tuple) else status(s) for s in statuses))

    def request(self, *statuses):
        """A request id whose operation walks these statuses."""
        self.outcome(*statuses)
        return self._start().request_id

    @property
    def sms_class(self):
        return lambda *args, **kwargs: ScriptedSMS(self, *args, **kwargs)

    @property
    def https_class(self):
        return lambda *args, **kwargs: FakeConnection(self, *args, **kwargs)

    def names(self):
        """The operation names called, in order."""
        return [c[0] for c in self.calls]

    def called(self, name):
        return [(args, kwargs) for n, args, kwargs in self.calls if n == name]

    def site_names(self):
        """Names of the VNet sites of the stored document, then the extra ones."""
        names = []
        if self.network_config:
            doc = xmltodict.parse(self.network_config)
            try:
                sites = doc["NetworkConfiguration"]["VirtualNetworkConfiguration"]["VirtualNetworkSites"][
                    "VirtualNetworkSite"]
            except (KeyError, TypeError):
                sites = []
            for site in sites if isinstance(sites, list) else [sites]:
                names.append(site["@name"])
        return names + list(self.extra_sites)

    # ---- answers ----
    def _answer(self, conn):
        if self._replies:
            reason, body, code = self._replies.popleft()
        elif conn.method == "GET":
            if self.network_config is None:
                reason, body, code = "Not Found", NOT_FOUND_BODY, 404
            else:
                reason, body, code = "OK", self.network_config, 200
        else:
            reason, body, code = "Accepted", b"", 202
        if conn.method == "PUT" and code == 202:
            self.network_config = conn.body if isinstance(conn.body, bytes) else conn.body.encode("utf-8")
        return FakeResponse(reason, body, code)

    def _start(self):
        rid = "req-%d" % (len(self._requests) + 1)
        self._requests[rid] = self._outcomes.popleft() if self._outcomes else deque([status("Succeeded")])
        return SimpleNamespace(request_id=rid)

    def _op_get_operation_status(self, request_id):
        statuses = self._requests[request_id]
        return statuses.popleft() if len(statuses) > 1 else statuses[0]

    def _op_list_locations(self):
        return [SimpleNamespace(name=n, display_name=n) for n in self.locations]

    def _op_list_virtual_network_sites(self):
        return [SimpleNamespace(name=n) for n in self.site_names()]

    def _op_get_os_image(self, image_name):
        return SimpleNamespace(name=image_name, location=self.image_location, media_link=self.image_media_link)

    def _op_create_reserved_ip_address(self, name, label=None, location=None):
        if name in self.reserved:
            raise ClassicError("Conflict: the reserved IP %s already exists." % name)
        self.reserved[name] = self.next_address

    def _op_get_reserved_ip_address(self, name):
        return SimpleNamespace(name=name, address=self.reserved[name])

    def _op_delete_reserved_ip_address(self, name):
        if name not in self.reserved:
            raise ClassicError("Not found: the reserved IP %s does not exist." % name)
        del self.reserved[name]
        return SimpleNamespace(request_id=None)

    def _op_list_hosted_services(self):
        return [SimpleNamespace(service_name=n) for n in self.services]

    def _op_create_hosted_service(self, service_name, label, description=None, location=None, **kwargs):
        if service_name in self.services:
            raise ClassicError("Conflict: the hosted service %s already exists." % service_name)
        self.services.append(service_name)

    def _op_add_service_certificate(self, service_name, data, certificate_format, password=None):
        self.certificates.append((service_name, data, certificate_format, password))
        return self._start()

    def _op_create_virtual_machine_deployment(self, **kwargs):
        self.deployment_bodies.append(render_deployment(**kwargs))
        self.deployments[kwargs["service_name"]] = kwargs
        return self._start()

    def _op_get_deployment_by_name(self, service_name, deployment_name):
        state = self._walk(self.deployment_states, "Running")
        role = self._walk(self.role_states, "ReadyRole")
        instances = [] if role is None else [SimpleNamespace(instance_name=service_name, instance_status=role)]
        return SimpleNamespace(name=deployment_name, status=state, role_instance_list=instances)

    def _op_get_hosted_service_properties(self, service_name, embed_detail=False):
        if service_name not in self.services:
            raise ClassicError("Not found: the hosted service %s does not exist." % service_name)
        deployments = []
        if service_name in self.deployments:
            deployments.append(SimpleNamespace(name=service_name,
                                               role_list=[SimpleNamespace(role_name=service_name)]))
        return SimpleNamespace(service_name=service_name, deployments=deployments)

    def _op_get_role(self, service_name, deployment_name, role_name):
        disk = SimpleNamespace(disk_name="%s-%s-0-201512170000" % (service_name, service_name))
        return SimpleNamespace(role_name=role_name, os_virtual_hard_disk=disk)

    def _op_delete_deployment(self, service_name, deployment_name, delete_vhd=False):
        if service_name not in self.deployments:
            raise ClassicError("Not found: no deployments were found.")
        del self.deployments[service_name]
        return self._start()

    def _op_delete_hosted_service(self, service_name, complete=False):
        if service_name not in self.services:
            raise ClassicError("Not found: the hosted service %s does not exist." % service_name)
        self.services.remove(service_name)

    @staticmethod
    def _walk(queue, default):
        if not queue:
            return default
        return queue.popleft() if len(queue) > 1 else queue[0]
