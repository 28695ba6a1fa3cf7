"""--s3backup: each account folder and the run's two logs go to the S3 store (moto's server) right after
the account; a skipped entry uploads nothing."""
import boto3

import azure_world as aw

STORE = {"account": "123456789012", "role_name": "xv-s3", "region": "us-east-1", "name": "xv-store"}


def test_s3backup_uploads_each_account_folder(discovery, world, arm, aws_server):
    doc = aw.yaml_doc(discovery.output, world)
    skipped = {"subscription_id": "00000000-0000-0000-0000-0000000000ff", "onboard_account": False, "hpe": False,
               "spoke_gw_size": None, "max_hpe_performance": None, "vnets": [aw.vnet_entry("spoke1")]}
    discovery.write(world, s3=STORE, account_info=doc["account_info"] + [skipped])
    r = discovery("discovery.yaml", "--s3backup")
    assert r.status == 40, r.output  # the entry without account_name
    assert "**Error** missing 'account_name' for 00000000-0000-0000-0000-0000000000ff" in r.stderr

    s3 = boto3.client("s3", region_name="us-east-1")
    keys = {o["Key"] for o in s3.list_objects_v2(Bucket="xv-store").get("Contents", [])}
    for folder, vnets in (("azure-dev", ["spoke1", "spoke2"]), ("azure-prod", ["spoke3"])):
        local = {f"xv/{folder}/" + str(p.relative_to(discovery.output / folder))
                 for p in (discovery.output / folder).rglob("*")
                 if p.is_file() and not p.name.startswith(".")}  # (dot files, the run's lock, stay home)
        assert local <= keys
        assert {f"xv/{folder}/tmp/discovery-xv.log", f"xv/{folder}/tmp/discovery-xv.alert.log"} <= keys
        assert {f"xv/{folder}/{v}.tf" for v in vnets} <= local
    assert {k.split("/")[1] for k in keys} == {"azure-dev", "azure-prod"}
    for key in keys:
        body = s3.get_object(Bucket="xv-store", Key=key)["Body"].read().decode()
        assert arm.SECRET not in body and not any(t in body for t in arm.tokens)
