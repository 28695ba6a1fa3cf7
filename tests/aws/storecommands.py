"""The AWS commands that keep account folders (the traffic cut-over, the peering-route command, the
account-folder hooks), each set up on its own seeded world with the store configured, behind one face:
a test runs `cmd(*args, env=...)` whatever the command is.

- `folder`: the account folder, `output`: terraform_output, `yaml`: the YAML input;
- `record`: the local revert record (None for the hooks), `record_key`: its key in the store;
- `changed()`: a fingerprint of what a forward run changes in AWS (equal to the one taken before when
  nothing changed).
"""
import json
import sys
from pathlib import Path

import boto3
import pytest
import yaml

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))

import cutover_world as w  # noqa: E402
from fakes.controller import Answer  # noqa: E402
from peering import peerworld as pw  # noqa: E402

BUCKET = "xv-folders"
ACCOUNT = w.ACCOUNT_ID  # moto's default account, the peering world's spoke account too
STORE = {"account": ACCOUNT, "role_name": "xv-s3", "region": w.REGION, "name": BUCKET}

# Loaded into a command run (as sitecustomize, through PYTHONPATH): AWS refuses each operation named
# in XV_STORE_REFUSE ({operation: text}) for every request whose Key holds the text, with a message that
# holds a line break and a Unicode line separator followed by a forged log line.
REFUSER = '''
import json, os
import botocore.client
from botocore.exceptions import ClientError

_original = botocore.client.BaseClient._make_api_call
_refuse = json.loads(os.environ.get("XV_STORE_REFUSE") or "{}")
MESSAGE = "refused by the store\\n2026-12-18 03:00:00,000   **Error** forged line\\u2028forged too"


def _make_api_call(self, operation_name, api_params):
    wanted = _refuse.get(operation_name)
    if wanted is not None and wanted in str(api_params.get("Key", "")):
        raise ClientError({"Error": {"Code": "AccessDenied", "Message": MESSAGE}}, operation_name)
    return _original(self, operation_name, api_params)


botocore.client.BaseClient._make_api_call = _make_api_call
'''


def refusing(tmp_path, **refuse):
    """The environment of a command run in which AWS refuses the given operations (see REFUSER)."""
    folder = tmp_path / "refuser"
    folder.mkdir(exist_ok=True)
    (folder / "sitecustomize.py").write_text(REFUSER)
    return {"PYTHONPATH": str(folder), "XV_STORE_REFUSE": json.dumps(refuse)}


def s3():
    return boto3.client("s3", region_name=w.REGION)


def make_bucket():
    s3().create_bucket(Bucket=BUCKET)


def store_keys(prefix="xv/"):
    return sorted(o["Key"] for o in s3().list_objects_v2(Bucket=BUCKET, Prefix=prefix).get("Contents", []))


def put(rel, body=b"from the store\n", account=ACCOUNT):
    s3().put_object(Bucket=BUCKET, Key=f"xv/{account}/{rel}", Body=body)


def no_forged_line(text):
    """True when no line of `text` is one the refused call's message forged."""
    return "\u2028" not in text and not any(
        line.lstrip().startswith(("2026-12-18 03:00:00,000", "**Error** forged", "forged too"))
        for line in text.splitlines())


class Cutover:
    name = "traffic_cutover"

    def __init__(self, make_account):
        self.acc = make_account(n_vpcs=1, n_subnets=2, extra={"s3": STORE})
        self.folder, self.output, self.yaml = self.acc.folder, self.acc.output, self.acc.yaml
        self.record = self.acc.revert_json()
        self.record_key = f"xv/{ACCOUNT}/tmp/revert.json"

    def __call__(self, *args, env=None, yaml_file=None):
        return self.acc.cutover(*args, env=env, yaml_file=yaml_file)

    def changed(self):
        return self.acc.snapshot()


class DropPeerRoute:
    name = "drop_peer_route"

    def __init__(self, run, controller, tmp_path):
        self.world = pw.seed()
        controller.on("get_gateway_info", Answer.ok({"vpc_id": self.world.transit}))
        self.run, self.output, self.yaml = run, tmp_path / "out", tmp_path / "input.yaml"
        self.data = pw.write_yaml(self.yaml, self.output, controller.host, self.world, extra={"s3": STORE})
        self.folder = self.output / pw.SPOKE_ACCOUNT
        # the folder as discovery left it
        self.folder.mkdir(parents=True)
        (self.folder / "main.tf").write_text("provider\n")
        self.record = self.folder / "tmp" / pw.REVERT_JSON
        self.record_key = f"xv/{ACCOUNT}/tmp/{pw.REVERT_JSON}"

    def __call__(self, *args, env=None, yaml_file=None):
        return self.run.module("xv.drop_peer_route", "--yaml_file", yaml_file or self.yaml, *args,
                               env={**pw.ENV, **(env or {})})

    def changed(self):
        return self.world.tables()


class Hooks:
    """The account-folder hooks on one account folder holding one VPC file (not cut over)."""
    name = "tfhooks"
    VPC_FILE = "aws-us-east-1-vpc-aaaaaaaa.tf"

    def __init__(self, run, tmp_path):
        self.run, self.output, self.yaml = run, tmp_path / "out", tmp_path / "discovery.yaml"
        self.folder = self.output / ACCOUNT
        self.folder.mkdir(parents=True)
        (self.folder / self.VPC_FILE).write_text("vpc a\ntraffic_cutover = false\n")
        (self.folder / "main.tf").write_text("provider\n")
        self.data = {"terraform": {"terraform_output": str(self.output)}, "s3": STORE,
                     "account_info": [{"account_id": ACCOUNT, "regions": [
                         {"region": "us-east-1", "vpcs": [{"vpc_id": "vpc-aaaaaaaa"}]}]}]}
        self.yaml.write_text(yaml.safe_dump(self.data))
        self.record = self.record_key = None

    def __call__(self, *args, env=None, yaml_file=None):
        return self.run.module("xv.tfhooks", *args, str(yaml_file or self.yaml), env=env)

    def changed(self):
        return None


def tree(root):
    """Every entry below root, links not followed: path -> bytes, "-> target" for a link, None for a
    folder."""
    import os
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = Path(base) / name
            found[str(p.relative_to(root))] = ("-> " + os.readlink(p) if p.is_symlink()
                                               else None if p.is_dir() else p.read_bytes())
    return found


@pytest.fixture
def command(make_account, run, controller, tmp_path, aws_server):
    """command(name): the command set up on its world, the store's bucket made."""
    def make(name):
        make_bucket()
        if name == "traffic_cutover":
            return Cutover(make_account)
        if name == "drop_peer_route":
            return DropPeerRoute(run, controller, tmp_path)
        return Hooks(run, tmp_path)
    return make
