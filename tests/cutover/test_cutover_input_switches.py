"""The cut-over's per-VPC switches as its forward run and its revert take them, run as an operator runs
the command. Every value the input check lets through is read alike by the forward run and its revert,
so the revert undoes exactly what the forward run did: SNAT switched on by the forward run is switched
off by the revert (and neither when the value says off), and AWS and the account folder are as before.
A value the two would read apart (`enable_spoke_egress` is taken by its truth forward and compared with
true by the revert), a text where a switch belongs, or a value that says one thing and is read as
another, is refused before anything changes: one line naming the key, status 1."""
import copy

import pytest
import yaml

import cutover_world as w
from fakes.controller import Answer

POLICY = {"src_ip": "10.9.0.0/16", "connection": "None", "interface": "eth0", "new_src_ip": "$private_ip",
          "protocol": "all"}
ADVERTISED = ["10.77.0.0/16"]
PLACES = {"config": "config", "account": "account_info[0]", "vpc": "account_info[0].regions[0].vpcs[0]"}


def set_switches(acc, switches):
    """Writes each (level, key) -> value of `switches` into the account's YAML."""
    data = yaml.safe_load(acc.yaml.read_text())
    account = data["account_info"][0]
    targets = {"config": data["config"], "account": account, "vpc": account["regions"][0]["vpcs"][0]}
    for (level, key), value in switches.items():
        targets[level][key] = copy.deepcopy(value)
    acc.yaml.write_text(yaml.safe_dump(data, sort_keys=False))


def account_with(make_account, switches, per_zone=False):
    """A one-VPC account whose YAML holds the switches; the controller knows the spoke's private
    address (the custom SNAT reads it). Per zone, the cut-over makes its staged copies itself."""
    acc = make_account(n_vpcs=1, n_subnets=2, staged=not per_zone)
    v = acc.world["vpcs"][0]
    acc.controller.on("get_gateway_info", Answer.ok(
        {"gw_name": w.gateway_name(v), "private_ip": "10.0.0.5", "transit_gw_name": "transit-east"}))
    set_switches(acc, {("vpc", "spoke_advertisement"): ADVERTISED, **switches})
    return acc


# ---- every accepted value: forward, then revert, undone exactly -------------------------------

# (level, key) -> value, whether the forward run and the revert both take it as on
ACCEPTED = [
    # SNAT: the single-IP SNAT of egress, the custom SNAT of egress with policies, the custom single IP
    ({("vpc", "enable_spoke_egress"): True}, True),
    ({("vpc", "enable_spoke_egress"): 1}, True),
    ({("account", "enable_spoke_egress"): 1.0}, True),
    ({("config", "enable_spoke_egress"): True, ("vpc", "enable_spoke_egress"): False}, False),
    ({("vpc", "enable_spoke_egress"): 0}, False),
    ({("config", "enable_spoke_egress"): None}, False),
    ({("vpc", "enable_spoke_egress"): 1, ("vpc", "snat_policies"): [POLICY]}, True),
    ({("config", "enable_spoke_egress"): True, ("config", "snat_policies"): [POLICY]}, True),
    ({("vpc", "enable_spoke_egress"): 0, ("vpc", "snat_policies"): [POLICY]}, False),
    ({("vpc", "customized_single_ip_snat"): True}, True),
    ({("account", "customized_single_ip_snat"): 1}, True),
    ({("vpc", "customized_single_ip_snat"): "yes"}, True),
    ({("config", "customized_single_ip_snat"): True, ("vpc", "customized_single_ip_snat"): 0}, False),
    ({("config", "customized_single_ip_snat"): None}, False),
    ({("vpc", "customized_single_ip_snat"): True, ("vpc", "enable_spoke_egress"): True}, True),
    # the subnet switch: per availability zone or whole tables
    ({("vpc", "az_affinity"): True}, True),
    ({("account", "az_affinity"): 1}, True),
    ({("vpc", "az_affinity"): "yes"}, True),
    ({("config", "az_affinity"): True, ("vpc", "az_affinity"): False}, False),
    ({("vpc", "az_affinity"): 0}, False),
    ({("config", "az_affinity"): None}, False),
    # Terraform's association blocks and import lines
    ({("vpc", "import_resources"): True}, True),
    ({("vpc", "import_resources"): 2}, True),
    ({("account", "import_resources"): "true"}, True),
    ({("vpc", "import_resources"): False}, False),
    ({("config", "import_resources"): 0}, False),
    # the spoke's advertisement from its VPC entry
    ({("vpc", "configure_spoke_advertisement"): True}, True),
    ({("account", "configure_spoke_advertisement"): 1}, True),
    ({("vpc", "configure_spoke_advertisement"): False}, False),
    ({("vpc", "configure_spoke_advertisement"): 0}, False),
    ({("vpc", "configure_spoke_advertisement"): "no"}, False),
    # the gateway names from the VPC entry (the world's spokes carry those names)
    ({("vpc", "configure_gw_name"): True}, True),
    ({("account", "configure_gw_name"): 1}, True),
    # the re-attach of --az_affinity: maximum performance asked for (on) or not, both ways alike
    ({("vpc", "max_hpe_performance"): None}, True),
    ({("vpc", "max_hpe_performance"): "true"}, True),
    ({("config", "max_hpe_performance"): False, ("vpc", "max_hpe_performance"): None}, True),
    ({("vpc", "max_hpe_performance"): False}, False),
    ({("account", "max_hpe_performance"): 0}, False),
    ({("vpc", "max_hpe_performance"): "false"}, False),
    ({("vpc", "max_hpe_performance"): "no"}, False),
]


