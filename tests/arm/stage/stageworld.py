"""The YAML, secrets and state views shared by the pre-staging and staging tests."""

SECRET_ENV = "XV_TEST_ARM_SECRET"
NETAPP = [{"name": "netapp", "properties": {"serviceName": "Microsoft.Netapp/volumes"}}]

def azure_yaml(arm, out, accounts, **sections):
    """An AZURE YAML whose one credential record is the stand-in's default principal."""
    data = {
        "label": "AZURE",
        "terraform": {"terraform_output": str(out), "tf_cloud": False, "module_name": "xv",
                      "enable_s3_backend": False},
        "quorvane": {"controller_ip": "127.0.0.1", "tf_controller_access": False},
        "config": {},
        "alert": {"check_gateway_existence": False},
        "prestage": {"default_route_table": "rt0"},
        "azure_cred": {"quorvane": {"arm_subscription_id": "any", "arm_directory_id": arm.TENANT,
                                    "arm_application_id": arm.CLIENT,
                                    "arm_application_secret_env": SECRET_ENV}},
        "account_info": accounts,
    }
    data.update(sections)
    return data


def table_of(arm, subnet_id):
    ref = arm.get(subnet_id)["properties"].get("routeTable")
    return ref["id"].split("/")[-1] if ref else None


def state(arm):
    """What pre-staging and staging change: route tables (with tags) and each subnet's table."""
    snap = arm.snapshot()
    tables = {k: v.get("tags") for k, v in snap.items() if v.get("type") == "Microsoft.Network/routeTables"}
    subnets = {k: (v["properties"].get("routeTable") or {}).get("id", "").lower()
               for k, v in snap.items() if v.get("type") == "Microsoft.Network/virtualNetworks/subnets"}
    return tables, subnets


# A client secret with the characters that its URL-encoded and JSON-escaped forms change.
MARK = 'Mk&"r+1 x%'

# One fault of a write each: the run finishes the change, or ends 40 and the rerun finishes it. The SDK
# retries 429, 5xx and dropped connections three more times.
FAULTS = {
    "409 conflict": lambda arm: [arm.Error(409, "Conflict", "another operation is in progress")],
    "429 once": lambda arm: [arm.Error(429, "TooManyRequests", "slow down")],
    "500 several times": lambda arm: [arm.Error(500)] * 5,
    "dropped connection": lambda arm: [arm.Drop()] * 4,
    "operation Failed": lambda arm: [arm.Operation("Failed")],
}


def every_text(res_or_texts, root):
    """A command's standard output and error, and every file below root (links not followed)."""
    from pathlib import Path
    texts = [res_or_texts.stdout, res_or_texts.stderr]
    for path in Path(root).rglob("*"):
        if path.is_file() and not path.is_symlink():
            texts.append(path.read_text(errors="replace"))
    return "\n".join(texts)


def paths_are_plain(calls):
    """No request whose path holds a "." or ".." segment or an empty one: the HTTP stack would send it
    to another resource than the one named."""
    import posixpath
    for call in calls:
        segments = call.path.split("/")[1:]
        assert "." not in segments and ".." not in segments and "" not in segments, call.path
        assert posixpath.normpath(call.path) == call.path, call.path


def secret_echoes(arm, case, read_glob, write_glob):
    """Scripts the stand-in to echo a secret (MARK is the principal's secret): the identity endpoint's
    refusal quoting it plain and URL-encoded, or the first write to write_glob refused with the bearer
    token it carried (taken from the read of read_glob before it) and the secret."""
    arm.principal(arm.TENANT, arm.CLIENT, MARK, (arm.SUB,))
    if case == "identity echoes the secret":
        from urllib.parse import quote, quote_plus
        arm.on("POST", "*/oauth2/v2.0/token",
               arm.Error(401, "invalid_client", f"bad {MARK} in client_secret={quote_plus(MARK)}&{quote(MARK)}"))
    elif case == "write echoes the token":
        def echo_token(call):
            bearer = next(v for k, v in call.headers.items() if k.lower() == "authorization")
            arm.on("PUT", write_glob, arm.Error(400, "InvalidRequest", f"you sent {bearer} and {MARK}"))
        arm.on("GET", read_glob, arm.Hook(echo_token))
