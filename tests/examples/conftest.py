"""The refusing proxy of the tests that run the README's and the examples' commands as an operator
would: every connection out of 127.0.0.0/8 goes to it, it records the host asked for and refuses the
tunnel, so a command that accepted its input shows how far it got without reaching anything."""
import socketserver
import threading

import pytest
# the traffic cut-over's seeded account (moto, its folder and YAML, the controller stand-in), for the
# README's statements about the cut-over
from cutover.conftest import make_account  # noqa: F401


class RefusingProxy(socketserver.ThreadingTCPServer):
    """An HTTP proxy on 127.0.0.1 that records the first request line of each connection and answers
    403, so no tunnel is ever opened."""

    daemon_threads = True

    def __init__(self):
        self.seen = []
        proxy = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                data = b""
                self.request.settimeout(10)
                try:
                    while b"\r\n" not in data:
                        chunk = self.request.recv(4096)
                        if not chunk:
                            break
                        data += chunk
                except OSError:
                    pass
                line = data.split(b"\r\n", 1)[0].decode("latin-1")
                if line:
                    proxy.seen.append(line)
                try:
                    self.request.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
                except OSError:
                    pass

        super().__init__(("127.0.0.1", 0), Handler)

    @property
    def url(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    @property
    def env(self):
        """The proxy variables (both spellings) that send a command's every connection here."""
        return {name: self.url for name in ("HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy",
                                            "ALL_PROXY", "all_proxy")}

    def hosts(self):
        return sorted({line.split()[1] for line in self.seen if line.startswith("CONNECT ")})


@pytest.fixture
def proxy():
    server = RefusingProxy()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield server
    server.shutdown()
    server.server_close()
