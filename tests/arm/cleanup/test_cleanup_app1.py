"""The cleanup of app1 end to end (subprocess, real SDK against the stand-in, moto's server for S3):
the deletions in their order with their lines, what stays, the revert record gone in both places;
the dry run logs the same and changes nothing."""
import boto3
import pytest

import azure_cleanup_world as cw
import azure_world as aw
from armclean_helpers import STORE, assert_clean_output, changes, deletes, lock_path, rid, steps

S1, S2 = "00000000-0000-0000-0000-000000000001", aw.SUB2
KEY = "xv/azure-app/tmp/revert.json"

APP1_LINES = [
    "- Delete vnet lock in app1", "  delete lock app1-lock",
    "- Delete original route tables",
    "  Delete route table rg-app:app1-web-rt", "  Delete route table rg-app:app1-db-rt",
    "  Delete route table rg-app:app1-prestage",
    "- Delete peerings",
    "  controller created peering qv-peer-x -- skipped",
    "  local peering name: p1", "  remote peering name: hub-to-app1",
    "  remote peer hub-to-app1 has VNG ER hub-ergw",
    "- Delete vnet lock in hub", "  delete lock hub-lock",
    "  Delete peering p1", "  Delete peering hub-to-app1",
    "- Delete VNG ExpressRoute", "  vnet app1 has VNG ExpressRoute",
    "  Delete connection c1 in resource group rg-app",
    "  Delete VNG ExpressRoute app1-ergw",
    "  Delete public IP app1-ergw-ip",
    "  Delete subnet GatewaySubnet",
]
SECOND_APP1_LINES = [
    "- Delete vnet lock in app1", "  no vnet lock found",
    "- Delete original route tables",
    "  Delete route table rg-app2:app1b-rt", "  Delete route table rg-app2:app1-prestage",
    "- Delete peerings", "  No peering found",
    "- Delete VNG ExpressRoute", "  vnet app1 has no VNG",
]

APP = rid(S1, "rg-app", "virtualNetworks", "app1")
HUB = rid(S2, "rg-hub", "virtualNetworks", "hub")
EXPECTED_DELETES = [
    lock_path(APP, "app1-lock"),
    rid(S1, "rg-app", "routeTables", "app1-web-rt"),
    rid(S1, "rg-app", "routeTables", "app1-db-rt"),
    rid(S1, "rg-app", "routeTables", "app1-prestage"),
    lock_path(HUB, "hub-lock"),
    APP + "/virtualnetworkpeerings/p1",
    HUB + "/virtualnetworkpeerings/hub-to-app1",
    rid(S1, "rg-app", "connections", "c1"),
    rid(S1, "rg-app", "virtualNetworkGateways", "app1-ergw"),
    rid(S1, "rg-ip", "publicIPAddresses", "app1-ergw-ip"),
    APP + "/subnets/gatewaysubnet",
    rid(S1, "rg-app2", "routeTables", "app1b-rt"),
    rid(S1, "rg-app2", "routeTables", "app1-prestage"),
]


@pytest.fixture
def app(arm, cleanup, aws_server):
    """The app1 world, its YAML (locks deleted, S3 store), its revert record locally and in S3."""
    app = cw.app1(arm)
    cleanup.write(app.world, cleanup={"delete_vnet_lock": True}, s3=STORE)
    app.revert = cw.revert_record(cleanup.output, app.account)
    s3 = boto3.client("s3", region_name="us-east-1")
    s3.create_bucket(Bucket=STORE["name"])
    s3.put_object(Bucket=STORE["name"], Key=KEY, Body=b"{}")
    app.s3 = s3
    return app


def in_s3(app):
    return KEY in {o["Key"] for o in app.s3.list_objects_v2(Bucket=STORE["name"]).get("Contents", [])}


def test_app1_is_cleaned_in_order_and_only_its_own_resources_go(app, arm, cleanup):
    before = arm.snapshot()
    r = cleanup()
    assert r.status == 0, r.output
    assert_clean_output(r, arm, cleanup.logs())

    assert deletes(arm) == EXPECTED_DELETES
    assert not [c for c in changes(arm) if c.method != "DELETE"]
    body = steps(r.stderr)
    first = body.index("- Delete vnet lock in app1")
    assert body[first:first + len(APP1_LINES)] == APP1_LINES
    assert body[first + len(APP1_LINES):] == SECOND_APP1_LINES
    assert "- Delete tmp/revert.json in S3" in body

    after = arm.snapshot()
    gone = {k.lower() for k in before} - {k.lower() for k in after}
    assert gone and all(any(g == p or g.startswith(p + "/") for p in EXPECTED_DELETES) for g in gone)
    # what stays: c2 and its gateway, the controller's peering, the staged tables, the decoys
    for kept in (app.c2, app.other_gateway, app.decoy_hub, app.elsewhere, app.transit,
                 f"{app.app}/virtualNetworkPeerings/qv-peer-x", f"{app.transit}/virtualNetworkPeerings/qv-peer-back",
                 f"{app.hub}/virtualNetworkPeerings/to-app1-elsewhere", app.locks["decoy"]["id"],
                 f"{app.app}/subnets/sn0", f"{app.second}/subnets/plain"):
        assert arm.get(kept) is not None, kept
    for staged in ("app1-web-rt-staged", "app1-db-rt-staged"):
        assert arm.get(f"/subscriptions/{S1}/resourceGroups/rg-app/providers/Microsoft.Network/routeTables/{staged}")
    assert arm.get(f"/subscriptions/{S1}/resourceGroups/rg-app2/providers/Microsoft.Network/routeTables/"
                   f"app1b-rt-staged")

    assert not (cleanup.output / "azure-app" / "tmp" / "revert.json").exists()
    assert not in_s3(app)


def test_dry_run_logs_the_same_lines_and_changes_nothing(app, arm, cleanup):
    dry = cleanup("--yaml_file", cleanup.yaml.name, "--dry_run")
    assert dry.status == 0, dry.output
    assert_clean_output(dry, arm, cleanup.logs())
    assert changes(arm) == []
    assert (cleanup.output / "azure-app" / "tmp" / "revert.json").exists()
    assert in_s3(app)

    real = cleanup()
    assert real.status == 0, real.output
    # the same steps: the banner with the command line differs, nothing else
    assert steps(dry.stderr) == steps(real.stderr)
    assert deletes(arm) == EXPECTED_DELETES
    assert not in_s3(app)