def case_id(case):
    switches, on = case
    return ",".join(f"{level}.{key}={value!r}" for (level, key), value in switches.items()
                    if key != "snat_policies") + (",policies" if any(k == "snat_policies" for _, k in switches) else "")


def effective(switches, key, default):
    """The value the VPC's options end with: the narrowest level that gives the key."""
    for level in ("vpc", "account", "config"):
        if (level, key) in switches:
            return switches[(level, key)]
    return default


def snat_sent(acc):
    return [q["gateway_name"] for q in acc.requests("enable_snat")]


def snat_removed(acc):
    return [q["gateway_name"] for q in acc.requests("disable_snat")]


@pytest.mark.parametrize("switches, on", ACCEPTED, ids=[case_id(c) for c in ACCEPTED])
def test_a_revert_undoes_the_forward_run_for_every_accepted_value(make_account, switches, on):
    keys = {key for _, key in switches}
    per_zone = bool(effective(switches, "az_affinity", False))
    acc = account_with(make_account, switches, per_zone)
    gw = w.gateway_name(acc.world["vpcs"][0])
    tf = acc.tf(acc.world["vpcs"][0])
    options = ("--az_affinity",) if "max_hpe_performance" in keys else ()
    before, files_before = acc.snapshot(), acc.files()

    r = acc.cutover(*options)
    assert r.status == 0, r.output
    assert "Traceback" not in r.output
    snat = bool(effective(switches, "enable_spoke_egress", False)) or \
        bool(effective(switches, "customized_single_ip_snat", False))
    assert snat_sent(acc) == ([gw] if snat else [])
    if "az_affinity" in keys:
        assert (" in AZ " in r.output) == on, r.output
    if "import_resources" in keys:
        assert ("aws_route_table_association" in tf.read_text()) == on
    if "configure_spoke_advertisement" in keys:
        [advertised] = acc.requests("edit_gateway_advertised_cidr")
        assert (advertised.get("cidr") == ",".join(ADVERTISED)) == on, advertised
    if "max_hpe_performance" in keys:
        [attach] = acc.requests("attach_spoke_to_transit_gw")
        assert attach["no_max_performance"] == ("false" if on else "true")

    r = acc.cutover("--revert", *options)
    assert r.status == 0, r.output
    assert not acc.revert_json().exists()
    # SNAT switched off exactly where the forward run switched it on
    assert snat_removed(acc) == snat_sent(acc)
    if "max_hpe_performance" in keys:
        assert len({q["no_max_performance"] for q in acc.requests("attach_spoke_to_transit_gw")}) == 1
    snapshot = acc.snapshot()
    if per_zone:  # the per-zone copies the forward run made stay, unused
        snapshot, before = w.without_staged_copies(snapshot), w.without_staged_copies(before)
    assert snapshot == before
    # every file of the account folder as before (the work folder keeps the scripts a run leaves)
    files_now = acc.files()
    assert {p: files_now.get(p) for p in files_before} == files_before


# ---- values the check refuses: one line naming the key, nothing changed ------------------------

TEXT = "must be true or false (without quotes), not the text "
APART = " (the forward run would take it as true and its revert as false, so the revert would not undo it)"
MAX_HPE = "must be null or the text 'true' (maximum performance) or false, not "

