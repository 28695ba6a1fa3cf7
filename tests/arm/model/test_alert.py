"""Alert switches: filled from the YAML's alert section, the name-length and peering alerts."""
import logging
from types import SimpleNamespace

import pytest

from xv.arm.alert import Alert

DEFAULTS = {"vnet_name_length": 0, "vnet_peering": False, "vcpu_limit": False}


@pytest.fixture(autouse=True)
def fresh_table():
    """AlertTable is process state: each test starts from the defaults and leaves them behind."""
    table = Alert.AlertTable
    saved = dict(table)
    table.clear()
    table.update(DEFAULTS)
    yield table
    table.clear()
    table.update(saved)


@pytest.fixture
def alerts(caplog):
    caplog.set_level(logging.DEBUG, logger="xv.arm.alert")

    def records():
        return [(r.name, r.levelname, r.getMessage()) for r in caplog.records]
    return records


def vnet(name="vnet-app", peerings=("p",)):
    return SimpleNamespace(name=name, virtual_network_peerings=None if peerings is None else list(peerings))


def test_constants_and_defaults():
    assert (Alert.VNET_NAME_LENGTH_ALERT, Alert.VNET_PEERING, Alert.VCPU_LIMIT) == \
        ("vnet_name_length", "vnet_peering", "vcpu_limit")
    assert [k for k in vars(Alert) if k.isupper() or k == "AlertTable"] == \
        ["VNET_NAME_LENGTH_ALERT", "VNET_PEERING", "VCPU_LIMIT", "AlertTable"]


def test_missing_section_warns_and_keeps_the_table(fresh_table, alerts):
    fresh_table["vcpu_limit"] = True
    Alert.setupAlerts({"region": "x"})
    assert alerts() == [("xv.arm.alert", "WARNING", "  **Alert** 'alert'")]
    assert fresh_table == {**DEFAULTS, "vcpu_limit": True}


def test_section_is_merged_into_the_same_dict(fresh_table, alerts):
    Alert.setupAlerts({"alert": None})
    assert alerts() == [] and fresh_table == DEFAULTS
    Alert.setupAlerts({"alert": {"VNET_PEERING": True, "Check_Gateway_Existence": True}})
    Alert.setupAlerts({"alert": {"vcpu_limit": True}})
    assert Alert.AlertTable is fresh_table
    assert list(fresh_table.items()) == [("vnet_name_length", 0), ("vnet_peering", True), ("vcpu_limit", True),
                                         ("check_gateway_existence", True)]
    Alert.alertVnetPeering(vnet("vnet-x"))
    assert alerts() == [("xv.arm.alert", "WARNING", "  **Alert** vnet peering found in vnet-x")]


@pytest.mark.parametrize("limit,name,fires", [
    (10, "a" * 11, True), (10, "a" * 10, False), (0, "a" * 50, False), (-1, "a" * 50, False),
])
def test_name_length_alert(limit, name, fires, alerts):
    Alert.setupAlerts({"alert": {"vnet_name_length": limit}})
    Alert.alertVnetNameLength(vnet(name))
    expected = [("xv.arm.alert", "WARNING", f"  **Alert** vnet name {name} has more than {limit} chars")]
    assert alerts() == (expected if fires else [])


@pytest.mark.parametrize("switch,peerings,fires", [
    (True, ["p1"], True), (1, ["p1", "p2"], True), (True, [], False), (True, None, False),
    (False, ["p1"], False), ("yes", ["p1"], False),
])
def test_peering_alert(switch, peerings, fires, alerts):
    Alert.setupAlerts({"alert": {"vnet_peering": switch}})
    Alert.alertVnetPeering(vnet("vnet-p", peerings))
    assert alerts() == ([("xv.arm.alert", "WARNING", "  **Alert** vnet peering found in vnet-p")] if fires else [])


def test_only_vcpu_named_leaves_the_other_alerts_off(alerts):
    Alert.setupAlerts({"alert": {"vcpu_limit": True}})
    Alert.alertVnetNameLength(vnet("a" * 80))
    Alert.alertVnetPeering(vnet())
    assert alerts() == []


@pytest.mark.parametrize("value", ["30", True, 12.5, None])
def test_name_length_that_is_no_whole_number_is_refused(value, fresh_table, alerts):
    fresh_table["vnet_name_length"] = 20
    Alert.setupAlerts({"alert": {"vnet_name_length": value, "vnet_peering": True}})
    (name, level, message), = alerts()
    assert (name, level) == ("xv.arm.alert", "ERROR") and repr(value) in message
    assert fresh_table["vnet_name_length"] == 20 and fresh_table["vnet_peering"] is True
    Alert.alertVnetNameLength(vnet("a" * 21))
    assert len(alerts()) == 2


@pytest.mark.parametrize("section", [["vnet_peering"], "vnet_peering: true", 5])
def test_section_that_is_no_mapping_changes_nothing(section, fresh_table, alerts):
    Alert.setupAlerts({"alert": section})
    (name, level, message), = alerts()
    assert (name, level) == ("xv.arm.alert", "ERROR") and repr(section) in message
    assert fresh_table == DEFAULTS


def test_key_that_is_no_text_is_refused_alone(fresh_table, alerts):
    Alert.setupAlerts({"alert": {1: True, "vnet_peering": True}})
    (name, level, message), = alerts()
    assert level == "ERROR" and "1" in message
    assert fresh_table == {**DEFAULTS, "vnet_peering": True}
