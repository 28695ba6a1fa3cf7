"""Test machines: creation with address retries and SSH-key login, and their cleanup."""
import base64
import ssl

import pytest
import xmltodict
from cryptography import x509
from cryptography.hazmat.primitives import hashes

import xv.arm.lib.vnet_testkit as kit
from fakes.classic import ALLOCATION_FAILURE, ClassicError

XMLNS = "http://schemas.microsoft.com/ServiceHosting/2011/07/NetworkConfiguration"
VNET = "sb1---10-20-30-40"
SERVICE = "INST-1234-7"
IMAGE = "Brinnet-Azure-05282015-os-2015-05-28-West-US"


@pytest.fixture
def world(classic, monkeypatch):
    """A sandbox VNet sb1 whose last subnet is 10.1.2.0/24, the gateway image in West US, and the
    random draw fixed at 7."""
    site = {"@name": VNET, "@Location": "West US", "AddressSpace": {"AddressPrefix": "10.1.0.0/16"},
            "Subnets": {"Subnet": [{"@name": "public-1", "AddressPrefix": "10.1.1.0/24"},
                                   {"@name": "private-1", "AddressPrefix": "10.1.2.0/24"}]}}
    classic.network_config = xmltodict.unparse({"NetworkConfiguration": {
        "@xmlns": XMLNS, "VirtualNetworkConfiguration": {"VirtualNetworkSites": {"VirtualNetworkSite": site}}}
    }).encode("utf-8")
    classic.draws = []
    monkeypatch.setattr("random.randint", lambda a, b: classic.draws.append((a, b)) or 7)
    return classic


def create(logger, info=None, vnet_id="BR-1234", region="West US"):
    info = [] if info is None else info
    return kit.create_user_instance(logger, "sb1", vnet_id, region, "Small", info), info


def role_of(body):
    """The Role element of a rendered deployment, its configuration sets by type."""
    role = xmltodict.parse(body)["Deployment"]["RoleList"]["Role"]
    sets = {s["ConfigurationSetType"]: s for s in role["ConfigurationSets"]["ConfigurationSet"]}
    return role, sets


def test_created_after_two_allocation_failures(world, harness, pems, logger, lines, sleeps):
    world.outcome("Succeeded")                              # the certificate
    world.outcome(("Failed", ALLOCATION_FAILURE))
    world.outcome("InProgress", ("Failed", ALLOCATION_FAILURE))
    world.outcome("InProgress", "InProgress", "Succeeded")
    ok, info = create(logger)
    assert ok is True
    assert world.draws == [(0, 1000)]
    assert info == [{"service_name": SERVICE}, {"rsv_ip_addr": "192.0.2.10"}, {"vnet_subnet_ip": "10.1.2.6"},
                    {"virtual_network_id": VNET}]
    assert world.reserved == {"ip-" + VNET: "192.0.2.10"} and world.services == [SERVICE]
    assert sleeps == [60, 2]

    der = ssl.PEM_cert_to_DER_cert(open(pems.ssh_cert).read())
    thumbprint = x509.load_der_x509_certificate(der).fingerprint(hashes.SHA1()).hex().upper()
    assert world.certificates == [(SERVICE, base64.b64encode(der).decode("ascii"), "cer", "")]

    addresses = []
    for body in world.deployment_bodies:
        role, sets = role_of(body)
        network, linux = sets["NetworkConfiguration"], sets["LinuxProvisioningConfiguration"]
        addresses.append(network["StaticVirtualNetworkIPAddress"])
        assert linux["DisableSshPasswordAuthentication"] == "true" and "UserPassword" not in linux
        assert linux["SSH"]["PublicKeys"]["PublicKey"] == {"Fingerprint": thumbprint,
                                                           "Path": "/home/ubuntu/.ssh/authorized_keys"}
        assert (linux["HostName"], linux["UserName"]) == ("ubuntu", "ubuntu")
        endpoint = network["InputEndpoints"]["InputEndpoint"]
        assert (endpoint["Name"], endpoint["Protocol"], endpoint["Port"], endpoint["LocalPort"]) == ("SSH", "tcp", "22", "22")
        assert network["SubnetNames"]["SubnetName"] == "private-1"
        assert role["OSVirtualHardDisk"] == {
            "MediaLink": "https://brinnetstore.blob.core.windows.net/vhds/%s/%s" % (SERVICE, IMAGE),
            "SourceImageName": IMAGE}
        assert (role["RoleName"], role["RoleType"], role["RoleSize"]) == (SERVICE, "PersistentVMRole", "Small")
        whole = xmltodict.parse(body)["Deployment"]
        assert (whole["Name"], whole["DeploymentSlot"], whole["VirtualNetworkName"], whole["ReservedIPName"]) == (
            SERVICE, "production", VNET, "ip-" + VNET)
    assert addresses == ["10.1.2.4", "10.1.2.5", "10.1.2.6"]
    info_lines = lines("INFO")
    assert "try new vnet_subnet_ip: 10.1.2.5" in info_lines and "try new vnet_subnet_ip: 10.1.2.6" in info_lines
    assert info_lines[-1] == "VM is ready: " + SERVICE


