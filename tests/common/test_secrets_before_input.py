"""The secrets a command can know before it reads its input (the controller password variable, the AWS
secret key and session token of the environment, the Azure client secrets of the variables the
commands or their YAML name) are masked from the first line on: a refusal that quotes a value holding
one (a password inside controller_ip, a secret key pasted as a VPC id, a region, a VNet name or a
subscription id), or argparse's refusal of an option that holds one, shows it masked on the console
and in the logs, in every form masking covers."""
import json
import secrets
import sys
from dataclasses import dataclass
from pathlib import Path
from urllib.parse import quote, quote_plus

import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import azure_world as aw  # noqa: E402

MASK = "************"
CONTROLLER_USER = {"quorvane_controller_user": "operator"}
VPC = "vpc-0123456789abcdef0"


def fresh_secret():
    """A secret of this run only, with characters that percent-encoding and JSON escaping change."""
    return f"Xs{secrets.token_hex(6)}+/=~q"


def forms(secret):
    """The forms of a secret a refusal or a log line could show it in."""
    return {secret, quote(secret, safe=""), quote(secret, safe="/"), quote_plus(secret),
            quote(secret, safe="").lower(), json.dumps(secret)[1:-1]}


def aws_input(output, controller_ip="127.0.0.1", region="us-east-1", vpc_id=VPC):
    return {"terraform": {"terraform_output": str(output)}, "quorvane": {"controller_ip": controller_ip},
            "config": {"configure_gw_name": True},
            "account_info": [{"account_id": "444455556666",
                              "regions": [{"region": region, "vpcs": [{"vpc_id": vpc_id}]}]}]}


def azure_input(arm, output, subscription=None, vnet="app1"):
    world = aw.World(arm)
    world.account(arm.SUB, "azure-app")["vnets"].append(vnet)
    doc = aw.yaml_doc(output, world)
    if subscription is not None:
        doc["account_info"][0]["subscription_id"] = subscription
    return doc


def stage_input(arm, subscription=None, vnet="spoke1"):
    return {"controller_ip": "127.0.0.1", "acc_name": "azure-acc", "aws_region": "East US",
            "transit_gw": "transit-1", "kestro_az1": ["10.100.0.0/26", "a"], "kestro_az2": ["10.100.0.64/26", "b"],
            "spoke_routes": ["10.0.0.0/8"], "kestro_mode": True,
            "account_info": [{"subscription_id": subscription or arm.SUB, "spoke_gw_size": "Standard_B2ms",
                              "vnets": [{"vnet_name": vnet, "spoke_gw_name": "spoke1-gw"}]}]}


def stage_env(arm, secret):
    return {"AZURE_SUBSCRIPTION_ID": arm.SUB, "AZURE_TENANT_ID": arm.TENANT, "AZURE_CLIENT_ID": arm.CLIENT,
            "AZURE_CLIENT_SECRET": secret}


def add_cidr_env(arm, secret):
    return {"ARM_TENANT_ID": arm.TENANT, "ARM_CLIENT_ID": arm.CLIENT, "ARM_CLIENT_SECRET": secret}


@dataclass
class Case:
    command: str
    variable: str  # the variable holding the secret
    document: object  # the input YAML made of (arm, output folder, secret), or None: no YAML
    arguments: object  # the command's arguments made of (the YAML's path, secret)
    env: object = lambda arm, s: {}  # further variables made of (arm, secret)
    status: int = 1  # refused before any request; 40: an ERROR naming the value, after the login
    signs_in: bool = False  # the principal signs in with the secret (the named variable's own)
    shown: str = MASK  # what the refusal line shows in place of the secret


def aws_yaml(path, s):
    return ["--yaml_file", path]


