"""Stand-in for the AWS-side helper library: the AWS `Common`.

A subclass of the cross-cloud `Common` of ``xv.MultiCloudCoreLib``; the AWS modules (Terraform
writer, AWS operations, peering library, commands, IAM grants) call it as ``common``. It gives role
ARNs and temporary role credentials, EC2, S3, IAM and Service Quotas handles, the S3 store settings,
the option readers that fill the AWS settings maps, the log banners, and an account-folder set-up
that ends in ``xv.res.Globals.Globals.setupAccountPath``.

Every boto3 handle is made with boto3's default endpoint settings, so ``AWS_ENDPOINT_URL`` reaches a
local stand-in of AWS in tests.

Handles and role credentials are made once and kept for the process in the class attribute
``_handles``: a role's temporary credentials until ``CREDENTIAL_MARGIN`` seconds before they expire,
an EC2/S3 resource or a client per service, region and credentials (so per account and region). A
handle answers nothing by itself, so keeping it serves no stale data; the key also holds the boto3
factory and the endpoint setting, so a patched ``boto3`` or another ``AWS_ENDPOINT_URL`` gets its own
handles. ``forgetHandles`` drops them all.

Layout of the AWS YAML (see examples/aws.yaml)::

    terraform:
      terraform_output: ./output        # account folders: <terraform_output>/<account_id>
      tmp_folder_id: YAML_ID            # VPC_ID | YAML_ID | anything else: no tag
      module_name: ...                  # settings key module_name
      tf_cloud: false                   # settings key tf_cloud
      enable_s3_backend: false          # settings key enable_s3_backend
      module_source: ...                # default DEFAULT_MODULE_SOURCE
    quorvane:
      controller_ip: 1.2.3.4
      tf_controller_access: {mode: ...} # settings key tf_controller_access
    config:
      allow_vpc_cidrs: [10.0.0.0/8]     # default [0.0.0.0/0]
      configure_gw_name: false          # the four global booleans, default False
      configure_spoke_advertisement: false
      enable_spoke_split_cidr: false
      configure_private_subnet: false
      tgw_delete_route_delay: 0         # seconds; settings key tgwDeleteRouteDelay
      template_type: generic            # default generic_template
      filter_tgw_attachment_subnet: false
      # defaults of the per-VPC options (see VPC_OPTIONS), overridable per account and per VPC
      az_affinity: false
      ...
    s3:                                 # the account-folder store; absent: no store
      account: "111122223333"
      role_name: xv-s3-role
      region: us-east-1
      name: my-bucket
    account_info:
      - account_id: "444455556666"
        role_name: quorvane-role-app    # optional, default DEFAULT_ROLE_NAME
        managed_tgw: true               # optional, default False
        onboard_account: false          # optional, default False
        <per-VPC option>: ...           # optional account-level overrides
        regions:
          - region: us-east-1
            alias: spoke_us_east_1
            diy_tgw_id: tgw-...         # or null
            diy_tgw_account: "..."      # optional: account that owns the transit gateway
            diy_tgw_role_name: ...      # optional: its role, default DEFAULT_ROLE_NAME
            vpcs:                       # empty or absent: every VPC of the region
              - vpc_id: vpc-...
                spoke_gw_name: ...
                transit_gw_name: ...
                transit_gw_egress_name: null
                spoke_advertisement: [10.1.0.0/16]
                <per-VPC option>: ...   # optional VPC-level overrides

Settings keys: ``readGlobalConfigOption`` writes the four global booleans, ``tf_controller_access``,
``tf_cloud``, ``module_name``, ``enable_s3_backend`` and the defaults of ``VPC_OPTIONS``;
``readAccountOption`` writes ``onboard_account``, ``managed_tgw`` and the account's overrides of
``VPC_OPTIONS``; ``readVpcOption`` writes the VPC's overrides of ``VPC_OPTIONS``. A narrower level
that gives an option replaces the wider level's value.

The AWS secrets the stand-in meets join the process's known secrets (``xv._secrets``), which every
log handler and the launcher mask in every text: the secret access key and session token of each
assumed role, and those of the credentials boto3 resolves for itself (the environment, a profile)
when a handle is made with them.

What this stand-in does not do: no partition other than "aws" in ARNs, no retry around the role
assumption.
"""
import copy
import datetime
import ipaddress
import logging
import os

