import os
import subprocess
import sys

import pytest

VELQUO_VARIABLES = ("VELQUO_SEED", "VELQUO_UNIVERSE_SIZE", "VELQUO_HISTORY_START", "VELQUO_TODAY", "VELQUO_FAULTS",
                    "VELQUO_FAULT_RATE", "VELQUO_FAULT_SEED", "VELQUO_FAULT_DELAY_MS", "VELQUO_FAULT_CALLS",
                    "VELQUO_LATENCY_MS")


@pytest.fixture
def start_velquo(monkeypatch):
    """Initialise the client with the given settings (defaults for the rest)."""
    import velquo

    def start(**settings):
        for name in VELQUO_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        for name, value in settings.items():
            monkeypatch.setenv("VELQUO_" + name.upper(), str(value))
        velquo.init()
        return velquo

    return start


@pytest.fixture
def velquo_default(start_velquo):
    return start_velquo()


@pytest.fixture
def run_python():
    """Run a snippet in a fresh interpreter (this one's), returning its stdout."""

    def run(code, **env_overrides):
        env = {k: v for k, v in os.environ.items() if k not in VELQUO_VARIABLES}
        env.update(env_overrides)
        done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=120)
        assert done.returncode == 0, done.stderr
        return done.stdout

    return run
