"""Whole runs on the simulated market: stores built step by step equal stores built at once,
and a pool run goes on past a failing instrument."""
import os

import h5py
import pytest
import velquo

from helpers import assert_same_stores, run_python

MINBAR_IDS = ["000001.XSHE", "600003.XSHG", "510050.XSHG", "CU2403", "RB2405", "90240200"]
TICK_IDS = ["000001.XSHE", "CU2403"]


@pytest.fixture
def market_at(monkeypatch):
    """Restarts the client with a given history start and "today"; restores it afterwards."""

    def restart(history_start, today):
        monkeypatch.setenv("VELQUO_HISTORY_START", str(history_start))
        monkeypatch.setenv("VELQUO_TODAY", str(today))
        velquo.init()

    yield restart
    monkeypatch.undo()
    velquo.init()


def test_minute_bars_built_in_steps_equal_bars_built_at_once(bundle, market_at, tmp_path):
    steps, at_once = tmp_path / "steps", tmp_path / "at_once"
    # Through a Friday night session (Monday's bars), a listing, and a month's end.
    for today in (20240105, 20240112, 20240115, 20240131, 20240229):
        market_at(20231201, today)
        for order_book_id in MINBAR_IDS:
            if velquo.instruments(order_book_id) is not None:  # the option lists on 2024-01-25
                bundle._append_h5(order_book_id, str(steps))
    market_at(20231201, 20240229)
    for order_book_id in MINBAR_IDS:
        bundle._append_h5(order_book_id, str(at_once))
    assert_same_stores(str(steps), str(at_once))
    with h5py.File(at_once / "future" / "CU2403.h5", "r") as f:
        index = f["index"][:]
        monday = index[index["date"] == 20240115][0]
        # Monday's first bar was struck on Friday evening.
        assert f["data"][monday["line_no"]]["datetime"] // 10**9 == 20240112


def test_ticks_built_in_steps_equal_ticks_built_at_once(bundle, market_at, tmp_path):
    steps, at_once = tmp_path / "steps", tmp_path / "at_once"
    for today in (20240222, 20240226, 20240229):
        market_at(20240220, today)
        for order_book_id in TICK_IDS:
            bundle._append_h5_tick(order_book_id, str(steps))
    market_at(20240220, 20240229)
    for order_book_id in TICK_IDS:
        bundle._append_h5_tick(order_book_id, str(at_once))
    assert_same_stores(str(steps), str(at_once))
    with h5py.File(at_once / "CU2403.h5", "r") as f:
        assert list(f) == ["20240220", "20240221", "20240222", "20240223", "20240226", "20240227", "20240228",
                           "20240229"]


POOL_RUN = """
import os, sys
os.environ.update(VELQUO_HISTORY_START="20241202", VELQUO_TODAY="20241206")
import velquo
import tarnwick_vida.bundle as bundle
velquo.init()
store = sys.argv[1] if len(sys.argv) > 1 else {store!r}
try:
    bundle.{operation}(store, {tags!r}, False, 2)
except Exception as error:
    print("raised", type(error).__name__)
    for failure in error.failures:
        print("failed", failure.args[0], type(failure.error).__name__)
"""


@pytest.mark.parametrize(
    "operation, tags, broken, expected_files",
    [
        ("update_minbar", ["stock"], "equities/600001.XSHG.h5",
         ["000001.XSHE", "000002.XSHE", "000004.XSHE", "600000.XSHG", "600002.XSHG", "600003.XSHG"]),
        ("update_tick", ["000001.XSHE", "600001.XSHG", "IF2412"], "600001.XSHG.h5", ["000001.XSHE", "IF2412"]),
    ],
)
def test_a_pool_run_goes_on_past_a_failing_instrument(tmp_path, operation, tags, broken, expected_files):
    store = tmp_path / "store"
    (store / broken).parent.mkdir(parents=True, exist_ok=True)
    (store / broken).write_bytes(b"this is not an HDF5 file")
    result = run_python(POOL_RUN.format(store=str(store), operation=operation, tags=tags), timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].startswith("开始更新 {} 只标的".format(len(expected_files) + 1))
    assert lines[1:] == ["raised JobsFailedError", "failed 600001.XSHG OSError"]
    assert "1 of {} jobs failed".format(len(expected_files) + 1) in result.stderr
    directory = store / "equities" if operation == "update_minbar" else store
    written = sorted(name[:-3] for name in os.listdir(directory) if name != os.path.basename(broken))
    assert written == expected_files
    for name in written:
        with h5py.File(directory / (name + ".h5"), "r") as f:
            assert len(f) >= 1
    assert (store / broken).read_bytes() == b"this is not an HDF5 file"
