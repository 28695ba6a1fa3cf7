"""Subnet zone records: exact-str ids, explicit flag kept as given, dictionary form."""
import copy
import json

import pytest

from xv.res.SubnetZoneRecord import SubnetZoneRecord


class Text(str):
    pass


@pytest.mark.parametrize("explicit", [False, 0, "no", None])
def test_dictionary_form_keeps_explicit_unconverted(explicit):
    rec = SubnetZoneRecord("subnet-1", "us-east-1a", explicit)
    assert list(vars(rec).items()) == [("subnetId", "subnet-1"), ("az", "us-east-1a"),
                                       ("explicit_association", explicit)]
    assert vars(rec)["explicit_association"] is explicit


def test_default_and_keywords_and_json():
    rec = SubnetZoneRecord(az="us-east-1b", sid="subnet-2")
    assert rec.explicit_association is True
    assert json.dumps(vars(SubnetZoneRecord("s", "z", False))) == \
        '{"subnetId": "s", "az": "z", "explicit_association": false}'
    twin = copy.deepcopy(rec)
    assert vars(twin) == vars(rec) and twin is not rec
    rec.az = "elsewhere"          # attributes may be reassigned freely
    assert twin.az == "us-east-1b"


@pytest.mark.parametrize("sid, az, message", [
    (Text("subnet-1"), "us-east-1a", "Argument 'sid' has incorrect type (expected str, got Text)"),
    (None, "us-east-1a", "Argument 'sid' has incorrect type (expected str, got NoneType)"),
    (7, None, "Argument 'sid' has incorrect type (expected str, got int)"),
    ("subnet-1", None, "Argument 'az' has incorrect type (expected str, got NoneType)"),
])
def test_exact_str_required(sid, az, message):
    with pytest.raises(TypeError) as err:
        SubnetZoneRecord(sid, az)
    assert str(err.value) == message


@pytest.mark.parametrize("args", [("s",), ("s", "z", True, "x")])
def test_argument_count(args):
    with pytest.raises(TypeError):
        SubnetZoneRecord(*args)
