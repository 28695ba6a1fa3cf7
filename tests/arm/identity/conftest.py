"""Test bed of the credential layer: the process's known secrets emptied for each test and put back
after it."""
import pytest


@pytest.fixture(autouse=True)
def known_secrets(monkeypatch):
    """The process's known secrets, empty at the start of the test."""
    import xv
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    return xv._secrets

