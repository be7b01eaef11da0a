"""inspect and verify: figures against the raw files of a store the updates wrote,
and every check of verify against a file damaged in that one way."""
import os
import subprocess
import sys

import h5py
import numpy as np
import pytest

from helpers import bar_records, make_bars, make_ticks, tick_records, write_minbar_file, write_tick_file
from tarnwick_vida.inspection import NotAStoreError, format_inspection, inspect_store, verify_store
from tarnwick_vida.reader import StoreNotFoundError

DAYS = [20240102, 20240103, 20240104, 20240105]


def raw_figures(paths):
    """(instruments, days, records, raw bytes, file bytes) of minute-bar or tick files, read directly."""
    days = records = raw = size = 0
    for path in paths:
        size += os.path.getsize(path)
        with h5py.File(path, "r") as h5:
            datasets = [h5["data"], h5["index"]] if "index" in h5 else [h5[name] for name in h5]
            days += h5["index"].shape[0] if "index" in h5 else len(datasets)
            records += h5["data"].shape[0] if "index" in h5 else sum(d.shape[0] for d in datasets)
            raw += sum(d.shape[0] * d.dtype.itemsize for d in datasets)
    return len(paths), days, records, raw, size


def files_in(directory):
    return sorted(os.path.join(directory, name) for name in os.listdir(directory) if name.endswith(".h5"))


def test_inspect_a_minute_bar_store(real_store):
    report = inspect_store(real_store.minbar, per_instrument=True)
    rows = {row["category"]: row for row in report["categories"]}
    assert list(rows) == ["equities", "future", "option"]
    totals = np.zeros(5, dtype=np.int64)
    for category, row in rows.items():
        figures = raw_figures(files_in(os.path.join(real_store.minbar, category)))
        totals += figures
        count, days, bars, raw, size = figures
        assert (row["instruments"], row["days"], row["records"], row["raw_bytes"], row["file_bytes"]) == (
            count, days, bars, raw, size)
        assert row["compression_ratio"] == round(raw / size, 2)
        assert row["compression_ratio"] > 1.5  # level-9 deflate on price series
    assert rows["equities"]["instruments"] == 2 and rows["future"]["instruments"] == 2
    assert (rows["future"]["first_date"], rows["future"]["last_date"]) == ("2024-11-18", "2024-12-31")
    total = report["total"]
    assert (total["instruments"], total["days"], total["records"], total["raw_bytes"], total["file_bytes"]) == tuple(
        totals)
    assert report["unreadable"] == []
    # The option expired on 25 December: its own last date shows per instrument.
    (option,) = [row for row in report["instruments"] if row["instrument"] == "90241200"]
    assert option["last_date"] == "2024-12-25" and option["category"] == "option"
    lines = format_inspection(report).splitlines()
    assert lines[1].split() == ["category", "instruments", "first", "last", "days", "bars/ticks", "size", "ratio"]
    assert [line.split()[0] for line in lines[2:6]] == ["equities", "future", "option", "total"]
    assert lines[5].split()[1:4] == [str(total["instruments"]), "2024-11-18", "2024-12-31"]
    assert "{:,}".format(total["records"]) in lines[5]


def test_inspect_a_tick_store_and_a_category_folder_given_directly(real_store):
    report = inspect_store(real_store.ticks)
    (row,) = report["categories"]
    count, days, ticks, raw, size = raw_figures(files_in(real_store.ticks))
    assert (row["category"], row["instruments"], row["days"], row["records"], row["file_bytes"]) == (
        "ticks", count, days, ticks, size)
    assert (row["first_date"], row["last_date"]) == ("2024-12-19", "2024-12-31")
    futures = inspect_store(os.path.join(real_store.minbar, "future"))
    (row,) = futures["categories"]
    assert (row["category"], row["kind"], row["instruments"]) == ("future", "minute bars", 2)


