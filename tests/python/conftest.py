"""Fixtures shared by the tests of the installed tarnwick_vida package."""
import pytest

import tarnwick_vida.bundle as bundle_module
from helpers import Recorder


@pytest.fixture
def bundle():
    return bundle_module


@pytest.fixture
def echoes(monkeypatch):
    recorder = Recorder()
    monkeypatch.setattr(bundle_module, "click", recorder)
    return recorder