import boto3

from xv import remember_secret
from xv.MultiCloudCoreLib import Common as _CrossCloudCommon

_LOG = "xv.sharedlib"

DEFAULT_ROLE_NAME = "quorvane-role-app"
ROLE_SESSION_NAME = "xv-migration"
# Kept role credentials are assumed anew once they have less than this many seconds left.
CREDENTIAL_MARGIN = 600

# The global booleans of the config section, each False when absent.
GLOBAL_BOOLEANS = ("configure_gw_name", "configure_spoke_advertisement", "enable_spoke_split_cidr",
                   "configure_private_subnet")

# The per-VPC options with their defaults: set from config, replaced per account, then per VPC.
# configure_gw_name and configure_spoke_advertisement take their defaults from the global booleans.
VPC_OPTIONS = {
    "configure_gw_name": False,
    "configure_spoke_advertisement": False,
    "qrvn_cidr": None,
    "customized_single_ip_snat": False,
    "enable_spoke_egress": False,
    "snat_policies": [],
    "az_affinity": False,
    "max_hpe_performance": None,
    "import_resources": True,
    "retain_peering_cidrs": [],
}


def _log():
    return logging.getLogger(_LOG)


def _remember_credentials(creds):
    """The secret access key and session token of a credential map (AccessKeyId, SecretAccessKey,
    SessionToken), known secrets from now on."""
    if isinstance(creds, dict):
        remember_secret(creds.get("SecretAccessKey"))
        remember_secret(creds.get("SessionToken"))


def _remember_default_credentials():
    """The secret access key and session token of the credentials boto3 resolved for its default
    session (the environment, a profile ...) as it made a handle, known secrets from now on; none
    when there are none."""
    session = getattr(boto3, "DEFAULT_SESSION", None)
    if session is None:
        return
    try:
        creds = session.get_credentials()
        frozen = creds.get_frozen_credentials() if creds is not None else None
    except Exception as e:
        _log().debug(f"no default AWS credentials to remember: {e}")
        return
    if frozen is not None:
        remember_secret(frozen.secret_key)
        remember_secret(frozen.token)


def _section(data, name):
    """The mapping under a top-level key, or an empty mapping."""
    value = data.get(name) if isinstance(data, dict) else None
    return value if isinstance(value, dict) else {}


def _override(entry, settings):
    """Copies every option of VPC_OPTIONS that the entry gives into the settings map."""
    if not isinstance(entry, dict):
        return
    for key in VPC_OPTIONS:
        if key in entry:
            settings[key] = copy.deepcopy(entry[key])


