"""What a new user runs first: the README's Python example saved as a script,
and the command line started from the checkout before ./dev/setup."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from helpers import SIMULATED_MARKET

CHECKOUT = Path(__file__).resolve().parents[2]


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_", "PYTHON"))}
    env.update(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223")
    env.update(extra)
    return env


def readme_example():
    """The README's Python block that calls the update operations."""
    blocks = re.findall(r"```python\n(.*?)```", (CHECKOUT / "README.md").read_text(encoding="utf-8"), re.S)
    # The cluster's example needs a cluster (tests/python/test_cluster.py).
    (example,) = [block for block in blocks if "bundle.update_minbar(" in block and "on_cluster" not in block]
    return example


def test_the_readme_example_runs_as_a_script(tmp_path):
    script = tmp_path / "update_store.py"
    script.write_text(readme_example(), encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=str(tmp_path),
                          env=clean_env(TARNWICK_QUIET="1"), timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert "Error" not in done.stderr, done.stderr[-2000:]
    # One announcement per operation: a worker that re-ran the script would add its own.
    announced = [line for line in done.stdout.splitlines() if line.startswith("开始更新")]
    assert len(announced) == 2, done.stdout
    assert "分钟线数据" in announced[0] and "tick数据" in announced[1]
    assert (tmp_path / "store" / "equities" / "000001.XSHE.h5").is_file()
    assert any(name.startswith("IF") for name in os.listdir(tmp_path / "store" / "future"))
    assert os.listdir(tmp_path / "ticks") == ["000001.XSHE.h5"]


@pytest.fixture(scope="module")
def unbuilt_checkout(tmp_path_factory):
    """A copy of the package's sources without the built extension, as a fresh
    clone has them: tarnwick_vida/bundle/ holds only C++ files."""
    root = tmp_path_factory.mktemp("checkout")
    shutil.copytree(CHECKOUT / "tarnwick_vida", root / "tarnwick_vida",
                    ignore=shutil.ignore_patterns("*.so", "__pycache__"))
    assert (root / "tarnwick_vida" / "bundle" / "module.cpp").is_file()
    return root


@pytest.mark.parametrize("args", [
    ["select", "CU"],
    ["update-minbar", "store", "CU"],
    ["update-tick", "ticks", "000001.XSHE"],
    ["verify", "store"],
])
def test_commands_run_from_an_unbuilt_checkout_say_to_run_setup(unbuilt_checkout, args):
    (unbuilt_checkout / "store" / "equities").mkdir(parents=True, exist_ok=True)
    done = subprocess.run([sys.executable, "-m", "tarnwick_vida"] + args, capture_output=True, text=True,
                          cwd=str(unbuilt_checkout), env=clean_env(), timeout=120)
    assert done.returncode == 2, done.stderr
    (line,) = done.stderr.splitlines()
    assert line.startswith("error: the extension tarnwick_vida.bundle is not built"), line
    assert "run ./dev/setup" in line
    assert done.stdout == ""
    assert not (unbuilt_checkout / "ticks").exists()
