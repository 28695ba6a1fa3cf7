"""The cut-over's per-VPC switches as its readers take them, run as an operator runs the command:
`max_hpe_performance` asks the re-attach for maximum performance when it is null or the text "true"
and not for any other value, so a value that says yes in another form is refused before anything
changes; `enable_spoke_egress` is tested for its truth by the forward run, and the revert removes the
SNAT only where it equals true (a true-like value other than true leaves it, as that value means)."""
import pytest
import yaml

import cutover_world as w


@pytest.mark.parametrize("value, no_max_performance", [
    (None, "false"), ("true", "false"), (False, "true"), ("false", "true"), ("no", "true"), (0, "true"),
])
def test_max_hpe_performance_as_the_re_attach_takes_it(make_account, value, no_max_performance):
    acc = make_account(n_vpcs=1, n_subnets=2, vpc_options={"max_hpe_performance": value})
    r = acc.cutover("--az_affinity", "--rm_static_route")
    assert r.status == 0, r.output
    [attach] = acc.requests("attach_spoke_to_transit_gw")
    assert attach["no_max_performance"] == no_max_performance


@pytest.mark.parametrize("level, value, shown", [
    ("vpc", True, "True"), ("vpc", 1, "1"), ("vpc", "yes", "'yes'"), ("vpc", "True", "'True'"),
    ("vpc", "maybe", "'maybe'"), ("account", True, "True"), ("config", "on", "'on'"),
])
def test_a_max_hpe_performance_that_says_yes_in_another_form_is_refused(make_account, level, value, shown):
    acc = make_account(n_vpcs=1, n_subnets=2)
    data = yaml.safe_load(acc.yaml.read_text())
    account = data["account_info"][0]
    target = {"config": data["config"], "account": account, "vpc": account["regions"][0]["vpcs"][0]}[level]
    target["max_hpe_performance"] = value
    acc.yaml.write_text(yaml.safe_dump(data))
    before, files_before = acc.snapshot(), acc.files()
    r = acc.cutover("--az_affinity", "--rm_static_route")
    named = {"config": "config", "account": "account_info[0]", "vpc": "account_info[0].regions[0].vpcs[0]"}[level]
    assert (r.status, r.stdout) == (1, f"YAML File {acc.yaml}: {named}.max_hpe_performance must be null or the text "
                                       f"'true' (maximum performance) or false, not {shown}\n")
    assert acc.requests() == []
    assert (acc.snapshot(), acc.files()) == (before, files_before)


@pytest.mark.parametrize("value", [2, "true", "yes"])
def test_spoke_egress_true_like_gets_snat_that_the_revert_leaves(make_account, value):
    acc = make_account(n_vpcs=1, n_subnets=2, vpc_options={"enable_spoke_egress": value})
    gw = w.gateway_name(acc.world["vpcs"][0])
    r = acc.cutover()
    assert r.status == 0, r.output
    assert [q["gateway_name"] for q in acc.requests("enable_snat")] == [gw]
    r = acc.cutover("--revert")
    assert r.status == 0, r.output
    assert acc.requests("disable_snat") == []
    assert not acc.revert_json().exists()
