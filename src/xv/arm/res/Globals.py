"""Stand-in for the Azure process settings of the platform: the account and work folders, the
dry-run flag, and the controller settings the cut-over library reads.

The folders follow the AWS layout: the work folder is <account folder>/tmp without a tag and
<account folder>/tmp/tmp-<tag> with one.
"""


class Globals:
    """Class-level Azure settings."""

    accountPath = ""
    tmpPath = ""
    relativeTmpPath = ""
    dryRun = False
    # read by the cut-over library when it attaches a spoke to its security domain: the spoke
    # VNet's settings ("configure_gw_name", "domain", "spoke_gw_name"), the controller's full API
    # endpoint URL (".../v1/api", posted to unchanged) and the controller session id
    yaml = {}
    api_ep_url = None
    CID = None

    @classmethod
    def setupAccountPath(cls, accountPath, tmpFolderTag=None):
        """Records the account folder and derives the work folder from the tag."""
        cls.accountPath = accountPath
        cls.relativeTmpPath = "tmp" if tmpFolderTag is None else f"tmp/tmp-{tmpFolderTag}"
        cls.tmpPath = f"{accountPath}/{cls.relativeTmpPath}"

    @classmethod
    def getAccountPath(cls):
        return cls.accountPath

    @classmethod
    def getTmpPath(cls):
        return cls.tmpPath

    @classmethod
    def getRelativeTmpPath(cls):
        return cls.relativeTmpPath

    @classmethod
    def setDryRun(cls, dryRun=True):
        cls.dryRun = dryRun

    @classmethod
    def getDryRun(cls):
        return cls.dryRun