def test_inspect_lists_unreadable_files_and_refuses_what_is_no_store(real_store, tmp_path):
    (tmp_path / "broken.h5").write_bytes(b"not an HDF5 file")
    report = inspect_store(tmp_path)
    assert report["categories"] == [] and report["total"]["instruments"] == 0
    (unreadable,) = report["unreadable"]
    assert unreadable["path"] == str(tmp_path / "broken.h5") and unreadable["error"].startswith("OSError")
    assert "1 file could not be read (run verify)" in format_inspection(report)
    empty = tmp_path / "empty"
    empty.mkdir()
    with pytest.raises(NotAStoreError, match="holds no store"):
        inspect_store(empty)
    with pytest.raises(StoreNotFoundError, match="does not exist"):
        verify_store(tmp_path / "missing")


def test_a_store_the_updates_wrote_has_no_problems(real_store):
    for store, count in ((real_store.minbar, 5), (real_store.ticks, 2)):
        result = verify_store(store)
        assert result.files == count
        assert result.problems == [] and result.notes == []


# ---------------------------------------------------------------- damaged files

def equities(bundle):
    return bar_records(make_bars(DAYS), bundle.EQUITIES_DTYPE)


def futures(bundle):
    """Four days of 60 night bars (from 21:01 the evening before) and 225 day bars."""
    return bar_records(make_bars(DAYS, per_day=225, night=60, open_interest=True), bundle.DERIVATIVES_DTYPE)


def minbar_case(category, make, damage):
    def build(store, bundle):
        data, index = make(bundle)
        datasets = damage(data.copy(), index.copy(), bundle)
        path = os.path.join(store, category, "X.h5")
        write_minbar_file(path, **datasets)
        return path
    return build


def set_field(records, name, position, value):
    records[name][position] = value
    return records


def swapped(records, a, b):
    records[[a, b]] = records[[b, a]]
    return records


def retyped(records, name, type_text):
    layout = [(n, type_text if n == name else records.dtype.fields[n][0].str) for n in records.dtype.names]
    return records.astype(layout)


def tick_case(damage):
    def build(store, bundle):
        from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

        days = {str(day): tick_records(make_ticks(day), H5TicksLoader.DTYPES) for day in DAYS[:3]}
        path = os.path.join(store, "X.h5")
        write_tick_file(path, damage(days))
        return path
    return build


def renamed(days, old, new):
    days[new] = days.pop(old)
    return days


def raw_file(content):
    def build(store, bundle):
        path = os.path.join(store, "equities", "X.h5")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(content)
        return path
    return build