def test_password_login_never_shows_the_password(world, harness, logger, caplog, capsys, sleeps):
    del harness.variables["azure_ssh_cert_path"]
    harness.variables["azure_vm_password"] = "Pw-7Zq!x2k"
    ok, _ = create(logger)
    assert ok is True
    assert "add_service_certificate" not in world.names()
    _, sets = role_of(world.deployment_bodies[0])
    linux = sets["LinuxProvisioningConfiguration"]
    assert linux["DisableSshPasswordAuthentication"] == "false" and linux["UserPassword"] == "Pw-7Zq!x2k"
    out = capsys.readouterr()
    assert "Pw-7Zq!x2k" not in caplog.text + out.out + out.err


@pytest.mark.parametrize("change, error", [
    ({"azure_ssh_cert_path": "", "azure_vm_password": ""}, "azure test-machine login is not configured. Abort ..."),
    ({"azure_ssh_cert_path": None}, "azure test-machine login is not configured. Abort ..."),
    ({"azure_cert_path": ""}, "azure account information is incomplete. Abort ..."),
    ({"azure_subscription_id": None}, "azure account information is incomplete. Abort ..."),
    ({"azure_ssh_cert_path": "/nowhere/key.crt"}, "azure test-machine certificate /nowhere/key.crt cannot be read: "),
])
def test_refused_before_any_client(world, harness, logger, lines, change, error):
    harness.variables.update(change)
    ok, info = create(logger)
    assert ok is False and info == [{"service_name": SERVICE}]
    assert len(lines("ERROR")) == 1 and lines("ERROR")[0].startswith(error)
    assert world.clients == [] and world.connections == []


@pytest.mark.parametrize("vnet_id, draw, name", [("BR-1234", 0, "INST-1234-0"), ("BR-1234", 1000, "INST-1234-1000"),
                                                  ("x-BRBR", 5, "x-INSTINST-5"), ("vnet-9", 3, "vnet-9-3")])
def test_service_names(world, harness, logger, monkeypatch, vnet_id, draw, name):
    monkeypatch.setattr("random.randint", lambda a, b: draw)
    harness.variables["azure_cert_path"] = ""
    assert create(logger, vnet_id=vnet_id)[1] == [{"service_name": name}]


@pytest.mark.parametrize("statuses, error", [
    ([("Failed", "")], "create_virtual_machine_deployment wait_for_async failed. \n"),
    ([("Failed", "Networking.SomethingElse")], "create_virtual_machine_deployment wait_for_async failed. \n"),
    (["InProgress"], "create_virtual_machine_deployment wait_for_async failed. \n"),
])
def test_only_succeeded_deploys(world, harness, logger, lines, sleeps, statuses, error):
    world.outcome("Succeeded")
    world.outcome(*statuses)
    ok, info = create(logger)
    assert ok is False and len(info) == 3
    assert lines("ERROR")[-1] == error
    assert "get_deployment_by_name" not in world.names()      # no ready wait


def test_certificate_not_added(world, harness, logger, lines):
    world.outcome(("Failed", "BadRequest"))
    ok, info = create(logger)
    assert ok is False and len(info) == 2
    assert lines("ERROR")[-1] == "add_service_certificate %s failed: BadRequest. Abort" % SERVICE
    assert "create_virtual_machine_deployment" not in world.names()


def test_gives_up_after_255_deployment_requests(world, harness, logger, lines, sleeps):
    world.outcome("Succeeded")
    for _ in range(255):
        world.outcome(("Failed", ALLOCATION_FAILURE))
    ok, info = create(logger)
    assert ok is False
    assert len(world.called("create_virtual_machine_deployment")) == 255
    assert lines("ERROR")[-1] == "Azure timeout create_virtual_machine_deployment"
    assert info[2] == {"vnet_subnet_ip": kit.int_to_ipstring(kit.ipstring_to_int("10.1.2.0") + 4 + 255)}


