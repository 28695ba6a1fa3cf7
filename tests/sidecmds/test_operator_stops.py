"""Every command as an operator first meets it: its usage line, Ctrl-C, (the side commands) AWS
refusing the credential or the role, and (the AWS account commands) a second run of the same account.
One line each, the right status, never a traceback."""
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import pytest
from fakes.controller import CREDENTIAL_ENV, Answer

from sidecmds.operator_session import TRACEBACK, Live, assert_interrupted
from sidecmds.operator_session import cutover_world as world_mod

ACCOUNT = "123456789012"
REGION = "us-east-1"

# Every command: its module and arguments that pass argparse (what they name need not exist).
COMMANDS = {
    "xv.traffic_cutover": ["--yaml_file", "discovery.yaml"],
    "xv.drop_peer_route": ["--yaml_file", "discovery.yaml"],
    "xv.tfhooks": ["discovery.yaml", "--pre_destroy"],
    "xv.drop_route": [ACCOUNT, "role", REGION, "vpc-0123456789abcdef0", "10.0.0.0/16"],
    "xv.add_endpoint_route": [REGION, f"arn:aws:iam::{ACCOUNT}:role/r", "vpce-0123456789abcdef0",
                              "rtb-0123456789abcdef0"],
    "xv.quota_ops": [ACCOUNT, REGION, "role", "eip"],
    "xv.arm.discovery": ["discovery.yaml"],
    "xv.arm.prestage": ["--yaml_file", "discovery.yaml"],
    "xv.arm.stage": ["discovery.yaml"],
    "xv.arm.cleanup": ["--yaml_file", "discovery.yaml"],
    "xv.arm.vnet_cidr_ops": ["discovery.yaml"],
    "xv.arm.add_qrvn_cidr": ["00000000-0000-0000-0000-0000000000aa", "vnet", "10.9.0.0/24"],
}


@pytest.mark.parametrize("command", list(COMMANDS))
def test_the_usage_line_names_python_m(run, command):
    r = run.module(command, "--no-such-option")
    assert r.status == 2, r.output
    assert r.stderr.startswith(f"usage: python -m {command} "), r.stderr
    assert f"python -m {command}: error: " in r.stderr
    assert TRACEBACK not in r.output


# Presses Ctrl-C (a real SIGINT to the process) once the command starts reading its arguments: the
# interrupt is raised as os.kill returns, so the sleep after it (a command at work) never runs out.
SIGINT_AT_START = """
import argparse, os, signal, time
_parse = argparse.ArgumentParser.parse_args
def parse_args(self, *a, **k):
    os.kill(os.getpid(), signal.SIGINT)
    time.sleep(30)
    return _parse(self, *a, **k)
argparse.ArgumentParser.parse_args = parse_args
"""


@pytest.mark.parametrize("command", list(COMMANDS))
def test_ctrl_c_in_every_command_is_one_line_and_status_130(tmp_path, command):
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(SIGINT_AT_START)
    ended = Live(["-m", command, *COMMANDS[command]], tmp_path, env={"PYTHONPATH": str(inject)}).finish(60)
    assert_interrupted(ended)
    assert ended.output == "interrupted\n"


# ---- AWS refuses the side commands' credential or role ------------------------------------------

class RefusingSts(BaseHTTPRequestHandler):
    """STS on 127.0.0.1 that refuses every request as AWS refuses a role the caller may not assume."""

    BODY = (b'<ErrorResponse xmlns="https://sts.amazonaws.com/doc/2011-06-15/"><Error><Type>Sender</Type>'
            b'<Code>AccessDenied</Code><Message>User is not authorized to perform: sts:AssumeRole</Message>'
            b'</Error><RequestId>r-1</RequestId></ErrorResponse>')

    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length") or 0))
        self.send_response(403)
        self.send_header("Content-Type", "text/xml")
        self.send_header("Content-Length", str(len(self.BODY)))
        self.end_headers()
        self.wfile.write(self.BODY)

    def log_message(self, *args):
        pass


@pytest.fixture
def refusing_sts():
    server = ThreadingHTTPServer(("127.0.0.1", 0), RefusingSts)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{server.server_port}"
    server.shutdown()
    server.server_close()


