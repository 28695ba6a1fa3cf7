"""A controller whose certificate comes from a private CA, as the README tells an operator to trust it:
the CA's certificate given through REQUESTS_CA_BUNDLE (or CURL_CA_BUNDLE when that is unset). The
command runs as an operator runs it, against a controller stand-in whose certificate comes from a CA of
this test's own (not the test bed's); the client keeps verifying, so without that CA the login is
refused and nothing reaches the controller."""
import os
from pathlib import Path

import pytest
import yaml

from cutover.conftest import DRIVER
from fakes.controller import CREDENTIAL_ENV, FakeController, LocalCA


@pytest.fixture(scope="module")
def private_ca():
    return LocalCA()


@pytest.fixture
def private_controller(private_ca):
    """The controller stand-in serving a certificate of the private CA."""
    fake = FakeController()
    fake._context = private_ca.server_context()
    fake.start()
    yield fake
    fake.stop()


def public_roots_and(private_ca, folder):
    """One PEM file of the public roots (certifi's) followed by the private CA, as the README makes it."""
    import certifi
    bundle = folder / "ca-bundle.pem"
    bundle.write_text(Path(certifi.where()).read_text() + Path(private_ca.bundle).read_text())
    return str(bundle)


def certificate_folder(private_ca, folder):
    """A folder of CA certificates holding the private CA, under the names the TLS layer looks them up by
    (openssl rehash), as requests takes a folder named by the setting."""
    import shutil
    import subprocess
    if shutil.which("openssl") is None:
        pytest.skip("openssl is needed to name the certificates of a CA folder")
    certs = folder / "ca-certs"
    certs.mkdir()
    (certs / "private-ca.pem").write_text(Path(private_ca.bundle).read_text())
    subprocess.run(["openssl", "rehash", str(certs)], check=True, capture_output=True)
    return str(certs)


def bundle_of(case, private_ca, controller_server, folder):
    """The CA variables of each case: None removes the variable from the command's environment."""
    if case == "the public roots and the private CA in one file":
        return {"REQUESTS_CA_BUNDLE": public_roots_and(private_ca, folder), "CURL_CA_BUNDLE": None}
    if case == "a folder of CA certificates":
        return {"REQUESTS_CA_BUNDLE": certificate_folder(private_ca, folder), "CURL_CA_BUNDLE": None}
    return {
        "REQUESTS_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": private_ca.bundle, "CURL_CA_BUNDLE": None},
        "CURL_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": private_ca.bundle},
        "REQUESTS_CA_BUNDLE before CURL_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": controller_server.ca_bundle,
                                                     "CURL_CA_BUNDLE": private_ca.bundle},
        "no bundle": {"REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": None},
        "another CA": {"REQUESTS_CA_BUNDLE": controller_server.ca_bundle, "CURL_CA_BUNDLE": None},
    }[case]


# case: whether the login reaches the controller
CASES = {"REQUESTS_CA_BUNDLE": True, "CURL_CA_BUNDLE": True, "the public roots and the private CA in one file": True,
         "a folder of CA certificates": True, "REQUESTS_CA_BUNDLE before CURL_CA_BUNDLE": False,
         "no bundle": False, "another CA": False}


@pytest.mark.parametrize("case", CASES)
def test_a_controller_behind_a_private_ca_is_trusted_through_the_ca_bundle(run, tmp_path, private_ca,
                                                                          private_controller, controller_server,
                                                                          case):
    trusted = CASES[case]
    (tmp_path / "aws.yaml").write_text(yaml.safe_dump({
        "terraform": {"terraform_output": str(tmp_path / "output"), "tmp_folder_id": None},
        "quorvane": {"controller_ip": private_controller.host},
        "account_info": [],
    }))
    # the client's retries wait through time.sleep, which the driver makes instant
    res = run.code(DRIVER, "--yaml_file", "aws.yaml", "--dry_run",
                   env={**CREDENTIAL_ENV, "SSL_CERT_FILE": None, "SSL_CERT_DIR": None,
                        **bundle_of(case, private_ca, controller_server, tmp_path)})
    requests = private_controller.calls()
    if trusted:
        assert res.status == 0, res.output
        assert requests, res.output  # the login
    else:
        assert res.status == 1, res.output
        assert requests == [], res.output  # every handshake was refused before a request
        [line] = [x for x in res.output.splitlines() if x.startswith("ERROR: Failed to invoke Quorvane API")]
        assert "CERTIFICATE_VERIFY_FAILED" in line, res.output
        assert "Traceback" not in res.output


# ---- a CA bundle setting that names no file ---------------------------------------------------------

