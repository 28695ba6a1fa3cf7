"""Helpers of the cleanup tests: the command's launcher and runner, the S3 store of the YAML, and
readers of the stand-in's journal and the console."""
import re
import sys
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
sys.path.insert(0, str(REPO / "scripts"))

import azure_cleanup_world as cw  # noqa: E402
import azure_world as aw  # noqa: E402

# Runs the command as its launcher does, with the SDK's waits patched away.
LAUNCHER = r"""
import sys, time
time.sleep = lambda seconds: None
sys.argv = ["xv.arm.cleanup"] + sys.argv[1:]
from xv.arm._cleanup import main
main()
"""

# The launcher with a sign-in that refuses with REFUSAL, a Python expression of the client secret `s`
# (an identity service that quotes what it was sent).
QUOTING = r"""
import json, sys, time
from urllib.parse import quote, quote_plus
time.sleep = lambda seconds: None
import xv.arm.res.ConfigContext as context

class Quoting:
    def __init__(self, tenant, client, secret):
        self.secret = secret

    def get_token(self, *scopes, **kwargs):
        s = self.secret
        raise RuntimeError(REFUSAL)

context.makeCredential = Quoting
sys.argv = ["xv.arm.cleanup"] + sys.argv[1:]
from xv.arm._cleanup import main
main()
"""


def quoting_launcher(refusal):
    return QUOTING.replace("REFUSAL", refusal)


STORE = {"account": "123456789012", "role_name": "xv-s3", "region": "us-east-1", "name": "xv-store"}


class Cleanup:
    """Writes the YAML and runs the command in the test's folder."""

    def __init__(self, run, arm, tmp_path):
        self.run, self.arm, self.tmp = run, arm, tmp_path
        self.output = tmp_path / "out"
        self.yaml = tmp_path / "discovery.yaml"

    def env(self, **extra):
        return {**self.arm.env(), **aw.secret_env(self.arm), **extra}

    def write(self, world, **kw):
        doc = cw.yaml_doc(self.output, world, **kw)
        aw.write_yaml(self.yaml, doc)
        return doc

    def __call__(self, *args, env=None):
        argv = list(args) if args else ["--yaml_file", self.yaml.name]
        return self.run.code(LAUNCHER, *argv, env=self.env(**(env or {})))

    def logs(self):
        """The run's two log files, joined."""
        folder = self.output / "log"
        return "".join((folder / n).read_text() for n in ("xv.log", "xv.alert.log") if (folder / n).exists())


def steps(output):
    """The console's step and detail lines ("- ..." and "  ..."), in order."""
    return [line for line in output.splitlines() if line.startswith(("- ", "  "))]


def deletes(arm):
    """The DELETE requests the stand-in received, as lower-case paths without empty segments."""
    return [re.sub("/+", "/", c.path).lower() for c in arm.calls if c.method == "DELETE"]


def changes(arm):
    return [c for c in arm.writes() if c.method in ("PUT", "PATCH", "DELETE")]


def rid(sub, rg, kind, name, *child):
    """A resource id in lower case, as deletes() gives paths."""
    path = f"/subscriptions/{sub}/resourcegroups/{rg}/providers/microsoft.network/{kind}/{name}"
    return (path + "".join("/" + c for c in child)).lower()


def lock_path(resource_id, name):
    return f"{resource_id}/providers/microsoft.authorization/locks/{name}".lower()


def assert_clean_output(result, arm, *texts):
    """No traceback, and neither the client secret nor an issued token in the output or the texts."""
    every = [result.output, *texts]
    assert not any("Traceback" in t for t in every), result.output
    assert not any(arm.SECRET in t for t in every)
    assert not any(tok in t for tok in arm.tokens for t in every)
