"""Stand-in for the platform's Azure utilities (``xv.arm.lib.arm_utils``).

``get_ad_cs_credential``: a client-secret credential of a service principal, made like
``AzureCredential.getCSC`` (the configured authority, instance discovery off); None when an argument
is missing. The secret is held by the credential only, never logged.
"""
from xv.arm.res.ConfigContext import makeCredential


def get_ad_cs_credential(tenant_id, client_id, client_secret):
    """The credential of the service principal, or None when an argument is missing or empty."""
    if not tenant_id or not client_id or not client_secret:
        return None
    return makeCredential(tenant_id, client_id, client_secret)
