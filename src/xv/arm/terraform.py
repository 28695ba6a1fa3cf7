"""Stand-in for the Azure Terraform writer of the platform.

Every operation appends its call to ``Terraform.calls`` as (operation name, deep copies of the
arguments...), so a test can see which operations ran, in which order and with which values. The
cut-over library hands ``createSubnetAssociationTf`` one subnet-association record per switched
subnet; that operation writes no file.

The discovery operations write real files:

- the module folder ``<terraform_output>/<module_name>/`` with ``main.tf``, ``variables.tf`` and
  ``versions.tf``;
- the account folder (``Globals.getAccountPath()``): ``variables.tf``, ``providers.tf``,
  ``versions.tf``, ``terraform.tfvars`` (``terraform.auto.tfvars`` with ``tf_cloud``), ``main.tf``
  when the account needs one, and per VNet ``<vnet>.tf`` (the module call), ``<vnet>-resources.tf``
  (the VNet and its subnets), ``<vnet>.auto.tfvars`` (its route tables) and the lines of
  ``terraform-import-subnets.sh``;
- the work folder (``Globals.getTmpPath()``): ``discovery.yaml`` (the YAML copy) and
  ``terraform-undo-import-subnets.sh``.

Text values are written as HCL quoted strings (``"`` and ``\\`` escaped, line ends as ``\\n``, ``${``
and ``%{`` doubled), lists as lists of such strings (``vnet_cidr`` comes as the text of one, which is
checked to be exactly that), comment lines show control characters escaped, values in the scripts
are shell-quoted, and resource labels are Terraform identifiers (a name with other characters gets
them replaced and a short hash of the name added). Labels stay unique within the account folder of a
run: a subnet whose label another VNet's subnet already took (VNet ``x-a`` subnet ``b`` and VNet
``x`` subnet ``a-b``) gets the short hash of its VNet and subnet names added, in the .tf file and
in both scripts alike. Every file written or deleted lies inside its folder; a file name with a path
separator, a folder or file that is a symbolic link, is refused with ValueError. Every file is
written whole to a temporary file beside it and moved into place, so a link planted at its name is
replaced and a killed run never leaves half a file; but for the two import scripts, which take each
VNet's lines at their end where they are (after the link checks, never through a link), so what a
VNet costs stays the same however many came before it. Before each such append, one line of the work
folder's note ``.xv-script-appends`` gives the script (``S`` the import script, ``R`` the undo
script) and its sizes before and after the append, "<code> <before> <after>" in 20 digits each: a
script whose size lies strictly between the two sizes of its last line was cut short by a kill. Every
run starts both scripts and the note anew (``deleteTfImport``, ``deleteUndoSubnetsTfImport``), so a
torn script never outlives the next run's start. When the note cannot be used (not a plain file of
its own, or its write fails), one alert names it and the run's scripts are written whole as before.

What this stand-in does not do: the writer's other clouds and layouts, Terraform Cloud workspace
blocks, the route-table JSON output (``--tfvars_json`` changes nothing), state back-ends other than
S3, checks that Terraform itself would make beyond parsing.
"""
import copy
import hashlib
import io
import json
import os
import re
import shlex
import stat
import tempfile

from xv.arm.res.Globals import Globals

IMPORT_SCRIPT = "terraform-import-subnets.sh"
UNDO_SCRIPT = "terraform-undo-import-subnets.sh"
APPENDS_NOTE = ".xv-script-appends"
# The code of each script in the note's lines.
NOTE_CODES = {IMPORT_SCRIPT: "S", UNDO_SCRIPT: "R"}
SCRIPT_HEAD = "#!/usr/bin/env bash\nset -e\n"
ROUTE_TABLES_REF = re.compile(r"var\.route_tables_[A-Za-z0-9_-]+\Z")
# The text of an HCL list of quoted strings, each escaped as hcl_quote does (no raw line end, no
# unescaped template introducer).
_HCL_STRING = r'"(?:[^"\\$%\n\r]|\\[\\"nrt]|\\u[0-9A-Fa-f]{4}|\$\${|%%{|[$%](?!{))*"'
HCL_STRING_LIST = re.compile(r"\[(?:%s(?:,%s)*)?\]\Z" % (_HCL_STRING, _HCL_STRING))
# What a comment line shows escaped: C0 controls, DEL, NEL and the Unicode line separators.
_COMMENT_ESCAPES = {c: f"\\x{c:02x}" for c in list(range(0x20)) + [0x7f, 0x85]}
_COMMENT_ESCAPES.update({0x2028: "\\u2028", 0x2029: "\\u2029"})
SECRET_EXPRESSION = re.compile(r"(data|var|local)\.[A-Za-z_][A-Za-z0-9_.\-]*\Z")


