"""A local HTTPS stand-in of the controller's REST API, on 127.0.0.1.

The server's certificate comes from the test bed's one private CA (`local_ca()`, made with trustme and
shared with the Resource Manager stand-in fakes.arm, so one REQUESTS_CA_BUNDLE trusts both); the
`controller` fixture trusts it through REQUESTS_CA_BUNDLE, so the client under test keeps verifying
certificates, in the test process and in the commands it starts as subprocesses (they inherit the
environment).

It serves "/v1/api" and "/v2/api" (any other path is 404), routes on the request's `action` field
and answers from a script the test gives per action:

    controller.on("login", Answer.ok(CID="abc"))                   # every login
    controller.on("edit_gateway_advertised_cidr",
                  Answer.refuse("not ready"), Answer.status(500), Answer.ok())
    controller.on("get_api_token", Answer.status(404), path="/v2/api")
    controller.on("attach_spoke_to_transit_gw", Answer.refuse("no"), when={"spoke_gw": "spoke-1"})
    controller.on("get_api_token", Answer.ok({"api_token": "t"}).with_hook(lambda request: ...))

Answers of a script are used one per request, in order; the last one then answers every later
request. A script with `when` answers only the requests whose fields hold those values (the first
value of each named field); it comes before the scripts without `when`, and on either, a script for
the request's path before one for both paths. Scripting the same action, path and `when` again
replaces the script. Unscripted actions get the defaults: "login" answers {"return": true, "CID": controller.cid},
"get_api_token" {"return": true, "results": {"api_token": controller.api_token}}, anything else
{"return": true, "results": {}}.

Every request is recorded, in arrival order, with its method, path, action, headers and its fields
as an ordered list of (name, value) pairs (query fields of a GET, form fields of a POST).
"""
import json
import socket
import ssl
import tempfile
import threading
from dataclasses import dataclass, field, replace
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path
from urllib.parse import parse_qsl, urlsplit

import pytest

API_PATHS = ("/v1/api", "/v2/api")
# The controller credential of a command run against the fake, as it reads it from its environment
# (the fake accepts any).
CREDENTIAL_ENV = {"quorvane_controller_user": "operator", "quorvane_controller_password": "operator-secret-0"}


class LocalCA:
    """A throw-away certificate authority and its PEM bundle on disk, for the local HTTPS stand-ins."""

    def __init__(self):
        import trustme

        self._folder = tempfile.TemporaryDirectory(prefix="xv-local-ca-")
        self.ca = trustme.CA()
        self.bundle = str(Path(self._folder.name) / "local-ca.pem")
        self.ca.cert_pem.write_to_path(self.bundle)

    def server_context(self):
        """A TLS server context with a certificate for 127.0.0.1 and localhost."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ca.issue_cert("127.0.0.1", "localhost").configure_cert(context)
        return context


_LOCAL_CA = []


def local_ca():
    """The one CA of this process: every local HTTPS stand-in's certificate comes from it."""
    if not _LOCAL_CA:
        _LOCAL_CA.append(LocalCA())
    return _LOCAL_CA[0]


@dataclass
class Answer:
    """One scripted answer: a status and a body, or a dropped connection; optionally late, or held
    back by a hook (with_hook)."""

    status_code: int = 200
    body: str = ""
    content_type: str = "application/json"
    drop: bool = False
    delay: float = 0.0
    hook: object = None

    def with_hook(self, fn):
        """This answer, sent once `fn(request)` has returned. `fn` runs in the server's thread after
        the request was recorded, so a test can hold the answer there (until another process has
        ended, or on a threading.Event) and make two processes overlap without guessing a time."""
        return replace(self, hook=fn)

    @classmethod
    def json(cls, obj, status=200, delay=0.0):
        """The JSON text of obj with a status."""
        return cls(status, json.dumps(obj), delay=delay)

    @classmethod
    def ok(cls, results=None, delay=0.0, **extra):
        """An accepted action: {"return": true, "results": results, ...extra}."""
        return cls.json({"return": True, "results": {} if results is None else results, **extra}, delay=delay)

    @classmethod
    def refuse(cls, reason="refused", **extra):
        """A refused action: {"return": false, "reason": reason, ...extra}."""
        return cls.json({"return": False, "reason": reason, **extra})

    @classmethod
    def status(cls, code, body=""):
        """A bare HTTP status (404, 500 ...) with a plain-text body."""
        return cls(code, body, content_type="text/plain")

    @classmethod
    def text(cls, body, status=200):
        """A body that is not JSON."""
        return cls(status, body, content_type="text/html")

    @classmethod
    def dropped(cls):
        """The connection is closed after the request is read, with no answer at all."""
        return cls(drop=True)


