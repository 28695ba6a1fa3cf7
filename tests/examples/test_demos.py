"""The README's demos, run as the set-up scripts run them (the installed package, the stand-ins on
127.0.0.1): each ends with its one success line, and Terraform reads every file it wrote."""
import re
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parents[2] / "scripts"


def terraform_line(output):
    """(read, all) of the demo's `terraform fmt -` line, or None when terraform is not on PATH."""
    found = re.search(r"terraform fmt - reads (\d+) of (\d+) \.tf/\.tfvars files", output)
    if found is None:
        assert "terraform is not on PATH" in output, output[-3000:]
        return None
    return int(found[1]), int(found[2])


def test_aws_demo(run, tmp_path):
    res = run._run([SCRIPTS / "demo.py", tmp_path / "work"], timeout=600)
    assert res.status == 0, res.output[-3000:]
    assert res.stdout.rstrip().endswith("Demo succeeded")
    # the work folder given (made by the demo) is named and keeps the YAML, the account folder and the logs
    assert f"Work folder: {tmp_path / 'work'}" in res.stdout
    work = tmp_path / "work"
    assert (work / "discovery.yaml").is_file() and (work / "output" / "log" / "xv.log").is_file()
    # the store is reachable: the revert removes the record's copy there too, and no step alerts
    assert "revert.json removed, here and from the S3 store: True" in res.stdout
    assert "**Alert**" not in res.output and "- Delete tmp/revert.json in S3" in res.stdout
    counts = terraform_line(res.stdout)
    assert counts is None or (counts[0] == counts[1] and counts[1] >= 1)


def test_azure_demo(run, tmp_path):
    res = run._run([SCRIPTS / "azure_demo.py", tmp_path / "work"], timeout=600)
    out = res.stdout
    assert res.status == 0, res.output[-3000:]
    assert out.rstrip().endswith("Azure demo succeeded")
    assert f"work folder {tmp_path / 'work'}" in out
    assert (tmp_path / "work" / "discovery.yaml").is_file()
    assert "**Alert**" not in res.output and "Traceback" not in res.output
    # what the cleanup removes is shown before it runs, its dry run is marked as one and changes nothing
    announced = out.index("=== the cleanup will remove")
    dry = out.index("$ python -m xv.arm.cleanup --yaml_file discovery.yaml --dry_run  [DRY RUN")
    real = out.index("$ python -m xv.arm.cleanup --yaml_file discovery.yaml\n")
    assert announced < dry < real
    assert "  - virtualNetworkPeerings hub-to-data of hub (rg-hub)" in out[announced:dry]
    assert "  - virtualNetworkGateways data-ergw (rg-demo)" in out[announced:dry]
    assert all(line.startswith("  | dry run | ") for line in out[dry:real].splitlines()[1:]
               if line.startswith("  | "))
    assert "the dry run changed nothing: True" in out and "removed exactly what was announced: True" in out
    counts = terraform_line(out)
    assert counts is None or (counts[0] == counts[1] and counts[1] >= 10)


def test_demo_check_names_a_refused_file_and_says_when_terraform_is_absent(tmp_path, monkeypatch, capsys):
    """The demos' Terraform check: a file Terraform refuses fails the demo and is named; without
    terraform on PATH the check says the files were not checked (and does not fail the demo)."""
    import shutil
    import sys

    sys.path.insert(0, str(SCRIPTS))
    try:
        from demo_checks import terraform_reads_all
    finally:
        sys.path.remove(str(SCRIPTS))
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "good.tf").write_text('variable "x" {}\n')
    (tmp_path / "a" / "values.auto.tfvars").write_text('x = "${"\n')  # an unclosed template
    (tmp_path / "a" / "notes.txt").write_text("not Terraform")
    if shutil.which("terraform"):
        assert terraform_reads_all(tmp_path, tmp_path) is False
        out = capsys.readouterr().out
        assert "terraform fmt - reads 1 of 2 .tf/.tfvars files" in out
        assert "  refused: a/values.auto.tfvars" in out
    monkeypatch.setenv("PATH", str(tmp_path / "a"))
    assert terraform_reads_all(tmp_path, tmp_path) is True
    assert "terraform is not on PATH: the 2 .tf/.tfvars files were not checked by Terraform" in capsys.readouterr().out
