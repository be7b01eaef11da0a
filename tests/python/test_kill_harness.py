"""Whole runs of the command line killed at random moments never cost a bar:
50 SIGKILLs of minute-bar updates and 50 of tick updates, creates and
appends, each followed by a run that must complete (tests/python/kill_harness.py;
./dev/bench-kills runs 1,000)."""
import numpy as np
import pytest

import kill_harness

KILLS = {"minbar": 50, "ticks": 50}


def test_killed_updates_leave_stores_equal_to_clean_builds(tmp_path):
    results = kill_harness.run_all(KILLS, seed=20241231, work=str(tmp_path), parallel=True)
    text, total = kill_harness.table(results)
    print(text)
    for name, tally in results.items():
        assert tally.counts["kills"] == KILLS[name]
        assert tally.zeros_broken() == {}, "{}: {}\n{}".format(name, tally.problems, text)
        # Every round compared its created store and its final one, file by file.
        assert tally.counts["files checked"] == 2 * tally.counts["rounds"] * len(kill_harness.SCENARIOS[name].tags)
        # The kills reached the pool, not only the driver's start-up.
        assert tally.counts["kills while the pool ran"] >= KILLS[name] // 5, text
    assert total.counts["kills"] == sum(KILLS.values())


def bars(count, first=0):
    records = np.zeros(count, dtype=[("datetime", "<i8"), ("close", "<f8")])
    records["datetime"] = np.arange(first, first + count) * 60000
    records["close"] = 10.0 + np.arange(first, first + count)
    return records


def ticks(count):
    records = np.zeros(count, dtype=[("date", "<i4"), ("time", "<i4"), ("last", "<i8")])
    records["date"] = 20241203
    records["time"] = 93000000 + np.arange(count) * 3000
    records["last"] = 100000 + np.arange(count)
    return records


def changed(records, row, field):
    records = records.copy()
    records[field][row] += 1
    return records


@pytest.mark.parametrize("stored, expected, counts", [
    (bars(10), bars(10), (0, 0, 0)),
    (np.delete(bars(10), 4), bars(10), (1, 0, 0)),
    (np.insert(bars(10), 5, bars(10)[5]), bars(10), (0, 1, 0)),
    (changed(bars(10), 7, "close"), bars(10), (0, 0, 1)),
    (bars(10)[::-1], bars(10), (0, 0, 10)),
    (np.concatenate([bars(10), bars(2, first=50)]), bars(10), (0, 0, 2)),
    (bars(10).astype([("datetime", "<i8"), ("close", "<f4")]), bars(10), (0, 0, 10)),
    (np.delete(changed(ticks(20), 3, "last"), 10), ticks(20), (1, 0, 1)),
    (np.insert(ticks(20), 0, ticks(20)[:3]), ticks(20), (0, 3, 0)),
], ids=["same", "one-lost", "one-duplicated", "one-changed", "reordered", "foreign-bars", "other-layout",
        "tick-lost-and-changed", "ticks-duplicated"])
def test_the_record_check_counts_lost_duplicated_and_different_records(stored, expected, counts):
    assert kill_harness.compare_records(stored, expected) == counts


def test_the_store_check_finds_missing_unreadable_and_stray_files(tmp_path):
    import h5py

    reference, store = tmp_path / "reference", tmp_path / "store"
    for root in (reference, store):
        (root / "equities").mkdir(parents=True)
    for name in ("A.h5", "B.h5", "C.h5"):
        with h5py.File(str(reference / "equities" / name), "w") as h5:
            h5["data"] = bars(10)
            h5["index"] = np.array([(20241203, 0)], dtype=[("date", "<i4"), ("line_no", "<u4")])
    with h5py.File(str(store / "equities" / "A.h5"), "w") as h5:  # whole, but one index entry off
        h5["data"] = bars(10)
        h5["index"] = np.array([(20241203, 1)], dtype=[("date", "<i4"), ("line_no", "<u4")])
    (store / "equities" / "B.h5").write_bytes(b"not HDF5")
    (store / "equities" / ".C.h5.partial-4242").write_bytes(b"")
    tally = kill_harness.Tally()
    kill_harness.compare_store(str(store), str(reference), tally, "test")
    counts = tally.counts
    assert (counts["files checked"], counts["files unreadable"], counts["bars lost"], counts["records different"],
            counts["stray files"]) == (3, 1, 20, 1, 1)
    assert len(tally.problems) == 4
