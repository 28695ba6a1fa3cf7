"""The work-folder tag that tmp_folder_id makes of a name of the YAML (the first VNet name on Azure, the
first VPC id on AWS): a plain folder name becomes the tag, anything else is refused by the hook that
makes it, so no work folder is ever built of it."""
import pytest

from xv.arm.sharedlib import Common as ArmCommon
from xv.sharedlib import Common as AwsCommon


def azure(name):
    return {"terraform": {"tmp_folder_id": "VNET_ID"},
            "account_info": [{"vnets": [{"vnet_name": name}, {"vnet_name": "second"}]},
                             {"vnets": [{"vnet_name": "other"}]}]}


def aws(name):
    return {"terraform": {"tmp_folder_id": "VPC_ID"},
            "account_info": [{"regions": [{"vpcs": [{"vpc_id": name}]}]}]}


CLOUDS = {"azure": (ArmCommon, azure, "account_info[0].vnets[0].vnet_name"),
          "aws": (AwsCommon, aws, "account_info[0].regions[0].vpcs[0].vpc_id")}

NOT_A_FOLDER = {
    "dot-dot path": ("../../../../azure-prod/tmp", "must be a plain folder name"),
    "slash": ("a/b", "must be a plain folder name"),
    "backslash": ("a\\b", "must be a plain folder name"),
    "dot": (".", "is no folder name"),
    "dot-dot": ("..", "is no folder name"),
    "escape": ("esc\x1b[2Kname", "must be a plain folder name"),
    "NUL": ("a\x00b", "must be a plain folder name"),
    "DEL": ("a\x7fb", "must be a plain folder name"),
    "tab": ("a\tb", "must be a plain folder name"),
    "NEL": ("a\x85b", "must be a plain folder name"),
    "CSI": ("a\x9b2Jb", "must be a plain folder name"),
    "line separator": ("a\u2028b", "must be a plain folder name"),
    "paragraph separator": ("a\u2029b", "must be a plain folder name"),
    "right-to-left override": ("a\u202eb", "must be a plain folder name"),
    "left-to-right isolate": ("a\u2066b", "must be a plain folder name"),
    "pop directional isolate": ("a\u2069b", "must be a plain folder name"),
    "empty": ("", "must not be empty"),
    "a number": (7, "must be text, not 7"),
    "256 bytes": ("v" * 256, "is longer than a folder name may be (255 bytes)"),
    "252 bytes, 256 with the prefix": ("v" * 252, "is longer than a work-folder tag may be (251 bytes)"),
    "126 two-byte letters": ("é" * 126, "is longer than a work-folder tag may be (251 bytes)"),
}


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("case", list(NOT_A_FOLDER))
def test_a_name_that_is_no_folder_name_is_refused(cloud, case):
    common, doc, key = CLOUDS[cloud]
    name, said = NOT_A_FOLDER[case]
    with pytest.raises(ValueError) as raised:
        common.getTmpFolderId(doc(name), "in.yaml")
    text = str(raised.value)
    assert text.startswith(key + " ") and said in text, text
    assert text.endswith("the work-folder tag of terraform.tmp_folder_id " + doc("x")["terraform"]["tmp_folder_id"])
    assert "\n" not in text and "\x1b" not in text and "\x00" not in text
    if isinstance(name, str) and not name.isprintable():
        assert name not in text  # shown escaped, never raw


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("name", ["spoke1", "vpc-0123456789abcdef0", "a.b-c_d", "v" * 251, "é" * 125, "..a", "a b"])
def test_a_folder_name_is_the_tag(cloud, name):
    common, doc, _ = CLOUDS[cloud]
    assert common.getTmpFolderId(doc(name), "in.yaml") == name


@pytest.mark.parametrize("cloud", list(CLOUDS))
def test_the_yaml_path_keeps_its_folders(cloud):
    """The YAML_ID tag is the path as typed, dots made dashes: "/" stays, so ".." never stands in it."""
    common, doc, _ = CLOUDS[cloud]
    data = dict(doc("../../x"), terraform={"tmp_folder_id": "YAML_ID"})
    assert common.getTmpFolderId(data, "../conf/../prod.eu.yaml") == "--/conf/--/prod-eu-yaml"


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("path", ["in\x1b[2Kput.yaml", "conf/in\nput.yaml", "in\rput.yaml", "in\x85put.yaml",
                                  "in\x9bput.yaml", "in\u2028put.yaml", "in\u202eput.yaml", "in\tput.yaml"])
def test_a_yaml_path_with_a_control_character_makes_no_tag(cloud, path):
    common, doc, _ = CLOUDS[cloud]
    data = dict(doc("spoke1"), terraform={"tmp_folder_id": "YAML_ID"})
    with pytest.raises(ValueError) as raised:
        common.getTmpFolderId(data, path)
    assert str(raised.value) == (f"the YAML path {path!r} holds a control character, the work-folder tag of "
                                 "terraform.tmp_folder_id YAML_ID")


@pytest.mark.parametrize("cloud", list(CLOUDS))
@pytest.mark.parametrize("path", ["in\x1b.yaml", "in\n.yaml"])
def test_a_yaml_path_is_read_only_for_the_yaml_id_tag(cloud, path):
    """Another tag kind never reads the path: whatever it holds, no refusal comes of it."""
    common, doc, _ = CLOUDS[cloud]
    assert common.getTmpFolderId(dict(doc("spoke1"), terraform={"tmp_folder_id": None}), path) is None
    assert common.getTmpFolderId(doc("spoke1"), path) == "spoke1"


@pytest.mark.parametrize("cloud", list(CLOUDS))
def test_another_tag_kind_reads_no_name(cloud):
    """Only the kind that takes the name checks it: another value gives no tag, whatever the name."""
    common, doc, _ = CLOUDS[cloud]
    data = dict(doc("../../x"), terraform={"tmp_folder_id": "vnet_id"})
    assert common.getTmpFolderId(data, "in.yaml") is None

