"""The AWS process settings: folders per account, dry-run flag, provider version, endpoint types."""
import json

import pytest

from xv.res.Globals import Globals


@pytest.fixture(autouse=True)
def restore_globals():
    saved = {k: getattr(Globals, k) for k in ("tmpPath", "relativeTmpPath", "accountPath",
                                              "qvnProviderVer", "endpointTypeMap", "dryRun")}
    yield
    for k, v in saved.items():
        setattr(Globals, k, v)


def test_fresh_process_values(run):
    res = run.code(
        "import json\n"
        "from xv.res.Globals import Globals as G\n"
        "try:\n"
        "    G.getEndPointType('vpce-1'); miss = False\n"
        "except KeyError:\n"
        "    miss = True\n"
        "print(json.dumps([G.getAccountPath(), G.getTmpPath(), G.getRelativeTmpPath(),\n"
        "                  G.getQvnProvider(), G.getDryRun(), miss,\n"
        "                  [k for k in vars(G) if not k.startswith('_') and not callable(getattr(G, k))]]))\n")
    assert res.status == 0, res.stderr
    assert json.loads(res.stdout) == ["", "", "", "", False, True,
                                      ["tmpPath", "relativeTmpPath", "accountPath", "qvnProviderVer",
                                       "endpointTypeMap", "dryRun"]]


@pytest.mark.parametrize("target, tag, tmp, rel", [
    ("/out/111", None, "/out/111/tmp", "tmp"),
    ("/out/111", "blue", "/out/111/tmp/tmp-blue", "tmp/tmp-blue"),
    ("/out/111", 7, "/out/111/tmp/tmp-7", "tmp/tmp-7"),
    ("/out/111/", None, "/out/111//tmp", "tmp"),          # not normalised
    ("/out/111", "", "/out/111/tmp/tmp-", "tmp/tmp-"),     # only None means no tag
])
def test_setup_account_path(target, tag, tmp, rel, tmp_path):
    Globals.setupAccountPath(target, tag)
    assert (Globals.getAccountPath(), Globals.getTmpPath(), Globals.getRelativeTmpPath()) == (target, tmp, rel)
    # keyword form, and a second set-up overwrites all three
    Globals.setupAccountPath(target=str(tmp_path), tag=None)
    assert (Globals.getAccountPath(), Globals.getTmpPath(), Globals.getRelativeTmpPath()) == (
        str(tmp_path), f"{tmp_path}/tmp", "tmp")
    assert not (tmp_path / "tmp").exists()


def test_tag_compared_by_equality():
    class LikeNone:
        def __eq__(self, other):
            return other is None

        def __str__(self):
            return "x"

    Globals.setupAccountPath("/a", LikeNone())
    assert Globals.getTmpPath() == "/a/tmp"


def test_failing_tag_text_leaves_account_path_changed():
    class Bad:
        def __eq__(self, other):
            return False

        def __str__(self):
            raise ValueError("no text")

    with pytest.raises(ValueError):
        Globals.setupAccountPath("/b", Bad())
    assert Globals.getAccountPath() == "/b"


def test_setters_store_values_unchanged_and_map_by_reference():
    marker = object()
    Globals.setDryRun(marker)
    assert Globals.getDryRun() is marker
    Globals.setQvnProvider(3)
    assert Globals.getQvnProvider() == 3
    eps = {"vpce-1": "Gateway"}
    Globals.setEndPointTypeMap(eps)
    eps["vpce-2"] = "Interface"
    assert Globals.getEndPointType("vpce-2") == "Interface"
    assert Globals.getEndPointType(epid="vpce-1") == "Gateway"
    with pytest.raises(KeyError):
        Globals.getEndPointType("vpce-3")
    with pytest.raises(TypeError):
        Globals.getTmpPath("extra")
    with pytest.raises(TypeError):
        Globals.setupAccountPath("/only-one")
