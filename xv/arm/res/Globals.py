"""Stand-in for the Azure process settings of the platform: the account and work folders."""
import os


class Globals:
    """Class-level Azure settings: the account folder and the work folder inside it."""

    accountPath = None
    tmpPath = None
    relativeTmpPath = None

    @classmethod
    def setupAccountPath(cls, accountPath, tmpFolderTag=None):
        """Records the account folder and derives the work folder ("tmp" or "tmp-<tag>")."""
        cls.accountPath = accountPath
        cls.relativeTmpPath = "tmp" if not tmpFolderTag else f"tmp-{tmpFolderTag}"
        cls.tmpPath = os.path.join(accountPath, cls.relativeTmpPath)

    @classmethod
    def getAccountPath(cls):
        return cls.accountPath

    @classmethod
    def getTmpPath(cls):
        return cls.tmpPath

    @classmethod
    def getRelativeTmpPath(cls):
        return cls.relativeTmpPath
