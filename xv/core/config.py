"""Stand-in for the configuration schema of the platform: only the list-of-CIDR type name that the
VPC CIDR record loads."""
from typing import List

CIDRList = List[str]
