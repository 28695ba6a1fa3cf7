"""The VNet CIDR command's requests at 50 VNets, counted by its benchmark against the Resource Manager
stand-in paging as Azure does: the widening reads nothing twice (the hub peering check uses the
peerings the VNet listing brought), and a rerun with nothing to change reads little more than the
VNets' listing and each remote end."""
import sys
import types
from pathlib import Path

import pytest

import fakes.arm as fake_arm

BENCH = Path(__file__).resolve().parents[3] / "bench" / "vnet_cidr_bench.py"
VNETS = 50


@pytest.fixture
def bench(monkeypatch):
    module = types.ModuleType("vnet_cidr_bench")
    module.__file__ = str(BENCH)
    monkeypatch.setitem(sys.modules, module.__name__, module)
    exec(compile(BENCH.read_text(), str(BENCH), "exec"), module.__dict__)
    monkeypatch.setattr(fake_arm, "PAGE_SIZE", 250)
    return module


def test_widening_and_rerun_stay_at_their_request_figures(arm, bench):
    widen, again = bench.bench(arm, VNETS)
    # each VNet: the connection's delete and re-create (and the SDK's read-back of the created one),
    # the VNet's read and write, the remote end's listing and sync, no listing of its peerings again;
    # and once a run the VNets' listing (one page) and the named hub's connections
    assert widen.requests <= 7 * VNETS + 2, widen
    # the rerun: the VNets' listing and each remote end's, which shows it in sync
    assert again.requests <= 1.1 * VNETS + again.hub_listings, again
    # the named hub's connections are listed at most once a run
    assert widen.hub_listings <= 1 and again.hub_listings <= 1, (widen, again)