def test_region_hosted_service_and_request_refusals(world, harness, logger, lines, sleeps):
    world.image_location = "west us"
    assert create(logger)[0] is False
    assert lines("ERROR")[-1] == ("Vnet Region West US is different from image location west us. Please download "
                                  "Brinnet gateway image to the Vnet region storage through Brinnet Onboarding. Abort. ")
    world.image_location = "West US"

    world.on("create_hosted_service", ClassicError("Conflict"))
    ok, info = create(logger)
    assert ok is False and len(info) == 2
    assert world.reserved == {}                                # the reservation is given back
    assert lines("ERROR")[-1] == "the cloud service name %s already exists. abort" % SERVICE

    world.services.append(SERVICE)                             # an existing hosted service is used
    world.on("create_virtual_machine_deployment", ClassicError("quota exceeded"))
    assert create(logger)[0] is False
    assert world.called("create_hosted_service").__len__() == 1
    assert "hosted service  %s has been created..." % SERVICE in lines("INFO")
    request_error, trace = lines("ERROR")[-2:]
    assert request_error == "create_virtual_machine_deployment exception. \nquota exceeded"
    assert trace.startswith("Traceback") and "ClassicError: quota exceeded" in trace


def test_missing_vnet_or_image(world, harness, logger, lines):
    world.network_config = None
    assert create(logger)[0] is False
    assert lines("ERROR") == ["VNet %s does not exist. Please check again. Abort" % VNET]
    world.extra_sites.append(VNET)
    world.on("get_os_image", ClassicError("not found"))
    assert create(logger)[0] is False
    assert lines("ERROR")[-1] == "Can not load the Azure cloud gateway image " + IMAGE


# ---- cleanup ----

@pytest.fixture
def deployed(world):
    world.services.append(SERVICE)
    world.deployments[SERVICE] = {"service_name": SERVICE}
    world.reserved["ip-" + VNET] = "192.0.2.10"
    return world


def cleanup(logger, name=SERVICE):
    return kit.cleanup_vnet_resources(logger, "sb1", "West US", [{"service_name": name}])


def test_cleanup_removes_deployment_service_and_reservation(deployed, logger, lines, sleeps):
    assert cleanup(logger, " %s " % SERVICE) is True
    assert [n for n in deployed.names() if n.startswith("delete")] == [
        "delete_deployment", "delete_hosted_service", "delete_reserved_ip_address"]
    assert deployed.called("delete_deployment") == [((SERVICE, SERVICE), {"delete_vhd": True})]
    assert deployed.called("get_hosted_service_properties") == [((SERVICE, True), {})]
    assert deployed.services == [] and deployed.deployments == {} and deployed.reserved == {}
    assert lines("DEBUG")[0] == "cloud_service_name is  %s " % SERVICE
    assert "found disk %s-%s-0-201512170000.  Need to delete it...." % (SERVICE, SERVICE) in lines("INFO")
    assert lines("INFO")[-1] == "Delete reserved IP address ip-%s DONE...." % VNET
    assert sleeps == []


def test_cleanup_stops_at_the_first_refusal(deployed, logger, lines, sleeps):
    del deployed.deployments[SERVICE]          # a service without deployments
    assert cleanup(logger) is False
    assert lines("ERROR")[-1].startswith("cloud_service_name %s not found with exception Not found" % SERVICE)
    assert deployed.services == [SERVICE] and deployed.reserved

    assert cleanup(logger, "INST-other") is False
    assert lines("ERROR")[-1] == "the cloud service INST-other does not exist. abort"
    assert len(deployed.called("delete_deployment")) == 1


def test_cleanup_missing_reservation_stops_at_once(deployed, logger, lines, sleeps):
    del deployed.reserved["ip-" + VNET]
    assert cleanup(logger) is False
    assert len(deployed.called("delete_reserved_ip_address")) == 1 and sleeps == []
    assert "does not exist" in lines("ERROR")[-1]


def test_cleanup_retries(deployed, logger, lines, sleeps):
    deployed.on("list_hosted_services", ClassicError("busy 1"), ClassicError("busy 2"))
    deployed.on("delete_reserved_ip_address", ClassicError("Conflict: operation in progress"))
    assert cleanup(logger) is True
    assert lines("ERROR") == ["busy 1", "busy 2", "Conflict: operation in progress"]
    assert sleeps == [5, 5, 5]


def test_cleanup_gives_up_after_120_attempts(deployed, logger, lines, sleeps):
    deployed.on("list_hosted_services", *[ClassicError("busy")] * 120)
    assert cleanup(logger) is False
    assert len(deployed.called("list_hosted_services")) == 120 and sleeps == [5] * 120
    assert lines("ERROR")[-1] == "Timeout cleanup_vnet_resources list_hosted_services"


@pytest.mark.parametrize("key", ["azure_subscription_id", "azure_cert_path", "azure_account_name"])
def test_cleanup_refuses_empty_settings(deployed, harness, logger, lines, key):
    harness.variables[key] = ""
    assert cleanup(logger) is False
    assert lines("ERROR") == ["azure account information is incomplete. Abort ..."]
    assert deployed.clients == []