# Each command that speaks through a client built on requests (the controller client, the Azure SDK),
# with arguments its parser takes; the YAML they name need not be there: the setting is refused first.
REQUESTS_COMMANDS = {
    "traffic_cutover": ["--yaml_file", "aws.yaml", "--dry_run"],
    "drop_peer_route": ["--yaml_file", "aws.yaml"],
    "arm.discovery": ["azure.yaml"],
    "arm.prestage": ["--yaml_file", "azure.yaml"],
    "arm.stage": ["azure.yaml", "--ctrl_user", "admin"],
    "arm.cleanup": ["--yaml_file", "azure.yaml", "--dry_run"],
    "arm.vnet_cidr_ops": ["azure.yaml"],
    "arm.add_qrvn_cidr": ["00000000-0000-0000-0000-000000000001", "spoke1", "10.9.0.0/16"],
}


@pytest.mark.parametrize("setting", ["REQUESTS_CA_BUNDLE", "CURL_CA_BUNDLE", "REQUESTS_CA_BUNDLE empty"])
@pytest.mark.parametrize("command", REQUESTS_COMMANDS)
def test_a_missing_ca_bundle_is_one_line_before_any_request(run, tmp_path, controller, arm, command, setting):
    """One line naming the setting and the path, status 1, at once (no retries), and no request
    reached the controller or the Resource Manager; CURL_CA_BUNDLE counts where REQUESTS_CA_BUNDLE is
    unset or empty, as requests reads them."""
    missing = str(tmp_path / "bundles" / "ca\u2028bundle.pem")
    named = "CURL_CA_BUNDLE" if setting != "REQUESTS_CA_BUNDLE" else "REQUESTS_CA_BUNDLE"
    env = {**CREDENTIAL_ENV, **arm.env(), "REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": None, named: missing}
    if setting == "REQUESTS_CA_BUNDLE empty":
        env["REQUESTS_CA_BUNDLE"] = ""
    (tmp_path / "aws.yaml").write_text(yaml.safe_dump({
        "terraform": {"terraform_output": str(tmp_path / "output"), "tmp_folder_id": None},
        "quorvane": {"controller_ip": controller.host}, "account_info": []}))
    res = run.module(f"xv.{command}", *REQUESTS_COMMANDS[command], env=env, stdin="secret-password\n", timeout=60)
    assert res.status == 1, res.output
    shown = missing.replace("\u2028", "\\u2028")
    assert res.output.splitlines() == [f"**Error** {named} names {shown}, which does not exist: no certificate "
                                       "could be verified; point it at your CA bundle or unset it"], res.output
    assert controller.calls() == [] and arm.calls == [] and arm.tokens == []
    assert not (tmp_path / "output").exists()


def test_the_controller_client_says_a_missing_ca_bundle_at_once(controller, monkeypatch, tmp_path, sleeps):
    """The client itself, called from a library: no attempt, no wait, one QuorvaneException naming the
    setting and the path."""
    from xv.arm.quorvane import Quorvane
    from xv.exceptions import QuorvaneException
    monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(tmp_path / "gone.pem"))
    with pytest.raises(QuorvaneException) as raised:
        Quorvane._send_quorvane_api(controller.v1, "GET", {"action": "list_vpcs_summary", "CID": "c"}, retry_count=5)
    assert f"REQUESTS_CA_BUNDLE names {tmp_path / 'gone.pem'}, which does not exist" in str(raised.value)
    assert sleeps == [] and controller.calls() == []


# ---- a CA bundle setting that names no regular file ------------------------------------------------

def no_regular_file(kind, folder):
    """A path of that kind; what the setting's line calls it."""
    if kind == "a device":
        return os.devnull, "a character device"
    os.mkfifo(folder / "ca-bundle.pem")
    if kind == "a link to a FIFO":
        os.symlink(folder / "ca-bundle.pem", folder / "ca-link.pem")
        return str(folder / "ca-link.pem"), "a FIFO"
    return str(folder / "ca-bundle.pem"), "a FIFO"


