"""The Resource Graph share of the Resource Manager stand-in (fakes.arm): the query texts xv sends,
answered from the stand-in's store.

Only known texts are answered: each template below, with every %s standing for a quoted value, must
match the whole query. A known text is then run by a small evaluator of the operators those texts use:
`Resources`, `where` with `and`, `=~` (equal, ignoring case), `contains` (substring, ignoring case),
`has` (whole term, ignoring case, as Resource Graph's term index matches), `mvexpand x=path` (one row
per element of an array; a missing value or an empty array keeps the row with null) and `project`
(dotted columns named with "_": properties.gatewayType becomes properties_gatewayType). `tags` compares
as its JSON text. Rows carry `type` and `resourceGroup` in lower case, as Resource Graph gives them.
"""
import json
import re

# The query texts of the system, %s where a value goes.
KNOWN_QUERIES = (
    # the VNet-gateway check of the discovery and the cut-over
    "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile"
    " | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '%s'"
    " | project properties.gatewayType",
    # the cleanup's gateway lookup
    "Resources | where type =~ 'Microsoft.Network/virtualNetworkGateways' | mvexpand nics=properties.networkProfile"
    " | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id =~ '%s'"
    " | project id, resourceGroup, name, properties.gatewayType, properties.ipConfigurations",
    # the cleanup's gateway-subnet check
    "Resources | where type =~ 'Microsoft.Network/virtualNetworks' | mvexpand subnet=properties.subnets"
    " | where subnet.id =~ '%s'",
    # spoke gateways already in place: network interfaces, then their VM
    "Resources | where type =~ 'Microsoft.Network/networkInterfaces' and tags contains 'Quorvane-Created-Resource'"
    " | mvexpand ipconfig=properties.ipConfigurations | where ipconfig.properties.subnet.id has '%s'",
    "Resources | where type =~ 'microsoft.compute/virtualMachines' and tags contains 'Quorvane-Created-Resource'"
    " | mvexpand nics=properties.networkProfile | mvexpand nic=nics.networkInterfaces | where nic.id =~ '%s'",
    # virtual hubs by name
    "Resources | where type =~ 'microsoft.network/virtualhubs' and name contains '%s' | project resourceGroup",
)

_PATTERNS = [re.compile("".join("[^']*" if part == "%s" else re.escape(part)
                                for part in re.split(r"(%s)", text))) for text in KNOWN_QUERIES]


class QueryError(Exception):
    """A query text the stand-in does not know."""


def is_known(query):
    return any(p.fullmatch(query) for p in _PATTERNS)


def run(query, rows):
    """The rows of `rows` (resource dicts in the Resources table's shape) that `query` selects."""
    if not is_known(query):
        raise QueryError(f"query text not known to the stand-in: {query}")
    stages = [s.strip() for s in query.split("|")]
    if stages[0] != "Resources":
        raise QueryError(f"query text not known to the stand-in: {query}")
    out = [dict(r) for r in rows]
    for stage in stages[1:]:
        verb, _, rest = stage.partition(" ")
        if verb == "where":
            out = [r for r in out if all(_test(r, c) for c in _split_and(rest))]
        elif verb == "mvexpand":
            name, _, path = rest.partition("=")
            out = [dict(r, **{name.strip(): item}) for r in out for item in _expand(_get(r, path.strip()))]
        elif verb == "project":
            columns = [c.strip() for c in rest.split(",")]
            out = [{c.replace(".", "_"): _get(r, c) for c in columns} for r in out]
        else:
            raise QueryError(f"operator {verb} not known to the stand-in")
    return out


def _split_and(text):
    return [c.strip() for c in re.split(r"\s+and\s+", text)]


_CONDITION = re.compile(r"^([\w.]+)\s+(=~|contains|has)\s+'([^']*)'$")


def _test(row, condition):
    m = _CONDITION.match(condition)
    if not m:
        raise QueryError(f"condition not known to the stand-in: {condition}")
    path, op, needle = m.groups()
    value = _get(row, path)
    if value is None:
        return False
    text = value if isinstance(value, str) else json.dumps(value)
    text, needle = text.lower(), needle.lower()
    if op == "=~":
        return text == needle
    if op == "contains":
        return needle in text
    return _has(text, needle)


def _has(text, needle):
    """Whole-term match: where the needle starts or ends with a letter or digit, the text next to it
    must not continue the term."""
    start = 0
    while True:
        i = text.find(needle, start)
        if i < 0:
            return False
        j = i + len(needle)
        before_ok = i == 0 or not needle[:1].isalnum() or not text[i - 1].isalnum()
        after_ok = j == len(text) or not needle[-1:].isalnum() or not text[j].isalnum()
        if before_ok and after_ok:
            return True
        start = i + 1


def _get(row, path):
    value = row
    for key in path.split("."):
        if not isinstance(value, dict):
            return None
        # Resource Graph property names compare without regard to case
        match = next((k for k in value if k.lower() == key.lower()), None)
        if match is None:
            return None
        value = value[match]
    return value


def _expand(value):
    if isinstance(value, list):
        return value or [None]
    return [value]
