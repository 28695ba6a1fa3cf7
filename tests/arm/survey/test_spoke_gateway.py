"""Spoke gateways already in place: the Resource Graph queries against the Resource Manager stand-in."""
import logging

import pytest

from xv.arm.surveylib import SurveyLib


TAG = {"Quorvane-Created-Resource": "true"}
NIC_QUERY = ("Resources | where type =~ 'Microsoft.Network/networkInterfaces' and tags contains "
             "'Quorvane-Created-Resource' | mvexpand ipconfig=properties.ipConfigurations | where "
             "ipconfig.properties.subnet.id has '/subscriptions/{}/resourceGroups/{}/providers/Microsoft.Network/"
             "virtualNetworks/{}/subnets/{}'")
VM_QUERY = ("Resources | where type =~ 'microsoft.compute/virtualMachines' and tags contains "
            "'Quorvane-Created-Resource' | mvexpand nics=properties.networkProfile | mvexpand "
            "nic=nics.networkInterfaces | where nic.id =~ '{}'")


def gateway_vnet(arm, nics):
    """VNet "spoke2" whose subnet "qvn-gwhp-subnet-1" holds tagged interfaces; `nics` gives, per
    interface, the tags of its VM (None: no VM)."""
    arm.group(arm.SUB, "rg1")
    vnet = arm.vnet(arm.SUB, "rg1", "spoke2")
    arm.subnet(vnet["id"], "workload", "10.0.0.0/24")
    subnet = arm.subnet(vnet["id"], "qvn-gwhp-subnet-1", "10.0.1.0/24")
    made = []
    for i, vm_tags in enumerate(nics, 1):
        vm = None if vm_tags is None else arm.vm(arm.SUB, "rg1", f"vm-{i}", tags=vm_tags)
        made.append(arm.nic(arm.SUB, "rg1", f"nic-{i}", tags=TAG, vm_id=vm and vm["id"], subnet_id=subnet["id"]))
    return made


def test_vnet_without_spoke_subnets(arm, world, cred, logs, vnet_of, graph_queries):
    assert SurveyLib.discoverSpokeGw(cred, vnet_of("rg1", "spoke1")) is False
    assert logs.lines() == ["- check if spoke1 has been migrated", "  no spoke gateway found"]
    assert graph_queries() == [NIC_QUERY.format(arm.SUB, "rg1", "spoke1", fragment)
                                  for fragment in ("quorvane-spoke-gw", "qvn-gwhp-subnet-")]


def test_gateway_vm_on_second_interface_row(arm, cred, logs, vnet_of, graph_queries):
    nics = gateway_vnet(arm, [{"env": "prod"}, TAG])
    assert SurveyLib.discoverSpokeGw(cred, vnet_of("rg1", "spoke2")) is True
    assert logs.lines() == ["- check if spoke2 has been migrated",
                            "  **Error** Vnet spoke2 already migrated, found an quorvane gateway vm-2"]
    assert logs.at(logging.ERROR) == logs.lines()[1:]
    assert graph_queries()[1:] == [
        NIC_QUERY.format(arm.SUB, "rg1", "spoke2", "qvn-gwhp-subnet-"),
        VM_QUERY.format(nics[0]["id"]),
        VM_QUERY.format(nics[1]["id"]),
    ]


@pytest.mark.parametrize("vms", [[{"env": "prod"}], [None, {"env": "prod"}]])
def test_interfaces_without_tagged_vm(arm, cred, logs, vms, vnet_of, graph_queries):
    gateway_vnet(arm, vms)
    assert SurveyLib.discoverSpokeGw(cred, vnet_of("rg1", "spoke2")) is False
    assert logs.lines()[-1] == "  no spoke gateway found"
    assert len(graph_queries()) == 2 + len(vms)