@dataclass
class Request:
    """One request as the fake received it."""

    method: str
    path: str
    headers: dict
    fields: list = field(default_factory=list)

    @property
    def action(self):
        return self.value("action")

    @property
    def names(self):
        """The field names in wire order (a repeated field appears once per value)."""
        return [name for name, _ in self.fields]

    def value(self, name):
        """The first value of a field, or None."""
        return next((v for n, v in self.fields if n == name), None)

    def values(self, name):
        """Every value of a repeated field, in order."""
        return [v for n, v in self.fields if n == name]

    def as_dict(self):
        """Field name -> value, for fields sent once."""
        return dict(self.fields)


class FakeController:
    """The HTTPS server, its scripts and its record of requests."""

    cid = "fake-session-9f3c"
    api_token = "fake-token-51aa"

    def __init__(self):
        ca = local_ca()
        self.ca = ca.ca
        self.ca_bundle = ca.bundle
        self._context = ca.server_context()
        self._lock = threading.Lock()
        self._scripts = {}
        self.requests = []
        self._server = TLSServer(("127.0.0.1", 0), _Handler, self)
        self.port = self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, name="fake-controller", daemon=True)

    # -- addresses ---------------------------------------------------------------------------
    @property
    def host(self):
        """The controller's address as the commands take it ("controller_ip"): host and port."""
        return f"127.0.0.1:{self.port}"

    @property
    def url(self):
        return f"https://{self.host}/"

    @property
    def v1(self):
        return f"https://{self.host}/v1/api"

    @property
    def v2(self):
        return f"https://{self.host}/v2/api"

    # -- life cycle --------------------------------------------------------------------------
    def start(self):
        self._thread.start()

    def stop(self):
        self._server.shutdown()
        self._server.server_close()

    def reset(self):
        with self._lock:
            self._scripts.clear()
            self.requests.clear()

    # -- scripts and records -----------------------------------------------------------------
    def on(self, action, *answers, path=None, when=None):
        """Scripts the answers to `action` (on one path, or on both when path is None), for every
        request or, with `when` (field name -> value), only for the requests that match it."""
        if not answers:
            raise ValueError("give at least one answer")
        condition = tuple(sorted((when or {}).items()))
        with self._lock:
            self._scripts[(path, action, condition)] = list(answers)

    def calls(self, action=None):
        """The recorded requests, all or those of one action."""
        with self._lock:
            return [r for r in self.requests if action is None or r.action == action]

    def _answer(self, request):
        path, action = request.path, request.action
        with self._lock:
            matching = [(p, condition) for (p, a, condition) in self._scripts
                        if a == action and p in (path, None)
                        and all(request.value(name) == value for name, value in condition)]
            if matching:
                # a script with a condition first, then the one for this very path
                p, condition = max(matching, key=lambda k: (bool(k[1]), k[0] is not None))
                script = self._scripts[(p, action, condition)]
                return script.pop(0) if len(script) > 1 else script[0]
        if action == "login":
            return Answer.json({"return": True, "CID": self.cid})
        if action == "get_api_token":
            return Answer.ok({"api_token": self.api_token})
        return Answer.ok()

    def _record(self, request):
        with self._lock:
            self.requests.append(request)


class TLSServer(ThreadingHTTPServer):
    """The threaded HTTPS server of the local stand-ins (this fake and fakes.arm): `fake._context`
    wraps each accepted connection."""

    daemon_threads = True

    def __init__(self, address, handler, fake):
        self.fake = fake
        super().__init__(address, handler)

    def get_request(self):
        # TLS per connection, set up in the handler's thread: a client that refuses the
        # certificate only ends its own connection.
        sock, addr = self.socket.accept()
        # small answers leave at once (no Nagle wait for the client's delayed acknowledgement)
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return self.fake._context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # refused handshakes and dropped connections are part of the tests


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        self._serve(parts.path, parse_qsl(parts.query, keep_blank_values=True))

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("utf-8")
        self._serve(urlsplit(self.path).path, parse_qsl(body, keep_blank_values=True))

    def _serve(self, path, fields):
        fake = self.server.fake
        request = Request(self.command, path, dict(self.headers.items()), fields)
        fake._record(request)
        if path not in API_PATHS:
            answer = Answer.status(404, "Not Found")
        else:
            answer = fake._answer(request)
        if answer.hook is not None:
            answer.hook(request)
        if answer.delay:
            threading.Event().wait(answer.delay)  # not time.sleep, which tests patch
        if answer.drop:
            self.close_connection = True
            self.connection.close()
            return
        data = answer.body.encode("utf-8")
        self.send_response(answer.status_code)
        self.send_header("Content-Type", answer.content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)


@pytest.fixture(scope="session")
def controller_server():
    """The fake controller, one per test session."""
    fake = FakeController()
    fake.start()
    yield fake
    fake.stop()


@pytest.fixture
def controller(controller_server, monkeypatch):
    """The fake controller with no scripts and no records; its CA trusted through REQUESTS_CA_BUNDLE."""
    controller_server.reset()
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", controller_server.ca_bundle)
    monkeypatch.delenv("CURL_CA_BUNDLE", raising=False)
    yield controller_server
    controller_server.reset()
