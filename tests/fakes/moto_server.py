"""moto's threaded server on 127.0.0.1, and the AWS settings that keep boto3 on it and off any account.

Used by the test bed (tests/conftest.py) and by the demo and the benchmark (scripts/cutover_world.py).
"""
import socket

# Settings that would reach a real account or send boto3 past the endpoint given: a profile or role of
# the operator's, and endpoint settings that outrank AWS_ENDPOINT_URL (a per-service
# AWS_ENDPOINT_URL_<SERVICE>) or switch it off (AWS_IGNORE_CONFIGURED_ENDPOINT_URLS).
ACCOUNT_VARIABLES = ("AWS_PROFILE", "AWS_SESSION_TOKEN", "AWS_SECURITY_TOKEN", "AWS_ROLE_ARN",
                     "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_IGNORE_CONFIGURED_ENDPOINT_URLS")


def variables_to_drop(environ):
    """The names in `environ` that must go (AWS_ENDPOINT_URL itself included: the caller sets it)."""
    return [name for name in environ if name in ACCOUNT_VARIABLES or name.startswith("AWS_ENDPOINT_URL")]


# A proxy address nothing listens on (a port below 1024 on the loopback): every HTTP client that honours
# the proxy variables sends what is not for 127.0.0.1 there and fails at once. This is the tripwire
# that stops an Azure client built without the endpoint setting before it reaches a public host.
CLOSED_PROXY = "http://127.0.0.1:9"


def offline_settings(config_file, region="us-east-1"):
    """Fake credentials and a region, no profiles or config files (config_file names nothing), no
    instance-metadata lookup (a run without credentials must not look for them off this machine);
    every proxy variable (both spellings) at a closed local port, with the local stand-ins exempt."""
    proxies = {}
    for name in ("HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY"):
        proxies[name] = proxies[name.lower()] = CLOSED_PROXY
    proxies["NO_PROXY"] = proxies["no_proxy"] = "127.0.0.1,localhost"
    return {"AWS_ACCESS_KEY_ID": "testing", "AWS_SECRET_ACCESS_KEY": "testing-secret-access-key-of-the-fakes", "AWS_DEFAULT_REGION": region,
            "AWS_CONFIG_FILE": config_file, "AWS_SHARED_CREDENTIALS_FILE": config_file,
            "AWS_EC2_METADATA_DISABLED": "true", **proxies}


def free_port():
    """A port that was free a moment ago. Another process may take it before the caller binds it; a
    server that can bind port 0 itself (MotoServer below) does not need this."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class MotoServer:
    """moto's server on 127.0.0.1, serving from a thread of this process. Its socket is bound at once
    to a port the system picks, so servers of parallel test processes never race for a port, and the
    address is known before start()."""

    def __init__(self):
        from moto.moto_server.werkzeug_app import DomainDispatcherApplication, MotoRequestHandler, create_backend_app
        from werkzeug.serving import make_server

        self._server = make_server("127.0.0.1", 0, DomainDispatcherApplication(create_backend_app), threaded=True,
                                   request_handler=MotoRequestHandler)
        self.port = self._server.server_port
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = None

    def start(self):
        import threading
        self._thread = threading.Thread(target=self._server.serve_forever, name="moto-server", daemon=True)
        self._thread.start()

    def stop(self):
        if self._thread is not None:
            self._server.shutdown()
            self._thread.join()
            self._thread = None
        self._server.server_close()

    def reset(self):
        """Empties every account and region of the server."""
        import requests
        # the deadline is a safety net only: on a busy machine a reset of a full server takes a while
        requests.post(f"{self.url}/moto-api/reset", timeout=120).raise_for_status()
