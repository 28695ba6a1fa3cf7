"""Fixtures of the account-folder hooks and side-command tests."""
from pathlib import Path

import pytest

SHIMS = Path(__file__).resolve().parent / "shims"


@pytest.fixture
def shim_env():
    """Environment of a command run that fills in modules of unmerged branches (see shims/)."""
    return {"PYTHONPATH": str(SHIMS)}
