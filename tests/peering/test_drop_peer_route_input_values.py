"""The peering-route command on input values its readers give a meaning (a number for
`enable_s3_backend`, a workspace name for `tf_cloud`) or that no reader acts on (the
`filter_tgw_attachment_subnet` it keeps, the Azure side's keys): a dry run ends as with the booleans. And an AWS
error that nothing handles is one ERROR line naming the account, the region and the call, status 40,
no traceback, after the line naming the VPCs the run did not reach."""
import json
import sys
from pathlib import Path

import pytest

from peering.peerworld import ENV, PEER_ACCOUNT, REGION, REVERT_JSON, SPOKE_ACCOUNT

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "scripts"))
import cutover_world  # noqa: E402  (its AWS-call injector)


@pytest.mark.parametrize("section, values", [
    ("terraform", {"enable_s3_backend": False, "tf_cloud": None}),
    ("terraform", {"enable_s3_backend": 1}),
    ("terraform", {"enable_s3_backend": 0}),
    ("terraform", {"tf_cloud": "org-workspace"}),
    ("terraform", {"enable_s3_backend": 1, "tf_cloud": "org-workspace"}),
    ("config", {"filter_tgw_attachment_subnet": "maybe"}),
    ("config", {"filter_tgw_attachment_subnet": None}),
    ("alert", {"vnet_peering": "enabled", "check_gateway_existence": None}),
])
def test_a_dry_run_with_switch_values_its_readers_take(cmd, world, section, values):
    data = cmd.write()
    data.setdefault(section, {}).update(values)
    cmd.dump(data)
    before = world.tables()
    r = cmd("--dry_run")
    # as with booleans: every step logged, nothing changed, no record
    assert (r.status, world.tables(), (cmd.work / REVERT_JSON).exists()) == (0, before, False), r.output
    assert f"- Delete route(s) in {PEER_ACCOUNT}/{REGION}/{world.peer} peering ['{world.pcx_peer}']" in cmd.log()


@pytest.mark.parametrize("operation, code", [("DescribeVpcs", "AuthFailure"), ("DescribeVpcs", "ExpiredToken")])
def test_an_aws_error_nothing_handles_is_one_error_line_and_status_40(run, cmd, world, tmp_path, operation, code):
    inject = cutover_world.write_injector(str(tmp_path / "inject"))
    before = world.tables()
    r = run.module("xv.drop_peer_route", "--yaml_file", cmd.yaml,
                   env={**ENV, **inject, "XV_REFUSE": json.dumps({operation: code})})
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = (f"**Error** account {SPOKE_ACCOUNT} region {REGION}: the AWS call {operation} failed: ClientError: "
            f"An error occurred ({code}) when calling the {operation} operation: refused by the test")
    unreached = f"**Error** the run ends here without reaching VPCs of account {SPOKE_ACCOUNT}: {world.spoke} ({REGION})"
    assert [x for x in r.stderr.splitlines() if "**Error**" in x] == [unreached, line]
    assert line in cmd.log()
    assert world.tables() == before
