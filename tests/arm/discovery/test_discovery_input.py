"""What the discovery takes from its input and its folders: every YAML value it uses checked for type
and form before the first request (one line naming the key, status 1, nothing written), folder names
that stay inside terraform_output, nothing written through a symbolic link below it, and the client
secret masked in everything that leaves the process."""
import os
from urllib.parse import quote, quote_plus

import pytest

import azure_world as aw


def tree(root):
    """Every path below root with its content (files) or link target (links)."""
    found = {}
    for base, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(base, name)
            if os.path.islink(p):
                found[p] = "-> " + os.readlink(p)
            elif os.path.isfile(p):
                found[p] = open(p, "rb").read()
    return found


def edit(path, value):
    def change(doc):
        *parents, last = path
        for key in parents:
            doc = doc[key]
        doc[last] = value
    return change


# ---- types and forms: one line naming the key, status 1, before any request -----------------------

@pytest.mark.parametrize("change, line", [
    (edit(["azure_cred", "quorvane", "arm_application_secret_env"], ["X"]),
     "azure_cred.quorvane.arm_application_secret_env must be text, not ['X']"),
    (edit(["account_info", 0, "subscription_id"], 1), "account_info[0].subscription_id must be a subscription id"),
    (edit(["account_info", 0, "subscription_id"], "sub-1"), "account_info[0].subscription_id must be a subscription id"),
    (edit(["terraform", "module_name"], "../x"), "terraform.module_name '../x' must be a plain folder name"),
    (edit(["terraform", "module_name"], ".."), "terraform.module_name '..' is no folder name"),
    (edit(["account_info", 0, "account_name"], "../x"), "account_info[0].account_name '../x' must be a plain folder name"),
    (edit(["account_info", 1, "account_name"], "a\nb"), "account_info[1].account_name 'a\\nb' must be a plain folder name"),
    (edit(["prestage", "default_route_table"], ["a"]), "prestage.default_route_table must be text, not ['a']"),
    (edit(["prestage", "default_route_table"], "a'b"), "prestage.default_route_table \"a'b\" cannot end an Azure route-table name"),
    (edit(["terraform", "terraform_output"], 5), "terraform.terraform_output must be text, not 5"),
    (edit(["terraform", "quorvane_provider"], True), "terraform.quorvane_provider must be text or a number, not True"),
    (edit(["terraform", "terraform_version"], [1]), "terraform.terraform_version must be text or a number, not [1]"),
    (edit(["account_info", 0, "account_name"], b"azure-dev"), "account_info[0].account_name must be text, not b'azure-dev'"),
    (edit(["account_info", 1, "account_name"], 7), "account_info[1].account_name must be text, not 7"),
    (edit(["account_info", 1, "account_name"], "module_azure_brownfield_spoke_vnet"),
     "account_info[1].account_name 'module_azure_brownfield_spoke_vnet' is the module folder's name"),
    (edit(["alert", "check_gateway_existence"], "no"), "alert.check_gateway_existence must be true or false (without quotes), not the text 'no'"),
    (edit(["terraform", "regenerate_common_tf"], "false"), "terraform.regenerate_common_tf 'false' would be taken as true"),
    (edit(["account_info", 0, "vnets", 0, "vnet_name"], 7), "account_info[0].vnets[0].vnet_name must be text, not 7"),
    (edit(["account_info", 0, "vnets", 0], "spoke1"), "account_info[0].vnets[0] must be a mapping"),
    (edit(["azure_cred", "quorvane", "arm_subscription_id"], "0000"), "azure_cred.quorvane.arm_subscription_id must be a list"),
])
def test_wrong_type_or_form_is_one_line(discovery, world, arm, tmp_path, change, line):
    doc = aw.yaml_doc(discovery.output, world)
    change(doc)
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 1, r.output
    assert r.stdout.startswith("YAML File discovery.yaml: ") and line in r.stdout, r.stdout
    assert len(r.stdout.splitlines()) == 1 and "Traceback" not in r.output
    assert not discovery.output.exists() and not (tmp_path / "x").exists()
    assert [c for c in arm.calls] == []


# ---- links and paths below terraform_output --------------------------------------------------------

# where the link goes below terraform_output, what in the victim folder it points at ("" the folder),
# what the run must say, and whether that is an ERROR in the log (status 40) or one line (status 1)
LINKS = {
    "account_folder": ("azure-dev", "", "account folder of subscription", True),
    "module_folder": ("module_azure_brownfield_spoke_vnet", "", "module folder: ", True),
    "tmp": ("azure-dev/tmp", "", "account folder of subscription", True),
    "log": ("log", "", "refusing to write the log through the symbolic link", False),
    "file": ("azure-dev/providers.tf", "target.tf", "is a link or lies outside", True),
    "vnet_file": ("azure-dev/spoke1-resources.tf", "target.tf", "Vnet 'spoke1': ValueError: ", True),
}


@pytest.mark.parametrize("kind", list(LINKS))
def test_nothing_written_through_a_link(discovery, world, tmp_path, kind):
    link, target, said, is_error = LINKS[kind]
    victim = tmp_path / "victim"
    victim.mkdir()
    (victim / "target.tf").write_text("# theirs\n")
    (discovery.output / link).parent.mkdir(parents=True, exist_ok=True)
    os.symlink(victim / target if target else victim, discovery.output / link)
    before = tree(victim)
    discovery.write(world)
    r = discovery()
    assert "Traceback" not in r.output
    assert said in r.output, r.output
    if is_error:
        assert r.status == 40
        assert said in (discovery.output / "log/xv.log").read_text()
        # the other account is written all the same
        assert (discovery.output / "azure-prod/spoke3.tf").is_file()
    else:
        assert r.status == 1 and len(r.stdout.splitlines()) == 1
    assert tree(victim) == before


