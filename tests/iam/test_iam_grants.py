"""IAMService: one statement of the controller's application policy added or removed through a new
default policy version, at most MAX_VERSIONS versions kept.

The policy lives in moto, in an account reached through an assumed role (xv.sharedlib's Common does
the STS assume_role), exactly as a caller reaches a customer account.
"""
import datetime
import json
import logging

import boto3
import pytest
from moto import mock_aws

from xv import iam_grants
from xv.sharedlib import Common

ACCOUNT_ID = "111122223333"
POLICY_ARN = f"arn:aws:iam::{ACCOUNT_ID}:policy/quorvane-app-policy"


def stmt(sid=None, action="ec2:DescribeVpcs"):
    s = {"Effect": "Allow", "Action": action, "Resource": "*"}
    if sid is not None:
        s["Sid"] = sid
    return s


def doc(*statements):
    return {"Version": "2012-10-17", "Statement": list(statements)}


class Account:
    """The customer account in moto, seen with the assumed role's credentials."""

    def __init__(self, record):
        self.record = record
        creds = Common.get_temp_creds_for_account(Common.get_role_arn(record))
        self.iam = boto3.client("iam", aws_access_key_id=creds["AccessKeyId"],
                                aws_secret_access_key=creds["SecretAccessKey"],
                                aws_session_token=creds["SessionToken"])

    def make_policy(self, *documents):
        """The application policy with one version per document; the last one is the default."""
        self.iam.create_policy(PolicyName="quorvane-app-policy", PolicyDocument=json.dumps(documents[0]))
        for d in documents[1:]:
            self.iam.create_policy_version(PolicyArn=POLICY_ARN, PolicyDocument=json.dumps(d),
                                           SetAsDefault=True)

    def versions(self):
        """{version id: is default} of every version."""
        listed = self.iam.list_policy_versions(PolicyArn=POLICY_ARN)["Versions"]
        return {v["VersionId"]: v["IsDefaultVersion"] for v in listed}

    def default(self):
        """(version id, document) of the default version."""
        vid = self.iam.get_policy(PolicyArn=POLICY_ARN)["Policy"]["DefaultVersionId"]
        got = self.iam.get_policy_version(PolicyArn=POLICY_ARN, VersionId=vid)["PolicyVersion"]
        return vid, got["Document"]


@pytest.fixture
def account():
    with mock_aws():
        yield Account({"account_id": ACCOUNT_ID, "role_name": "xv-app-role"})


@pytest.fixture
def logs(caplog):
    caplog.set_level(logging.DEBUG, logger="xv.iam_grants")
    return caplog


def lines(caplog, level):
    return [r.getMessage() for r in caplog.records if r.name == "xv.iam_grants" and r.levelno == level]


# ---- add ---------------------------------------------------------------------------------------

@pytest.mark.parametrize("sid_arg, map_sid, expected", [
    ("AllowVpcRead", None, "AllowVpcRead"),        # Sid from the argument
    (None, "FromMap", "FromMap"),                  # no argument: the statement's own Sid
    ("", "FromMap", "FromMap"),                    # an empty argument counts as none
    ("Override", "FromMap", "Override"),           # the argument wins and is written into the map
])
def test_add_appends_statement_as_new_default_version(account, logs, sid_arg, map_sid, expected):
    first = stmt("Base", "s3:GetObject")
    account.make_policy(doc(stmt("Old", "s3:ListBucket")), doc(first))
    permissions = stmt(map_sid)

    new = iam_grants.IAMService(account.record).add_permissions(permissions, sid=sid_arg)

    vid, document = account.default()
    assert new.version_id == vid and vid not in ("v1", "v2")
    assert document["Statement"] == [first, {**stmt(expected)}]
    assert permissions["Sid"] == expected            # the caller's map carries the Sid used
    assert account.versions() == {"v1": False, "v2": False, vid: True}
    assert f"Creating new version of {POLICY_ARN}" in lines(logs, logging.INFO)


@pytest.mark.parametrize("delete_oldest", [False, True])
def test_add_of_existing_sid_is_refused_and_changes_nothing(account, logs, delete_oldest):
    # five versions: the limit would allow a deletion with delete_oldest, but the Sid check comes first
    default = doc(stmt("A"), stmt("B", "s3:GetObject"), stmt("C"))
    account.make_policy(*[doc(stmt(f"S{i}")) for i in range(4)], default)
    before = account.versions()

    result = iam_grants.IAMService(account.record).add_permissions(stmt("B", "iam:PassRole"),
                                                                   delete_oldest=delete_oldest)

    assert result is False
    assert lines(logs, logging.WARNING) == ["IAM Policy already exists with SID: B"]
    assert account.versions() == before
    assert account.default() == ("v5", default)
    assert not any(m.startswith("All Policy Versions") for m in lines(logs, logging.DEBUG))


