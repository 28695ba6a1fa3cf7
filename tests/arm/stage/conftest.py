"""A VNet to pre-stage and stage against the Resource Manager stand-in, and the YAML naming it."""
import pytest
import yaml

from arm.stage.stageworld import NETAPP, SECRET_ENV


@pytest.fixture
def spoke(arm):
    """VNet spoke1 (rg1) with subnets app (no table), db (on "custom"), GatewaySubnet and nfs (NetApp)."""
    vnet = arm.vnet(arm.SUB, "rg1", "spoke1", prefixes=("10.1.0.0/16",))
    custom = arm.route_table(arm.SUB, "rg1", "custom")
    arm.subnet(vnet["id"], "app", "10.1.1.0/24")
    arm.subnet(vnet["id"], "db", "10.1.2.0/24", route_table=custom["id"])
    arm.subnet(vnet["id"], "GatewaySubnet", "10.1.3.0/27")
    arm.subnet(vnet["id"], "nfs", "10.1.4.0/24", delegations=NETAPP)
    return vnet


@pytest.fixture
def write_yaml(tmp_path):
    def write(data, name="discovery.yaml"):
        path = tmp_path / name
        path.write_text(yaml.safe_dump(data, sort_keys=False) if not isinstance(data, str) else data)
        return path
    return write


@pytest.fixture
def env(arm):
    """What a command run against the stand-in needs in its environment."""
    return {**arm.env(), SECRET_ENV: arm.SECRET}