# ---- the client secret masked everywhere -----------------------------------------------------------

SECRET = 'p@ss"w&rd/+ =x%'


def outputs(r, root):
    texts = [r.stdout, r.stderr]
    for base, _, files in os.walk(root):
        texts += [open(os.path.join(base, f), errors="replace").read() for f in files]
    return "\n".join(texts)


@pytest.mark.parametrize("where", ["identity", "resource manager", "unforeseen"])
def test_secret_echoed_is_masked(discovery, world, arm, where):
    arm.principal(arm.TENANT, arm.CLIENT, SECRET, (arm.SUB, aw.SUB2))
    echo = f"echo {SECRET} / {quote(SECRET, safe='')} / {quote_plus(SECRET)}"
    status = 40
    if where == "identity":
        arm.on("POST", "*/oauth2/v2.0/token", arm.Error(401, "invalid_client", echo))
    elif where == "resource manager":
        arm.on("GET", "*/providers/Microsoft.Network/virtualNetworks", arm.Error(400, "BadRequest", echo))
    discovery.write(world)
    env = {aw.SECRET_ENV: SECRET}
    if where == "unforeseen":
        status = 1
        # an error no step expects, raised outside every account: one masked line, status 1
        r = discovery.run.code(
            "import sys; sys.argv = ['xv.arm.discovery', 'discovery.yaml']\n"
            "from xv.arm import alert\n"
            f"def boom(data): raise RuntimeError({echo!r})\n"
            "alert.Alert.setupAlerts = classmethod(lambda cls, data: boom(data))\n"
            "import xv.arm._discovery as d; d.Alert = alert.Alert\n"
            "from xv._launch import launch; launch('xv.arm._discovery', 'xv.arm.discovery')",
            env=discovery.env(**env))
    else:
        r = discovery(env=env)
    assert r.status == status, r.output
    assert "Traceback" not in r.output
    text = outputs(r, discovery.output)
    for form in (SECRET, quote(SECRET, safe=""), quote_plus(SECRET)):
        assert form not in text
    assert "echo ************ / ************ / ************" in text
    if where == "unforeseen":
        assert "**Error** the run stopped on an unforeseen error: RuntimeError: echo ****" in r.stderr


def test_account_folder_in_use_is_skipped(discovery, world):
    """Another run holds the account's lock: that account is an ERROR and untouched, the other one is
    written, and the lock is free again after the run."""
    import fcntl
    work = discovery.account("azure-dev") / "tmp"
    work.mkdir(parents=True)
    with open(work / ".xv-account.lock", "w") as held:
        fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
        discovery.write(world)
        r = discovery()
    assert r.status == 40, r.output
    assert "is in use by another run -- skipped" in r.stderr
    assert sorted(p.name for p in discovery.account("azure-dev").rglob("*")) == [".xv-account.lock", "tmp"]
    assert (discovery.account("azure-prod") / "spoke3.tf").is_file()
    with open(discovery.account("azure-prod") / "tmp/.xv-account.lock") as f:
        fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)


# ---- versions taken as read: a number stands for its text ------------------------------------------

def test_versions_given_as_numbers_are_written_as_their_text(discovery, world):
    import hcl2
    from fakes.hcl import assert_terraform_reads, hcl_text

    doc = aw.yaml_doc(discovery.output, world)
    doc["terraform"].update(terraform_version=1.5, quorvane_provider=3, aws_provider=5, arm_provider=3.8)
    aw.write_yaml(discovery.yaml, doc)
    r = discovery()
    assert r.status == 0, r.output
    calls = discovery.calls()
    texts = {"terraform_version": "1.5", "quorvane_provider": "3", "aws_provider": "5", "arm_provider": "3.8",
             "tf_cloud": False}
    assert [c[1] for c in calls if c[0] == "generateVersionTf"] == [texts, texts]
    # provider 3 is read as 3.0.0: no gate holds
    for c in calls:
        if c[0] == "generateVnetTf":
            assert [c[1][g] for g in ("pre_v2_21_0", "pre_v2_22_3", "pre_v2_23_0", "pre_v3_0_0")] == [False] * 4
    path = discovery.account("azure-dev") / "versions.tf"
    assert_terraform_reads(path)
    with open(path) as f:
        block = hcl2.load(f)["terraform"][0]
    assert hcl_text(block["required_version"]) == "1.5"
    providers = block["required_providers"][0]
    assert {name: hcl_text(p["version"]) for name, p in providers.items() if name != "__is_block__"} == {
        "azurerm": "3.8", "aws": "5", "quorvane": "3"}
    # a decimal number may have lost digits the operator wrote ("1.10" reads as 1.1): pointed out
    for key, text in (("terraform_version", "1.5"), ("arm_provider", "3.8")):
        assert f"**Alert** terraform.{key} is the number {text} in the YAML and is used as '{text}'" in r.stderr
    assert "terraform.aws_provider is the number" not in r.stderr