# ---- text forms ---------------------------------------------------------------------------------

def hcl_quote(value):
    """str(value) as an HCL quoted string, quotes included."""
    out = ['"']
    text = str(value)
    for i, ch in enumerate(text):
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif ch == "\r":
            out.append("\\r")
        elif ch == "\t":
            out.append("\\t")
        elif ch in "$%" and text[i + 1:i + 2] == "{":
            out.append(ch + ch)
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def hcl_value(value):
    """A Python value as an HCL expression: null, true/false, numbers, quoted texts, lists, maps."""
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "true" if value else "false"
    if isinstance(value, (int, float)):
        return str(value)
    if isinstance(value, dict):
        if not value:
            return "{}"
        return "{ " + ", ".join(f"{hcl_quote(k)} = {hcl_value(v)}" for k, v in value.items()) + " }"
    if isinstance(value, (list, tuple)):
        return "[" + ", ".join(hcl_value(v) for v in value) + "]"
    return hcl_quote(value)


def hcl_flag(text):
    """The lower-case text form of a switch ("true", "false", "none") as an HCL boolean."""
    return "true" if str(text).lower() == "true" else "false"


def tf_name(name):
    """A Terraform identifier for a name: letters, digits, "_" and "-", starting with a letter or
    "_"; a name that needed changing gets 8 characters of its hash, so two names never collide."""
    text = str(name)
    label = re.sub(r"[^A-Za-z0-9_-]", "_", text)
    if label != text or not re.match(r"[A-Za-z_]", label):
        if not re.match(r"[A-Za-z_]", label):
            label = "_" + label
        label += "_" + hashlib.sha1(text.encode()).hexdigest()[:8]
    return label


def comment_text(value):
    """str(value) fit for a comment line: control characters and line separators shown escaped."""
    return str(value).translate(_COMMENT_ESCAPES)


def _unique_label(kind, key, plain):
    """The label of a resource (`key` identifies it) in the account folder of this run: tf_name of
    `plain`, or, when another resource of the kind already holds that label, the same with a short
    hash of the key added."""
    taken = Terraform.labels.setdefault(kind, {})
    for label in (tf_name(plain), tf_name(plain) + "_" + hashlib.sha1(json.dumps(key).encode()).hexdigest()[:8]):
        if taken.setdefault(label, key) == key:
            return label
    raise ValueError(f"no unique {kind} label for {plain!r}")


def sh(value):
    """str(value) quoted for the shell."""
    return shlex.quote(str(value))


# ---- files --------------------------------------------------------------------------------------

def _file_part(name):
    """A name used as one file-name component; a separator or a dot name is refused."""
    text = str(name)
    if not text or text in (".", "..") or "/" in text or "\\" in text or "\0" in text:
        raise ValueError(f"{text!r} cannot be used as a file name")
    return text


def _inside(folder, name):
    """folder/name, refused when it or the folder is a symbolic link or it lies outside the folder."""
    path = os.path.join(folder, _file_part(name))
    if os.path.islink(folder):
        raise ValueError(f"{folder} is a symbolic link: {name} not written")
    real_folder = os.path.realpath(folder)
    if os.path.islink(path) or os.path.dirname(os.path.realpath(path)) != real_folder:
        raise ValueError(f"{path} is a link or lies outside {folder}: not written")
    return path


