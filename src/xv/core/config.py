"""Stand-in for the configuration-schema module of the platform: the list-of-CIDR type."""
import ipaddress


class CIDRList(list):
    """A list of CIDR texts; every entry must be a valid network (strict, host bits zero)."""

    def __init__(self, iterable=()):
        items = [str(c).strip() for c in iterable]
        for item in items:
            ipaddress.ip_network(item)
        super().__init__(items)
