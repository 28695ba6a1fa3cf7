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