# level, key, value, the line's tail after the key
REFUSED = [
    # the forward run takes these by truth as on, the revert (comparing with true) as off
    ("vpc", "enable_spoke_egress", 2, "must be true or false, not 2" + APART),
    ("config", "enable_spoke_egress", -1, "must be true or false, not -1" + APART),
    ("account", "enable_spoke_egress", 0.5, "must be true or false, not 0.5" + APART),
    ("vpc", "enable_spoke_egress", "true", TEXT + "'true'"),
    ("vpc", "enable_spoke_egress", "True", TEXT + "'True'"),
    ("config", "enable_spoke_egress", "yes", TEXT + "'yes'"),
    ("account", "enable_spoke_egress", "on", TEXT + "'on'"),
    ("vpc", "enable_spoke_egress", "false", TEXT + "'false'"),
    ("vpc", "enable_spoke_egress", None, "must be true or false, not null"),
    ("vpc", "enable_spoke_egress", [True], "must be true or false, not [True]"),
    # by truth both ways: a text that says off, or neither, a null over config's value
    ("vpc", "customized_single_ip_snat", "false", TEXT + "'false'"),
    ("account", "customized_single_ip_snat", None, "must be true or false, not null"),
    ("vpc", "az_affinity", "no", TEXT + "'no'"),
    ("config", "az_affinity", "maybe", TEXT + "'maybe'"),
    ("account", "az_affinity", None, "must be true or false, not null"),
    ("config", "import_resources", None, "must be true or false, not null"),
    ("vpc", "import_resources", "disabled", TEXT + "'disabled'"),
    # compared with true both ways: a true-like value other than true would be read as off
    ("vpc", "configure_spoke_advertisement", 2, "must be true or false, not 2"),
    ("vpc", "configure_spoke_advertisement", "yes", TEXT + "'yes'"),
    ("vpc", "configure_gw_name", "true", TEXT + "'true'"),
    ("account", "configure_gw_name", None, "must be true or false, not null"),
    # null or the text "true" only asks for maximum performance
    ("vpc", "max_hpe_performance", True, MAX_HPE + "True"),
    ("vpc", "max_hpe_performance", 1, MAX_HPE + "1"),
    ("account", "max_hpe_performance", "yes", MAX_HPE + "the text 'yes'"),
    ("config", "max_hpe_performance", "True", MAX_HPE + "the text 'True'"),
]


@pytest.mark.parametrize("level, key, value, tail", REFUSED,
                         ids=[f"{level}.{key}={value!r}" for level, key, value, _ in REFUSED])
def test_a_value_read_against_its_words_or_apart_is_refused_before_any_change(make_account, level, key, value,
                                                                               tail):
    acc = make_account(n_vpcs=1, n_subnets=2)
    set_switches(acc, {(level, key): value})
    before, files_before = acc.snapshot(), acc.files()
    r = acc.cutover("--az_affinity")
    assert (r.status, r.stdout) == (1, f"YAML File {acc.yaml}: {PLACES[level]}.{key} {tail}\n"), r.output
    assert "Traceback" not in r.output
    assert acc.requests() == []
    assert (acc.snapshot(), acc.files()) == (before, files_before)


def test_a_revert_refuses_a_value_changed_since_to_one_it_reads_apart(make_account):
    """A forward run with true; the YAML then says 2: the revert, which would leave the SNAT on, is
    refused before any change, and the revert with true again switches it off."""
    acc = account_with(make_account, {("vpc", "enable_spoke_egress"): True})
    gw = w.gateway_name(acc.world["vpcs"][0])
    before, files_before = acc.snapshot(), acc.files()
    assert acc.cutover().status == 0
    cut, files_cut = acc.snapshot(), acc.files()

    set_switches(acc, {("vpc", "enable_spoke_egress"): 2})
    r = acc.cutover("--revert")
    assert r.status == 1, r.output
    assert r.stdout.startswith(f"YAML File {acc.yaml}: {PLACES['vpc']}.enable_spoke_egress must be true or false")
    assert (acc.snapshot(), acc.files()) == (cut, files_cut)
    assert snat_removed(acc) == []

    set_switches(acc, {("vpc", "enable_spoke_egress"): True})
    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert snat_removed(acc) == [gw]
    assert acc.snapshot() == before
    files_now = acc.files()
    assert {p: files_now.get(p) for p in files_before} == files_before
