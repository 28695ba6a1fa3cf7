"""How a command ends on an error of a cloud service or of the controller that nothing in it handled:
one ERROR line on the console and in the logs, naming the place the command was working in, the call
and the service's text (masked, on one line), status 40, and no traceback; whichever client raised it
(botocore, boto3 and s3transfer, the Azure SDK, requests and urllib3, the controller client). Any other
error keeps its own ending (status 1), and no text of either starts a line of its own.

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


# ---- every client's errors ------------------------------------------------------------------------

# A message that would forge a log line of its own: a line break, then what a line of xv.log begins with.
FORGED = "\n2026-12-18 03:00:00,000   **Error** forged line"
FORGED_SHOWN = r"\n2026-12-18 03:00:00,000   **Error** forged line"

# The store refuses the upload (PutObject answered 403 through the client's own event hook): boto3's
# upload_file raises its own S3UploadFailedError, not a botocore error.
S3_UPLOAD = """
    import boto3
    from botocore.awsrequest import AWSResponse

    def refuse(**kwargs):
        error = {"Code": "AccessDenied", "Message": MESSAGE}
        return AWSResponse("https://127.0.0.1/", 403, {}, None), {"Error": error, "ResponseMetadata": {}}

    s3 = boto3.client("s3", region_name="us-east-1")
    s3.create_bucket(Bucket="store")
    s3.meta.events.register("before-call.s3.PutObject", refuse)
    open("revert.json", "w").write("{}")
    s3.upload_file("revert.json", "store", "xv/123456789012/revert.json")
"""

# The download's retries ran out (what boto3's download_file raises when every attempt broke off).
S3_RETRIES = """
    from boto3.exceptions import RetriesExceededError
    raise RetriesExceededError(OSError("connection reset"), "Max Retries Exceeded: " + MESSAGE)
"""

# A transport error raised while botocore sent the call: its frames tell whose it is.
URLLIB3_IN_BOTOCORE = """
    import boto3
    import urllib3.exceptions

    def drop(**kwargs):
        raise urllib3.exceptions.ProtocolError("Connection aborted: " + MESSAGE)

    ec2 = boto3.client("ec2", region_name="us-east-1")
    ec2.meta.events.register("before-call.ec2.DescribeVpcs", drop)
    ec2.describe_vpcs()
"""

# requests' own OSError (the CA bundle it was told to use is not there), raised before any request.
REQUESTS_OSERROR = """
    import requests
    requests.get("{url}", params={"action": "list_vpcs_summary"}, timeout=10)
"""

# requests' connection error (nothing listens at the port).
REQUESTS_REFUSED = """
    import requests
    requests.get("https://127.0.0.1:9/v1/api", timeout=10)
"""

PROBES = {
    "boto3 S3UploadFailedError": (S3_UPLOAD, "the AWS call PutObject failed: S3UploadFailedError: Failed to upload "
                                  "revert.json to store/xv/123456789012/revert.json: An error occurred "
                                  "(AccessDenied) when calling the PutObject operation: refused"),
    "boto3 RetriesExceededError": (S3_RETRIES, "an AWS error ended the run: RetriesExceededError: Max Retries "
                                   "Exceeded: refused"),
    "urllib3 error inside botocore": (URLLIB3_IN_BOTOCORE, "an AWS error ended the run: ProtocolError: Connection "
                                      "aborted: refused"),
    "requests OSError of a missing CA bundle": (REQUESTS_OSERROR, "a controller error ended the run: OSError: Could "
                                                "not find a suitable TLS CA certificate bundle, invalid path: "),
    "requests ConnectionError": (REQUESTS_REFUSED, "the controller call GET /v1/api"),
}


@pytest.mark.parametrize("probe", PROBES)
@pytest.mark.parametrize("traceback", [False, True])
def test_an_error_of_every_client_is_one_error_line(run, tmp_path, aws_server, controller, probe, traceback):
    """Each client's error class reaching the launcher: one ERROR line (the place, the call when the
    error names one, its text on one line), status 40, no traceback, whether the command would print
    the traceback of an unforeseen error or not."""
    body, shown = PROBES[probe]
    body = body.replace("{url}", controller.v1)
    command = "MESSAGE = " + repr("refused" + FORGED) + "\n" + textwrap.dedent(body)
    # the probe's body runs in main(): indented under it
    body = textwrap.indent(command, "    ")
    env = {"REQUESTS_CA_BUNDLE": str(tmp_path / "no-such-bundle.pem")} if "CA bundle" in probe else {}
    r = launch(run, tmp_path, body, env, traceback=traceback, place="account 123456789012 region us-east-1")
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = only_error_line(r)
    assert line.startswith("**Error** account 123456789012 region us-east-1: " + shown), line
    for text in r.output.splitlines():
        assert not text.startswith("2026-12-18"), r.output
    if "CA bundle" not in probe and "ConnectionError" not in probe:
        assert line.endswith(FORGED_SHOWN), line
    assert controller.calls() == []


# A Resource Manager read with a token already at hand, so that the request is the first thing sent.
AZURE_READ_WITH_TOKEN = """
    import time
    from azure.core.credentials import AccessToken
    from azure.mgmt.network import NetworkManagementClient
    from xv.arm.res.ConfigContext import armEndpoint

    class Token:
        def get_token(self, *scopes, **kwargs):
            return AccessToken("a-token-at-hand", int(time.time()) + 3600)

    client = NetworkManagementClient(Token(), "{sub}", base_url=armEndpoint())
    list(client.virtual_networks.list_all())