def _replace(path, data):
    """Writes data (text, or bytes for a copy) to path through a temporary file beside it
    (".xv-<pid>-*.tmp"), fsync and os.replace: a reader sees the old file or the new one, never half
    of one, and a link planted at path is replaced, never written through. The file keeps the mode of
    the regular file it replaces; a new one gets what a plain open() would give it."""
    try:
        st = os.lstat(path)
        mode = stat.S_IMODE(st.st_mode) if stat.S_ISREG(st.st_mode) else None
    except OSError:
        mode = None
    if mode is None:
        umask = os.umask(0)
        os.umask(umask)
        mode = 0o666 & ~umask
    tmp = tempfile.NamedTemporaryFile("wb" if isinstance(data, bytes) else "w",
                                      dir=os.path.dirname(os.path.abspath(path)),
                                      prefix=f".xv-{os.getpid()}-", suffix=".tmp", delete=False)
    try:
        with tmp:
            tmp.write(data)
            tmp.flush()
            os.fchmod(tmp.fileno(), mode)
            os.fsync(tmp.fileno())
        os.replace(tmp.name, path)
    except BaseException:
        if os.path.lexists(tmp.name):
            os.unlink(tmp.name)
        raise


def _write(folder, name, text, mode="w"):
    """Writes folder/name whole ("w"), or its present text followed by text ("a"), always as a new
    file put in place of the old one."""
    if os.path.islink(folder):
        raise ValueError(f"{folder} is a symbolic link: {name} not written")
    os.makedirs(folder, exist_ok=True)
    path = _inside(folder, name)
    if mode == "a" and os.path.isfile(path):
        with open(path, newline="") as f:
            text = f.read() + text
    _replace(path, text)


def _remove(folder, name):
    path = _inside(folder, name)
    if os.path.lexists(path):
        os.remove(path)


def _write_all(fd, data):
    """Writes all of data to fd (a short write goes on with the rest)."""
    view = memoryview(data)
    while view:
        view = view[os.write(fd, view):]


def _encoded(text):
    """text as open() would write it into a file: its default encoding, "\n" kept."""
    return text.encode(io.TextIOWrapper(io.BytesIO()).encoding)


def _append_script(folder, name, lines, work):
    """Adds lines to the script folder/name. A script not there yet is written whole (its head and
    the lines); otherwise only the new bytes are written at its end, where it is, after the note of
    the append in the work folder `work` (Terraform._note_append). A script that is not a plain file of its own (a second name,
    not a regular file) or whose append cannot be noted takes its place whole, as text plus lines,
    so another name never sees the addition and a kill never leaves it torn unnoted."""
    text = "".join(line + "\n" for line in lines)
    if os.path.islink(folder):
        raise ValueError(f"{folder} is a symbolic link: {name} not written")
    os.makedirs(folder, exist_ok=True)
    path = _inside(folder, name)
    data = _encoded(text)
    try:
        # O_NOFOLLOW: a link planted since the check is refused; O_NONBLOCK: a FIFO never blocks
        fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:  # not there yet (or not to be opened so): the script takes its place whole
        _write(folder, name, text if os.path.isfile(path) else SCRIPT_HEAD + text, "a")
        return
    try:
        st = os.fstat(fd)
        plain = stat.S_ISREG(st.st_mode) and st.st_nlink == 1
        in_place = plain and Terraform._note_append(work, NOTE_CODES[name], st.st_size, st.st_size + len(data))
        if in_place:
            _write_all(fd, data)
    finally:
        os.close(fd)
    if not in_place:
        _write(folder, name, text if stat.S_ISREG(st.st_mode) else SCRIPT_HEAD + text, "a")


def _snapshot(value):
    try:
        return copy.deepcopy(value)
    except Exception:  # an argument that cannot be copied is kept as it is
        return value


# ---- the account files' content -----------------------------------------------------------------

