"""An error that no called operation handles ends the cut-over with its traceback and status 1, as it
ends the peering-route command; the revert record already names what was changed, so the revert
still puts every VPC back. An error of AWS itself that nothing handles (an expired session, a denied
role) ends the run with one ERROR line naming the account, the region and the call, status 40, and
no traceback."""
import glob
import json

import pytest

import cutover_world as w


def test_an_unforeseen_error_ends_with_its_traceback_and_the_record_reverts(make_account, tmp_path):
    acc = make_account(n_vpcs=3, n_subnets=2)
    before, files_before = acc.snapshot(), acc.files()
    first, second, third = acc.visit_order()

    # the CIDR lookup of the second VPC fails in a way nothing foresees
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(
        "from xv.cutoverlib import TrafficCutover\n"
        "original = TrafficCutover.discoverVpcCidr.__func__\n"
        "def fail(cls, ec2_client, vpc, vpcYaml):\n"
        f"    if vpc.id == '{second['vpc_id']}':\n"
        "        raise RuntimeError('CIDR lookup broke')\n"
        "    return original(cls, ec2_client, vpc, vpcYaml)\n"
        "TrafficCutover.discoverVpcCidr = classmethod(fail)\n")
    r = acc.cutover("--rm_static_route", env={"PYTHONPATH": str(inject)})
    assert r.status == 1, r.output
    assert "Traceback (most recent call last):" in r.stderr
    assert "RuntimeError: CIDR lookup broke" in r.stderr

    # the first VPC was cut over, the second only had its file flipped, the third was never reached
    record = json.loads(acc.revert_json().read_text())
    assert sorted(record["vpcid-tf-size"]) == sorted(str(acc.tf(v)) for v in (first, second))
    assert "traffic_cutover = false" in acc.tf(third).read_text()
    for s in first["subnets"]:
        assert w.route_table_of(acc.ec2, s) != w.route_table_of_in(before, s)

    acc.revert_restores(before, files_before)


@pytest.mark.parametrize("operation, code", [
    ("DescribeVpcs", "AuthFailure"),
    ("DescribeVpcs", "ExpiredToken"),
    ("DescribeRouteTables", "UnauthorizedOperation"),
])
def test_an_aws_error_nothing_handles_is_one_error_line_and_status_40(make_account, inject, operation, code):
    acc = make_account(n_vpcs=2, n_subnets=1)
    before = acc.snapshot()
    r = acc.cutover(env={**inject, "XV_REFUSE": json.dumps({operation: code})})
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    line = (f"**Error** account {w.ACCOUNT_ID} region {w.REGION}: the AWS call {operation} failed: ClientError: "
            f"An error occurred ({code}) when calling the {operation} operation: refused by the test")
    assert [x for x in r.stderr.splitlines() if "**Error**" in x] == [line]
    # the log files keep the line too
    logs = "".join(open(p).read() for p in glob.glob(str(acc.output / "log" / "**" / "xv.log"), recursive=True))
    assert line in logs
    assert acc.snapshot() == before


def test_the_module_binds_its_collaborators_at_load():
    import xv._traffic_cutover as cmd
    from xv.aws import Aws
    from xv.cutoverlib import TrafficCutover
    from xv.quorvane import Quorvane
    from xv.res.Globals import Globals
    from xv.sharedlib import Common
    from xv.terraform import Terraform

    bound = {name: getattr(cmd, name) for name in ("qv", "aws", "common", "sw", "tf", "Globals")}
    assert bound == {"qv": Quorvane, "aws": Aws, "common": Common, "sw": TrafficCutover, "tf": Terraform,
                     "Globals": Globals}
