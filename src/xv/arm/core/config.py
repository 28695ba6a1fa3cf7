"""Stand-in for the YAML loader of the platform: ``load_from_yaml`` and ``dump_to_dict``.

The file is read with PyYAML's safe loader (its C form where available). ``dump_to_dict`` hands back a plain nested dictionary in
which every key that the readers index without a guard is present (None when the file leaves it
out); keys whose readers test for their presence or have defaults are left as the file gives them.
Booleans and numbers keep their YAML types.

Before anything is built from the parsed document, its node graph is checked, and a document that
fails is refused with a ``yaml.YAMLError`` whose text never holds the values the aliases repeat:

- a key given twice in one mapping (YAML keeps the last value silently, so a switch given first as
  true and later as false would quietly end up false); a merge key (``<<``) may still be overridden;
- aliases that repeat more than ``ALIAS_REPEAT_LIMIT`` values in all (a few nested anchors can stand
  for billions of values that every reader would walk);
- an alias inside the very value it names (a value that holds itself has no end to walk).
"""
import copy
from pathlib import Path

import yaml

# How many values the aliases of one document may repeat in all (a value with everything below it
# counts in full at every alias of it). A real input repeats a few option blocks; a document past
# this is refused before anything is built from it.
ALIAS_REPEAT_LIMIT = 100_000

_MERGE_TAG = "tag:yaml.org,2002:merge"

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


class InputRefused(yaml.YAMLError):
    """A document that parses but is refused: a key given twice, aliases repeating too much."""


def _children(node):
    if isinstance(node, yaml.SequenceNode):
        return node.value
    if isinstance(node, yaml.MappingNode):
        return [part for pair in node.value for part in pair]
    return ()


def _line(node):
    return node.start_mark.line + 1


def _check_keys(loader, node):
    """A key given twice among the mapping's own pairs (merged pairs may be overridden)."""
    seen = {}
    for key_node, _ in node.value:
        if not isinstance(key_node, yaml.ScalarNode) or key_node.tag == _MERGE_TAG:
            continue
        key = loader.construct_object(key_node, deep=True)
        try:
            first = seen.setdefault(key, key_node)
        except TypeError:
            continue  # an unhashable key: the constructor's own error follows
        if first is not key_node:
            # the key last: a long key is cut at the end of the line without losing the lines
            raise InputRefused(f"a key is given twice in one mapping (line {_line(first)} and line "
                               f"{_line(key_node)}): {key!r}")


def _check_graph(loader, root):
    """Walks the composed document once, depth first without recursion: every mapping's keys,
    aliases that name a value holding them, and how many values the aliases repeat."""
    size = {}       # id(node) -> values in it, everything below it counted (aliases in full)
    path = set()    # ids of the nodes on the way down to the one at hand
    stack = [(root, False)]
    while stack:
        node, finished = stack.pop()
        key = id(node)
        if finished:
            path.discard(key)
            size[key] = 1 + sum(size[id(child)] for child in _children(node))
            continue
        if key in size:
            continue
        if key in path:
            raise InputRefused(f"the value anchored at line {_line(node)} holds an alias of itself")
        path.add(key)
        stack.append((node, True))
        if isinstance(node, yaml.MappingNode):
            _check_keys(loader, node)
        for child in reversed(_children(node)):
            if id(child) in path:
                raise InputRefused(f"the value anchored at line {_line(child)} holds an alias of itself")
            if id(child) not in size:
                stack.append((child, False))
    repeated = size[id(root)] - len(size)
    if repeated > ALIAS_REPEAT_LIMIT:
        raise InputRefused(f"its aliases repeat more than {ALIAS_REPEAT_LIMIT} values")


def load_from_yaml(path):
    """Parses the YAML file at ``path`` (a path object or text) with the safe loader."""
    path = Path(path)
    # the C loader where PyYAML was built with it (a large file loads several times faster); the
    # same safe subset of YAML either way
    with open(path) as f:
        loader = getattr(yaml, "CSafeLoader", yaml.SafeLoader)(f)
        try:
            # composed first and checked, then built: nothing is built from a refused document
            node = loader.get_single_node()
            data = None
            if node is not None:
                _check_graph(loader, node)
                data = loader.construct_document(node)
        finally:
            loader.dispose()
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