"""


@pytest.mark.parametrize("read, shown", [
    (AZURE_READ, "ClientAuthenticationError: Authentication failed: Could not find a suitable TLS CA certificate "
                 "bundle, invalid path: "),
    (AZURE_READ_WITH_TOKEN, "OSError: Could not find a suitable TLS CA certificate bundle, invalid path: "),
])
def test_an_azure_call_without_its_ca_bundle_is_one_azure_error_line(run, tmp_path, arm, read, shown):
    """The Azure SDK meeting a CA bundle that is not there: azure-identity's error at the sign-in, or
    requests' own OSError that azure-core hands on as it is at the first Resource Manager request."""
    body = read.format(tenant=arm.TENANT, client=arm.CLIENT, secret=arm.SECRET, sub=arm.SUB)
    r = launch(run, tmp_path, body, {**arm.env(), "REQUESTS_CA_BUNDLE": str(tmp_path / "gone.pem")})
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = only_error_line(r)
    assert line == f"**Error** subscription {SUB}: an Azure error ended the run: {shown}{tmp_path / 'gone.pem'}", line
    assert arm.calls == [] and arm.tokens == []


@pytest.mark.parametrize("traceback", [False, True])
def test_an_unforeseen_error_with_a_forged_line_starts_no_line_of_its_own(run, tmp_path, traceback):
    """The one line of an Azure command, and the traceback an AWS command prints: its frame lines stay,
    the error's text is on one line."""
    body = "    raise RuntimeError('a fault' + " + repr(FORGED + "\u2028second\u0085third") + ")\n"
    r = launch(run, tmp_path, body, {}, traceback=traceback)
    assert r.status == 1, r.output
    lines = r.stderr.splitlines()
    assert not [x for x in lines if "forged" in x and FORGED_SHOWN not in x], r.stderr
    assert "\u2028" not in r.stderr and "\x85" not in r.stderr, r.stderr
    if traceback:
        assert lines[0] == "Traceback (most recent call last):", r.stderr
        assert any(x.startswith('  File "') and "probe_command.py" in x for x in lines), r.stderr
        assert lines[-1] == r"RuntimeError: a fault" + FORGED_SHOWN + r"\u2028second\x85third", r.stderr
    else:
        assert lines == [r"**Error** the run stopped on an unforeseen error: RuntimeError: a fault" + FORGED_SHOWN
                         + r"\u2028second\x85third"], r.stderr


# ---- what the launcher takes for a client's error (in-process) ------------------------------------

def _raised(make):
    """The error `make()` raises, with its traceback."""
    try:
        make()
    except Exception as error:
        return error
    raise AssertionError("nothing raised")


def _prepared(method, url):
    import requests
    return requests.Request(method, url).prepare()


def _client_error(operation):
    from botocore.exceptions import ClientError
    return ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, operation)


def _s3_upload_failed():
    from boto3.exceptions import S3UploadFailedError
    from botocore.exceptions import ClientError
    try:
        raise ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "PutObject")
    except ClientError as e:
        raise S3UploadFailedError(f"Failed to upload a to b/c: {e}")


def _requests_error(cls, url):
    import requests
    raise getattr(requests.exceptions, cls)("timed out", request=_prepared("GET", url))


def _requests_oserror(url):
    import requests
    requests.get(url, verify="/no/such/bundle.pem", timeout=5)


def _own_oserror(path):
    open(path)


def _error(module, name, *args, **kwargs):
    """An error of that class of a client's module, made as the client makes it (no traceback)."""
    import importlib
    return getattr(importlib.import_module(module), name)(*args, **kwargs)


# case: (the error, the client it is taken for, the call it names); None for an error of none
CLASSIFIED = {
    "botocore ClientError": (lambda: _client_error("DescribeVpcs"), "AWS", "DescribeVpcs"),
    "boto3 S3UploadFailedError": (lambda: _raised(_s3_upload_failed), "AWS", "PutObject"),
    "boto3 ResourceNotExistsError": (lambda: _error("boto3.exceptions", "ResourceNotExistsError", "s3", "x", False),
                                     "AWS", None),
    "s3transfer S3DownloadFailedError": (lambda: _error("s3transfer.exceptions", "S3DownloadFailedError", "x"),
                                         "AWS", None),
    "msal MsalServiceError": (lambda: _error("msal.exceptions", "MsalServiceError", error="invalid_client",
                                             error_description="no"), "Azure", None),
    "requests timeout of a Resource Manager request": (
        lambda: _raised(lambda: _requests_error("ReadTimeout", "https://127.0.0.1:1/arm/subscriptions/s1/x?y=1")),
        "Azure", "GET /arm/subscriptions/s1/x"),
    "requests timeout of a controller request": (
        lambda: _raised(lambda: _requests_error("ConnectionError", "https://127.0.0.1:2/v1/api?CID=c")),
        "controller", "GET /v1/api"),
    "requests' own OSError": (lambda: _raised(lambda: _requests_oserror("https://127.0.0.1:2/v1/api")),
                              "controller", None),
    "an OSError of the command's own": (lambda: _raised(lambda: _own_oserror("/no/such/file")), None, None),
    "a KeyError": (lambda: KeyError("x"), None, None),
    "the controller client's QuorvaneException": (lambda: _error("xv.exceptions", "QuorvaneException", "x"),
                                                  "controller", None),
}


@pytest.mark.parametrize("case", CLASSIFIED)
def test_the_launcher_knows_each_clients_errors(monkeypatch, case):
    import xv._launch as launcher
    monkeypatch.setenv("XV_ARM_ENDPOINT", "https://127.0.0.1:1/arm")
    make, kind, call = CLASSIFIED[case]
    error = make()
    assert launcher._cloud_kind(error) == kind
    if kind:
        assert launcher._call_of(error) == call