MODULE_VARIABLES = (
    ("vnet_name", "string", None), ("resource_group", "string", None), ("region", "string", None),
    ("vnet_cidr", "list(string)", None), ("qrvn_cidr", "string", "null"), ("route_tables", "any", "{}"),
    ("use_azs", "bool", "false"), ("hpe", "bool", "false"), ("max_hpe_performance", "bool", "null"),
    ("enable_active_mesh", "bool", "null"), ("spoke_gw_name", "string", "null"),
    ("transit_gw_name", "string", "null"), ("spoke_gw_size", "string", "null"),
    ("spoke_gw_tags", "any", "{}"), ("inspection", "bool", "null"), ("domain", "string", "null"),
    ("domain_association", "string", "null"), ("manage_transit_gateway_attachment", "bool", "null"),
    ("disable_bgp_propagation", "bool", "true"), ("dns_servers", "list(string)", "[]"),
    ("tags", "map(string)", "{}"), ("main_rt_count", "number", "0"),
)

MODULE_MAIN = """\
# The brownfield spoke VNet: the existing VNet, its route tables re-created under Terraform and the
# spoke gateway of the controller when it is named.
locals {
  route_tables = var.route_tables
}

resource "quorvane_spoke_gateway" "spoke" {
  count        = var.spoke_gw_name == null ? 0 : 1
  cloud_type   = 8
  gw_name      = var.spoke_gw_name
  vpc_reg      = var.region
  gw_size      = var.spoke_gw_size
  enable_encrypt_volume = false
}
"""

MODULE_VERSIONS = """\
terraform {
  required_providers {
    azurerm = {
      source = "hashicorp/azurerm"
    }
    quorvane = {
      source = "quorvane/quorvane"
    }
  }
}
"""

ACCOUNT_VARIABLES = """\
variable "controller_ip" {
  type = string
}

variable "controller_username" {
  type    = string
  default = ""
}

variable "controller_password" {
  type      = string
  default   = ""
  sensitive = true
}

variable "arm_client_secret" {
  type      = string
  default   = ""
  sensitive = true
}

variable "account_name" {
  type = string
}

variable "subscription_id" {
  type = string
}

variable "tf_controller_access" {
  type    = any
  default = null
}

variable "tf_cloud" {
  type    = any
  default = false
}
"""


def _secret_expression(record):
    """The provider's client secret: the YAML's data-source expression when it is a plain
    reference, otherwise the sensitive variable (the secret itself is never written)."""
    source = (record or {}).get("secret_data_src") or ""
    return source if SECRET_EXPRESSION.match(str(source)) else "var.arm_client_secret"


def _vnet_cidr(text):
    """The VNet's prefixes: the text of an HCL list of quoted strings as it is, anything else one
    quoted string."""
    return text if isinstance(text, str) and HCL_STRING_LIST.match(text) else hcl_quote(text)


def _route_tables(value):
    return value if isinstance(value, str) and ROUTE_TABLES_REF.match(value) else hcl_value(value)


def _subnet_prefixes(subnet):
    prefixes = getattr(subnet, "address_prefixes", None)
    if prefixes:
        return list(prefixes)
    prefix = getattr(subnet, "address_prefix", None)
    return [prefix] if prefix else []