@pytest.mark.parametrize("sid_arg", [None, ""])
def test_add_without_any_sid_is_refused_before_versions_are_touched(account, logs, sid_arg):
    # a statement without Sid would match an unnamed statement, and could never be removed by Sid
    default = doc(stmt(None, "s3:ListBucket"), stmt("A"))
    account.make_policy(*[doc(stmt(f"S{i}")) for i in range(4)], default)
    before = account.versions()
    permissions = stmt(None, "iam:PassRole")

    result = iam_grants.IAMService(account.record).add_permissions(permissions, sid=sid_arg, delete_oldest=True)

    assert result is False
    assert len(lines(logs, logging.ERROR)) == 1 and "SID" in lines(logs, logging.ERROR)[0]
    assert account.versions() == before and account.default() == ("v5", default)
    assert "Sid" not in permissions
    assert not any(m.startswith("All Policy Versions") for m in lines(logs, logging.DEBUG))


def test_add_to_single_object_statement_writes_a_list(account, logs):
    only = stmt("Only", "s3:ListBucket")
    account.make_policy({"Version": "2012-10-17", "Statement": only})
    service = iam_grants.IAMService(account.record)

    assert service.add_permissions(stmt("Only", "iam:PassRole")) is False   # found inside the object
    service.add_permissions(stmt("New"))

    assert account.default()[1]["Statement"] == [only, stmt("New")]


# ---- remove -------------------------------------------------------------------------------------

def test_remove_drops_exactly_that_statement(account, logs):
    # IAM refuses two statements with one Sid, so a policy never holds a Sid twice
    a, b, c = stmt("A"), stmt("B", "s3:GetObject"), stmt("C", "s3:PutObject")
    account.make_policy(doc(a, b, c))
    service = iam_grants.IAMService(account.record)

    first = service.remove_permissions("B")
    assert account.default() == (first.version_id, doc(a, c))
    second = service.remove_permissions("C")
    assert account.default() == (second.version_id, doc(a))
    assert account.versions() == {"v1": False, first.version_id: False, second.version_id: True}
    assert lines(logs, logging.WARNING) == [] and lines(logs, logging.ERROR) == []


def test_remove_with_null_sid_drops_the_first_unnamed_statement(account):
    named, unnamed1, unnamed2 = stmt("A"), stmt(None, "s3:GetObject"), stmt(None, "s3:PutObject")
    account.make_policy(doc(named, unnamed1, unnamed2))

    iam_grants.IAMService(account.record).remove_permissions(None)

    assert account.default()[1]["Statement"] == [named, unnamed2]


def test_remove_of_sid_held_only_by_an_older_version_is_refused(account, logs):
    account.make_policy(doc(stmt("A"), stmt("Gone")), doc(stmt("A")))

    assert iam_grants.IAMService(account.record).remove_permissions("Gone", delete_oldest=True) is False

    assert lines(logs, logging.WARNING) == [
        "Permission removal failed: Default IAM Policy version does not contain permission statement "
        "with SID 'Gone'."]
    assert account.versions() == {"v1": False, "v2": True}


# ---- the version limit ----------------------------------------------------------------------------

def add_one(service, delete_oldest):
    return service.add_permissions(stmt("New"), delete_oldest=delete_oldest)


def remove_one(service, delete_oldest):
    return service.remove_permissions("Drop", delete_oldest=delete_oldest)


def policy_with_versions(account, count):
    """The policy with `count` versions, the default one holding "Keep" and "Drop"."""
    account.make_policy(*[doc(stmt(f"S{i}")) for i in range(count - 1)], doc(stmt("Keep"), stmt("Drop")))


OPERATIONS = {
    "add": (add_one, "Add permission failed: Max policies reached and deletion of oldest policy not enabled"),
    "remove": (remove_one,
               "Permission removal failed: Max policies reached and deletion of oldest policy not enabled"),
}


@pytest.mark.parametrize("op", OPERATIONS)
def test_at_max_versions_without_delete_oldest_nothing_changes(account, logs, op):
    call, refusal = OPERATIONS[op]
    policy_with_versions(account, 5)
    before = account.versions()

    assert call(iam_grants.IAMService(account.record), False) is False

    assert lines(logs, logging.WARNING) == ["Max number of policy versions exceeded."]
    assert lines(logs, logging.ERROR) == [refusal]
    assert account.versions() == before


@pytest.mark.parametrize("op", OPERATIONS)
@pytest.mark.parametrize("count, deleted", [(5, "v1"), (4, None)])
def test_with_delete_oldest_the_count_never_passes_max_versions(account, logs, op, count, deleted):
    call, _ = OPERATIONS[op]
    policy_with_versions(account, count)

    new = call(iam_grants.IAMService(account.record), True)

    # v1 is the oldest; moto's listing ends with the default version, which must never be picked
    kept = {f"v{i}": False for i in range(1, count + 1) if f"v{i}" != deleted}
    assert account.versions() == {**kept, new.version_id: True}
    deletions = [m for m in lines(logs, logging.INFO) if m.startswith("Deleting oldest policy version: ")]
    if deleted:
        assert len(deletions) == 1 and f"version_id='{deleted}'" in deletions[0]
        assert lines(logs, logging.WARNING) == ["Max number of policy versions exceeded."]
    else:
        assert deletions == [] and lines(logs, logging.WARNING) == []