DAMAGED = [
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(
        data=d, index=set_field(i, "date", 2, 20240103))),
                 "index dates not strictly ascending: entry 2 (20240103) follows 20240103", id="repeated-date"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=swapped(i, 1, 2))),
                 "index dates not strictly ascending: entry 2 (20240103) follows 20240104", id="dates-swapped"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(
        data=d, index=set_field(i, "date", 1, 20240132))),
                 "index dates that are not dates: entry 1 has 20240132", id="date-not-a-date"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=set_field(i, "line_no", 2, 240))),
                 "line_no values not strictly ascending: entry 2 (20240104) has 240 after 240", id="line-no-repeated"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=set_field(i, "line_no", 3, 960))),
                 "line_no outside 'data' (960 rows): entry 3 (20240105) has 960", id="line-no-past-data"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=set_field(i, "line_no", 0, 5))),
                 "the first index entry's line_no is 5, not 0", id="line-no-not-from-0"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=swapped(d, 300, 301), index=i)),
                 "bars out of time order: row 301 (2024-01-03 10:31:00) is not after row 300", id="bars-swapped"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(
        data=set_field(d, "datetime", 5, 20240102253600000), index=i)),
        "bars whose datetime is not a time: row 5 has 20240102253600000", id="bar-time-not-a-time"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=set_field(i, "line_no", 2, 479))),
                 "index entries whose first bar belongs to another date: entry 2 (20240104) starts at row 479 "
                 "(2024-01-03 13:30:00)", id="first-bar-of-the-day-before"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(
        data=d, index=set_field(i, "date", slice(None), [20240103, 20240104, 20240105, 20240108]))),
        "index entries whose first bar belongs to another date: entry 0 (20240103) starts at row 0 "
        "(2024-01-02 09:31:00)", id="dates-shifted-by-a-day"),
    pytest.param(minbar_case("future", futures, lambda d, i, b: dict(data=d, index=set_field(i, "line_no", 2, 630))),
                 "index entries whose bars run into another date: entry 1 (20240103) ends at row 629 "
                 "(2024-01-03 22:00:00)", id="night-bars-left-with-the-day-before"),
    pytest.param(minbar_case("future", futures, lambda d, i, b: dict(data=d, index=i[:3])),
                 "285 rows from row 855 (2024-01-04 21:01:00) on come after the last indexed date 20240104: left by "
                 "an interrupted update", id="unindexed-tail"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=i[:0])),
                 "the index is empty, so none of the 960 rows of 'data' is reachable", id="empty-index"),
    pytest.param(minbar_case("equities", futures, lambda d, i, b: dict(data=d, index=i)),
                 "'data' does not hold EQUITIES_DTYPE records: field 'open_interest' is not part of it",
                 id="derivatives-records-in-equities"),
    pytest.param(minbar_case("option", equities, lambda d, i, b: dict(data=d, index=i)),
                 "'data' does not hold DERIVATIVES_DTYPE records: field 'open_interest' is missing",
                 id="equities-records-in-option"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=retyped(d, "close", "<f4"), index=i)),
                 "'data' does not hold EQUITIES_DTYPE records: field 'close' is <f4, not <f8", id="float32-close"),
    pytest.param(minbar_case("future", futures, lambda d, i, b: dict(data=d, index=retyped(i, "date", "<i8"))),
                 "'index' does not hold INDEX_DTYPE records: field 'date' is <i8, not <i4", id="int64-index-dates"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d)),
                 "the 'index' dataset is missing", id="no-index"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(index=i)),
                 "the 'data' dataset is missing", id="no-data"),
    pytest.param(minbar_case("equities", equities, lambda d, i, b: dict(data=d, index=i, notes=i)),
                 "unexpected member 'notes'", id="extra-member"),
    pytest.param(raw_file(b"GARBAGE" * 100), "cannot be read: OSError", id="not-hdf5"),
    pytest.param(raw_file(b""), "cannot be read: OSError", id="empty-file"),
    pytest.param(tick_case(lambda days: renamed(days, "20240103", "2024-01-03")),
                 "member '2024-01-03' is not named after a trading date (YYYYMMDD)", id="tick-name-with-dashes"),
    pytest.param(tick_case(lambda days: renamed(days, "20240104", "20240132")),
                 "member '20240132' is not named after a trading date (YYYYMMDD)", id="tick-name-not-a-date"),
    pytest.param(tick_case(lambda days: renamed(days, "20240104", "partial-20240104")),
                 "'partial-20240104' is left from an interrupted update", id="tick-partial-day"),
    pytest.param(tick_case(lambda days: renamed(days, "20240103", "replaced-20240103")),
                 "'replaced-20240103' is left from an interrupted update", id="tick-replaced-day"),
    pytest.param(tick_case(lambda days: renamed(days, "20240103", "20240108")),
                 "'20240108': 50 ticks belong to another date, first tick 0 at 2024-01-03 09:30:00",
                 id="tick-day-under-another-date"),
    pytest.param(tick_case(lambda days: dict(days, **{"20240103": swapped(days["20240103"], 10, 11)})),
                 "'20240103': ticks out of time order: tick 11 (2024-01-03 09:30:30) comes before tick 10",
                 id="ticks-swapped"),
    pytest.param(tick_case(lambda days: dict(days, **{"20240103": retyped(days["20240103"], "last", "<f8")})),
                 "'20240103' does not hold tick records: field 'last' is <f8, not <i4", id="tick-float-prices"),
    pytest.param(tick_case(lambda days: dict(days, **{"20240103": days["20240103"][:0]})),
                 "'20240103' holds no ticks", id="tick-empty-day"),
]


