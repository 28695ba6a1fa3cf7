"""Stand-in for the Azure subnet record of the platform (not the AWS ``xv.subnet``).

``Subnet(subnet)`` keeps the Azure SDK's subnet model as it was listed, and ``setProvider`` the
Terraform provider alias of its subscription. What this stand-in does not do: render Terraform text
or import lines (the Azure Terraform writer, outside, does that from the model and the alias).
"""


class Subnet:
    def __init__(self, subnet):
        self.subnet = subnet
        self.provider = None

    def setProvider(self, provider):
        self.provider = provider

    def getProvider(self):
        return self.provider

    def getSubnet(self):
        return self.subnet

    def getName(self):
        return self.subnet.name

    def getId(self):
        return self.subnet.id
