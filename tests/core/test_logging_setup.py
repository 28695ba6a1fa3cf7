"""The shared logging set-up: log folder, the two files, DETAIL, the banner and the exit status."""
import logging
import textwrap

import pytest

import xv.logsetup
from xv.MultiCloudCoreLib import Common

# A command's full set-up followed by the records the test asks for, ending with the exit status.
DRIVER = textwrap.dedent("""
    import logging, logging.config, sys
    from xv.MultiCloudCoreLib import Common
    from xv.core.ProcessExitStatus import ProcessExitStatus
    data = Common.convert_yaml_to_json(sys.argv[1])
    setup = Common.initLogLocation(data)
    setup.logging_config["handlers"]["consoleHandler"]["level"] = logging.INFO
    logging.config.dictConfig(setup.logging_config)
    Common.logCommandOptions("xv.traffic_cutover " + " ".join(sys.argv[1:]))
    for entry in sys.argv[2:]:
        name, level, text = entry.split(":", 2)
        logging.getLogger(name).log(getattr(logging, level), text)
    sys.exit(ProcessExitStatus().getStatus())
""")


def write_yaml(folder, output):
    path = folder / "discovery.yaml"
    path.write_text(f"terraform:\n  terraform_output: {output}\naccount_info: []\n")
    return path


def log_files(folder):
    return (folder / "log" / "xv.log").read_text(), (folder / "log" / "xv.alert.log").read_text()


def test_full_setup_routes_each_level_to_its_outputs(run, tmp_path):
    yaml_path = write_yaml(tmp_path, "out")
    result = run.code(DRIVER, yaml_path,
                      "xv.aws:DETAIL:detail-line", "xv:INFO:info-line", "xv.terraform:WARNING:warning-line",
                      "xv.aws:DEBUG:debug-line", "boto3:ERROR:foreign-error", "other:CRITICAL:foreign-critical")
    assert result.status == 0, result.stderr
    main_log, alert_log = log_files(tmp_path / "out")
    banner = ["", "#" * 45, "", f"xv.traffic_cutover {yaml_path} " + " ".join(
        ["xv.aws:DETAIL:detail-line", "xv:INFO:info-line", "xv.terraform:WARNING:warning-line",
         "xv.aws:DEBUG:debug-line", "boto3:ERROR:foreign-error", "other:CRITICAL:foreign-critical"]),
        "", "#" * 45, ""]
    assert result.stderr.splitlines()[:7] == banner
    # file lines carry a time stamp, then one blank, then the message
    main_msgs = [line.split(" ", 2)[2] if line.count(" ") >= 2 else "" for line in main_log.splitlines()]
    alert_msgs = [line.split(" ", 2)[2] if line.count(" ") >= 2 else "" for line in alert_log.splitlines()]
    assert main_msgs[:7] == banner and alert_msgs[:7] == banner
    assert main_msgs[7:] == ["detail-line", "info-line", "warning-line"]
    assert alert_msgs[7:] == ["warning-line"]
    # the console: INFO and up of "xv", and of a foreign logger only CRITICAL; never the status
    assert result.stderr.splitlines()[7:] == ["info-line", "warning-line", "foreign-critical"]
    # (the exact lists above also show that DEBUG and foreign records reach no file)


@pytest.mark.parametrize("records, status", [
    ([], 0),
    (["xv:WARNING:careful"], 0),
    (["xv.aws:ERROR:first", "xv:INFO:later steps still run"], 40),
    (["xv.peerlinklib:CRITICAL:worse"], 40),
    (["xv.a:ERROR:one", "xv.b:ERROR:two"], 40),
    (["elsewhere:ERROR:not ours"], 0),
])
def test_exit_status_follows_logged_errors(run, tmp_path, records, status):
    result = run.code(DRIVER, write_yaml(tmp_path, "out"), *records)
    assert result.status == status, result.stderr
    # the run goes on after an error: every record still reaches the log file
    main_log = (tmp_path / "out" / "log" / "xv.log").read_text()
    assert all(r.split(":", 2)[2] in main_log for r in records if r.startswith("xv"))


def test_second_run_appends_to_both_files(run, tmp_path):
    yaml_path = write_yaml(tmp_path, "out")
    run.code(DRIVER, yaml_path, "xv:WARNING:first-run")
    run.code(DRIVER, yaml_path, "xv:WARNING:second-run")
    for text in log_files(tmp_path / "out"):
        assert text.index("first-run") < text.index("second-run")


def test_trailing_slash_and_number_are_not_normalised(run, tmp_path):
    assert run.code(DRIVER, write_yaml(tmp_path, "out/")).status == 0
    assert (tmp_path / "out" / "log" / "xv.log").exists()  # out//log is the same folder on disk
    assert run.code(DRIVER, write_yaml(tmp_path, "2024")).status == 0
    assert (tmp_path / "2024" / "log" / "xv.alert.log").exists()


def test_error_before_configuration_leaves_status_zero(run):
    code = textwrap.dedent("""
        import logging, logging.config, sys
        import xv.logsetup
        from xv.core.ProcessExitStatus import ProcessExitStatus
        logging.getLogger("xv").error("too early")
        logging.config.dictConfig(xv.logsetup.logging_config)
        sys.exit(ProcessExitStatus().getStatus())
    """)
    result = run.code(code)
    assert result.status == 0
    # applied unchanged, the files land in the working folder
    assert (result.cwd / "xv.log").exists() and (result.cwd / "xv.alert.log").exists()


