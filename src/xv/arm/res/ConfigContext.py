"""Stand-in for the Azure configuration context of the platform: the process-wide subscription
map, the credential of each subscription, and the dry-run flag.

A credential record (see ``Common.getAzureSubscriptionInfo``) names the environment variable that
holds the client secret; the secret is read from there when a credential is made and is never
logged. The Azure SDK credential classes are imported when first used.

The Resource Manager and identity endpoints are settings read at call time (``armEndpoint``,
``armAuthority``): the public cloud by default, a local stand-in in the tests and the demos. Every SDK
client is built with ``base_url=armEndpoint()`` and ``credential_scopes=[armScope()]`` and every
credential with ``authority=armAuthority()`` and instance discovery off (``makeCredential``), so
nothing asks a public host behind the setting's back and every token is for the endpoint in force.
``MANAGEMENT_SCOPE`` is that scope too, computed when it is read.

One identity, one token: ``makeCredential`` hands out one credential per tenant, client, secret and
authority for the life of the process (of the ``ConfigContext`` singleton), so azure-identity's
token cache serves every later client and every later check of the same identity. A changed secret
for the same tenant and client makes a new credential. The secret is held by the credential alone;
the key holds a keyed digest of it. Every client secret given to ``makeCredential`` and every access
token a handed-out credential obtains joins the process's known secrets (``xv._secrets``), which the
log filter masks wherever a service echoes them.

What this stand-in does not do: certificate credentials, managed identities.
"""
import hashlib
import hmac
import logging
import os
import secrets
import threading
from urllib.parse import urlsplit

from xv import remember_secret

_LOG = "xv.arm.res.ConfigContext"
DEFAULT_ARM_ENDPOINT = "https://management.azure.com"
DEFAULT_ARM_AUTHORITY = "https://login.microsoftonline.com"


def armEndpoint():
    """The Resource Manager base URL: XV_ARM_ENDPOINT, else the public cloud's."""
    return os.environ.get("XV_ARM_ENDPOINT") or DEFAULT_ARM_ENDPOINT


def armAuthority():
    """The identity authority: XV_ARM_AUTHORITY, else the public cloud's."""
    return os.environ.get("XV_ARM_AUTHORITY") or DEFAULT_ARM_AUTHORITY


def armScope():
    """The token scope of the Resource Manager in force: the endpoint's origin and "/.default"
    ("https://management.azure.com/.default" for the public cloud)."""
    endpoint = armEndpoint()
    parts = urlsplit(endpoint)
    origin = f"{parts.scheme}://{parts.netloc}" if parts.scheme and parts.netloc else endpoint.rstrip("/")
    return origin + "/.default"


def __getattr__(name):
    # MANAGEMENT_SCOPE follows the endpoint setting: modules that read it at call time get the scope
    # in force then
    if name == "MANAGEMENT_SCOPE":
        return armScope()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


# the process's known secrets (masked in every text that leaves it)
rememberSecret = remember_secret


class SharedCredential:
    """The one credential of an identity in this process, around azure-identity's client-secret
    credential: every token it obtains joins the known secrets; ``close`` leaves it usable, since
    other clients share it (its HTTP session ends with the process)."""

    def __init__(self, credential):
        self._credential = credential

    def __repr__(self):
        return f"SharedCredential({type(self._credential).__name__})"

    def get_token(self, *scopes, **kwargs):
        token = self._credential.get_token(*scopes, **kwargs)
        rememberSecret(getattr(token, "token", None))
        return token

    def get_token_info(self, *scopes, options=None):
        if hasattr(self._credential, "get_token_info"):
            info = self._credential.get_token_info(*scopes, options=options)
        else:
            from azure.core.credentials import AccessTokenInfo
            token = self._credential.get_token(*scopes)
            info = AccessTokenInfo(token.token, token.expires_on)
        rememberSecret(getattr(info, "token", None))
        return info

    def close(self):
        """Nothing: the credential stays shared."""

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return None


_MADE_LOCK = threading.Lock()
# a process-own key, so the credential table holds no plain digest of a secret
_DIGEST_KEY = secrets.token_bytes(32)


def _credential_key(tenant_id, client_id, client_secret, authority):
    digest = hmac.new(_DIGEST_KEY, str(client_secret).encode("utf-8", "surrogatepass"), hashlib.sha256).hexdigest()
    return (str(tenant_id), str(client_id), authority, digest)


def makeCredential(tenant_id, client_id, client_secret):
    """The credential of a service principal against the configured authority, instance discovery
    off (else the library asks the public login host which authorities exist): made on the first call
    for a tenant, client, secret and authority, the same one on every later call."""
    rememberSecret(client_secret)
    authority = armAuthority()
    key = _credential_key(tenant_id, client_id, client_secret, authority)
    context = ConfigContext()
    with _MADE_LOCK:
        made = getattr(context, "_credentials", None)
        if made is None:
            made = context._credentials = {}
        found = made.get(key)
        if found is None:
            from azure.identity import ClientSecretCredential
            found = SharedCredential(ClientSecretCredential(tenant_id, client_id, client_secret, authority=authority,
                                                            disable_instance_discovery=True))
            made[key] = found
    return found


class _TokenCredential:
    """The credential of the compute, resource and lock clients: wraps the shared credential and
    carries ``token`` = {"access_token": ...} for the Resource Manager REST calls, the token in force
    for the endpoint's scope (the shared credential's cache serves it and renews it before it ends)."""

    def __init__(self, csc):
        self._csc = csc

    def get_token(self, *scopes, **kwargs):
        return self._csc.get_token(*scopes, **kwargs)

    @property
    def token(self):
        return {"access_token": self._csc.get_token(armScope()).token}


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
            obj._credentials = {}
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
