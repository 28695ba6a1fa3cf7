"""Helpers of the cut-over library tests: the configuration context's credentials, the settings
dictionary and the options the cut-over command hands the library."""
import types

SECRET_ENV = "XV_TEST_ARM_SECRET"
DEFAULT = "prestage"  # the "default_route_table" setting: the table is "vnet.a-prestage"


def grant(*subscriptions):
    """The configuration context's credential records: one per subscription, the stand-in's principal."""
    from xv.arm.res.ConfigContext import ConfigContext
    import fakes.arm as fake

    record = {"secret_env": SECRET_ENV, "app_id": fake.ArmFake.CLIENT, "dir_id": fake.ArmFake.TENANT}
    ConfigContext().setSubscriptionMap({s: dict(record, sub_id=s) for s in subscriptions})


def settings(default=DEFAULT):
    return {"default_route_table": default, "subscriptionId": "00000000-0000-0000-0000-000000000001",
            "subscriptionInfo": {"alias": "sub_a"}}


def args(revert):
    return types.SimpleNamespace(revert=revert)


