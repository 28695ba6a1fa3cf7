"""Stand-in for the YAML loader of the platform: ``load_from_yaml`` and ``dump_to_dict``.

The file is read with PyYAML's safe loader (its C form where available). ``dump_to_dict`` hands back a plain nested dictionary in
which every key that the readers index without a guard is present (None when the file leaves it
out); keys whose readers test for their presence or have defaults are left as the file gives them.
Booleans and numbers keep their YAML types.
"""
import copy
from pathlib import Path

import yaml

# Keys that the readers index without a guard, per kind of entry.
_AZURE_SUBSCRIPTION_KEYS = ("subscription_id", "onboard_account", "hpe", "spoke_gw_size",
                            "max_hpe_performance", "vwan", "vnets")
_AZURE_VNET_KEYS = ("vnet_name", "qrvn_cidr", "use_azs", "spoke_gw_size", "hpe", "inspection",
                    "domain", "max_hpe_performance", "copy_quad_zero_route")
_AWS_ACCOUNT_KEYS = ("account_id", "regions")
_AWS_REGION_KEYS = ("region", "alias", "diy_tgw_id")
_AWS_VPC_KEYS = ("vpc_id", "spoke_gw_name", "transit_gw_name", "transit_gw_egress_name")
_VNET_CIDR_KEYS = ("arm_subscription_id", "arm_directory_id", "arm_application_id",
                   "arm_application_secret_env", "vwan")


class YamlConfig:
    """What ``load_from_yaml`` returns: the parsed document and where it came from."""

    def __init__(self, path, data):
        self.path = path
        self.data = data


def load_from_yaml(path):
    """Parses the YAML file at ``path`` (a path object or text) with the safe loader."""
    path = Path(path)
    # the C loader where PyYAML was built with it (a large file loads several times faster); the
    # same safe subset of YAML either way
    loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)
    with open(path) as f:
        data = yaml.load(f, Loader=loader)
    if data is None:
        data = {}
    if not isinstance(data, dict):
        raise ValueError(f"YAML file {path} does not hold a mapping at its top level")
    return YamlConfig(path, data)


def _fill(entry, keys):
    if isinstance(entry, dict):
        for key in keys:
            entry.setdefault(key, None)


def _entries(value):
    return value if isinstance(value, list) else []


def dump_to_dict(config):
    """The configuration as a plain dictionary with every indexed key present."""
    data = copy.deepcopy(config.data)
    terraform = data.get("terraform")
    if isinstance(terraform, dict):
        terraform.setdefault("tmp_folder_id", None)
    label = data.get("label")
    for account in _entries(data.get("account_info")):
        if not isinstance(account, dict):
            continue
        if label == "AZURE" or "subscription_id" in account:
            _fill(account, _AZURE_SUBSCRIPTION_KEYS)
            for vnet in _entries(account.get("vnets")):
                _fill(vnet, _AZURE_VNET_KEYS)
        else:
            _fill(account, _AWS_ACCOUNT_KEYS)
            for region in _entries(account.get("regions")):
                _fill(region, _AWS_REGION_KEYS)
                for vpc in _entries(region.get("vpcs") if isinstance(region, dict) else None):
                    _fill(vpc, _AWS_VPC_KEYS)
    for entry in _entries(data.get("vnet_cidr")):
        _fill(entry, _VNET_CIDR_KEYS)
    return data
