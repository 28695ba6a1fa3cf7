import json
import boto3
import pytest
import cutover_world as w
from fakes.controller import Answer

FORGED = "\n2026-12-18 03:00:00,000   **Error** forged line"
REFUSE_PUT = (
    "import botocore.client\n"
    "from botocore.exceptions import ClientError\n"
    "original = botocore.client.BaseClient._make_api_call\n"
    "def refuse(self, operation_name, api_params):\n"
    "    if operation_name in OPS:\n"
    "        raise ClientError({'Error': {'Code': 'AccessDenied', 'Message': 'no' + FORGED}}, operation_name)\n"
    "    return original(self, operation_name, api_params)\n"
    "botocore.client.BaseClient._make_api_call = refuse\n")


def show(name, r):
    print("@@@@@", name, r.status)
    print(r.stdout[-3000:])
    print("--- stderr")
    print(r.stderr[-3000:])


@pytest.mark.parametrize("ops, args", [
    (["PutObject"], ["--s3backup"]),
    (["PutObject"], ["--dry_run", "--s3backup"]),
    (["GetObject"], ["--s3download"]),
    (["ListObjectsV2"], ["--s3download"]),
])
def test_store(make_account, tmp_path, ops, args):
    acc = make_account(n_vpcs=1, n_subnets=1, extra={
        "s3": {"account": w.ACCOUNT_ID, "role_name": "xv-s3", "region": w.REGION, "name": "xv-folders"}})
    s3 = boto3.client("s3", region_name=w.REGION)
    s3.create_bucket(Bucket="xv-folders")
    s3.put_object(Bucket="xv-folders", Key=f"xv/{w.ACCOUNT_ID}/x.tf", Body=b"x")
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(f"FORGED = {FORGED!r}\nOPS = {ops!r}\n" + REFUSE_PUT)
    r = acc.cutover(*args, env={"PYTHONPATH": str(inject)})
    show(f"{ops} {args}", r)


@pytest.mark.parametrize("action, answer", [
    ("edit_gateway_advertised_cidr", "html"), ("edit_gateway_advertised_cidr", "noreason"),
    ("edit_gateway_advertised_cidr", "list"), ("list_primary_and_ha_spoke_gateways", "html"),
    ("list_primary_and_ha_spoke_gateways", "list"), ("get_transit_or_spoke_gateway_details", "html"),
    ("get_spoke_gw_adv_cidr", "html"), ("edit_gw_adv_cidr", "html"), ("list_vpcs_summary", "html"),
    ("get_spoke_gw_adv_cidr", "list"), ("edit_gw_adv_cidr", "noreason"), ("login", "html"), ("get_api_token", "html"),
    ("attach_spoke_to_transit_gw", "html"), ("detach_spoke_from_transit_gw", "html"), ("list_all_tgw_attachments", "html"),
])
def test_controller_shapes(make_account, action, answer):
    acc = make_account(n_vpcs=1, n_subnets=1)
    a = {"html": Answer.text("<html>\n2026-12-18 03:00:00,000 **Error** forged</html>"),
         "list": Answer.json([1, 2]), "noreason": Answer.json({"return": False})}[answer]
    acc.controller.on(action, *([a] * 40))
    r = acc.cutover("--rm_static_route")
    show(f"{action} {answer}", r)
    print("CALLS", [c.action for c in acc.controller.calls()])