@pytest.mark.parametrize("kind", ["a FIFO", "a link to a FIFO", "a device"])
@pytest.mark.parametrize("command", REQUESTS_COMMANDS)
def test_a_ca_bundle_that_is_no_regular_file_is_one_line_before_any_request(run, tmp_path, controller, arm,
                                                                           command, kind):
    """A FIFO the TLS layer would wait on for ever or a device: one line naming the setting,
    the path and what it is, status 1, no request; the path is only looked at (a FIFO nobody writes to
    would hold the run, which the timeout, a safety net only, would show)."""
    path, what = no_regular_file(kind, tmp_path)
    env = {**CREDENTIAL_ENV, **arm.env(), "REQUESTS_CA_BUNDLE": path, "CURL_CA_BUNDLE": None}
    (tmp_path / "aws.yaml").write_text(yaml.safe_dump({
        "terraform": {"terraform_output": str(tmp_path / "output"), "tmp_folder_id": None},
        "quorvane": {"controller_ip": controller.host}, "account_info": []}))
    res = run.module(f"xv.{command}", *REQUESTS_COMMANDS[command], env=env, stdin="secret-password\n", timeout=120)
    assert res.status == 1, res.output
    assert res.output.splitlines() == [f"**Error** REQUESTS_CA_BUNDLE names {path}, which is {what}, not a regular "
                                       "file or a folder of certificates: no certificate could be verified; point "
                                       "it at your CA bundle or unset it"], res.output
    assert controller.calls() == [] and arm.calls == [] and arm.tokens == []
    assert not (tmp_path / "output").exists()


def test_curl_ca_bundle_naming_a_fifo_is_refused_as_well(run, tmp_path, controller, arm):
    """CURL_CA_BUNDLE, read where REQUESTS_CA_BUNDLE is unset, is looked at the same way."""
    path, _ = no_regular_file("a FIFO", tmp_path)
    env = {**CREDENTIAL_ENV, **arm.env(), "REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": path}
    res = run.module("xv.arm.discovery", "azure.yaml", env=env, timeout=120)
    assert res.status == 1, res.output
    assert res.output.splitlines() == [f"**Error** CURL_CA_BUNDLE names {path}, which is a FIFO, not a regular "
                                       "file or a folder of certificates: no certificate could be verified; point "
                                       "it at your CA bundle or unset it"], res.output


# Calls the controller client once, from a library, and prints what it raised.
CLIENT_CALL = """
import sys
from xv.arm.quorvane import Quorvane
from xv.exceptions import QuorvaneException
try:
    Quorvane._send_quorvane_api(sys.argv[1], "GET", {"action": "list_vpcs_summary", "CID": "c"}, retry_count=5)
except QuorvaneException as e:
    print(e)
"""


def test_the_controller_client_says_a_fifo_ca_bundle_at_once(run, controller, tmp_path):
    """The client itself, called from a library, with the setting naming a FIFO: no attempt, one
    QuorvaneException naming it (a read of the FIFO would never have returned: the timeout is a net)."""
    path, _ = no_regular_file("a FIFO", tmp_path)
    res = run.code(CLIENT_CALL, controller.v1, env={"REQUESTS_CA_BUNDLE": path, "CURL_CA_BUNDLE": None}, timeout=120)
    assert res.status == 0, res.output
    assert f"REQUESTS_CA_BUNDLE names {path}, which is a FIFO, not a regular file" in res.stdout, res.output
    assert controller.calls() == []


# Each command that speaks to AWS alone (boto3 reads AWS_CA_BUNDLE, never these), with arguments it
# runs with against moto.
AWS_ONLY_COMMANDS = {
    "drop_route": ["--dry_run", "123456789012", "drop-role", "us-east-1", "vpc-0123456789abcdef0", "10.0.0.0/16"],
    "add_endpoint_route": ["us-east-1", "arn:aws:iam::123456789012:role/r", "vpce-0123456789abcdef0",
                           "rtb-0123456789abcdef0"],
    "quota_ops": ["123456789012", "us-east-1", "arn:aws:iam::123456789012:role/r", "eip"],
    "tfhooks": ["--pre_destroy", "aws.yaml"],
}


@pytest.mark.parametrize("command", AWS_ONLY_COMMANDS)
def test_a_command_that_speaks_only_to_aws_does_not_read_the_ca_bundle(run, tmp_path, aws_server, command):
    """The same run with the setting naming no file and without it: the same status and lines."""
    (tmp_path / "aws.yaml").write_text(yaml.safe_dump({
        "terraform": {"terraform_output": str(tmp_path / "output"), "tmp_folder_id": None},
        "account_info": []}))
    outcomes = []
    for bundle in (None, str(tmp_path / "gone.pem")):
        res = run.module(f"xv.{command}", *AWS_ONLY_COMMANDS[command],
                         env={"REQUESTS_CA_BUNDLE": bundle, "CURL_CA_BUNDLE": None})
        assert "CA_BUNDLE" not in res.output and "certificate" not in res.output, res.output
        outcomes.append((res.status, res.stdout, res.stderr))
    assert outcomes[0] == outcomes[1]