@pytest.mark.parametrize("build, expected", DAMAGED)
def test_verify_finds_each_kind_of_damage(bundle, tmp_path, build, expected):
    damaged = build(str(tmp_path), bundle)
    # A sound file of the same kind beside it stays clean.
    if os.path.dirname(damaged) == str(tmp_path):
        from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

        sound = str(tmp_path / "SOUND.h5")
        write_tick_file(sound, {"20240102": tick_records(make_ticks(20240102), H5TicksLoader.DTYPES)})
    else:
        data, index = (equities if damaged.split(os.sep)[-2] == "equities" else futures)(bundle)
        sound = os.path.join(os.path.dirname(damaged), "SOUND.h5")
        write_minbar_file(sound, data=data, index=index)
    result = verify_store(tmp_path)
    assert result.files == 2
    messages = [problem.message for problem in result.problems]
    assert any(message.startswith(expected) for message in messages), messages
    assert {problem.path for problem in result.problems} == {damaged}


def test_the_sound_fixtures_are_sound(bundle, tmp_path):
    """The damaged cases start from these: without damage, nothing is found."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    for category, make in (("equities", equities), ("future", futures), ("option", futures)):
        data, index = make(bundle)
        write_minbar_file(tmp_path / "minbar" / category / "X.h5", data=data, index=index)
    days = {str(day): tick_records(make_ticks(day), H5TicksLoader.DTYPES) for day in DAYS}
    write_tick_file(tmp_path / "ticks.h5", days)
    assert verify_store(tmp_path / "minbar").problems == []
    (tmp_path / "tickstore").mkdir()
    os.rename(tmp_path / "ticks.h5", tmp_path / "tickstore" / "X.h5")
    assert verify_store(tmp_path / "tickstore").problems == []


def test_reports_are_cut_short_on_many_rows(bundle, tmp_path):
    data, index = equities(bundle)
    data["datetime"][100:200] = data["datetime"][100:200][::-1].copy()
    write_minbar_file(tmp_path / "equities" / "X.h5", data=data, index=index)
    (problem,) = verify_store(tmp_path).problems
    assert problem.message.startswith("bars out of time order: row 101")
    assert problem.message.endswith("; and 96 more")


def dead_pid():
    child = subprocess.Popen([sys.executable, "-c", "pass"])
    child.wait()
    return child.pid


def test_temporary_files_of_interrupted_updates_are_problems_and_of_running_ones_notes(bundle, tmp_path):
    data, index = equities(bundle)
    write_minbar_file(tmp_path / "equities" / "000001.XSHE.h5", data=data, index=index)
    left = tmp_path / "equities" / ".000001.XSHE.h5.partial-{}".format(dead_pid())
    left.write_bytes(b"half a file")
    running = tmp_path / "equities" / ".000002.XSHE.h5.partial-{}".format(os.getpid())
    running.write_bytes(b"being written")
    (tmp_path / "equities" / "notes.txt").write_text("not part of the store")
    result = verify_store(tmp_path)
    assert result.files == 1
    assert [(p.path, p.message.split(" (")[0]) for p in result.problems] == [
        (str(left), "left by an interrupted update")]
    assert [(n.path, n.message) for n in result.notes] == [
        (str(running), "being written by the running process {}".format(os.getpid()))]


@pytest.mark.parametrize("host, pid, kind, expected", [
    ("this host", "dead", "problem", "left by an interrupted update (process {pid}) while it built 000001.XSHE.h5"),
    ("this host", "alive", "note", "being written by the running process {pid}"),
    (None, "dead", "problem", "left by an interrupted update (process {pid}) while it built 000001.XSHE.h5"),
    ("other-node-7", "dead", "note", "being written on other-node-7 by process {pid}, or left there by an "
                                     "interrupted run: this host cannot tell; once nothing runs on other-node-7, "
                                     "delete it"),
    ("other-node-7", "alive", "note", "being written on other-node-7 by process {pid}, or left there by an "
                                      "interrupted run: this host cannot tell; once nothing runs on other-node-7, "
                                      "delete it"),
], ids=["here-dead", "here-alive", "no-host-dead", "elsewhere-dead", "elsewhere-alive"])
def test_a_partial_file_is_judged_by_its_host_and_process(bundle, tmp_path, host, pid, kind, expected):
    """On a store that hosts share, a process id means something only on its
    own host: another host's partial file is never called left over."""
    from tarnwick_vida.store_files import host_tag

    data, index = equities(bundle)
    write_minbar_file(tmp_path / "equities" / "000001.XSHE.h5", data=data, index=index)
    number = dead_pid() if pid == "dead" else os.getpid()
    owner = "{}-{}".format(host_tag() if host == "this host" else host, number) if host else str(number)
    left = tmp_path / "equities" / ".000001.XSHE.h5.partial-{}".format(owner)
    left.write_bytes(b"half a file")
    result = verify_store(tmp_path)
    found = {"problem": [(p.path, p.message) for p in result.problems],
             "note": [(n.path, n.message) for n in result.notes]}
    assert [(path, message[:len(expected.format(pid=number))]) for path, message in found[kind]] == [
        (str(left), expected.format(pid=number))]
    assert found["note" if kind == "problem" else "problem"] == []


