"""The vCPU quota check against the Resource Manager stand-in: the log lines, the exit status of a
command that meets a family shortage, sizes a location does not offer, and quota rows in any order."""
import logging

import pytest

from xv.arm.surveylib import SurveyLib

SIZE = "Standard_D2_v2"
FAMILY = "standardDv2Family"

DRIVER = """\
import logging.config, os, sys
import xv.logsetup
from xv.core.ProcessExitStatus import ProcessExitStatus
config = xv.logsetup.logging_config
config["handlers"]["consoleHandler"]["level"] = logging.INFO
logging.config.dictConfig(config)
from azure.mgmt.network import NetworkManagementClient
from xv.arm.res.ConfigContext import AzureCredential, armEndpoint
from xv.arm.surveylib import SurveyLib
sub, tenant, client = sys.argv[1:4]
cred = AzureCredential(sub, tenant, client, os.environ["SURVEY_TEST_SECRET"])
network = NetworkManagementClient(cred.getCSC(), sub, base_url=armEndpoint())
SurveyLib.discoverCpuQuotaInRegion(network, dict.fromkeys(sys.argv[5:], {}), cred, sys.argv[4])
sys.exit(ProcessExitStatus().getStatus())
"""


def row(name, limit, used):
    return {"name": name, "properties": {"limit": limit, "currentValue": used}}


def seed(arm, locations, rows, sizes=None):
    """VNets named by location ({"eastus": ["a", "b"]}), VM sizes and quota rows per location."""
    arm.group(arm.SUB, "rg1")
    for location, names in locations.items():
        for name in names:
            arm.vnet(arm.SUB, "rg1", name, location=location)
        arm.vm_sizes(arm.SUB, location, (sizes or {}).get(location, {SIZE: 2, "Standard_E2s_v3": 2}))
        arm.quota(arm.SUB, location, rows)


def test_family_shortage_ends_command_with_40(arm, run):
    seed(arm, {"eastus": ["a", "b", "c", "unlisted"]}, [row("cores", 10, 0), row(FAMILY, 10, 6)])
    result = run.code(DRIVER, arm.SUB, arm.TENANT, arm.CLIENT, SIZE, "a", "b", "c",
                      env={**arm.env(), "SURVEY_TEST_SECRET": arm.SECRET})
    assert result.status == 40, result.output
    assert result.stderr.splitlines() == [
        "- Discover vCPUs limit in eastus",
        "  3 Vnet(s) to be migrated in eastus, needing 12 vCPUs.",
        "  Total vCPUs quota:",
        "    limit : 10",
        "    in use: 0",
        "  **Alert** Required 12 vCPUs in eastus, only 10 left",
        "  Instance vCPUs quota:",
        "    instance: Standard_D2_v2",
        "    limit   : 10",
        "    in use  : 6",
        "  **Error** Required 12 vCPUs for Standard_D2_v2, only 4 left",
    ]
    log = (result.cwd / "xv.log").read_text()
    for text in [result.output, log]:
        assert arm.SECRET not in text and not any(t in text for t in arm.tokens)


def test_enough_quota_ends_with_0(arm, run):
    seed(arm, {"eastus": ["a"]}, [row("cores", 4, 0), row(FAMILY, 10, 6)])
    result = run.code(DRIVER, arm.SUB, arm.TENANT, arm.CLIENT, SIZE, "a",
                      env={**arm.env(), "SURVEY_TEST_SECRET": arm.SECRET})
    # available equal to required raises nothing
    assert result.status == 0, result.output
    assert "**" not in result.stderr


@pytest.fixture
def check(network, cred, logs):
    def run(*names, size=SIZE):
        SurveyLib.discoverCpuQuotaInRegion(network, dict.fromkeys(names, {}), cred, size)
        return logs.lines()
    return run


def test_each_location_with_its_own_vcpus(arm, check, logs):
    seed(arm, {"eastus": ["a", "b"], "westus": ["w"], "centralus": ["c"]},
         [row("cores", 100, 0), row(FAMILY, 100, 0)],
         sizes={"eastus": {SIZE: 2}, "westus": {"Standard_A1": 1}, "centralus": {SIZE: 4}})
    lines = check("a", "b", "w", "c", "nowhere")
    assert [l for l in lines if l.startswith(("- ", "  **", "  1", "  2"))] == [
        "- Discover vCPUs limit in eastus",
        "  2 Vnet(s) to be migrated in eastus, needing 8 vCPUs.",
        "- Discover vCPUs limit in westus",
        "  **Error** Standard_D2_v2 not offered in westus",
        "- Discover vCPUs limit in centralus",
        "  1 Vnet(s) to be migrated in centralus, needing 8 vCPUs.",
    ]
    assert logs.at(logging.ERROR) == ["  **Error** Standard_D2_v2 not offered in westus"]


@pytest.mark.parametrize("rows, expected", [
    # the regional row after the family row still counts
    ([row(FAMILY, 10, 6), row("cores", 10, 0)],
     ["  Total vCPUs quota:", "    limit : 10", "    in use: 0",
      "  Instance vCPUs quota:", "    instance: Standard_D2_v2", "    limit   : 10", "    in use  : 6"]),
    # no regional row: an alert, and the family is still checked
    ([row("standardBSFamily", 10, 0), row(FAMILY, 10, 6)],
     ["  **Alert** failed to discover quota limit for cores",
      "  Instance vCPUs quota:", "    instance: Standard_D2_v2", "    limit   : 10", "    in use  : 6"]),
    ([row("cores", 10, 0)], ["  **Alert** failed to discover quota limit for standardDv2Family"]),
])
def test_quota_rows_in_any_order(arm, check, logs, rows, expected):
    seed(arm, {"eastus": ["a"]}, rows)
    assert check("a")[2:] == expected
    assert logs.at(logging.ERROR) == []


def test_size_without_family(arm, check):
    seed(arm, {"eastus": ["a"]}, [row("cores", 10, 0)])
    assert check("a", size="Standard_E2s_v3") == [
        "- Discover vCPUs limit in eastus",
        "  1 Vnet(s) to be migrated in eastus, needing 4 vCPUs.",
        "  **Alert** failed to discover vCPU familty for Standard_E2s_v3",
    ]


def test_nothing_listed_nothing_looked_up(arm, check):
    seed(arm, {"eastus": ["a"]}, [row("cores", 10, 0)])
    before = len(arm.calls)
    assert check("b") == []
    assert [c.path for c in arm.calls[before:] if "vmSizes" in c.path or "serviceLimits" in c.path] == []


@pytest.mark.parametrize("size, family", [
    ("Standard_B2ms", "standardBSFamily"), ("Standard_B2s", "standardBSFamily"),
    ("Standard_D2_v2", "standardDv2Family"), ("Standard_DS2_v2", "standardDSv2Family"),
    ("Standard_D4_v3", "standardDv3Family"), ("Standard_D4s_v3", "standardDSv3Family"),
    ("Standard_F4s_v2", "standardFSFamily"), ("Standard_A4", "standardA0_A7Family"),
    ("Standard_D3", "standardDFamily"), ("Standard_D4_v4", "standardDFamily"), ("Standard_E2s_v3", None),
])
def test_cpu_family(size, family):
    assert SurveyLib.getCpuFamily(size) == family


def test_vcpus_of_size(arm, cred):
    seed(arm, {"eastus": []}, [], sizes={"eastus": {"Standard_A1": 1, SIZE: 2}})
    assert SurveyLib.getVCpuForISize(cred, "eastus", SIZE) == 2
    assert SurveyLib.getVCpuForISize(cred, "eastus", "standard_d2_v2") == -1
