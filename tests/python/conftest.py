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


class RealStore:
    """Stores that the updates wrote from the simulated market."""

    MINBAR_IDS = ["000001.XSHE", "510050.XSHG", "IF2412", "CU2502", "90241200"]
    TICK_IDS = ["000001.XSHE", "CU2502"]

    def __init__(self, minbar, ticks):
        self.minbar = minbar
        self.ticks = ticks


@pytest.fixture(scope="session")
def real_store(tmp_path_factory):
    """A minute-bar store of six weeks and a tick store of a week and a half
    (across a weekend after a night session), built once by the updates."""
    import json

    from helpers import SIMULATED_MARKET, run_python

    root = tmp_path_factory.mktemp("real")
    stores = {"minbar": (str(root / "minbar"), RealStore.MINBAR_IDS, "update_minbar", "20241118"),
              "ticks": (str(root / "ticks"), RealStore.TICK_IDS, "update_tick", "20241219")}
    for path, ids, operation, history_start in stores.values():
        done = run_python(
            """
            import velquo
            from tarnwick_vida import bundle
            velquo.init()
            bundle.{}({!r}, {}, False, 2)
            """.format(operation, path, json.dumps(ids)),
            env=dict(SIMULATED_MARKET, VELQUO_HISTORY_START=history_start, TARNWICK_QUIET="1"))
        assert done.returncode == 0, done.stderr
    return RealStore(stores["minbar"][0], stores["ticks"][0])
