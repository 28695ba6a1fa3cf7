"""Test-only: puts a stand-in of the peering record in place while xv.res.PeerVpcRecord is not built.

Loaded at interpreter start-up by the command subprocesses of the peering tests (PYTHONPATH points
here) and imported by their conftest. It changes nothing when the real module imports.
"""
import importlib
import sys
import types


def install():
    try:
        importlib.import_module("xv.res.PeerVpcRecord")
        return
    except ImportError:
        pass

    class AccountPeeringInfo:
        def __init__(self, pcxId, localAccountId, localVpcId, localRegion, remoteAccountId, remoteVpcId,
                     remoteRegion):
            self.pcxId = pcxId
            self.localAccountId = localAccountId
            self.remoteAccountId = remoteAccountId
            self.localVpcId = localVpcId
            self.remoteVpcId = remoteVpcId
            self.localRegion = localRegion
            self.remoteRegion = remoteRegion
            self.localRoutingTables = {}
            self.remoteRoutingTables = {}

        def getPcxId(self):
            return self.pcxId

        def getLocalAccountId(self):
            return self.localAccountId

        def getLocalRegion(self):
            return self.localRegion

        def getLocalVpcId(self):
            return self.localVpcId

        def getRemoteAccountId(self):
            return self.remoteAccountId

        def getRemoteRegion(self):
            return self.remoteRegion

        def getRemoteVpcId(self):
            return self.remoteVpcId

        def setLocalPeeringRoutingTables(self, rtb):
            self.localRoutingTables = rtb

        def setRemotePeeringRoutingTables(self, rtb):
            self.remoteRoutingTables = rtb

        def toDict(self):
            return {f"{self.localAccountId}_{self.pcxId}": {
                "pcxId": self.pcxId, "localAccountId": self.localAccountId, "localRegion": self.localRegion,
                "localVpcId": self.localVpcId, "remoteAccountId": self.remoteAccountId,
                "remoteRegion": self.remoteRegion, "remoteVpcId": self.remoteVpcId,
                "localRoutingTables": self.localRoutingTables, "remoteRoutingTables": self.remoteRoutingTables}}

    module = types.ModuleType("xv.res.PeerVpcRecord")
    AccountPeeringInfo.__module__ = module.__name__
    module.AccountPeeringInfo = AccountPeeringInfo
    sys.modules[module.__name__] = module


install()