CASES = {
    "a password in controller_ip (cut-over)": Case(
        "xv.traffic_cutover", "quorvane_controller_password",
        lambda arm, out, s: aws_input(out, controller_ip=f"operator:{s}@127.0.0.1"),
        lambda path, s: ["--dry_run", "--yaml_file", path], lambda arm, s: CONTROLLER_USER,
        shown="'***@127.0.0.1'"),
    "a password in controller_ip (peer routes)": Case(
        "xv.drop_peer_route", "quorvane_controller_password",
        lambda arm, out, s: aws_input(out, controller_ip=f"operator:{s}@127.0.0.1"), aws_yaml,
        lambda arm, s: CONTROLLER_USER, shown="'***@127.0.0.1'"),
    "the AWS secret key as a vpc_id": Case(
        "xv.traffic_cutover", "AWS_SECRET_ACCESS_KEY", lambda arm, out, s: aws_input(out, vpc_id=s),
        lambda path, s: ["--dry_run", "--yaml_file", path], lambda arm, s: CONTROLLER_USER),
    "the AWS secret key as a region": Case(
        "xv.drop_peer_route", "AWS_SECRET_ACCESS_KEY", lambda arm, out, s: aws_input(out, region=s), aws_yaml,
        lambda arm, s: CONTROLLER_USER),
    "the AWS session token as a region": Case(
        "xv.traffic_cutover", "AWS_SESSION_TOKEN", lambda arm, out, s: aws_input(out, region=s),
        lambda path, s: ["--dry_run", "--yaml_file", path], lambda arm, s: CONTROLLER_USER),
    "the AWS secret key as a side command's region": Case(
        "xv.quota_ops", "AWS_SECRET_ACCESS_KEY", None,
        lambda path, s: ["123456789012", s, "arn:aws:iam::123456789012:role/r", "eip"]),
    "a named client secret as a subscription id (discovery)": Case(
        "xv.arm.discovery", aw.SECRET_ENV, lambda arm, out, s: azure_input(arm, out, subscription=s),
        lambda path, s: [path]),
    "a named client secret as a subscription id (cleanup)": Case(
        "xv.arm.cleanup", aw.SECRET_ENV, lambda arm, out, s: azure_input(arm, out, subscription=s),
        lambda path, s: ["--dry_run", "--yaml_file", path]),
    "a named client secret as a subscription id (CIDR operations)": Case(
        "xv.arm.vnet_cidr_ops", aw.SECRET_ENV, lambda arm, out, s: azure_input(arm, out, subscription=s),
        lambda path, s: [path]),
    "a named client secret as a subscription id (prestage)": Case(
        "xv.arm.prestage", aw.SECRET_ENV, lambda arm, out, s: azure_input(arm, out, subscription=s),
        lambda path, s: ["--dry_run", "--yaml_file", path]),
    "a named client secret as a VNet name (CIDR operations)": Case(
        "xv.arm.vnet_cidr_ops", aw.SECRET_ENV, lambda arm, out, s: azure_input(arm, out, vnet=s),
        lambda path, s: [path], status=40, signs_in=True),
    "AZURE_CLIENT_SECRET as a subscription id (staging)": Case(
        "xv.arm.stage", "AZURE_CLIENT_SECRET", lambda arm, out, s: stage_input(arm, subscription=s),
        lambda path, s: [path, "--revert"], stage_env),
    "ARM_CLIENT_SECRET as the subscription id argument": Case(
        "xv.arm.add_qrvn_cidr", "ARM_CLIENT_SECRET", None, lambda path, s: [s, "spoke1", "10.9.0.0/16"],
        add_cidr_env),
}


def every_text(result, folder, inputs):
    """The console and every file the run left in its folder (the input it was given aside)."""
    files = [p for p in folder.rglob("*") if p.is_file() and p not in inputs]
    return {"stdout": result.stdout, "stderr": result.stderr,
            **{str(p): p.read_text(errors="replace") for p in files}}


