"""xv: moves the networking of AWS VPCs and Azure VNets under a controller-run transit network."""


def remember_secret(value):
    """Adds a secret (non-empty text) to the process's known secrets, ``xv._secrets``, which every
    log line, console line and error text shows masked."""
    if not isinstance(value, str) or not value:
        return
    store = globals().get("_secrets")
    if store is None:
        store = globals()["_secrets"] = []
    if value not in store:
        store.append(value)