class Common(_CrossCloudCommon):
    """The AWS-side helper class; never instantiated, every operation is class-level."""

    DEFAULT_MODULE_SOURCE = "../module_aws_brownfield_spoke_vpc"
    # The template folder under <data folder>/aws/ used when the requested one does not exist.
    generic_template = "generic"

    # ---- YAML and data folder ------------------------------------------------------------------

    @classmethod
    def convert_yaml_to_json(cls, file_path, fill_defaults=True):
        """The YAML file as a dictionary. ``fill_defaults`` is accepted for the hooks command,
        which passes False; the loader's indexed keys are always filled."""
        return super().convert_yaml_to_json(file_path)

    @classmethod
    def get_data_path(cls):
        """The data folder as text (the AWS writers join it with "/aws/...")."""
        return str(super().get_data_path())

    # ---- roles and credentials -----------------------------------------------------------------

    @classmethod
    def get_role_arn(cls, account=None, account_id=None, role_name=None):
        """ARN of the role through which an account is reached: from an account entry (its
        ``account_id`` and optional ``role_name``) or from the keywords."""
        if account is not None:
            account_id = account["account_id"]
            role_name = account.get("role_name") or role_name
        if account_id is None:
            raise ValueError("get_role_arn needs an account entry or an account_id")
        return f"arn:aws:iam::{account_id}:role/{role_name or DEFAULT_ROLE_NAME}"

    @classmethod
    def get_default_role_arn(cls, account_id):
        """ARN of the account's default application role."""
        return cls.get_role_arn(account_id=account_id, role_name=DEFAULT_ROLE_NAME)

    @classmethod
    def forgetHandles(cls):
        """Drops every kept handle and role credential."""
        cls._handles = {}

    @classmethod
    def _kept(cls, key, make, factory):
        """The handle kept under key for this factory and endpoint setting, made by make() when
        missing. make() returns (handle, expiry or None); a handle whose expiry is less than
        CREDENTIAL_MARGIN seconds away is made anew."""
        store = cls.__dict__.get("_handles")
        if store is None:
            cls._handles = store = {}
        full = (key, factory, os.environ.get("AWS_ENDPOINT_URL"), os.environ.get("AWS_DEFAULT_REGION"))
        found = store.get(full)
        now = datetime.datetime.now(datetime.timezone.utc)
        if found is not None and (found[1] is None
                                  or found[1] - datetime.timedelta(seconds=CREDENTIAL_MARGIN) > now):
            return found[0]
        handle, expiry = make()
        store[full] = (handle, expiry)
        return handle

    @classmethod
    def get_temp_creds_for_account(cls, role_arn):
        """Temporary credentials of a role through STS assume_role: a map with AccessKeyId,
        SecretAccessKey and SessionToken. A role is assumed once and its credentials kept until
        shortly before they expire. A refusal is logged (without any secret) and raised."""
        def assume():
            sts = cls._kept(("client", "sts"), lambda: (boto3.client("sts"), None), boto3.client)
            _remember_default_credentials()
            try:
                answer = sts.assume_role(RoleArn=role_arn, RoleSessionName=ROLE_SESSION_NAME)
            except Exception as e:
                _log().error(f"  **Error** failed to assume role {role_arn}: {e}")
                raise
            creds = answer["Credentials"]
            _remember_credentials(creds)
            expiry = creds.get("Expiration")
            if isinstance(expiry, datetime.datetime):
                if expiry.tzinfo is None:
                    expiry = expiry.replace(tzinfo=datetime.timezone.utc)
            else:
                expiry = datetime.datetime.now(datetime.timezone.utc)  # unknown lifetime: not kept
            return {
                "AccessKeyId": creds["AccessKeyId"],
                "SecretAccessKey": creds["SecretAccessKey"],
                "SessionToken": creds["SessionToken"],
            }, expiry

        creds = dict(cls._kept(("role", role_arn), assume, boto3.client))
        _remember_credentials(creds)
        return creds

    @staticmethod
    def _session_args(creds):
        if not creds:
            return {}
        return {
            "aws_access_key_id": creds["AccessKeyId"],
            "aws_secret_access_key": creds["SecretAccessKey"],
            "aws_session_token": creds["SessionToken"],
        }

    @classmethod
    def _handle(cls, kind, service, region, creds):
        """A boto3 resource or client (kind) of a service and region acting with the credentials
        (None: the default chain), made once per service, region and credentials."""
        factory = getattr(boto3, kind)
        key = (kind, service, region, creds["AccessKeyId"] if creds else None)
        args = {"region_name": region} if region is not None else {}

        def make():
            handle = factory(service, **args, **cls._session_args(creds))
            if creds:
                _remember_credentials(creds)
            else:
                _remember_default_credentials()
            return handle, None

        return cls._kept(key, make, factory)

    @classmethod
    def get_ec2_resource_handler(cls, region, creds):
        """EC2 resource of a region acting with the credentials (None: the default chain)."""
        return cls._handle("resource", "ec2", region, creds)

    @classmethod
    def get_s3_resource_handler(cls, region, creds):
        """S3 resource of a region acting with the credentials."""
        return cls._handle("resource", "s3", region, creds)

    @classmethod
    def get_sq_client_handler(cls, region, creds):
        """Service Quotas client of a region acting with the credentials."""
        return cls._handle("client", "service-quotas", region, creds)

    @classmethod
    def get_iam_client(cls, creds):
        """IAM client acting with the credentials."""
        return cls._handle("client", "iam", None, creds)

    @classmethod
    def getDiyEc2Client(cls, ec2_client, region, yamlObj):
        """The EC2 client through which the transit gateway's route tables are changed: a client of
        the region entry's ``diy_tgw_account`` when it names one, else ``ec2_client``."""
        owner = region.get("diy_tgw_account") if isinstance(region, dict) else None
        if not owner:
            return ec2_client
        arn = cls.get_role_arn(account_id=owner, role_name=region.get("diy_tgw_role_name"))
        creds = cls.get_temp_creds_for_account(arn)
        return cls.get_ec2_resource_handler(region["region"], creds).meta.client

    # ---- S3 store ------------------------------------------------------------------------------

    @classmethod
    def getS3BucketInfo(cls, yamlObj):
        """(account id, region, role name) of the S3 store; each None when not given."""
        s3 = _section(yamlObj, "s3")
        account = s3.get("account")
        return (None if account is None else str(account), s3.get("region"), s3.get("role_name"))

    @classmethod
    def getS3BucketName(cls, yamlObj):
        """The store's bucket name, or None."""
        return _section(yamlObj, "s3").get("name")

    # ---- option readers ------------------------------------------------------------------------

    @classmethod
    def readGlobalConfigOption(cls, data, YAML):
        """Fills the run settings map: the four global booleans, the Terraform and controller
        settings, and the config-level defaults of the per-VPC options."""
        config = _section(data, "config")
        for name in GLOBAL_BOOLEANS:
            if name in config:
                cls.validateBoolean("Global", name, config[name])
                YAML[name] = config[name]
            else:
                YAML[name] = False
        YAML["tf_controller_access"] = _section(data, "quorvane").get("tf_controller_access")
        terraform = _section(data, "terraform")
        YAML["tf_cloud"] = terraform.get("tf_cloud", False)
        YAML["module_name"] = terraform.get("module_name")
        YAML["enable_s3_backend"] = terraform.get("enable_s3_backend", False)
        for key, default in VPC_OPTIONS.items():
            if key in GLOBAL_BOOLEANS:
                continue
            YAML[key] = copy.deepcopy(config.get(key, default))

    @classmethod
    def readAccountOption(cls, account, YAML):
        """Completes a copy of the run settings with one account's options."""
        YAML["onboard_account"] = account.get("onboard_account", False)
        YAML["managed_tgw"] = cls.getManagedTgwFlag(account)
        _override(account, YAML)

    @classmethod
    def readVpcOption(cls, vpcsInRegionObj, vpc, YAML):
        """Completes a copy of the account settings with one VPC's options (``vpc`` is an EC2 VPC
        with ``id``, or the id itself); a VPC the region does not list keeps the account's."""
        vpc_id = getattr(vpc, "id", vpc)
        _override(vpcsInRegionObj.get(vpc_id), YAML)

    @classmethod
    def getVpcsInRegion(cls, region):
        """Map VPC id to the region entry's VPC entry; empty means every VPC of the region."""
        result = {}
        vpcs = region.get("vpcs") if isinstance(region, dict) else None
        for entry in vpcs if isinstance(vpcs, list) else []:
            if isinstance(entry, dict) and entry.get("vpc_id"):
                result[entry["vpc_id"]] = entry
        return result

    @classmethod
    def getTgwInGivenRegion(cls, region, yamlObj, account_id):
        """The transit gateway the operator names for the region (``diy_tgw_id``), or None."""
        return region.get("diy_tgw_id") if isinstance(region, dict) else None

    @classmethod
    def getManagedTgwFlag(cls, account):
        """True only when the account entry's ``managed_tgw`` is the boolean True."""
        return isinstance(account, dict) and account.get("managed_tgw") is True

    @classmethod
    def getTgwDeleteRouteDelay(cls, yamlObj):
        """Seconds to wait before transit-gateway routes are touched (config
        ``tgw_delete_route_delay``); 0 when absent or not a non-negative number."""
        value = _section(yamlObj, "config").get("tgw_delete_route_delay", 0)
        if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
            if value is not None:
                _log().warning(f"  **Alert** tgw_delete_route_delay {value} is not a number of "
                               "seconds, using 0")
            return 0
        return value

    @classmethod
    def getTemplateFormat(cls, yamlObj):
        """The requested template folder (config ``template_type``), default ``generic_template``."""
        value = _section(yamlObj, "config").get("template_type")
        return value if isinstance(value, str) and value else cls.generic_template

    @classmethod
    def getFilterAttachmentSubnetFlag(cls, yamlObj):
        """Config ``filter_tgw_attachment_subnet``, default False."""
        return _section(yamlObj, "config").get("filter_tgw_attachment_subnet", False)

    @classmethod
    def getCidrSplitLst(cls, cidrs):
        """The CIDRs as a list of network texts; an empty list when one does not parse."""
        if isinstance(cidrs, str):
            cidrs = [c for c in cidrs.split(",") if c.strip()]
        try:
            return [str(ipaddress.ip_network(str(c).strip())) for c in cidrs]
        except Exception as e:
            _log().error(f"  **Error** invalid CIDR in {cidrs}: {e}")
            return []

    # ---- banners -------------------------------------------------------------------------------

    @classmethod
    def _banner(cls, rule, lines, level=logging.INFO):
        log = _log()
        for text in ["", rule * 45, "", *lines, "", rule * 45, ""]:
            log.log(level, text)

    @classmethod
    def logAccountHeader(cls, account):
        cls._banner("+", [f"    Account ID : {account.get('account_id')}"], logging.WARNING)

    @classmethod
    def logRegionHeader(cls, region):
        cls._banner("=", [f"    Region : {region.get('region')}"])

    @classmethod
    def logVpcHeader(cls, vpc):
        vpc_id = getattr(vpc, "id", vpc)
        cidr = getattr(vpc, "cidr_block", None)
        cls._banner("-", [f"    VPC ID : {vpc_id}", f"    CIDR   : {cidr}"])

    # ---- account folder ------------------------------------------------------------------------

    @classmethod
    def getTmpFolderId(cls, data, yamlFileName):
        """The work-folder tag: the first VPC id of the first account for "VPC_ID", the YAML file
        name with "." turned into "-" for "YAML_ID", else None. A VPC id that cannot name a folder,
        or a YAML path holding a control character, never becomes a tag: ValueError saying why (the
        commands refuse such a YAML first)."""
        tag = _section(data, "terraform").get("tmp_folder_id")
        if tag == "YAML_ID":
            # the one folder-name rule of both clouds' tags
            from xv.arm.sharedlib import _work_folder_tag_problem
            why = _work_folder_tag_problem(data, str(yamlFileName))
            if why:
                raise ValueError(why)
            return str(yamlFileName).replace(".", "-")
        if tag == "VPC_ID":
            try:
                vpc_id = data["account_info"][0]["regions"][0]["vpcs"][0]["vpc_id"]
            except (KeyError, IndexError, TypeError):
                _log().error("  **Error** tmp_folder_id VPC_ID needs a VPC in the first region of "
                             "the first account")
                return None
            # the one folder-name rule of both clouds' tags
            from xv.arm.sharedlib import _work_folder_tag_problem
            why = _work_folder_tag_problem(data)
            if why:
                raise ValueError(why)
            return vpc_id
        return None

    @classmethod
    def setupTargetFolder(cls, accounts_data, input_file, target_location):
        """Sets the AWS account folder and its work folder in xv.res.Globals."""
        from xv.res.Globals import Globals
        Globals.setupAccountPath(target_location, cls.getTmpFolderId(accounts_data, input_file))
