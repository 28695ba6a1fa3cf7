"""How a command ends on an error of a cloud service or of the controller that nothing in it handled:
one ERROR line on the console and in the logs, naming the place the command was working in, the call
and the service's text (masked, on one line), status 40, and no traceback. Any other error keeps its
own ending (status 1).

The commands are started through the launcher every command uses, each a small command module the
test writes whose read goes through the real client to the test bed's stand-in; the place is what the
commands' place guards keep in the launcher's list."""
import textwrap

import pytest

SUB = "00000000-0000-0000-0000-000000000001"

COMMAND = """
import time
time.sleep = lambda seconds: None
from xv._launch import PLACE


def main():
    PLACE.append(["{place}", True])
{body}
"""

AZURE_READ = """
    from azure.mgmt.network import NetworkManagementClient
    from xv.arm.res.ConfigContext import armEndpoint, makeCredential
    credential = makeCredential("{tenant}", "{client}", "{secret}")
    client = NetworkManagementClient(credential, "{sub}", base_url=armEndpoint())
    list(client.virtual_networks.list_all())
"""

CONTROLLER_READ = """
    from xv.arm.quorvane import Quorvane
    Quorvane._send_quorvane_api("{url}", "GET", {"action": "list_vpcs_summary", "CID": "{secret}"}, retry_count=2)
"""

UNFORESEEN = """
    raise RuntimeError("a fault of the command itself")
"""


def launch(run, tmp_path, body, env, traceback=False, place="subscription " + SUB):
    command = textwrap.dedent(COMMAND).replace("{body}", body.strip("\n")).replace("{place}", place)
    (tmp_path / "probe_command.py").write_text(command)
    driver = ("import sys; sys.path.insert(0, '.')\n"
              "from xv._launch import launch\n"
              f"launch('probe_command', 'xv.probe', traceback={traceback})\n")
    return run.code(driver, env=env)


def only_error_line(r):
    """The one ERROR line, the last the run wrote (the client's own lines on each attempt come before)."""
    lines = [line for line in r.stderr.splitlines() if line.strip()]
    errors = [line for line in lines if "**Error**" in line]
    assert errors == lines[-1:], r.output
    return errors[0]


@pytest.mark.parametrize("code, status, kind", [("AuthorizationFailed", 403, "HttpResponseError"),
                                                ("SubscriptionNotFound", 404, "ResourceNotFoundError"),
                                                ("InvalidAuthenticationToken", 401, "ClientAuthenticationError")])
def test_an_azure_error_is_one_error_line_naming_the_subscription_and_the_call(run, tmp_path, arm, code, status,
                                                                                 kind):
    arm.on("GET", "*/virtualNetworks", arm.Error(status, code, "line one\nline two of " + arm.SECRET))
    body = AZURE_READ.format(tenant=arm.TENANT, client=arm.CLIENT, secret=arm.SECRET, sub=arm.SUB)
    r = launch(run, tmp_path, body, arm.env())
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = only_error_line(r)
    assert line.startswith(f"**Error** subscription {SUB}: the Azure call GET /subscriptions/{arm.SUB}/providers/"
                           f"Microsoft.Network/virtualNetworks failed: {kind}: "), line
    assert f"({code}) line one" in line and "line two of" in line
    assert arm.SECRET not in r.output


@pytest.mark.parametrize("traceback", [False, True])
def test_a_controller_that_refuses_every_attempt_is_one_error_line(run, tmp_path, controller, traceback):
    from fakes.controller import Answer
    controller.on("list_vpcs_summary", Answer.dropped())
    body = CONTROLLER_READ.replace("{url}", controller.v1).replace("{secret}", "ctrl-cid-9")
    r = launch(run, tmp_path, body, {"REQUESTS_CA_BUNDLE": controller.ca_bundle}, traceback=traceback,
               place="account 444455556666 region us-east-1")
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = only_error_line(r)
    assert line.startswith("**Error** account 444455556666 region us-east-1: a controller error ended the run: "), line


@pytest.mark.parametrize("traceback, shown", [(False, "**Error** the run stopped on an unforeseen error: RuntimeError"),
                                              (True, "Traceback (most recent call last):")])
def test_any_other_error_keeps_its_own_ending(run, tmp_path, traceback, shown):
    r = launch(run, tmp_path, UNFORESEEN, {}, traceback=traceback)
    assert r.status == 1, r.output
    assert shown in r.stderr
    assert "a controller error" not in r.output and "Azure" not in r.output
