"""The example YAML files of examples/ pass the input checks of every command that reads them.

Each command runs as an operator runs it, with the example unchanged and its secret variables set,
while every connection out of 127.0.0.0/8 goes through a proxy of the test's own that records the
host asked for and refuses the tunnel. A command that accepted its input gets as far as its login:
the first host it asks for is the identity endpoint (Azure), the controller, or AWS STS. A refusal of
the input ends the command before any connection, so the proxy sees nothing.
"""
import shutil
from pathlib import Path

import pytest
from examples.example_env import SECRETS, STAGE_PRINCIPAL

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"

AZURE_LOGIN = "login.microsoftonline.com:443"
CONTROLLER = "10.0.0.10:443"  # controller_ip of the examples
AWS_LOGIN = "sts.us-east-1.amazonaws.com:443"



def example(name):
    return str(EXAMPLES / name)


# (command, its arguments, the host of its login, extra variables); stage runs where rt.json lies
CASES = {
    "discovery": ("xv.arm.discovery", [example("azure.yaml")], AZURE_LOGIN, {}),
    "prestage": ("xv.arm.prestage", ["--yaml_file", example("azure.yaml")], AZURE_LOGIN, {}),
    "prestage revert": ("xv.arm.prestage", ["--yaml_file", example("azure.yaml"), "--revert"], AZURE_LOGIN, {}),
    "cleanup": ("xv.arm.cleanup", ["--yaml_file", example("azure.yaml"), "--dry_run"], AZURE_LOGIN, {}),
    "vnet_cidr_ops AZURE": ("xv.arm.vnet_cidr_ops", [example("azure.yaml"), "--dry_run"], AZURE_LOGIN, {}),
    "vnet_cidr_ops VNET_CIDR_OPS": ("xv.arm.vnet_cidr_ops", [example("vnet_cidr_ops.yaml"), "--dry_run"],
                                    AZURE_LOGIN, {}),
    "stage": ("xv.arm.stage", [example("stage.yaml"), "--ctrl_user", "operator"], CONTROLLER, STAGE_PRINCIPAL),
    "stage revert": ("xv.arm.stage", [example("stage.yaml"), "--revert"], AZURE_LOGIN, STAGE_PRINCIPAL),
    "traffic_cutover": ("xv.traffic_cutover", ["--yaml_file", example("aws.yaml"), "--dry_run"], CONTROLLER, {}),
    "traffic_cutover revert": ("xv.traffic_cutover", ["--yaml_file", example("aws.yaml"), "--revert"],
                               CONTROLLER, {}),
    "drop_peer_route": ("xv.drop_peer_route", ["--yaml_file", example("aws.yaml"), "--dry_run"], CONTROLLER, {}),
    "tfhooks from the store": ("xv.tfhooks", [example("aws.yaml"), "--pre_destroy", "--s3download"], AWS_LOGIN, {}),
}


@pytest.mark.parametrize("case", CASES, ids=list(CASES))
def test_example_gets_as_far_as_the_login(case, proxy, run, tmp_path):
    module, args, login, extra = CASES[case]
    shutil.copy(EXAMPLES / "rt.json", tmp_path / "rt.json")
    env = {**SECRETS, **extra, "HTTPS_PROXY": proxy.url, "https_proxy": proxy.url, "HTTP_PROXY": proxy.url,
           "http_proxy": proxy.url, "ALL_PROXY": proxy.url, "all_proxy": proxy.url}
    res = run.module(module, *args, env=env, stdin="controller-pass-5\n")
    assert proxy.hosts() and proxy.hosts()[0] == login, res.output
    assert proxy.hosts() == [login], res.output  # the login failed, so nothing else was asked for
    assert res.status != 0
    for secret in (*SECRETS.values(), STAGE_PRINCIPAL["AZURE_CLIENT_SECRET"], "controller-pass-5"):
        if secret != "operator":
            assert secret not in res.output


def test_hooks_of_the_aws_example_need_no_login(proxy, run):
    """Without the S3 store the hooks work on the local account folder only: the example passes and
    there is nothing to tag yet."""
    res = run.module("xv.tfhooks", example("aws.yaml"), "--pre_destroy",
                     env={"HTTPS_PROXY": proxy.url, "https_proxy": proxy.url})
    assert res.status == 0, res.output
    assert "Nothing to tag" in res.output
    assert proxy.seen == []

