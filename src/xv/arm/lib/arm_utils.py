"""Stand-in for the platform's Azure utilities (``xv.arm.lib.arm_utils``).

``get_ad_cs_credential``: a client-secret credential of a service principal, made like
``AzureCredential.getCSC`` (the configured authority, instance discovery off); None when an argument
is missing. The secret is held by the credential only, never logged.
"""
from xv.arm.res.ConfigContext import makeCredential


def get_ad_cs_credential(tenant_id, client_id, client_secret):
    """The credential of the service principal, or None when an argument is missing or empty."""
    if not tenant_id or not client_id or not client_secret:
        return None
    return makeCredential(tenant_id, client_id, client_secret)


# ---- staging: credential check, VNets, route tables of rt.json, spoke-gateway subnets -------------
#
# Every client is built against the configured Resource Manager endpoint. Route tables made here carry
# the maker's tag; a table is dropped only when it carries that tag and no subnet uses it. The
# spoke-gateway subnet takes the first free /28 of the VNet's last address prefix. A failing call for
# one route table is an ERROR naming the table (its first line; the process's log filter masks every
# known secret) and the next table is handled.

import ipaddress  # noqa: E402
import logging  # noqa: E402

from azure.core.exceptions import ResourceNotFoundError  # noqa: E402
from azure.mgmt.network import NetworkManagementClient  # noqa: E402

from xv.arm.res.ConfigContext import armEndpoint, armScope  # noqa: E402

MAKER_TAG = "Quorvane-Created-Resource"
MAKER_VALUE = "Do-Not-Delete-Quorvane-Created-Resource"
SPOKE_SUBNET = "quorvane-spoke-gw-subnet"
SPOKE_PREFIX_LENGTH = 28

_log = logging.getLogger("xv.arm.lib.arm_utils")


def _network(subscription_id, credential):
    return NetworkManagementClient(credential, subscription_id, base_url=armEndpoint(), credential_scopes=[armScope()])


def get_ad_sp_credential(tenant_id, client_id, client_secret):
    """The service principal's client-secret credential (configured authority, instance discovery off)."""
    return makeCredential(tenant_id, client_id, client_secret)


def _check_cred_id(subscription_id, credentials):
    """True when the credential obtains a Resource Manager token; the failure itself is not shown."""
    try:
        credentials.get_token(armScope())
    except Exception:
        return False
    return True


def get_all_vnets(subscription_id, credential):
    """Every VNet of the subscription, in the service's order."""
    return list(_network(subscription_id, credential).virtual_networks.list_all())


def _failure(e):
    """The first line of a failure's text, its line breaks escaped (the log filter masks secrets)."""
    lines = [line.strip() for line in str(e).splitlines() if line.strip()]
    text = lines[0] if lines else type(e).__name__
    return text.replace("\r", "\\r").replace("\n", "\\n")


def _tables(routeTables):
    """(resource group, table entry) pairs of {"<rg>": [{"name", "location", "routes": [...]}]}."""
    for rg, entries in routeTables.items():
        for entry in entries:
            yield rg, entry


def _get_table(client, rg, name):
    try:
        return client.route_tables.get(rg, name)
    except ResourceNotFoundError:
        return None


def _made_by_us(table):
    return (table.tags or {}).get(MAKER_TAG) == MAKER_VALUE


def create_route_tables(subscription_id, credential, routeTables):
    """Creates (or updates) each table with the maker's tag; a same-named table the tool did not make
    is left alone with an ERROR."""
    client = _network(subscription_id, credential)
    for rg, entry in _tables(routeTables):
        name = entry["name"]
        try:
            existing = _get_table(client, rg, name)
        except Exception as e:
            _log.error(f"  **Error** route table {name} in {rg}: {_failure(e)} -- not created")
            continue
        if existing is not None and not _made_by_us(existing):
            _log.error(f"  **Error** route table {name} in {rg} was not made by the tool -- left unchanged")
            continue
        body = {"location": entry["location"], "routes": list(entry.get("routes") or []),
                "tags": {MAKER_TAG: MAKER_VALUE}}
        _log.info(f"  Create route table {name} in {rg}")
        try:
            client.route_tables.begin_create_or_update(rg, name, body).result()
        except Exception as e:
            _log.error(f"  **Error** route table {name} in {rg}: {_failure(e)} -- not created")


def drop_route_tables(subscription_id, credential, routeTables):
    """Deletes each table that carries the maker's tag and that no subnet uses; any other is kept
    with an ERROR."""
    client = _network(subscription_id, credential)
    for rg, entry in _tables(routeTables):
        name = entry["name"]
        try:
            _drop_table(client, rg, name)
        except Exception as e:
            _log.error(f"  **Error** route table {name} in {rg}: {_failure(e)} -- not deleted")


def _drop_table(client, rg, name):
    table = _get_table(client, rg, name)
    if table is None:
        _log.info(f"  Route table {name} not found in {rg}")
        return
    if not _made_by_us(table):
        _log.error(f"  **Error** route table {name} in {rg} was not made by the tool -- kept")
        return
    if table.subnets:
        users = [s.id.split("/")[-1] for s in table.subnets]
        _log.error(f"  **Error** route table {name} in {rg} is still used by {users} -- kept")
        return
    _log.info(f"  Delete route table {name} in {rg}")
    client.route_tables.begin_delete(rg, name).result()


def _prefixes(subnet):
    values = list(subnet.address_prefixes or []) or ([subnet.address_prefix] if subnet.address_prefix else [])
    return [ipaddress.ip_network(p, strict=False) for p in values]


def _free_prefix(vnet, subnets):
    """The first /28 of the VNet's last prefix that no subnet overlaps, or None."""
    space = ipaddress.ip_network(vnet.address_space.address_prefixes[-1], strict=False)
    if space.version != 4 or space.prefixlen > SPOKE_PREFIX_LENGTH:
        return None
    taken = [p for s in subnets for p in _prefixes(s) if p.version == 4]
    for candidate in space.subnets(new_prefix=SPOKE_PREFIX_LENGTH):
        if not any(candidate.overlaps(t) for t in taken):
            return str(candidate)
    return None


def create_spoke_subnet(subscription_id, credential, vnet):
    """Adds the spoke-gateway subnet to the VNet unless it is there."""
    client = _network(subscription_id, credential)
    rg = vnet.id.split("/")[4]
    subnets = list(client.subnets.list(rg, vnet.name))
    if any(s.name == SPOKE_SUBNET for s in subnets):
        _log.info(f"  {SPOKE_SUBNET} already in {vnet.name}")
        return
    prefix = _free_prefix(vnet, subnets)
    if prefix is None:
        _log.error(f"  **Error** no free /{SPOKE_PREFIX_LENGTH} for {SPOKE_SUBNET} in {vnet.name}")
        return
    _log.info(f"  Create {SPOKE_SUBNET} {prefix} in {vnet.name}")
    client.subnets.begin_create_or_update(rg, vnet.name, SPOKE_SUBNET, {"address_prefix": prefix}).result()


def delete_spoke_subnet(subscription_id, credential, vnet):
    """Removes the VNet's spoke-gateway subnet when it is there."""
    client = _network(subscription_id, credential)
    rg = vnet.id.split("/")[4]
    if not any(s.name == SPOKE_SUBNET for s in client.subnets.list(rg, vnet.name)):
        _log.info(f"  {SPOKE_SUBNET} not found in {vnet.name}")
        return
    _log.info(f"  Delete {SPOKE_SUBNET} in {vnet.name}")
    client.subnets.begin_delete(rg, vnet.name, SPOKE_SUBNET).result()
