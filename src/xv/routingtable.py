"""Stand-in for the AWS route model of the platform: one route table of a VPC.

``RoutingTable(rtbId, tags)`` with the table id and its EC2 tag list ({"Key", "Value"} maps; the
"Name" tag gives the table's name). The flags the callers ask about (main, controller-managed,
spoke, public) default to those of an ordinary controller-managed table and are set by the
discovery. A deep copy is an independent table.
"""
from xv.route import hcl_quote


class RoutingTable:
    def __init__(self, rtbId, tags=None, main=False, ctrlManaged=True, spokeRtb=False, public=False,
                 az=None):
        self.id = rtbId
        self.tags = list(tags or [])
        self.name = next((t["Value"] for t in self.tags if t.get("Key") == "Name"), None)
        self.main = main
        self.ctrl_managed = ctrlManaged
        self.spoke_rtb = spokeRtb
        self.public = public
        self.az = az
        self.routes = {}
        self.count = 0
        self.subnetZoneRecords = []

    # identity and flags
    def getId(self):
        return self.id

    def getName(self):
        return self.name

    def setName(self, name):
        self.name = name

    def isMain(self):
        return self.main

    def setMain(self, main):
        self.main = main

    def getAz(self):
        return self.az

    def setAz(self, az):
        self.az = az

    def isCtrlManaged(self):
        return self.ctrl_managed

    def setCtrlManaged(self, managed):
        self.ctrl_managed = managed

    def isSpokeRtb(self):
        return self.spoke_rtb

    def setSpokeRtb(self, spoke):
        self.spoke_rtb = spoke

    def isPublic(self):
        """Public when marked so or when a route leads to an internet gateway."""
        return bool(self.public or any(str(r.target or "").startswith("igw-") for r in self.routes.values()))

    def setPublic(self, public=True):
        self.public = public

    # routes and subnets
    def add(self, route):
        """Adds a route under the key route_<n>, n counting from 1."""
        self.count += 1
        self.routes[f"route_{self.count}"] = route

    def addSubnetZoneRecord(self, record):
        self.subnetZoneRecords.append(record)

    def getSubnetZoneRecords(self):
        return self.subnetZoneRecords

    # renderings
    def getKey(self):
        """org_<id>, and for a copy staged in one zone org_<id>_<zone letter>."""
        key = f"org_{self.id}"
        if self.az:
            key += "_" + str(self.az)[-1].upper()
        return key

    def toDict(self):
        return {"name": self.name, "main": bool(self.main), "ctrl_managed": bool(self.ctrl_managed),
                "az": self.az, "routes": {k: r.toDict() for k, r in self.routes.items()}}

    def toHcl(self, outfile, ident=0):
        pad = " " * ident
        outfile.write(f"{pad}{hcl_quote(self.getKey())} = {{\n")
        outfile.write(f"{pad}  name = {hcl_quote(self.name or '')}\n")
        outfile.write(f"{pad}  main = {str(bool(self.main)).lower()}\n")
        outfile.write(f"{pad}  ctrl_managed = {str(bool(self.ctrl_managed)).lower()}\n")
        outfile.write(f"{pad}  az = {hcl_quote(self.az or '')}\n")
        outfile.write(f"{pad}  routes = {{\n")
        for key, route in self.routes.items():
            route.toHcl(outfile, ident + 4, key)
        outfile.write(f"{pad}  }}\n")
        outfile.write(f"{pad}}}\n")
