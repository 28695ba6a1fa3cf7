"""A controller whose certificate comes from a private CA, as the README tells an operator to trust it:
the CA's certificate given through REQUESTS_CA_BUNDLE (or CURL_CA_BUNDLE when that is unset). The
command runs as an operator runs it, against a controller stand-in whose certificate comes from a CA of
this test's own (not the test bed's); the client keeps verifying, so without that CA the login is
refused and nothing reaches the controller."""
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


def bundle_of(case, private_ca, controller_server, folder):
    """The CA variables of each case: None removes the variable from the command's environment."""
    if case == "the public roots and the private CA in one file":
        return {"REQUESTS_CA_BUNDLE": public_roots_and(private_ca, folder), "CURL_CA_BUNDLE": None}
    return {
        "REQUESTS_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": private_ca.bundle, "CURL_CA_BUNDLE": None},
        "CURL_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": private_ca.bundle},
        "REQUESTS_CA_BUNDLE before CURL_CA_BUNDLE": {"REQUESTS_CA_BUNDLE": controller_server.ca_bundle,
                                                     "CURL_CA_BUNDLE": private_ca.bundle},
        "no bundle": {"REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": None},
        "another CA": {"REQUESTS_CA_BUNDLE": controller_server.ca_bundle, "CURL_CA_BUNDLE": None},
    }[case]


# case: whether the login reaches the controller
CASES = {"REQUESTS_CA_BUNDLE": True, "CURL_CA_BUNDLE": True, "the public roots and the private CA in one file": True, "REQUESTS_CA_BUNDLE before CURL_CA_BUNDLE": False,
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