def test_max_versions_is_read_from_the_module_at_each_call(account, logs, monkeypatch):
    account.make_policy(doc(stmt("A")), doc(stmt("Drop")))
    monkeypatch.setattr(iam_grants, "MAX_VERSIONS", 2)

    assert remove_one(iam_grants.IAMService(account.record), False) is False
    assert lines(logs, logging.WARNING) == ["Max number of policy versions exceeded."]


# ---- picking the oldest version -----------------------------------------------------------------
# moto lists versions in creation order with distinct dates, so listing order and age agree there.
# These small fakes of the SDK's policy resources list them out of order, with a shared creation
# date and a default version older than the rest.

class FakeVersion:
    def __init__(self, version_id, day, default=False, document=None):
        self.version_id = version_id
        self.create_date = datetime.datetime(2024, 1, day, tzinfo=datetime.timezone.utc)
        self.is_default_version = default
        self.document = document
        self.deleted = False
        self.meta = type("Meta", (), {"data": {"VersionId": version_id}})()

    def load(self):
        pass

    def delete(self):
        self.deleted = True

    def __repr__(self):
        return f"iam.PolicyVersion(version_id={self.version_id!r})"


class FakePolicy:
    def __init__(self, versions):
        self.listed = versions
        self.default_version = next(v for v in versions if v.is_default_version)
        self.versions = type("Versions", (), {"all": lambda _: iter(versions)})()
        self.meta = type("Meta", (), {"data": {"Arn": POLICY_ARN}})()
        self.created = []

    def load(self):
        pass

    def create_version(self, PolicyDocument, SetAsDefault):
        self.created.append((json.loads(PolicyDocument), SetAsDefault))
        return "new-version"


@pytest.mark.parametrize("listed, expected", [
    # newest first, as IAM lists them; the default is the oldest by date and must stay
    ([("v9", 1, True), ("v8", 9), ("v7", 8), ("v6", 7), ("v5", 6)], "v5"),
    # shuffled, two versions of the same instant: the lower version number is the older
    ([("v6", 7), ("v4", 5, True), ("v3", 3), ("v7", 8), ("v2", 3)], "v2"),
])
def test_delete_oldest_picks_the_oldest_non_default_version_by_date(monkeypatch, listed, expected):
    versions = [FakeVersion(vid, day, *flag, document=doc(stmt("A"))) for vid, day, *flag in listed]
    policy = FakePolicy(versions)
    resource = type("Resource", (), {"Policy": lambda _, arn: policy})()
    monkeypatch.setattr(iam_grants.IAMService, "iam_resource", property(lambda self: resource))

    result = iam_grants.IAMService({"account_id": ACCOUNT_ID}).add_permissions(stmt("New"), delete_oldest=True)

    assert result == "new-version"
    assert [v.version_id for v in versions if v.deleted] == [expected]
    assert policy.created == [(doc(stmt("A"), stmt("New")), True)]


# ---- account, ARN and credentials ---------------------------------------------------------------

def test_policy_arn_renders_the_account_id_as_text():
    assert iam_grants.IAMService({"account_id": 123456789012})._policy_arn == \
        "arn:aws:iam::123456789012:policy/quorvane-app-policy"
    assert iam_grants.IAMService({"account_id": ACCOUNT_ID})._policy_arn == POLICY_ARN


def test_session_is_made_once_per_instance_and_client_each_read(account, monkeypatch):
    account.make_policy(doc(stmt("A")))
    fetched = []

    class CountingCommon(Common):
        @classmethod
        def get_temp_creds_for_account(cls, role_arn):
            fetched.append(role_arn)
            return Common.get_temp_creds_for_account(role_arn)

    monkeypatch.setattr(iam_grants, "common", CountingCommon)   # looked up at call time
    service = iam_grants.IAMService(account.record)
    assert service._session is None and fetched == []           # the constructor calls nothing

    service.iam_resource
    service.add_permissions(stmt("B"))
    service.remove_permissions("B")
    assert fetched == [f"arn:aws:iam::{ACCOUNT_ID}:role/xv-app-role"]

    client = service.iam_client
    client.get_policy(PolicyArn=POLICY_ARN)                      # it acts in the assumed account
    service.iam_client
    assert len(fetched) == 3


def test_missing_policy_error_reaches_the_caller(account):
    with pytest.raises(Exception) as err:
        iam_grants.IAMService(account.record).add_permissions(stmt("A"))
    assert err.type.__name__ == "NoSuchEntityException"


def test_module_interface():
    assert iam_grants.MAX_VERSIONS == 5
    assert issubclass(iam_grants.IAMException, Exception)
    assert iam_grants.IAMException.__module__ == "xv.iam_grants"
    assert iam_grants.log is logging.getLogger("xv.iam_grants")
    assert iam_grants.common is Common
