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


def _process_state(pid):
    with open("/proc/{}/stat".format(pid)) as stat:
        return stat.read().rsplit(")", 1)[1].split()[0]


def test_a_partial_file_of_a_killed_writer_not_yet_reaped_goes_with_the_next_build(tmp_path):
    import os
    import subprocess
    import sys

    store = tmp_path / "ticks"
    store.mkdir()
    writer = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(60)"])
    try:
        (store / ".000001.XSHE.h5.partial-{}".format(writer.pid)).write_bytes(b"")
        writer.kill()
        while _process_state(writer.pid) != "Z":
            pass  # dead, not reaped: a zombie, as a killed pool worker is until its reaper gets to it
        env = dict(os.environ, VELQUO_SEED="2024", VELQUO_UNIVERSE_SIZE="1", VELQUO_HISTORY_START="20241202",
                   VELQUO_TODAY="20241203")
        done = subprocess.run([sys.executable, "-m", "tarnwick_vida", "update-tick", str(store), "000001.XSHE",
                               "--quiet"], env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True, timeout=300)
        assert done.returncode == 0, done.stderr
    finally:
        writer.wait()
    assert sorted(os.listdir(str(store))) == ["000001.XSHE.h5"]


TRACE = r'''101   mkdir("/s/store/future", 0777) = -1 EEXIST (File exists)
101   openat(AT_FDCWD</>, "/usr/lib/x.so", O_RDONLY|O_CLOEXEC) = 3</usr/lib/x.so>
101   openat(AT_FDCWD</>, "/s/store/future/CU.h5", O_RDWR|O_NOFOLLOW|O_CLOEXEC) = 3</s/store/future/CU.h5>
102   openat(AT_FDCWD</>, "/s/store/future/.CU.h5.partial-102", O_RDWR|O_CREAT|O_EXCL, 0666 <unfinished ...>
101   pwrite64(3</s/store/future/CU.h5>, "\211HDF"..., 96, 0 <unfinished ...>
102   <... openat resumed>) = 4</s/store/future/.CU.h5.partial-102>
101   <... pwrite64 resumed>) = 96
101   write(2</dev/pts/0>, "done", 4) = 4
101   pwrite64(3</s/store/future/CU.h5>, "TREE"..., 2096, 30285) = ?
101   +++ killed by SIGKILL +++
'''


def test_the_trace_parser_numbers_each_call_within_its_kind_and_thread():
    import syscall_sweep

    calls = syscall_sweep.parse_trace(TRACE.splitlines())
    assert [(c.tid, c.name, c.ordinal, c.result) for c in calls] == [
        (101, "mkdir", 1, "-1 EEXIST (File exists)"), (101, "openat", 1, "3</usr/lib/x.so>"),
        (101, "openat", 2, "3</s/store/future/CU.h5>"), (102, "openat", 1, "4</s/store/future/.CU.h5.partial-102>"),
        (101, "pwrite64", 1, "96"), (101, "write", 1, "4"), (101, "pwrite64", 2, "?")]
    assert calls[3].text == 'openat(AT_FDCWD</>, "/s/store/future/.CU.h5.partial-PID", O_RDWR|O_CREAT|O_EXCL, 0666'
    assert calls[4].text == "pwrite64(3</s/store/future/CU.h5>, DATA, 96, 0"
    # Only what changes the store: not the library's open, the read-write open
    # that creates nothing, nor the write to the terminal.
    points = syscall_sweep.crash_points(calls, "/s/store")
    assert [(c.tid, c.name, c.ordinal) for c in points] == [
        (101, "mkdir", 1), (102, "openat", 1), (101, "pwrite64", 1), (101, "pwrite64", 2)]


@pytest.fixture(scope="module")
def minbar_sweep(tmp_path_factory):
    import shutil

    import syscall_sweep

    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    sweep = syscall_sweep.Sweep(syscall_sweep.SCENARIOS[0], str(tmp_path_factory.mktemp("sweep")))
    sweep.prepare()
    return sweep


# The update stands once its journal holds the commit record, written with
# the saved and the new bytes in one write: stopped before that write, it is
# undone; stopped after, whoever opens the file next finishes it.
@pytest.mark.parametrize("which, left", [("first", "old"), ("journal-write", "old"), ("journal-sync", "new"),
                                         ("first-file-write", "new"), ("journal-unlink", "new"), ("last", "new")])
def test_the_sweep_stops_an_update_exactly_at_the_call_aimed_at(minbar_sweep, which, left):
    import syscall_sweep

    points = minbar_sweep.points
    chosen = {"first": points[0], "last": points[-1],
              "journal-write": next(p for p in points if p.name == "pwrite64" and ".journal>" in p.text),
              "journal-sync": next(p for p in points if p.name == "fdatasync" and ".journal>" in p.text),
              "first-file-write": next(p for p in points if p.name == "pwrite64" and "CU2502.h5>" in p.text),
              "journal-unlink": next(p for p in points if p.name == "unlink")}[which]
    tally = syscall_sweep.SweepTally(minbar_sweep.scenario)
    minbar_sweep.stop_at(chosen, tally)
    assert tally.counts["stopped there"] == 1, tally.problems
    assert {key: tally.counts[key] for key in syscall_sweep.MUST_BE_ZERO if tally.counts[key]} == {}
    assert tally.counts["left " + left] == 1, tally.counts
