"""Spoke gateway records and SNAT rules."""
import copy
import logging

import pytest

from xv.res.SnatRule import SnatRule
from xv.res.SpokeRecord import Spoke
from xv.res.YamlSnatRule import YamlSnatRule

FIELDS = ["connection", "dst_ip", "dst_port", "exclude_rtb", "interface", "mark", "new_src_ip",
          "new_src_port", "protocol", "src_ip", "src_port", "apply_route_entry"]


def spoke(gw_name="", private_ip="", transit_name=""):
    s = Spoke()
    s.gw_name, s.private_ip, s.transit_name = gw_name, private_ip, transit_name
    return s


@pytest.mark.parametrize("fields, defined, level, message", [
    ({}, False, logging.ERROR, "  **Error** spoke  private_ip not found"),
    ({"gw_name": "gw"}, False, logging.ERROR, "  **Error** spoke gw private_ip not found"),
    ({"gw_name": "gw", "private_ip": "10.0.0.5"}, True, logging.ERROR,
     "  **Error** spoke gw is not attached to a transit"),
    ({"gw_name": "gw", "transit_name": "tr"}, True, logging.ERROR, "  **Error** spoke gw private_ip not found"),
    ({"gw_name": "gw", "private_ip": "10.0.0.5", "transit_name": "tr"}, True, logging.INFO, "  found tr"),
])
def test_spoke_state(fields, defined, level, message, caplog):
    s = spoke(**fields)
    assert s.isDefined() is defined
    with caplog.at_level(logging.DEBUG, logger="xv.res.SpokeRecord"):
        assert s.checkStatus() is None
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [("xv.res.SpokeRecord", level, message)]


def test_spoke_fields_and_copy():
    s = Spoke()
    assert list(vars(s)) == ["transit_name", "private_ip", "gw_name", "logger"]
    assert s.logger is logging.getLogger("xv.res.SpokeRecord")
    s.gw_name = "gw"
    twin = copy.deepcopy(s)
    assert twin.gw_name == "gw" and twin.logger is s.logger


def test_spoke_error_sets_exit_status(run):
    res = run.code("import logging.config, xv.logsetup\n"
                   "from xv.core.ProcessExitStatus import ProcessExitStatus\n"
                   "from xv.res.SpokeRecord import Spoke\n"
                   "logging.config.dictConfig(xv.logsetup.logging_config)\n"
                   "Spoke().checkStatus()\n"
                   "raise SystemExit(ProcessExitStatus().getStatus())\n")
    assert res.status == 40 and "private_ip not found" in (run.cwd / "xv.alert.log").read_text()


def test_snat_rule_defaults_and_dictionary():
    rule = SnatRule()
    d = rule.getPolicyInDict()
    assert list(d) == FIELDS
    assert all(d[f] == "" for f in FIELDS[:-1]) and d["apply_route_entry"] is False
    d["src_ip"] = "10.0.0.0/8"
    assert rule.src_ip == "10.0.0.0/8" and rule.getPolicyInDict() is d
    positional = SnatRule(*[f"v{i}" for i in range(11)], "true")
    assert [getattr(positional, f) for f in FIELDS] == [f"v{i}" for i in range(11)] + [True]
    with pytest.raises(TypeError):
        SnatRule(*range(13))
    with pytest.raises(TypeError):
        SnatRule(colour="red")
    assert vars(copy.deepcopy(rule)) == vars(rule)


@pytest.mark.parametrize("value, expected", [
    ("true", True), (True, True), ("True", False), ("false", False), (False, False), (1, False), (None, False),
])
def test_apply_route_entry(value, expected):
    assert SnatRule(apply_route_entry=value).apply_route_entry is expected


def test_default_policies():
    assert list(YamlSnatRule.DEFAULT_POLICY.items()) == [
        ("connection", "None"), ("interface", "eth0"), ("new_src_ip", "$private_ip"), ("protocol", "all"),
        ("src_ip", "0.0.0.0/0"), ("apply_route_entry", "true")]
    assert list(YamlSnatRule.DEFAULT_SINGLE_IP_SNAT_POLICY.items()) == [
        ("connection", "None"), ("interface", "eth0"), ("new_src_ip", "$private_ip"), ("protocol", "all"),
        ("dst_ip", "0.0.0.0/0"), ("apply_route_entry", "true")]
    one = YamlSnatRule.composeDefaultPolicy("10.1.0.0/16")
    two = YamlSnatRule.composeDefaultPolicy(srcIp="10.2.0.0/16")
    assert list(one) == list(YamlSnatRule.DEFAULT_POLICY) and one["src_ip"] == "10.1.0.0/16"
    one["interface"] = "eth1"
    assert two["interface"] == "eth0" and YamlSnatRule.DEFAULT_POLICY["src_ip"] == "0.0.0.0/0"
    assert YamlSnatRule.DEFAULT_POLICY["interface"] == "eth0"

    rule = YamlSnatRule(one).returnSnatRule(spoke("gw", "10.0.0.5", "tr"))
    assert vars(rule) == {"connection": "None", "dst_ip": "", "dst_port": "", "exclude_rtb": "",
                          "interface": "eth1", "mark": "", "new_src_ip": "10.0.0.5", "new_src_port": "",
                          "protocol": "all", "src_ip": "10.1.0.0/16", "src_port": "", "apply_route_entry": True}
    assert one["new_src_ip"] == "$private_ip"           # the YAML policy is never changed


def test_yaml_values_resolved_from_the_spoke_record(caplog):
    policy = {"src_ip": "$gw_name", "dst_ip": "$transit_name", "mark": "$nope", "protocol": "$",
              "dst_port": 443, "apply_route_entry": True, "exclude_rtb": ["rtb-1"]}
    with caplog.at_level(logging.DEBUG, logger="xv.res.YamlSnatRule"):
        rule = YamlSnatRule(policy).returnSnatRule(spoke("gw", "10.0.0.5", "tr"))
    assert (rule.src_ip, rule.dst_ip, rule.mark, rule.protocol, rule.dst_port, rule.apply_route_entry,
            rule.exclude_rtb) == ("gw", "tr", "$nope", "$", 443, True, ["rtb-1"])
    assert [(r.levelno, r.getMessage()) for r in caplog.records] == [
        (logging.ERROR, "**Error** unknown snat_policy attribute value $nope"),
        (logging.ERROR, "**Error** unknown snat_policy attribute value $")]
    empty = YamlSnatRule({}).returnSnatRule(spoke())
    assert vars(empty) == vars(SnatRule())
    with pytest.raises(TypeError):
        YamlSnatRule({"colour": "red"}).returnSnatRule(spoke())
    y = YamlSnatRule(policy)
    assert list(vars(y)) == ["yamlPolicy", "logger"] and y.yamlPolicy is policy
