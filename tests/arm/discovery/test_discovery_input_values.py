"""Values of the Azure discovery's input as their readers take them: a switch value its readers take
as it says runs and is written as it says (the variables file `tf_cloud` selects, the state back-end of
`enable_s3_backend`, the VNet module's flags), one they would take against its words, or that says
neither yes nor no, is one line naming the key and the value, status 1, before any request; and the
controller's address is a host name or an address, which the run writes into the Terraform variables
as it stands."""
import re

import pytest

import azure_world as aw


@pytest.mark.parametrize("section, key, value", [
    ("alert", "vnet_peering", 1),
    ("alert", "vnet_peering", 0),
    # compared with true, or taken by their truth value: a number means what it says
    ("terraform", "enable_s3_backend", 1),
    ("alert", "vcpu_limit", 0),
    ("alert", "check_gateway_existence", 0),
    # copied and read by its truth: null is off
    ("alert", "check_gateway_existence", None),
    # not a boolean: an alert, and true is used
    ("terraform", "regenerate_common_tf", "true"),
])
def test_a_switch_value_its_reader_gives_a_meaning_runs(discovery, world, section, key, value):
    doc = aw.yaml_doc(discovery.output, world)
    doc[section][key] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    assert "must be true or false" not in r.output
    assert (discovery.account("azure-dev") / "providers.tf").exists()


def discovered_with(discovery, world, key, value):
    """The account folder of a discovery run (status 0) whose terraform section sets `key` to `value`."""
    doc = aw.yaml_doc(discovery.output, world)
    doc["terraform"][key] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    return discovery.account("azure-dev")


@pytest.mark.parametrize("value, written", [
    (True, "terraform.auto.tfvars"), (1, "terraform.auto.tfvars"), ("yes", "terraform.auto.tfvars"),
    (False, "terraform.tfvars"), (None, "terraform.tfvars"), (0, "terraform.tfvars"),
])
def test_tf_cloud_selects_the_variables_file_by_its_truth(discovery, world, value, written):
    account = discovered_with(discovery, world, "tf_cloud", value)
    other = {"terraform.tfvars": "terraform.auto.tfvars", "terraform.auto.tfvars": "terraform.tfvars"}[written]
    assert (account / written).is_file() and not (account / other).exists()


@pytest.mark.parametrize("value, backend", [(True, True), (1, True), (False, False), (0, False), (None, False)])
def test_enable_s3_backend_equal_to_true_requires_main_tf_and_writes_its_backend(discovery, world, value, backend):
    """Common.isMainTfRequired and the writer's back-end block read it alike: equal to true."""
    main = discovered_with(discovery, world, "enable_s3_backend", value) / "main.tf"
    assert main.is_file() == backend
    if backend:
        assert 'backend "s3" {}' in main.read_text()


def module_setting(path, key):
    """The value text of `key = ...` in a VNet's module block, or None when the block sets none."""
    found = re.search(rf"^  {key} = (.*)$", path.read_text(), re.M)
    return found and found.group(1)


@pytest.mark.parametrize("key, value, written", [
    ("use_azs", "TRUE", "true"), ("use_azs", 0, "false"), ("use_azs", "no", "false"), ("use_azs", None, "false"),
    ("inspection", "off", "false"), ("inspection", None, "null"), ("inspection", "True", "true"),
    ("max_hpe_performance", "0", "false"), ("max_hpe_performance", True, "true"), ("max_hpe_performance", None, None),
    ("hpe", "TRUE", "true"), ("hpe", False, "false"),
])
def test_the_vnet_flags_are_written_as_they_say(discovery, world, key, value, written):
    doc = aw.yaml_doc(discovery.output, world, provider="2.23.0")  # max_hpe_performance from 2.22.3 on
    vnet = doc["account_info"][0]["vnets"][0]
    vnet.update({"hpe": True, key: value})  # max_hpe_performance is for hpe true
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    assert module_setting(discovery.account("azure-dev") / f"{vnet['vnet_name']}.tf", key) == written


