"""Values of the Azure discovery's input as their readers take them: the switches that read a number
or any value (`alert.vnet_peering: 1`, a `tf_cloud` naming a workspace) run as before, and the
controller's address is a host name or an address, which the run writes into the Terraform
variables as it stands; anything else is one line naming the key, status 1, before any request."""
import pytest

import azure_world as aw


@pytest.mark.parametrize("section, key, value", [
    ("alert", "vnet_peering", 1),
    ("alert", "vnet_peering", 0),
    ("terraform", "tf_cloud", "org-workspace"),
    # compared with true, or taken by their truth value: a number means what it says
    ("terraform", "enable_s3_backend", 1),
    ("alert", "vcpu_limit", 0),
    ("alert", "check_gateway_existence", 0),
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


@pytest.mark.parametrize("value, alerted", [(True, True), (1, True), (False, False), (0, False)])
def test_vnet_peering_compared_with_true(discovery, world, arm, value, alerted):
    """The peering alert's switch is on when it equals true: the boolean or the number 1."""
    vnets = f"/subscriptions/{arm.SUB}/resourceGroups/{{}}/providers/Microsoft.Network/virtualNetworks/{{}}"
    arm.peering(vnets.format("rg1", "spoke2"), "to-bystander", vnets.format("rg9", "bystander"))
    discovery.write(world, alert={"check_gateway_existence": False, "vnet_peering": value})
    r = discovery()
    assert r.status == 0, r.output
    assert ("**Alert** vnet peering found in spoke2" in r.output) == alerted


@pytest.mark.parametrize("address", ["127.0.0.1", "127.0.0.1:8443", "localhost", "ctrl-1.example.internal.",
                                     "[::1]:443", "::1", "[2001:db8::1]",
                                     # the longest host name there is
                                     ".".join(["a" * 63, "b" * 63, "c" * 63, "d" * 61])])
def test_a_host_name_or_address_is_written_into_the_variables(discovery, world, address):
    doc = aw.yaml_doc(discovery.output, world)
    doc["quorvane"]["controller_ip"] = address
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    assert repr(address)[1:-1] in (discovery.account("azure-dev") / "terraform.tfvars").read_text()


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
    ("ctrl@evil", "'ctrl@evil'"),
    ("::1:443:zz", "'::1:443:zz'"),
    ("[::1", "'[::1'"),
    ("-ctrl.example", "'-ctrl.example'"),
    ("999.1.1.1", "'999.1.1.1'"),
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
