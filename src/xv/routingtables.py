"""Stand-in for the AWS route model of the platform: the route tables of one VPC.

``RoutingTables(vpcId)``; tables are added with ``add`` and kept in ``rTables`` (id -> table) in the
order of adding. Subnet associations map a subnet to its table; a subnet without an association of
its own belongs to the VPC's main table.
"""


class RoutingTables:
    def __init__(self, vpcId):
        self.vpcId = vpcId
        self.rTables = {}
        self.subnetRtbAssociations = {}

    def add(self, rtb):
        self.rTables[rtb.getId()] = rtb

    def get(self, rtbId):
        return self.rTables[rtbId]

    def getRoutingTableCount(self):
        return len(self.rTables)

    def addSubnetRtbAssociation(self, subnetId, rtbId):
        self.subnetRtbAssociations[subnetId] = rtbId

    def getMainRtbId(self):
        return next((rid for rid, rtb in self.rTables.items() if rtb.isMain()), None)

    def getRtbIdFromAssociation(self, subnetId):
        """The table of the subnet's own association, else the VPC's main table."""
        if subnetId in self.subnetRtbAssociations:
            return self.subnetRtbAssociations[subnetId]
        return self.getMainRtbId()

    def _name(self):
        return f"route_tables_{self.vpcId}"

    def toDict(self):
        return {self._name(): {rtb.getKey(): rtb.toDict() for rtb in self.rTables.values()}}

    def routeDict(self):
        """The removed-route map: {collection: {"org_<rtb id>": {"routes": {...}}}}."""
        return {self._name(): {rtb.getKey(): {"routes": {k: r.toDict() for k, r in rtb.routes.items()}}
                               for rtb in self.rTables.values()}}

    def toHcl(self, outfile, ident=0):
        pad = " " * ident
        outfile.write(f"{pad}{self._name()} = {{\n")
        for rtb in self.rTables.values():
            rtb.toHcl(outfile, ident + 2)
        outfile.write(f"{pad}}}\n")