SIDE = {
    "xv.drop_route": f"arn:aws:iam::{ACCOUNT}:role/role",
    "xv.add_endpoint_route": f"arn:aws:iam::{ACCOUNT}:role/r",
    "xv.quota_ops": f"arn:aws:iam::{ACCOUNT}:role/role",
}
NO_CREDENTIALS = {"AWS_ACCESS_KEY_ID": None, "AWS_SECRET_ACCESS_KEY": None, "AWS_SESSION_TOKEN": None,
                  "AWS_PROFILE": None, "AWS_EC2_METADATA_DISABLED": "true",
                  "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI": None, "AWS_CONTAINER_CREDENTIALS_FULL_URI": None,
                  "AWS_WEB_IDENTITY_TOKEN_FILE": None}


@pytest.mark.parametrize("case, env, reason", [
    ("no credentials", NO_CREDENTIALS, "Unable to locate credentials"),
    ("role refused", {"AWS_SECRET_ACCESS_KEY": "secret-key-marker"},
     "An error occurred (AccessDenied) when calling the AssumeRole operation: User is not authorized"),
])
@pytest.mark.parametrize("command", list(SIDE))
def test_a_refused_credential_or_role_is_the_error_line_and_status_40(run, refusing_sts, command, case, env,
                                                                      reason):
    r = run.module(command, *COMMANDS[command], env={**env, "AWS_ENDPOINT_URL": refusing_sts})
    assert r.status == 40, r.output
    assert r.stdout == ""
    line = f"  **Error** failed to assume role {SIDE[command]}: {reason}"
    assert len(r.stderr.splitlines()) == 1 and r.stderr.startswith(line), r.stderr
    assert TRACEBACK not in r.output and "secret-key-marker" not in r.output
    if command != "xv.quota_ops":  # the quota command logs to the console only
        assert (r.cwd / "xv.log").read_text().count(line) == 1


# Refuses EC2's DescribeRouteTables as AWS refuses a role without the permission.
REFUSE_LISTING = """
import botocore.client
from botocore.exceptions import ClientError
_call = botocore.client.BaseClient._make_api_call
def _make_api_call(self, operation_name, api_params):
    if operation_name == "DescribeRouteTables":
        raise ClientError({"Error": {"Code": "UnauthorizedOperation", "Message": "not allowed"}}, operation_name)
    return _call(self, operation_name, api_params)
botocore.client.BaseClient._make_api_call = _make_api_call
"""


def test_drop_route_refused_the_listing_is_the_error_line_and_status_40(run, aws_server, tmp_path):
    import boto3
    vpc = boto3.client("ec2", region_name=REGION).create_vpc(CidrBlock="10.0.0.0/16")["Vpc"]["VpcId"]
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(REFUSE_LISTING)
    r = run.module("xv.drop_route", ACCOUNT, "role", REGION, vpc, "10.0.0.0/16", env={"PYTHONPATH": str(inject)})
    assert r.status == 40, r.output
    assert r.stderr.splitlines() == [
        f"  **Error** cannot list the route tables of {vpc}: An error occurred (UnauthorizedOperation) when "
        "calling the DescribeRouteTables operation: not allowed"]
    assert r.stdout == "" and TRACEBACK not in r.output


# ---- a second run of the same account --------------------------------------------------------------

@pytest.mark.parametrize("command", ["xv.traffic_cutover", "xv.drop_peer_route"])
def test_a_second_run_of_the_same_account_ends_1_naming_its_folder(run, aws_server, controller, tmp_path, command):
    ec2 = world_mod.ec2_client()
    world = world_mod.seed(ec2, n_vpcs=1, n_subnets=2)
    output = tmp_path / "output"
    folder = world_mod.write_account_folder(str(output), world)
    world_mod.serve(controller, world)
    transit = ec2.create_vpc(CidrBlock="10.99.0.0/16")["Vpc"]["VpcId"]  # the gateways' VPC (no peerings)
    controller.on("get_gateway_info", Answer.ok({"vpc_id": transit}))
    yaml_path = tmp_path / "discovery.yaml"
    world_mod.write_yaml(str(yaml_path), str(output), controller.host, world)
    argv = ("--yaml_file", yaml_path, "--dry_run")
    # The first run holds the account's lock from before its controller login to its end; its login is
    # answered only once a second run of the same account has ended.
    second = []
    token = Answer.ok({"api_token": controller.api_token})
    controller.on("get_api_token", token.with_hook(lambda request: second.append(
        run.module(command, *argv, env=CREDENTIAL_ENV, cwd=tmp_path / "second"))), token)
    (tmp_path / "second").mkdir()
    first = run.module(command, *argv, env=CREDENTIAL_ENV)
    assert first.status == 0, first.output
    assert "another run" not in first.output
    assert [(r.status, r.stdout.strip()) for r in second] == [
        (1, f"**Error** another run is working on the account folder {folder}")], second
    assert TRACEBACK not in second[0].output
