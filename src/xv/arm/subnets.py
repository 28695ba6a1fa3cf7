"""Stand-in for the Azure subnet collection of the platform (not the AWS ``xv.subnets``).

``Subnets(vnetName)`` holds the ``Subnet`` records of one VNet in the order they were added. What
this stand-in does not do: render anything (the Azure Terraform writer, outside, walks the records).
"""


class Subnets:
    def __init__(self, vnetName):
        self.vnetName = vnetName
        self.subnets = []

    def add(self, subnet):
        self.subnets.append(subnet)

    def getVnetName(self):
        return self.vnetName

    def getSubnets(self):
        return self.subnets

    def __iter__(self):
        return iter(self.subnets)

    def __len__(self):
        return len(self.subnets)