def test_console_only_configuration_never_flags(run):
    code = textwrap.dedent("""
        import logging, logging.config, sys
        import xv.logsetup
        from xv.core.ProcessExitStatus import ProcessExitStatus
        cfg = xv.logsetup.logging_config
        logging.config.dictConfig(cfg)
        cfg["handlers"]["consoleHandler"]["level"] = logging.INFO
        cfg["loggers"]["xv"]["handlers"] = ["consoleHandler"]
        logging.config.dictConfig(cfg)
        logging.getLogger("xv.quota").error("quota refused")
        sys.exit(ProcessExitStatus().getStatus())
    """)
    result = run.code(code)
    assert result.status == 0 and "quota refused" in result.stderr


def test_second_init_log_location_is_refused_and_changes_nothing(run, tmp_path):
    code = textwrap.dedent("""
        import sys
        from xv.MultiCloudCoreLib import Common
        setup = Common.initLogLocation({"terraform": {"terraform_output": "first"}})
        before = repr(setup.logging_config)
        try:
            Common.initLogLocation({"terraform": {"terraform_output": "second"}})
        except AttributeError as e:
            print(e)
        print(repr(setup.logging_config) == before)
    """)
    result = run.code(code)
    assert result.stdout.splitlines() == ["DETAIL already defined in logging module", "True"]
    assert (tmp_path / "first" / "log").is_dir() and not (tmp_path / "second").exists()


def test_missing_output_key_raises_after_detail_is_installed(run):
    code = textwrap.dedent("""
        import logging
        from xv.MultiCloudCoreLib import Common
        try:
            Common.initLogLocation({"terraform": {}})
        except KeyError as e:
            print("KeyError", e, logging.getLevelName(15), logging.DETAIL)
    """)
    assert run.code(code).stdout.strip() == "KeyError 'terraform_output' DETAIL 15"


def test_init_log_location_changes_exactly_three_values(run, tmp_path):
    code = textwrap.dedent("""
        import copy, json
        import xv.logsetup
        from xv.MultiCloudCoreLib import Common
        before = copy.deepcopy(xv.logsetup.logging_config)
        returned = Common.initLogLocation({"terraform": {"terraform_output": "out"}})
        after = returned.logging_config
        changed = []
        for name, handler in after["handlers"].items():
            for key, value in handler.items():
                if before["handlers"][name].get(key) != value:
                    changed.append([name, key, value])
        print(json.dumps([returned is xv.logsetup, changed, {k: after[k] == before[k] for k in after if k != "handlers"}]))
    """)
    import json
    same_module, changed, others = json.loads(run.code(code).stdout)
    assert same_module
    assert sorted(changed) == sorted([["logConsoleHandler", "filename", "out/log/xv.log"],
                                      ["alertHandler", "filename", "out/log/xv.alert.log"],
                                      ["logConsoleHandler", "level", 15]])
    assert all(others.values())


def test_add_logging_level_installs_and_refuses_taken_names():
    Common.addLoggingLevel("XVPROBE", 5)
    try:
        assert logging.XVPROBE == 5 and logging.getLevelName(5) == "XVPROBE"
        assert callable(logging.xvprobe)
        logger = logging.getLogger("xv.test.probe")
        records = []
        handler = logging.Handler(level=1)
        handler.emit = records.append
        logger.addHandler(handler)
        logger.setLevel(1)
        logger.xvprobe("value %s", 7)
        logger.removeHandler(handler)
        assert [(r.levelno, r.getMessage()) for r in records] == [(5, "value 7")]

        for args, text in [(("XVPROBE", 6), "XVPROBE already defined in logging module"),
                           (("XVOTHER", 6, "xvprobe"), "xvprobe already defined in logging module")]:
            with pytest.raises(AttributeError, match=f"^{text}$"):
                Common.addLoggingLevel(*args)
        setattr(logging.getLoggerClass(), "xvonlyclass", lambda self: None)
        with pytest.raises(AttributeError, match="^xvonlyclass already defined in logger class$"):
            Common.addLoggingLevel("XVONLYCLASS", 7)
        assert not hasattr(logging, "XVONLYCLASS")  # refused before any change
    finally:
        for name in ("XVPROBE", "xvprobe"):
            if hasattr(logging, name):
                delattr(logging, name)
        for name in ("xvprobe", "xvonlyclass"):
            if hasattr(logging.getLoggerClass(), name):
                delattr(logging.getLoggerClass(), name)


def test_configuration_shape():
    cfg = xv.logsetup.logging_config
    assert list(cfg["handlers"]) == ["consoleHandler", "logConsoleHandler", "alertHandler", "errorFlagHandler"]
    assert cfg["loggers"]["xv"] == {"handlers": list(cfg["handlers"]), "level": logging.DEBUG, "propagate": 0}
    assert cfg["root"] == {"handlers": ["consoleHandler"], "level": logging.CRITICAL}
    assert cfg["handlers"]["errorFlagHandler"] == {"class": "xv.core.ErrorFlagHandler.ErrorFlagHandler",
                                                   "level": logging.ERROR}
