"""Every store key has one place in the account folder or none: a key whose name can be no path there
(a ".." segment, an absolute path, a backslash, a control, line-separator or bidirectional character)
is one ERROR naming it, escaped and masked, and skipped; keys that would land on one file ("a/./v.tf",
"a//v.tf" and "a/v.tf") are one ERROR naming them all, and none of them is written. The run goes on
with the other keys and ends with status 40, as it does for the keys that cannot land."""
import pytest

from aws import storecommands as sc
from aws.storecommands import command  # noqa: F401  the fixture of every command of this folder
from cutover.conftest import make_account  # noqa: F401  the cut-over's seeded account, re-used
from fakes.controller import CREDENTIAL_ENV

SECRET = CREDENTIAL_ENV["quorvane_controller_password"]
MASK = "************"
CHARACTER = ", which no name in an account folder may hold"
# key below the account's prefix -> why it is refused. Every such key names "escape", so a file made of
# one would show in the tree.
REFUSED = {
    "../escape1.tf": "has a .. segment",
    "tmp/../../escape2.tf": "has a .. segment",
    "/escape3.tf": "starts with /",
    "dir\\..\\escape4.tf": "holds a backslash",
    "escape5\x1b]0;title\x07.tf": "holds the character U+001B" + CHARACTER,
    "escape6\u2028  **Error** forged.tf": "holds the character U+2028" + CHARACTER,
    "escape7\u202egnp.tf": "holds the character U+202E" + CHARACTER,
    "escape8/.": "ends with a . segment, which names a folder",
}
# keys that would land on one file -> that file (a local file stands at the first place)
MEETING = [(["a/./v.tf", "a/v.tf"], "a/v.tf"), (["b//w.tf", "b/w.tf", "b/./w.tf"], "b/w.tf")]
# keys that land, and where
LANDING = {"plain/ok.txt": "plain/ok.txt", "c//solo.tf": "c/solo.tf", "./d/./one.tf": "d/one.tf"}
# with a secret of the run in a refused name, the line shows it masked
SECRET_KEY = f"escape9\x1b{SECRET}.tf"


def error_lines(text):
    return [line for line in text.splitlines() if "**Error**" in line]


@pytest.mark.parametrize("which", ["traffic_cutover", "drop_peer_route", "tfhooks"])
def test_a_key_with_no_place_or_a_shared_place_is_one_error_and_the_others_land(command, which):
    cmd = command(which)
    knows_secret = which != "tfhooks"  # the hooks never log in to the controller
    refused = {**REFUSED, **({SECRET_KEY: "holds the character U+001B" + CHARACTER} if knows_secret else {})}
    for rel in [*refused, *(k for keys, _ in MEETING for k in keys), *LANDING]:
        sc.put(rel, f"{rel!r} from the store\n".encode())
    (cmd.folder / "a").mkdir()
    (cmd.folder / "a" / "v.tf").write_bytes(b"local\n")

    r = cmd("--s3download")

    assert r.status == 40, r.output
    assert "Traceback" not in r.output
    errors = error_lines(r.stderr)
    expected = [f"  **Error** S3 key {f'xv/{sc.ACCOUNT}/{rel}'!r} skipped: its path {why}".replace(SECRET, MASK)
                for rel, why in refused.items()]
    for keys, place in MEETING:
        shown = [repr(f"xv/{sc.ACCOUNT}/{k}") for k in sorted(keys)]
        expected.append(f"  **Error** S3 keys {', '.join(shown[:-1])} and {shown[-1]} skipped: they would land on "
                        f"one file, {cmd.folder}/{place}")
    assert sorted(errors) == sorted(expected)
    # no raw control or separator reaches the console or the log, and no secret
    log = (cmd.output / "log" / "xv.log").read_text()
    for text in (r.output, log):
        assert not any(c in text for c in "\x1b\x07\u2028\u202e"), text
        assert SECRET not in text
    assert sum("forged" in line for line in r.stderr.splitlines()) == 1
    # nothing of a refused key was written anywhere, and the keys that meet left the local file as it was
    assert [p for p in cmd.output.parent.rglob("*escape*")] == []
    assert (cmd.folder / "a" / "v.tf").read_bytes() == b"local\n"
    assert not (cmd.folder / "b").exists()
    for rel, place in LANDING.items():
        assert (cmd.folder / place).read_bytes() == f"{rel!r} from the store\n".encode()
