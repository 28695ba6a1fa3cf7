"""Each ERROR line of a failing Azure call of the two CIDR commands says which VNet it concerns, on one
line, secrets masked: the line itself names it, or (where the line is the service's text alone) the
line right after it does."""
import pytest

from arm.vnetcidr.cidrworld import NEW, lines_of

SERVICE_TEXT = "refused by the test"


def error(status, code="Refused"):
    return lambda arm: arm.Error(status, code, SERVICE_TEXT)


CIDR_FAULTS = {
    # (method, path glob, answers) scripted for vnet_cidr_ops on vnet-a (hub connection conn-a, peered
    # with vnet-b); the run goes on with the other steps and ends 40
    "hub connections not looked up": ("POST", "*/Microsoft.ResourceGraph/resources", [error(400)]),
    "hub connection not deleted": ("DELETE", "*/hubVirtualNetworkConnections/conn-a", [error(409, "Conflict")]),
    "vnet not read": ("GET", "*/virtualNetworks/vnet-a", [error(500)] * 5),
    "vnet write refused": ("PUT", "*/virtualNetworks/vnet-a", [error(400)]),
    "vnet write failed": ("PUT", "*/virtualNetworks/vnet-a",
                          [lambda arm: arm.Operation("Failed", message=SERVICE_TEXT)]),
    "remote peerings not listed": ("GET", "*/virtualNetworks/vnet-b/virtualNetworkPeerings", [error(404)]),
    "remote peering not synced": ("PUT", "*/virtualNetworkPeerings/b-to-a", [error(400)]),
    "hub connection not re-created": ("PUT", "*/hubVirtualNetworkConnections/conn-a", [error(400)]),
    "vnets not listed": ("GET", "*/virtualNetworks", [error(403, "AuthorizationFailed")]),
}

SINGLE_FAULTS = {
    # the same for add_qrvn_cidr on vnet-a and its one peering a-to-b (b-to-a on vnet-b)
    "vnets not listed": ("GET", "*/virtualNetworks", [error(403, "AuthorizationFailed")]),
    "peering not read": ("GET", "*/virtualNetworkPeerings/a-to-b", [error(403, "AuthorizationFailed")]),
    "local end not deleted": ("DELETE", "*/virtualNetworkPeerings/a-to-b", [error(409, "Conflict")]),
    "remote end not deleted": ("DELETE", "*/virtualNetworkPeerings/b-to-a", [error(409, "Conflict")]),
    "vnet write refused": ("PUT", "*/virtualNetworks/vnet-a", [error(400)]),
    "vnet write failed": ("PUT", "*/virtualNetworks/vnet-a",
                          [lambda arm: arm.Operation("Failed", message=SERVICE_TEXT)]),
    "local end not re-created": ("PUT", "*/virtualNetworkPeerings/a-to-b", [error(400)]),
    "remote end not re-created": ("PUT", "*/virtualNetworkPeerings/b-to-a", [error(400)]),
}


def assert_each_error_names_the_vnet(output, vnet):
    lines = output.splitlines()
    errors = [i for i, line in enumerate(lines) if "**Error**" in line]
    assert errors, output
    assert any(SERVICE_TEXT in lines[i] for i in errors), output
    for i in errors:
        named = vnet in lines[i] or (i + 1 in errors and vnet in lines[i + 1])
        assert named, f"ERROR line without its VNet: {lines[i]!r}\n{output}"
    # the service's text on one line: none of its own lines (the SDK's "Code: ..." and "Message: ...")
    # starts a line of the output
    assert not [line for line in lines if line.startswith(("Code:", "Message:", "Exception Details"))], output


@pytest.mark.parametrize("fault", list(CIDR_FAULTS))
def test_vnet_cidr_ops_errors_name_the_vnet(world, fault):
    method, glob, answers = CIDR_FAULTS[fault]
    world.arm.on(method, glob, *[make(world.arm) for make in answers])
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    assert_each_error_names_the_vnet(r.output, "vnet-a")
    world.assert_no_secret(r)


@pytest.mark.parametrize("fault", list(SINGLE_FAULTS))
def test_add_qrvn_cidr_errors_name_the_vnet(make_world, fault):
    world = make_world(hub=False)
    method, glob, answers = SINGLE_FAULTS[fault]
    world.arm.on(method, glob, *[make(world.arm) for make in answers])
    r = world.add_cidr(world.sub, "vnet-a", NEW)
    assert r.status in (1, 40), r.output
    assert "Traceback" not in r.output
    assert_each_error_names_the_vnet(r.output, "vnet-a")
    world.assert_no_secret(r)


def test_a_recorded_connection_that_cannot_come_back_names_its_vnet(world):
    record = world.tmp / "out" / "log" / "vnet_cidr_ops-record.json"
    seen = {}
    # the record as the run writes it before the connection's delete
    world.arm.on("DELETE", "*/hubVirtualNetworkConnections/conn-a",
                 world.arm.Hook(lambda call: seen.setdefault("text", record.read_text())))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 0, r.output
    # left by a run stopped after the delete: the rerun finds the connection missing, re-creates it,
    # and the service refuses
    record.write_text(seen["text"])
    world.arm.on("GET", "*/hubVirtualNetworkConnections/conn-a", world.arm.Error(404, "NotFound", "gone"))
    world.arm.on("PUT", "*/hubVirtualNetworkConnections/conn-a", world.arm.Error(400, "Refused", SERVICE_TEXT))
    r = world.cidr_ops(world.cidr_yaml({"vnet-a": NEW}))
    assert r.status == 40, r.output
    line = lines_of(r.output, "not re-created")
    assert len(line) == 1 and "to vnet vnet-a" in line[0] and SERVICE_TEXT in line[0], r.output
    assert_each_error_names_the_vnet(r.output, "vnet-a")
