"""The internet gateway record: tags, import and undo lines."""
import copy
import io
import logging
from types import SimpleNamespace

import pytest

from xv.res.Igw import Igw


def test_import_and_undo_lines_whatever_ident(caplog):
    igw = Igw({"InternetGatewayId": "igw-1", "Tags": [{"Key": "a", "Value": "1"}, {"Key": "a", "Value": "2"},
                                                      {"Key": "b", "Value": "3"}]},
              SimpleNamespace(id="vpc-1"))
    assert list(vars(igw).items()) == [("tags", {"a": "2", "b": "3"}), ("vpcId", "vpc-1"), ("igwId", "igw-1")]
    out = io.StringIO()

    class Watch(logging.Handler):
        def emit(self, record):
            # the line is written before it is logged
            assert out.getvalue().endswith("igw-1\n")

    handler = Watch()
    logging.getLogger("res").addHandler(handler)
    try:
        with caplog.at_level(logging.INFO, logger="res"):
            igw.toTfImport(out, 4)
            igw.toUndoTfImport(outfile=out, ident=4)
    finally:
        logging.getLogger("res").removeHandler(handler)
    assert out.getvalue() == ("terraform import aws_internet_gateway.igw-vpc-1 igw-1\n"
                              "terraform state rm aws_internet_gateway.igw-vpc-1\n")
    assert [(r.name, r.getMessage()) for r in caplog.records] == [("res", "  imported igw: igw-1")]
    assert vars(copy.deepcopy(igw)) == vars(igw)


@pytest.mark.parametrize("entry", [{"InternetGatewayId": "igw-2", "Tags": []}, {"InternetGatewayId": "igw-2"}])
def test_untagged_gateway(entry):
    igw = Igw(entry, SimpleNamespace(id="vpc-2"))
    assert igw.tags == {}
    out = io.StringIO()
    igw.toTfImport(out)
    assert out.getvalue() == "terraform import aws_internet_gateway.igw-vpc-2 igw-2\n"


def test_missing_gateway_id_raises():
    with pytest.raises(KeyError):
        Igw({"Tags": []}, SimpleNamespace(id="vpc-2"))