@pytest.mark.parametrize("where, value, shown", [
    # read by its truth (the writer's file choice), a text that says no or neither
    (("terraform", "tf_cloud"), "false", "'false'"),
    (("terraform", "tf_cloud"), "org-workspace", "'org-workspace'"),
    # compared with true
    (("terraform", "enable_s3_backend"), "true", "'true'"),
    (("alert", "vnet_peering"), "enabled", "'enabled'"),
    # by truth
    (("alert", "check_gateway_existence"), "disabled", "'disabled'"),
    (("vnet", "copy_quad_zero_route"), "disabled", "'disabled'"),
    (("account", "onboard_account"), "no", "'no'"),
    # lower-cased text, only "true" on
    (("vnet", "use_azs"), "yes", "'yes'"),
    (("vnet", "inspection"), 1, "1"),
    (("account", "max_hpe_performance"), "on", "'on'"),
    (("vnet", "hpe"), 0, "0"),
])
def test_a_switch_value_taken_against_its_words_is_one_line_before_any_request(discovery, world, arm, where,
                                                                               value, shown):
    doc = aw.yaml_doc(discovery.output, world)
    place, key = where
    target = {"vnet": doc["account_info"][0]["vnets"][0], "account": doc["account_info"][0]}.get(place, doc.get(place))
    target[key] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    named = {"vnet": "account_info[0].vnets[0]", "account": "account_info[0]"}.get(place, place)
    shown = f" (without quotes), not the text {shown}" if isinstance(value, str) else f", not {shown}"
    assert (r.status, r.stdout) == (1, f"YAML File discovery.yaml: {named}.{key} must be true or false{shown}\n")
    assert arm.calls == []
    assert not discovery.output.exists()


@pytest.mark.parametrize("key, value", [("configure_gw_name", "enabled"), ("managed_tgw", 1),
                                        ("import_resources", "disabled"), ("az_affinity", "none")])
def test_an_aws_key_in_an_account_entry_is_not_read_here(discovery, world, key, value):
    doc = aw.yaml_doc(discovery.output, world)
    doc["account_info"][0][key] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output


@pytest.mark.parametrize("address", [
    "127.0.0.1", "127.0.0.1:8443", "localhost", "ctrl-1.example.internal.", "[::1]:443", "::1", "[2001:db8::1]",
    "ctrl_1.corp.example", "контроллер.пример", "xn--h1aaxeidhbbi.xn--e1afmkfd:8443", "[fe80::1%25eth0]:443",
    "fe80::1%eth0",
    # the longest host name there is
    ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])])
def test_a_host_name_or_address_is_written_into_the_variables(discovery, world, address):
    doc = aw.yaml_doc(discovery.output, world)
    doc["quorvane"]["controller_ip"] = address
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    assert f'controller_ip = "{address}"' in (discovery.account("azure-dev") / "terraform.tfvars").read_text()


@pytest.mark.parametrize("value, shown", [
    ([], "[]"),
    (["127.0.0.1"], "['127.0.0.1']"),
    (123, "123"),
    (True, "True"),
    ({"host": "127.0.0.1"}, "{'host': '127.0.0.1'}"),
    ("", "''"),
    ("a" * 3000, "'" + "a" * 99 + "... (3002 characters)"),
    (".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 62]), "'" + "a" * 63 + "." + "b" * 35 + "... (256 characters)"),
    ("127.0.0.1/v2", "'127.0.0.1/v2'"),
    ("127.0.0.1:99999", "'127.0.0.1:99999'"),
    ("::1:443:zz", "'::1:443:zz'"),
    ("[::1", "'[::1'"),
    ("-ctrl.example", "'-ctrl.example'"),
    ("999.1.1.1", "'999.1.1.1'"),
    ("https://ctrl.example", "'https://ctrl.example'"),
    ("ctrl example", "'ctrl example'"),
    ("ctrl\u2028.example", "'ctrl\\u2028.example'"),
    ("ctrl_1.пример", "'ctrl_1.пример'"),
    # zone ids the client would read as another ("%41" is "A", "%31" is "1")
    ("fe80::1%41bc", "'fe80::1%41bc'"),
    ("[fe80::1%2531]", "'[fe80::1%2531]'"),
    ("fe80::1%25eth0", "'fe80::1%25eth0'"),
])
def test_a_controller_ip_that_is_no_host_is_one_line_before_any_request(discovery, world, arm, value, shown):
    doc = aw.yaml_doc(discovery.output, world)
    doc["quorvane"]["controller_ip"] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 1, r.output
    assert r.stdout == (f"YAML File discovery.yaml: quorvane.controller_ip must be a host name or an address "
                        f"(IPv4, IPv6), with an optional port, at most 253 characters, not {shown}\n")
    assert "Traceback" not in r.output
    assert arm.calls == []
    assert not discovery.output.exists()


@pytest.mark.parametrize("value", ["../../x", "vnet_id", 7])
def test_a_tmp_folder_id_that_makes_no_tag_runs_in_the_plain_work_folder(discovery, world, tmp_path, value):
    """Only VNET_ID and YAML_ID make a work-folder tag; any other value means none, so it never
    reaches a path and is no reason to refuse the run."""
    doc = aw.yaml_doc(discovery.output, world)
    doc["terraform"]["tmp_folder_id"] = value
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    account = discovery.account("azure-dev")
    assert (account / "tmp").is_dir() and not list((account / "tmp").glob("tmp-*"))
    assert not (tmp_path / "x").exists()