@pytest.mark.parametrize("file_exists", [True, False], ids=["file-exists", "no-file"])
@pytest.mark.parametrize("with_host", [True, False], ids=["named-with-host", "named-as-before"])
def test_advice_on_a_leftover_new_file_is_what_the_next_update_does(real_store, tmp_path, file_exists, with_host):
    """The advice is put to the test: an update of the instrument runs, and the
    leftover is gone only where verify said an update removes it."""
    import shutil

    from helpers import SIMULATED_MARKET, run_python

    store = tmp_path / "store"
    shutil.copytree(real_store.minbar, store)
    final = store / "equities" / "000001.XSHE.h5"
    if not file_exists:
        final.unlink()
    from tarnwick_vida.store_files import host_tag

    pid = dead_pid()
    left = store / "equities" / ".000001.XSHE.h5.partial-{}".format(
        "{}-{}".format(host_tag(), pid) if with_host else pid)
    left.write_bytes(b"half a file")
    (problem,) = verify_store(store).problems
    assert problem.path == str(left)
    assert problem.message.startswith(
        "left by an interrupted update (process {}) while it built 000001.XSHE.h5; nothing reads it".format(pid))
    says_removed = "the next update of this instrument removes it" in problem.message
    assert says_removed == (not file_exists)
    assert ("no update removes it: delete it" in problem.message) == file_exists
    done = run_python("""
        import velquo
        from tarnwick_vida import bundle
        velquo.init()
        bundle.update_minbar({!r}, ["000001.XSHE"], False, 1)
        """.format(str(store)), env=dict(SIMULATED_MARKET, VELQUO_HISTORY_START="20241118", TARNWICK_QUIET="1"))
    assert done.returncode == 0, done.stderr
    assert final.is_file()
    assert left.exists() != says_removed


def test_a_damaged_copy_of_a_real_file_is_caught(real_store, tmp_path):
    import shutil

    store = tmp_path / "store"
    shutil.copytree(real_store.minbar, store)
    path = store / "future" / "CU2502.h5"
    with h5py.File(path, "a") as h5:
        entries = h5["index"][()]
        entries["line_no"][5] += 1  # the entry now starts at its night session's second bar
        h5["index"][...] = entries
    problems = verify_store(store).problems
    assert [p.path for p in problems] == [str(path)]
    assert problems[0].message.startswith("index entries whose bars run into another date: entry 4")


def test_an_unreadable_tick_day_is_named_and_the_other_days_are_still_checked(bundle, tmp_path):
    """Damage in one day must not hide another day's problem behind one
    file-wide message: an update that rewrites the unreadable day would
    otherwise seem to bring the other one's problem in."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    days = {str(day): tick_records(make_ticks(day), H5TicksLoader.DTYPES) for day in DAYS}
    days["20240103"] = swapped(days["20240103"], 10, 11)
    path = tmp_path / "X.h5"
    write_tick_file(path, days)
    with h5py.File(path, "r") as h5:
        chunk = h5["20240104"].id.get_chunk_info(0)
    with open(path, "r+b") as file:
        file.seek(chunk.byte_offset)
        file.write(b"\xff" * 16)  # the deflate stream cannot start so
    messages = [(p.path, p.message) for p in verify_store(tmp_path).problems]
    assert messages == [
        (str(path), "'20240103': ticks out of time order: tick 11 (2024-01-03 09:30:30) comes before tick 10"),
        (str(path), "'20240104': the stored chunk at record 0 does not inflate: Error -3 while decompressing data: "
                    "incorrect header check")]
