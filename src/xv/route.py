"""Stand-in for the AWS route model of the platform: one route of a route table.

Built from a route entry as EC2's ``describe_route_tables`` returns it. Only what the callers read is
kept: the destination (``dest``), the target (``target``) and the entry itself.
"""

# Entry keys naming a route's destination, in the order they are looked at.
_DEST_KEYS = ("DestinationCidrBlock", "DestinationIpv6CidrBlock", "DestinationPrefixListId")
# Entry keys naming a route's target, in the order they are looked at.
_TARGET_KEYS = ("VpcPeeringConnectionId", "TransitGatewayId", "NatGatewayId", "GatewayId",
                "NetworkInterfaceId", "InstanceId", "LocalGatewayId", "CarrierGatewayId",
                "EgressOnlyInternetGatewayId", "CoreNetworkArn")


def hcl_quote(value):
    """``value`` as an HCL quoted string (escapes and doubled template introducers)."""
    text = str(value)
    text = (text.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n")
            .replace("\r", "\\r").replace("\t", "\\t").replace("${", "$${").replace("%{", "%%{"))
    return f'"{text}"'


def _first(entry, keys):
    for key in keys:
        value = entry.get(key)
        if value:
            return value
    return None


class Route:
    """One route: ``Route(entry, target=None)``; ``target`` overrides the one the entry names."""

    def __init__(self, route, target=None):
        self.route = route
        self.dest = _first(route, _DEST_KEYS)
        self.target = target if target is not None else _first(route, _TARGET_KEYS)

    def toDict(self):
        return {"destination": self.dest, "target": self.target}

    def toHcl(self, outfile, ident, key):
        pad = " " * ident
        outfile.write(f"{pad}{key} = {{\n")
        outfile.write(f"{pad}  destination = {hcl_quote(self.dest)}\n")
        outfile.write(f"{pad}  target = {hcl_quote(self.target)}\n")
        outfile.write(f"{pad}}}\n")
