"""An error that no called operation handles ends the cut-over with its traceback and status 1, as it
ends the peering-route command; the revert record already names what was changed, so the revert
still puts every VPC back. An error of AWS itself that nothing handles (an expired session, a denied
role) ends the run with one ERROR line naming the account, the region and the call, status 40, and
no traceback. Neither way lets the error's text start a line of its own, on the console or in the logs."""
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
    # the listing or the first VPC failed: the line before names the VPCs the run did not reach
    *unreached, last = [x for x in r.stderr.splitlines() if "**Error**" in x]
    assert last == line
    assert [x.startswith("**Error** the run ends here without reaching") for x in unreached] == [True]
    # the log files keep the line too
    logs = "".join(open(p).read() for p in glob.glob(str(acc.output / "log" / "**" / "xv.log"), recursive=True))
    assert line in logs
    assert acc.snapshot() == before


# A message that would forge a line of xv.log: a line break, then what a line of it begins with.
FORGED = "\n2026-12-18 03:00:00,000   **Error** forged line"
FORGED_SHOWN = r"\n2026-12-18 03:00:00,000   **Error** forged line"

# DescribeVpcs refused with a message that holds FORGED, or the CIDR lookup failing with it.
FORGING = {
    "AWS error": ("import botocore.client\n"
                  "from botocore.exceptions import ClientError\n"
                  "original = botocore.client.BaseClient._make_api_call\n"
                  "def refuse(self, operation_name, api_params):\n"
                  "    if operation_name == 'DescribeVpcs':\n"
                  "        error = {'Code': 'AuthFailure', 'Message': 'refused' + FORGED}\n"
                  "        raise ClientError({'Error': error}, operation_name)\n"
                  "    return original(self, operation_name, api_params)\n"
                  "botocore.client.BaseClient._make_api_call = refuse\n"),
    "unforeseen error": ("from xv.cutoverlib import TrafficCutover\n"
                         "def fail(cls, ec2_client, vpc, vpcYaml):\n"
                         "    raise RuntimeError('CIDR lookup broke' + FORGED)\n"
                         "TrafficCutover.discoverVpcCidr = classmethod(fail)\n"),
}


@pytest.mark.parametrize("case, status", [("AWS error", 40), ("unforeseen error", 1)])
def test_an_error_text_with_a_forged_line_starts_no_line_of_its_own(make_account, tmp_path, case, status):
    """The one ERROR line of an AWS error, and the traceback of an unforeseen one (its frame lines kept):
    on the console and in both logs no line begins with the forged text, which is shown escaped."""
    acc = make_account(n_vpcs=1, n_subnets=1)
    inject = tmp_path / "inject"
    inject.mkdir()
    (inject / "sitecustomize.py").write_text(f"FORGED = {FORGED!r}\n" + FORGING[case])
    r = acc.cutover(env={"PYTHONPATH": str(inject)})
    assert r.status == status, r.output
    logs = {p: open(p).read() for p in glob.glob(str(acc.output / "log" / "**" / "xv*.log"), recursive=True)}
    assert logs
    for name, text in {"console": r.stderr, **logs}.items():
        lines = text.splitlines()
        assert [line for line in lines if "forged line" in line], (name, text)
        assert all(FORGED_SHOWN in line for line in lines if "forged line" in line), (name, text)
        assert not [line for line in lines if line.startswith("2026-12-18 03:00:00,000")], (name, text)
    if case == "unforeseen error":
        lines = r.stderr.splitlines()
        assert "Traceback (most recent call last):" in lines
        assert lines[-1] == "RuntimeError: CIDR lookup broke" + FORGED_SHOWN, r.stderr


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
