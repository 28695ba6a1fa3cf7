"""Stand-in for the Azure configuration context of the platform: the process-wide subscription
map, the credential of each subscription, and the dry-run flag.

A credential record (see ``Common.getAzureSubscriptionInfo``) names the environment variable that
holds the client secret; the secret is read from there when a credential is made and is never
logged. The Azure SDK credential classes are imported when first used.

The Resource Manager and identity endpoints are settings read at call time (``armEndpoint``,
``armAuthority``): the public cloud by default, a local stand-in in the tests and the demos. Every SDK
client is built with ``base_url=armEndpoint()`` and every credential with
``authority=armAuthority()`` and instance discovery off (``makeCredential``), so nothing asks a
public host behind the setting's back.

What this stand-in does not do: certificate credentials, managed identities, token refresh of the
``getSPC`` credential.
"""
import logging
import os

_LOG = "xv.arm.res.ConfigContext"
MANAGEMENT_SCOPE = "https://management.azure.com/.default"
DEFAULT_ARM_ENDPOINT = "https://management.azure.com"
DEFAULT_ARM_AUTHORITY = "https://login.microsoftonline.com"


def armEndpoint():
    """The Resource Manager base URL: XV_ARM_ENDPOINT, else the public cloud's."""
    return os.environ.get("XV_ARM_ENDPOINT") or DEFAULT_ARM_ENDPOINT


def armAuthority():
    """The identity authority: XV_ARM_AUTHORITY, else the public cloud's."""
    return os.environ.get("XV_ARM_AUTHORITY") or DEFAULT_ARM_AUTHORITY


def makeCredential(tenant_id, client_id, client_secret):
    """A client-secret credential against the configured authority, instance discovery off (else
    the library asks the public login host which authorities exist)."""
    from azure.identity import ClientSecretCredential
    return ClientSecretCredential(tenant_id, client_id, client_secret, authority=armAuthority(),
                                  disable_instance_discovery=True)


class _TokenCredential:
    """The credential of the compute, resource and lock clients: wraps a client-secret credential
    and carries ``token`` = {"access_token": ...} for the Resource Manager REST calls."""

    def __init__(self, csc):
        self._csc = csc
        self._token = None

    def get_token(self, *scopes, **kwargs):
        return self._csc.get_token(*scopes, **kwargs)

    @property
    def token(self):
        if self._token is None:
            self._token = {"access_token": self._csc.get_token(MANAGEMENT_SCOPE).token}
        return self._token


class AzureCredential:
    """One subscription's service-principal credential."""

    def __init__(self, sub_id, tenant_id, client_id, client_secret):
        self._sub_id = sub_id
        self._tenant_id = tenant_id
        self._client_id = client_id
        self._client_secret = client_secret
        self._csc = None
        self._spc = None

    def __repr__(self):
        return f"AzureCredential(sub_id={self._sub_id!r}, client_id={self._client_id!r})"

    def getCSC(self):
        if self._csc is None:
            self._csc = makeCredential(self._tenant_id, self._client_id, self._client_secret)
        return self._csc

    def getSPC(self):
        if self._spc is None:
            self._spc = _TokenCredential(self.getCSC())
        return self._spc

    def getSubId(self):
        return self._sub_id


class ConfigContext:
    """The process-wide Azure context: ``ConfigContext()`` always gives the same instance."""

    instance = None

    def __new__(cls):
        if cls.instance is None:
            obj = super().__new__(cls)
            obj._subscriptions = {}
            obj._dry_run = False
            cls.instance = obj
        return cls.instance

    def setSubscriptionMap(self, subscriptionMap):
        self._subscriptions = subscriptionMap

    def generateAzureCredential(self, subscriptionId):
        """The credential of a subscription from its record (or the default record "quorvane"),
        or None when there is no record or its secret variable is not set."""
        record = self._subscriptions.get(subscriptionId) or self._subscriptions.get("quorvane")
        if not record:
            return None
        secret = os.environ.get(record["secret_env"])
        if secret is None:
            logging.getLogger(_LOG).error(
                f"  **Error** environment variable {record['secret_env']} holding the client secret of "
                f"subscription {subscriptionId} is not set")
            return None
        return AzureCredential(subscriptionId, record["dir_id"], record["app_id"], secret)

    def setDryRun(self):
        self._dry_run = True

    def isDryRun(self):
        return self._dry_run
