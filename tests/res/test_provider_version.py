"""The controller's Terraform-provider version and its comparisons against feature thresholds."""
import copy
import logging

import pytest
from packaging.version import Version

from xv.res.QuorvaneProviderVersion import QuorvaneProviderVersion


def lines(caplog):
    return [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


@pytest.fixture
def log(caplog):
    caplog.set_level(logging.DEBUG, logger="xv")
    return caplog


@pytest.mark.parametrize("text, read", [
    ("~> 2.21.0", "2.21.0"), (">= 3.0", "3.0"), ("2.22.3-beta", "2.22.3"), ("3", "3"), ("  ==1.2.3.4", "1.2.3.4"),
])
def test_reads_the_leading_number(text, read, log):
    ver = QuorvaneProviderVersion(text)
    assert str(ver.verObj) == read
    assert lines(log) == [("xv", logging.INFO, "- Provider version " + read)]
    assert list(vars(ver)) == ["logger", "verObj"] and ver.logger is logging.getLogger("xv")
    assert copy.deepcopy(ver).verObj == ver.verObj


@pytest.mark.parametrize("configured, threshold, result", [
    ("~> 2.21.0", "2.22.3", True), ("~> 2.21.0", "2.21.0", False), (">= 3.0", "3.0.0", False),
    ("2.9", "2.21.0", True), ("3", "2.99", False),
])
def test_comparisons(configured, threshold, result, log):
    ver = QuorvaneProviderVersion(configured)
    log.clear()
    assert ver.lessThan(threshold) is result
    shown = f"- Compare Quorvane provider version {ver.verObj} < {Version(threshold)} is {result}"
    assert lines(log) == [("xv", logging.INFO, shown)]


def test_message_after_the_comparison(log):
    ver = QuorvaneProviderVersion("2.21.0")
    log.clear()
    assert ver.lessThan(verString="2.22.0", mesg="use the old gateway block") is True
    ver.lessThan("2.20.0", "")
    assert [m for _, _, m in lines(log)] == [
        "- Compare Quorvane provider version 2.21.0 < 2.22.0 is True",
        "  use the old gateway block",
        "- Compare Quorvane provider version 2.21.0 < 2.20.0 is False"]


@pytest.mark.parametrize("value", ["", "latest", "v2.21", "2.", "2..1", None, 2.21, 3])
def test_unreadable_version_is_zero_and_never_raises(value, log):
    ver = QuorvaneProviderVersion(value)
    assert str(ver.verObj) == "0.0.0"
    assert lines(log) == [("xv", logging.ERROR, f"- Failed to parse Quorvane provider version {value}")]
    log.clear()
    assert ver.lessThan("0.0.1") is True
    assert lines(log) == [("xv", logging.INFO, "- Compare Quorvane provider version 0.0.0 < 0.0.1 is True")]


def test_bad_threshold_is_the_callers_error():
    with pytest.raises(Exception) as err:
        QuorvaneProviderVersion("2.21").lessThan("not-a-version")
    assert type(err.value).__name__ == "InvalidVersion"


def test_failure_sets_exit_status_and_command_goes_on(run):
    res = run.code("import logging.config, xv.logsetup\n"
                   "from xv.core.ProcessExitStatus import ProcessExitStatus\n"
                   "from xv.res.QuorvaneProviderVersion import QuorvaneProviderVersion\n"
                   "logging.config.dictConfig(xv.logsetup.logging_config)\n"
                   "print(QuorvaneProviderVersion(None).lessThan('2.21.0'))\n"
                   "raise SystemExit(ProcessExitStatus().getStatus())\n")
    assert res.status == 40 and res.stdout == "True\n", res.stderr
    assert "- Failed to parse Quorvane provider version None" in (run.cwd / "xv.log").read_text()