class Terraform:
    """Class-level Azure Terraform writer."""

    calls = []
    base = ""
    tmp = ""
    labels = {}  # kind -> {label: key} of the account folder in hand
    notes_unusable = False  # the work folder's appends note could not be used in this account's run
    @classmethod
    def _record(cls, name, *args):
        Terraform.calls.append((name,) + tuple(_snapshot(a) for a in args))

    @classmethod
    def _appends_note_unusable(cls, path, why):
        """One alert (the first of the account's run) that the appends note cannot be used; the
        scripts are then written whole."""
        import logging
        if not Terraform.notes_unusable:
            logging.getLogger("xv.arm.terraform").warning(
                "  **Alert** " + comment_text(f"{path} cannot be used: {why}; the import scripts are written "
                                              "whole instead of appended to, and the file is left as it is"))
        Terraform.notes_unusable = True
        return False

    @classmethod
    def _note_append(cls, work, code, before, after):
        """Adds the line "<code> <before> <after>" (20 digits each) to the appends note of the work
        folder `work` before a script's append; False (after the alert) when the note cannot be used: not a plain
        file of its own, or its write fails. The note is appended to in place like the scripts; a kill
        in its own write leaves a last line without its line end, before the script's write began."""
        if Terraform.notes_unusable:
            return False
        path = os.path.join(work, APPENDS_NOTE)
        try:
            _inside(work, APPENDS_NOTE)
            fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_NOFOLLOW | os.O_NONBLOCK, 0o666)
        except (OSError, ValueError) as e:
            return cls._appends_note_unusable(path, str(e))
        try:
            st = os.fstat(fd)
            if not stat.S_ISREG(st.st_mode) or st.st_nlink != 1:
                return cls._appends_note_unusable(path, "it is not a plain file of the work folder")
            _write_all(fd, f"{code} {before:020d} {after:020d}\n".encode("ascii"))
        except OSError as e:
            return cls._appends_note_unusable(path, str(e))
        finally:
            os.close(fd)
        return True

    @classmethod
    def createSubnetAssociationTf(cls, record):
        Terraform.calls.append(("createSubnetAssociationTf", copy.deepcopy(record)))

    # ---- module folder -------------------------------------------------------------------------

    @classmethod
    def _module_folder(cls, base, data):
        return os.path.join(str(base), _file_part(data["module_name"]))

    @classmethod
    def generateModuleFolder(cls, base, data):
        cls._record("generateModuleFolder", base, data)
        folder = cls._module_folder(base, data)
        _write(folder, "main.tf", MODULE_MAIN)
        lines = []
        for name, kind, default in MODULE_VARIABLES:
            lines.append(f'variable "{name}" {{\n  type    = {kind}\n' +
                         ("" if default is None else f"  default = {default}\n") + "}\n")
        _write(folder, "variables.tf", "\n".join(lines))

    @classmethod
    def generateModuleVersionsTf(cls, base, data):
        cls._record("generateModuleVersionsTf", base, data)
        _write(cls._module_folder(base, data), "versions.tf", MODULE_VERSIONS)

    # ---- account folder ------------------------------------------------------------------------

    @classmethod
    def setDiscoveryTargetFolder(cls):
        cls._record("setDiscoveryTargetFolder")
        cls.base = Globals.getAccountPath()
        cls.tmp = Globals.getTmpPath()
        Terraform.labels = {}
        Terraform.notes_unusable = False

    @classmethod
    def isAllCommonFilesExist(cls, path, isMainTfRequired):
        cls._record("isAllCommonFilesExist", path, isMainTfRequired)
        names = ["providers.tf", "versions.tf", "variables.tf"] + (["main.tf"] if isMainTfRequired else [])
        have = all(os.path.isfile(os.path.join(str(path), n)) for n in names)
        tfvars = any(os.path.isfile(os.path.join(str(path), n))
                     for n in ("terraform.tfvars", "terraform.auto.tfvars"))
        return have and tfvars

    @classmethod
    def initAccountFolder(cls, data):
        cls._record("initAccountFolder", data)
        os.makedirs(cls.tmp, exist_ok=True)
        _write(cls.base, "variables.tf", ACCOUNT_VARIABLES)
        if not data.get("isMainTfRequired"):
            return
        lines = ["# Account-level resources."]
        terraform = data.get("terraform") or {}
        # as Common.isMainTfRequired reads it: equal to true (the boolean, or a number equal to 1)
        if terraform.get("enable_s3_backend") == True:  # noqa: E712
            lines += ["terraform {", '  backend "s3" {}', "}"]
        if data.get("onboard_account"):
            record = data.get("subscriptionInfo") or {}
            lines += [f'resource "quorvane_account" {hcl_quote(tf_name(data.get("account_name")))} {{',
                      f'  account_name        = {hcl_quote(data.get("account_name"))}',
                      "  cloud_type          = 8",
                      "  arm_subscription_id = var.subscription_id",
                      f'  arm_directory_id    = {hcl_quote(record.get("dir_id"))}',
                      f'  arm_application_id  = {hcl_quote(record.get("app_id"))}',
                      f"  arm_application_key = {_secret_expression(record)}",
                      "}"]
        _write(cls.base, "main.tf", "\n".join(lines) + "\n")

    @classmethod
    def generateProviderTf(cls, data):
        cls._record("generateProviderTf", data)
        record = data.get("subscriptionInfo") or {}
        text = (
            'provider "quorvane" {\n'
            "  controller_ip = var.controller_ip\n"
            "  username      = var.controller_username\n"
            "  password      = var.controller_password\n"
            "}\n\n"
            'provider "azurerm" {\n'
            f"  alias           = {hcl_quote(tf_name(data.get('provider')))}\n"
            "  features {}\n"
            f"  subscription_id = {hcl_quote(data.get('subscriptionId'))}\n"
            f"  tenant_id       = {hcl_quote(record.get('dir_id'))}\n"
            f"  client_id       = {hcl_quote(record.get('app_id'))}\n"
            f"  client_secret   = {_secret_expression(record)}\n"
            "  skip_provider_registration = true\n"
            "}\n")
        _write(cls.base, "providers.tf", text)

    @classmethod
    def generateVersionTf(cls, data):
        cls._record("generateVersionTf", data)
        text = (
            "terraform {\n"
            f"  required_version = {hcl_quote(data['terraform_version'])}\n"
            "  required_providers {\n"
            "    azurerm = {\n"
            '      source  = "hashicorp/azurerm"\n'
            f"      version = {hcl_quote(data['arm_provider'])}\n"
            "    }\n"
            "    aws = {\n"
            '      source  = "hashicorp/aws"\n'
            f"      version = {hcl_quote(data['aws_provider'])}\n"
            "    }\n"
            "    quorvane = {\n"
            '      source  = "quorvane/quorvane"\n'
            f"      version = {hcl_quote(data['quorvane_provider'])}\n"
            "    }\n"
            "  }\n"
            "}\n")
        _write(cls.base, "versions.tf", text)

    @classmethod
    def generateTfVars(cls, data):
        cls._record("generateTfVars", data)
        # by its truth: a true tf_cloud (a Terraform cloud service runs the folder) keeps the auto file
        keep, drop = ("terraform.auto.tfvars", "terraform.tfvars") if data.get("tf_cloud") else \
            ("terraform.tfvars", "terraform.auto.tfvars")
        _remove(cls.base, drop)
        text = "".join(f"{key} = {hcl_value(value)}\n" for key, value in data.items())
        _write(cls.base, keep, text)

    @classmethod
    def copyYaml(cls, base, yaml):
        cls._record("copyYaml", base, yaml)
        if os.path.islink(str(base)):
            raise ValueError(f"{base} is a symbolic link: discovery.yaml not written")
        os.makedirs(str(base), exist_ok=True)
        with open(os.path.abspath(str(yaml)), "rb") as f:
            content = f.read()
        _replace(_inside(str(base), "discovery.yaml"), content)

    @classmethod
    def deleteTfImport(cls):
        cls._record("deleteTfImport")
        _remove(cls.base, IMPORT_SCRIPT)

    @classmethod
    def deleteUndoSubnetsTfImport(cls):
        """Removes the undo script and, with it, the note of the scripts' appends: the run's scripts
        and their notes start anew. A note that is not a regular file is left as it is (the run's
        first append says so and writes its scripts whole)."""
        cls._record("deleteUndoSubnetsTfImport")
        if not os.path.isdir(cls.tmp):
            return
        _remove(cls.tmp, UNDO_SCRIPT)
        path = os.path.join(cls.tmp, APPENDS_NOTE)
        try:
            if stat.S_ISREG(os.lstat(path).st_mode):
                os.remove(path)
        except FileNotFoundError:
            pass
        except OSError as e:
            cls._appends_note_unusable(path, str(e))

    # ---- one VNet ------------------------------------------------------------------------------

    @classmethod
    def generateVnetTf(cls, data):
        cls._record("generateVnetTf", data)
        name = data["vnet_name"]
        settings = [
            ("source", hcl_quote(data.get("module_source"))),
            ("vnet_name", hcl_quote(name)),
            ("resource_group", hcl_quote(data["resource_group"])),
            ("region", hcl_quote(data["region"])),
            ("vnet_cidr", _vnet_cidr(data["vnet_cidr"])),
            ("qrvn_cidr", hcl_value(data.get("qrvn_cidr"))),
            ("route_tables", _route_tables(data["route_tables"])),
            ("use_azs", hcl_flag(data.get("use_azs"))),
            ("hpe", hcl_flag(data.get("hpe"))),
            ("spoke_gw_name", hcl_value(data.get("spoke_gw_name"))),
            ("transit_gw_name", hcl_value(data.get("transit_gw_name"))),
            ("spoke_gw_size", hcl_value(data.get("qrvn_gw_size"))),
            ("spoke_gw_tags", hcl_value(data.get("spoke_gw_tags"))),
            ("inspection", "null" if data.get("inspection") is None else hcl_flag(data["inspection"])),
            ("domain", hcl_value(data.get("domain"))),
            ("domain_association", hcl_quote("security" if data.get("pre_v2_23_0") else "network")),
            ("disable_bgp_propagation", hcl_flag(data["disable_bgp_propagation"])),
            ("dns_servers", hcl_value(list(data.get("dns_servers") or []))),
            ("tags", hcl_value(dict(data.get("tags") or {}))),
            ("main_rt_count", hcl_value(data.get("main_rt_count", 0))),
        ]
        if data.get("pre_v2_21_0"):
            settings.append(("enable_active_mesh", "true"))
        if not data.get("pre_v2_22_3") and data.get("max_hpe_performance") is not None:
            settings.append(("max_hpe_performance", hcl_flag(data["max_hpe_performance"])))
        if data.get("pre_v3_0_0"):
            settings.append(("manage_transit_gateway_attachment", "false"))
        lines = [comment_text(f"# VNet {name} of resource group {data['resource_group']} in {data['region']}")]
        declaration = data.get("var_route_tables") or ""
        if declaration:
            lines += ["", f'variable {hcl_quote(declaration.split(chr(34))[1])} {{}}']
        lines += ["", f"module {hcl_quote(_unique_label('module', [str(name)], name))} {{"]
        lines += [f"  {key} = {value}" for key, value in settings[:1]]
        lines += ["  providers = {", f"    azurerm = azurerm.{tf_name(data.get('provider'))}", "  }"]
        lines += [f"  {key} = {value}" for key, value in settings[1:]]
        lines.append("}")
        _write(cls.base, f"{_file_part(name)}.tf", "\n".join(lines) + "\n")

    @classmethod
    def generateVnetResourceTf(cls, data):
        cls._record("generateVnetResourceTf", data)
        name = data["vnet_name"]
        text = (
            f"resource \"azurerm_virtual_network\" {hcl_quote(cls._vnet_label(name))} {{\n"
            f"  provider            = azurerm.{tf_name(data.get('provider'))}\n"
            f"  name                = {hcl_quote(name)}\n"
            f"  resource_group_name = {hcl_quote(data['resource_group'])}\n"
            f"  location            = {hcl_quote(data['region'])}\n"
            f"  address_space       = {_vnet_cidr(data['vnet_cidr'])}\n"
            f"  dns_servers         = {hcl_value(list(data.get('dns_servers') or []))}\n"
            f"  tags                = {hcl_value(dict(data.get('tags') or {}))}\n"
            "}\n")
        _write(cls.base, f"{_file_part(name)}-resources.tf", text)

    @classmethod
    def routingTablesToHcl(cls, vnetName, routingTables):
        cls._record("routingTablesToHcl", vnetName, routingTables)
        text = io.StringIO()
        routingTables.toHcl(text)
        _write(cls.base, f"{_file_part(vnetName)}.auto.tfvars", text.getvalue())

    @classmethod
    def _subnet_label(cls, vnetName, subnetName):
        return _unique_label("azurerm_subnet", [str(vnetName), str(subnetName)], f"{vnetName}-{subnetName}")

    @classmethod
    def _subnet_address(cls, vnetName, subnet):
        return "azurerm_subnet." + cls._subnet_label(vnetName, subnet.getName())

    @classmethod
    def _vnet_label(cls, vnetName):
        return _unique_label("azurerm_virtual_network", [str(vnetName)], vnetName)

    @classmethod
    def subnetsToHcl(cls, vnetName, subnets):
        cls._record("subnetsToHcl", vnetName, subnets)
        blocks = []
        for record in subnets:
            sn = record.getSubnet()
            rg = str(sn.id).split("/")[4]
            blocks.append(
                f"\nresource \"azurerm_subnet\" {hcl_quote(cls._subnet_label(vnetName, sn.name))} {{\n"
                f"  provider             = azurerm.{tf_name(record.getProvider())}\n"
                f"  name                 = {hcl_quote(sn.name)}\n"
                f"  resource_group_name  = {hcl_quote(rg)}\n"
                f"  virtual_network_name = {hcl_quote(vnetName)}\n"
                f"  address_prefixes     = {hcl_value(_subnet_prefixes(sn))}\n"
                "}\n")
        _write(cls.base, f"{_file_part(vnetName)}-resources.tf", "".join(blocks), "a")

    @classmethod
    def subnetsToTfImport(cls, vnet, subnets):
        cls._record("subnetsToTfImport", vnet, subnets)
        lines = [f"terraform import {sh('azurerm_virtual_network.' + cls._vnet_label(vnet.name))} {sh(vnet.id)}"]
        lines += [f"terraform import {sh(cls._subnet_address(vnet.name, r))} {sh(r.getId())}" for r in subnets]
        _append_script(cls.base, IMPORT_SCRIPT, lines, cls.tmp)

    @classmethod
    def undoSubnetsToTfImport(cls, vnet, subnets):
        cls._record("undoSubnetsToTfImport", vnet, subnets)
        lines = [f"terraform state rm {sh(cls._subnet_address(vnet.name, r))}" for r in subnets]
        lines.append(f"terraform state rm {sh('azurerm_virtual_network.' + cls._vnet_label(vnet.name))}")
        _append_script(cls.tmp, UNDO_SCRIPT, lines, cls.tmp)

    # ---- cleanup: the account's revert record ----------------------------------------------------

    DryRun = False
    REVERT_INFO = "revert.json"

    @classmethod
    def setDryRun(cls):
        cls._record("setDryRun")
        Terraform.DryRun = True

    @classmethod
    def setTrafficCutoverTargetFolder(cls):
        """The account folder of Globals, with its work folder, as the cut-over left it."""
        cls._record("setTrafficCutoverTargetFolder")
        Terraform.base = Globals.getAccountPath()
        Terraform.tmp = Globals.getTmpPath()

    @classmethod
    def _revert_info(cls):
        """The work folder's revert.json when it is a regular file there (a symbolic link is not the
        record and is never followed or removed), else None."""
        path = os.path.join(cls.tmp, cls.REVERT_INFO)
        if not cls.tmp or os.path.islink(path) or not os.path.isfile(path):
            return None
        return _inside(cls.tmp, cls.REVERT_INFO)

    @classmethod
    def isRevertInfoExist(cls):
        cls._record("isRevertInfoExist")
        return cls._revert_info() is not None

    @classmethod
    def deleteRevertInfo(cls):
        """Removes the work folder's revert.json (logged; kept in a dry run)."""
        import logging
        cls._record("deleteRevertInfo")
        log = logging.getLogger("xv.arm.terraform")
        path = os.path.join(cls.tmp, cls.REVERT_INFO)
        if cls._revert_info() is None:
            log.warning(f"{path} NOT found")
            return
        log.info(f"- Remove {path}")
        if not cls.DryRun:
            _remove(cls.tmp, cls.REVERT_INFO)
