"""Bad input ends the cleanup with one line and status 1 before anything is deleted, never with a
traceback; credentials and logins of every account are checked before the first change."""
import pytest

import azure_world as aw
from armclean_helpers import assert_clean_output, changes, quoting_launcher

MISSING = ("Missing input yaml! Please use --s3_yaml_download to download from S3  or --yaml_file to specify "
           "the local filename")


def test_launcher_without_options_prints_the_two_lines(run, arm):
    r = run.module("xv.arm.cleanup", env=arm.env())
    assert r.status == 1
    assert r.stdout.splitlines() == [MISSING, "YAML File  does not exist"]
    assert "Traceback" not in r.output


@pytest.mark.parametrize("case, expected", [
    ("missing file", "YAML File nowhere.yaml does not exist"),
    ("unreadable", "YAML File discovery.yaml cannot be read: "),
    ("wrong label", "**Alert** Expect YAML for AZURE, got VNET_CIDR_OPS instead!"),
    ("no account_info", "YAML File discovery.yaml: missing account_info"),
    ("no subscription_id", "YAML File discovery.yaml: missing account_info[0].subscription_id"),
    ("no account_name", "YAML File discovery.yaml: missing account_info[0].account_name"),
    ("resources not a list", "YAML File discovery.yaml: cleanup.resources must be a list"),
])
def test_unusable_yaml_is_one_line_and_status_1(app, arm, cleanup, case, expected):
    doc = cleanup.write(app.world)
    if case == "unreadable":
        cleanup.yaml.write_text("label: AZURE\naccount_info: [\n")
    elif case == "wrong label":
        doc["label"] = "VNET_CIDR_OPS"
    elif case == "no account_info":
        del doc["account_info"]
    elif case == "no subscription_id":
        del doc["account_info"][0]["subscription_id"]
    elif case == "no account_name":
        del doc["account_info"][0]["account_name"]
    elif case == "resources not a list":
        doc["cleanup"] = {"resources": "PEERING"}
    if case not in ("unreadable", "missing file"):
        aw.write_yaml(cleanup.yaml, doc)
    r = cleanup("--yaml_file", "nowhere.yaml") if case == "missing file" else cleanup()
    assert r.status == 1, r.output
    assert r.stdout.splitlines()[-1].startswith(expected), r.output
    assert len([line for line in r.stdout.splitlines() if line]) == 1
    assert_clean_output(r, arm)
    assert changes(arm) == [] and app.revert and (cleanup.output / "azure-app/tmp/revert.json").exists()


def test_no_cleanup_section_is_refused_after_the_command_line_is_logged(app, arm, cleanup):
    doc = cleanup.write(app.world)
    del doc["cleanup"]
    aw.write_yaml(cleanup.yaml, doc)
    r = cleanup()
    assert r.status == 1, r.output
    log = (cleanup.output / "log" / "xv.log").read_text()
    assert log.index("xv.arm.cleanup --yaml_file discovery.yaml") < log.index(
        "Cleanup section in YAML File does not exist")
    assert_clean_output(r, arm, log)
    assert changes(arm) == []


def test_second_subscription_without_credential_stops_before_any_change(app, arm, cleanup):
    doc = cleanup.write(app.world, azure_cred={"app": aw.credential(arm, [arm.SUB])})
    doc["account_info"].append({"subscription_id": aw.SUB2, "account_name": "azure-hub",
                                "vnets": [aw.vnet_entry("hub")]})
    aw.write_yaml(cleanup.yaml, doc)
    r = cleanup()
    assert r.status == 1, r.output
    assert f"    Subscription ID :  {aw.SUB2}" in r.stderr
    assert f"**Alert** missing Azure credential for {aw.SUB2}" in r.stderr
    assert "- Delete" not in r.stderr
    assert changes(arm) == []
    assert (cleanup.output / "azure-app/tmp/revert.json").exists()
    assert_clean_output(r, arm, cleanup.logs())


def test_refused_login_stops_before_any_change(app, arm, cleanup):
    cleanup.write(app.world)
    r = cleanup(env={aw.SECRET_ENV: "not-the-secret"})
    assert r.status == 1, r.output
    [line] = [x for x in r.stderr.splitlines() if "**Error**" in x]
    assert line.startswith(f"  **Error** Azure login for subscription {arm.SUB} refused: ")
    assert "invalid_client" in line or "AADSTS7000215" in line
    assert changes(arm) == []
    assert (cleanup.output / "azure-app/tmp/revert.json").exists()
    assert_clean_output(r, arm, cleanup.logs())
    assert "not-the-secret" not in r.output + cleanup.logs()


def test_refused_s3_download_is_one_line_and_status_1(arm, cleanup):
    r = cleanup("--s3_yaml_download", "123456789012,xv-s3,xv-store", "--yaml_file", "ignored.yaml")
    assert r.status == 1, r.output
    assert r.stdout.splitlines() == ["Failed to download YAML File from S3 using the yaml info: "
                                     "123456789012,xv-s3,xv-store"]
    assert "Traceback" not in r.output and changes(arm) == []


def test_refusal_quoting_the_secret_is_logged_masked(app, arm, cleanup, run):
    cleanup.write(app.world)
    r = run.code(quoting_launcher('f"refused {s} and again {s}!"'), "--yaml_file", cleanup.yaml.name,
                 env=cleanup.env())
    assert r.status == 1, r.output
    assert (f"  **Error** Azure login for subscription {arm.SUB} refused: refused ************ and again "
            "************!") in r.stderr
    assert_clean_output(r, arm, cleanup.logs())
    assert changes(arm) == []