@pytest.mark.parametrize("name", CASES)
def test_a_line_quoting_a_secret_of_the_environment_shows_it_masked(run, arm, tmp_path, name):
    case = CASES[name]
    secret = fresh_secret()
    if case.signs_in:
        arm.principal(arm.TENANT, arm.CLIENT, secret, (arm.SUB,))
    path = tmp_path / "input.yaml"
    if case.document is not None:
        path.write_text(yaml.safe_dump(case.document(arm, tmp_path / "output", secret)))
    env = {**arm.env(), **aw.secret_env(arm), **case.env(arm, secret), case.variable: secret}
    r = run.module(case.command, *case.arguments(str(path), secret), env=env, stdin="typed-password\n",
                   timeout=120)
    assert r.status == case.status, r.output
    assert case.shown in r.output, r.output  # the line quoted the value, masked
    assert "Traceback" not in r.output
    texts = every_text(r, tmp_path, {path})
    if case.signs_in:
        assert any(MASK in text for where, text in texts.items() if where.endswith(".log")), texts
    for where, text in texts.items():
        shown = [form for form in forms(secret) if form in text]
        assert not shown, f"{where} shows {shown}: {text}"
    if not case.signs_in:
        assert arm.calls == [] and arm.tokens == []


# Every command, with arguments its parser takes, so that the one thing it refuses is the option.
COMMANDS = {
    "xv.traffic_cutover": [], "xv.drop_peer_route": [], "xv.tfhooks": ["aws.yaml"],
    "xv.drop_route": ["123456789012", "role", "us-east-1", VPC, "10.0.0.0/16"],
    "xv.add_endpoint_route": ["us-east-1", "arn:aws:iam::123456789012:role/r", "vpce-0123456789abcdef0",
                              "rtb-0123456789abcdef0"],
    "xv.quota_ops": ["123456789012", "us-east-1", "arn:aws:iam::123456789012:role/r", "eip"],
    "xv.arm.discovery": ["azure.yaml"], "xv.arm.prestage": [], "xv.arm.stage": ["azure.yaml"],
    "xv.arm.cleanup": [], "xv.arm.vnet_cidr_ops": ["azure.yaml"],
    "xv.arm.add_qrvn_cidr": ["00000000-0000-0000-0000-000000000001", "spoke1", "10.9.0.0/16"],
}

# The variables every command knows as secrets before it reads anything.
SECRET_VARIABLES = ["quorvane_controller_password", "AWS_SECRET_ACCESS_KEY", "AWS_SESSION_TOKEN",
                    "AZURE_CLIENT_SECRET", "ARM_CLIENT_SECRET"]


@pytest.mark.parametrize("command", COMMANDS)
def test_argparse_refusing_an_option_that_holds_a_secret_shows_it_masked(run, command):
    """Each secret variable, set, and an option made of every secret: argparse's refusal (usage, status
    2) quotes the option with none of them shown."""
    values = {name: fresh_secret() for name in SECRET_VARIABLES}
    option = "--" + ",".join(values.values())
    r = run.module(command, *COMMANDS[command], option, env=values)
    assert r.status == 2, r.output
    assert r.stderr.splitlines()[-1] == (f"python -m {command}: error: unrecognized arguments: --"
                                         + ",".join([MASK] * len(values))), r.stderr
    for name, secret in values.items():
        assert not [form for form in forms(secret) if form in r.output], (name, r.output)


@pytest.mark.parametrize("text, shown", [
    ("refused: {s}\n", f"refused: {MASK}\n"),
    ("'{s}' in a repr, {q} quoted", f"'{MASK}' in a repr, {MASK} quoted"),
    # undecodable bytes of a path (lone surrogates): shown escaped, the secret masked all the same
    ("path x\udcff {s}", f"path x\\udcff {MASK}"),
    ("", ""),
])
def test_the_launchers_console_stream_masks_each_write(text, shown):
    import io
    import xv
    from xv._launch import MaskedStream
    from xv.MultiCloudCoreLib import _mask_known
    secret = fresh_secret()
    xv.remember_secret(secret)
    console = io.StringIO()
    stream = MaskedStream(console, _mask_known)
    written = text.format(s=secret, q=quote(secret, safe=""))
    assert stream.write(written) == len(written)
    assert console.getvalue() == shown
    assert stream.getvalue() == shown and stream.wrapped is console  # all else is the stream's own
