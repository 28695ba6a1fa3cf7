"""The process's known secrets, empty for each test of the stand-in and put back after it: a wrong
secret a test tries must not be masked in the logs of later tests."""
import pytest


@pytest.fixture(autouse=True)
def known_secrets(monkeypatch):
    import xv
    monkeypatch.setattr(xv, "_secrets", [], raising=False)
    return xv._secrets
