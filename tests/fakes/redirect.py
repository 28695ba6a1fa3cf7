"""A driver that runs one command with its controller requests sent to the local controller stand-in.

Once requests has prepared a request for any host but the ones kept, its URL is written to the file
named by XV_TEST_URLS and the request goes to the stand-in (XV_TEST_PORT on 127.0.0.1) in place of the
host it names, which no test may reach. A test passes the driver's text to `run.code`."""

_DRIVER = """
import os, runpy, time
import requests.adapters
from urllib3.util import parse_url
if {no_waits!r}:
    time.sleep = lambda s: None
kept = {kept!r}
send = requests.adapters.HTTPAdapter.send
def redirected(self, request, *args, **kwargs):
    url = parse_url(request.url)
    if url.host not in kept:
        with open(os.environ["XV_TEST_URLS"], "a") as f:
            f.write(request.url + "\\n")
        request.url = url._replace(host="127.0.0.1", port=int(os.environ["XV_TEST_PORT"])).url
        kwargs["proxies"] = {{}}  # chosen for the host named; the stand-in is reached directly
    return send(self, request, *args, **kwargs)
requests.adapters.HTTPAdapter.send = redirected
runpy.run_module({module!r}, run_name="__main__", alter_sys=True)
"""


def redirecting_driver(module, kept_hosts=(), no_waits=False):
    """The driver's text for `python -m <module>`: requests to `kept_hosts` go where they name (another
    stand-in's), every wait of the command is at zero when `no_waits`."""
    return _DRIVER.format(module=module, kept=tuple(kept_hosts), no_waits=bool(no_waits))
