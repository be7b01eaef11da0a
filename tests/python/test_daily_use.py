"""The store in daily use: files whose index follows another line_no rule
(updated, verified, repaired), --start and --dry-run, rebuild, remove, the gaps
report, reading many instruments or a range of tick days, and CSV export."""
import csv
import os
import shutil
import subprocess
import sys

import h5py
import numpy as np
import pandas as pd
import pytest
from click.testing import CliRunner

from helpers import SIMULATED_MARKET, BarMarket, bar_records, make_bars, write_minbar_file
from tarnwick_vida import read_minbar, read_ticks
from tarnwick_vida.cli import main
from tarnwick_vida.index_rule import RepairError, repair_file
from tarnwick_vida.inspection import verify_store
from tarnwick_vida.reader import DateNotStoredError, minbar_days

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109, 20240110, 20240111]


def invoke(*args):
    runner = CliRunner(mix_stderr=False, env={"TARNWICK_QUIET": None})
    return runner.invoke(main, [str(arg) for arg in args])


def run_cli(args, cwd, **env):
    full = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_"))}
    full.update(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223")
    full.update(env)
    return subprocess.run([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args], capture_output=True,
                          text=True, env=full, cwd=str(cwd), timeout=180)


@pytest.fixture
def client_env(monkeypatch):
    for name, value in dict(SIMULATED_MARKET, VELQUO_HISTORY_START="20240102").items():
        monkeypatch.setenv(name, value)


def read_file(path):
    with h5py.File(path, "r") as h5:
        return h5["data"][()], h5["index"][()]


# ------------------------------------------- files under another line_no rule

def other_rule(index, batch_sizes):
    """The index as a store would hold it whose appends offset each batch's
    entries from the previous entry's line_no + 1: the first batch (created)
    holds batch_sizes[0] dates, each later append the next number of dates."""
    lines = index["line_no"].astype(np.int64)
    written = lines.copy()
    position = batch_sizes[0]
    for size in batch_sizes[1:]:
        base = written[position - 1] + 1
        written[position:position + size] = base + lines[position:position + size] - lines[position]
        position += size
    result = index.copy()
    result["line_no"] = written
    return result


INSTRUMENTS = {
    # id: (category, type, bars)
    "000001.XSHE": ("equities", "CS", lambda: make_bars(DAYS)),
    "CU2402": ("future", "Future", lambda: make_bars(DAYS, per_day=225, night=120, open_interest=True)),
}


def other_rule_file(bundle, store, order_book_id, stored_days, batch_sizes):
    """A file of the first `stored_days` days whose index follows the other rule."""
    category, _, make = INSTRUMENTS[order_book_id]
    bars = make()
    dtype = bundle.EQUITIES_DTYPE if category == "equities" else bundle.DERIVATIVES_DTYPE
    stored = bars[bars["trading_date"] <= pd.Timestamp(str(DAYS[stored_days - 1]))]
    data, index = bar_records(stored, dtype)
    path = os.path.join(str(store), category, order_book_id + ".h5")
    write_minbar_file(path, data=data, index=other_rule(index, batch_sizes))
    return path, bars, dtype


@pytest.fixture
def market(bundle, monkeypatch):
    client = BarMarket(types={i: kind for i, (_, kind, _) in INSTRUMENTS.items()},
                       bars={i: make() for i, (_, _, make) in INSTRUMENTS.items()}, with_trading_date={"CU2402"})
    monkeypatch.setattr(bundle, "velquo", client)
    return client


@pytest.mark.parametrize("order_book_id", list(INSTRUMENTS))
@pytest.mark.parametrize("batch_sizes", [[2, 1, 3], [1, 1, 1, 1, 1, 1]])
def test_an_update_extends_a_file_under_another_rule(bundle, market, tmp_path, order_book_id, batch_sizes):
    path, bars, dtype = other_rule_file(bundle, tmp_path, order_book_id, 6, batch_sizes)
    _, before = read_file(path)
    bundle._append_h5(order_book_id, str(tmp_path))
    data, index = read_file(path)
    expected_data, expected_index = bar_records(bars, dtype)
    np.testing.assert_array_equal(data, expected_data)
    # The entries before the refetched date stay as they were; from it on
    # they name first bars.
    assert index["date"].tolist() == expected_index["date"].tolist()
    assert index[:5].tolist() == before[:5].tolist()
    assert index[5:].tolist() == expected_index[5:].tolist()
    # Still named by verify, and repaired to the first-bar rule.
    (problem,) = verify_store(tmp_path).problems
    assert problem.message.startswith("index written under another line_no rule: {} of 8 entries".format(
        sum(batch_sizes[1:]) - 1))
    invoke_repair = repair_file(path, INSTRUMENTS[order_book_id][0],
                                lambda start, end: [pd.Timestamp(str(day)).date() for day in DAYS])
    assert invoke_repair.rewritten == sum(batch_sizes[1:]) - 1
    assert read_file(path)[1].tolist() == expected_index.tolist()
    assert verify_store(tmp_path).problems == []


@pytest.mark.parametrize("order_book_id", list(INSTRUMENTS))
def test_verify_names_a_file_under_another_rule_and_repair_rewrites_it(bundle, client_env, tmp_path, order_book_id):
    path, bars, dtype = other_rule_file(bundle, tmp_path, order_book_id, 8, [3, 1, 2, 2])
    bundle_free = read_file(path)
    result = verify_store(tmp_path)
    (problem,) = result.problems
    assert problem.path == path
    assert problem.message.startswith("index written under another line_no rule: 5 of 8 entries name a row before "
                                      "their date's first bar (entry 3 (20240105)")
    assert "`python -m tarnwick_vida repair {} {}`".format(tmp_path, order_book_id) in problem.message
    with pytest.raises(ValueError, match="another line_no rule.*repair"):
        read_minbar(tmp_path, order_book_id)

    done = invoke("repair", tmp_path)
    assert done.exit_code == 0, done.stderr
    assert done.stdout.splitlines() == [
        "repaired {}: 5 of 8 index entries now name their date's first bar".format(path), "repaired 1 file"]
    data, index = read_file(path)
    expected_data, expected_index = bar_records(bars, dtype)
    np.testing.assert_array_equal(data, bundle_free[0])
    assert index.tolist() == expected_index.tolist()
    assert verify_store(tmp_path).problems == []
    assert sorted(os.listdir(os.path.dirname(path))) == [order_book_id + ".h5"], "no temporary is left"
    # A second run finds nothing to do.
    again = invoke("repair", tmp_path, order_book_id)
    assert again.exit_code == 0
    assert "already names first bars; left as it is" in again.stdout


def test_a_derivative_is_repaired_from_the_clients_trading_dates(bundle, tmp_path):
    """Night bars go to the next trading date of the client's calendar, which
    may lie days later (here a calendar with 20240108 a holiday)."""
    bars = make_bars([20240104, 20240105, 20240109], per_day=225, night=120, open_interest=True)
    # The night session before 20240109 began on Friday evening when Monday is a holiday.
    shifted = bars.index.where(~((bars["trading_date"] == pd.Timestamp("2024-01-09"))
                                 & (bars.index.hour >= 18)), bars.index - pd.Timedelta(days=3))
    bars.index = pd.DatetimeIndex(shifted, name="datetime")
    data, index = bar_records(bars, bundle.DERIVATIVES_DTYPE)
    path = str(tmp_path / "future" / "X.h5")
    write_minbar_file(path, data=data, index=other_rule(index, [1, 1, 1]))
    calls = []

    def trading_dates(start, end):
        calls.append((start, end))
        return [d.date() for d in pd.to_datetime(["2024-01-03", "2024-01-04", "2024-01-05", "2024-01-09"])]

    repaired = repair_file(path, "future", trading_dates)
    assert repaired.rewritten == 2 and calls
    assert read_file(path)[1].tolist() == index.tolist()


def test_repair_refuses_an_index_whose_dates_the_bars_do_not_have(bundle, tmp_path):
    data, index = bar_records(make_bars(DAYS[:4]), bundle.EQUITIES_DTYPE)
    index["date"][2] = 20240106  # a date with no bars
    index = other_rule(index, [2, 2])
    path = str(tmp_path / "equities" / "X.h5")
    write_minbar_file(path, data=data, index=index)
    with open(path, "rb") as file:
        before = file.read()
    with pytest.raises(RepairError, match="no bars for 2024-01-06.*bars of 2024-01-04, which has no entry"):
        repair_file(path, "equities")
    with open(path, "rb") as file:
        assert file.read() == before
    assert os.listdir(os.path.dirname(path)) == ["X.h5"]


# ------------------------------------------------------- --start, --dry-run

def first_and_last(path):
    with h5py.File(path, "r") as h5:
        if "index" in h5:
            return int(h5["index"][0]["date"]), int(h5["index"][-1]["date"])
        days = sorted(h5.keys())
        return int(days[0]), int(days[-1])


@pytest.mark.parametrize("command, relative", [("update-minbar", "equities/000001.XSHE.h5"),
                                                ("update-tick", "000001.XSHE.h5")])
def test_start_sets_where_new_files_begin_and_leaves_existing_ones(tmp_path, command, relative):
    store = tmp_path / "store"
    done = run_cli([command, store, "000001.XSHE", "--start", "2024-12-27", "-j", "1", "-q"], tmp_path)
    assert done.returncode == 0, done.stderr
    assert first_and_last(store / relative) == (20241227, 20241231)
    # An existing file is never extended backwards; a new one beside it starts at --start.
    done = run_cli([command, store, "000001.XSHE", "600000.XSHG", "--start", "20241224", "-j", "1", "-q"],
                   tmp_path)
    assert done.returncode == 0, done.stderr
    assert first_and_last(store / relative) == (20241227, 20241231)
    assert first_and_last(store / relative.replace("000001.XSHE", "600000.XSHG")) == (20241224, 20241231)


@pytest.mark.parametrize("command", ["update-minbar", "update-tick"])
def test_the_update_help_says_what_start_does(command):
    text = " ".join(invoke(command, "--help").stdout.split())
    assert "--start DATE Files this run creates start at DATE" in text
    assert "instead of 2005-01-04" in text
    assert "never extended backwards" in text
    assert "--dry-run" in text


def test_a_bad_start_is_a_one_line_error(tmp_path):
    done = invoke("update-minbar", tmp_path, "000001.XSHE", "--start", "2024-13-01")
    assert done.exit_code == 2
    assert done.stderr == "error: start '2024-13-01' is not a date: give YYYYMMDD, 'YYYY-MM-DD', a date or a " \
                          "Timestamp\n"


def test_a_dry_run_shows_each_file_and_where_it_resumes_and_writes_nothing(real_store, client_env, tmp_path):
    store = tmp_path / "store"
    shutil.copytree(real_store.minbar, str(store))
    before = sorted((d, f, os.path.getmtime(os.path.join(d, f))) for d, _, fs in os.walk(store) for f in fs)
    done = invoke("update-minbar", store, "000001.XSHE", "CU2503", "90241200", "--dry-run", "--start", "20241202")
    assert done.exit_code == 0, done.stderr
    lines = [" ".join(line.split()) for line in done.stdout.splitlines()]
    assert lines == [
        "dry run: 4 instruments; nothing is fetched or written",
        "000001.XSHE {}/equities/000001.XSHE.h5 from 2024-12-31 (its last stored date, fetched again)".format(store),
        "510050.XSHG {}/equities/510050.XSHG.h5 from 2024-12-31 (its last stored date, fetched again)".format(store),
        "90241200 {}/option/90241200.h5 from 2024-12-25 (its last stored date, fetched again)".format(store),
        "CU2503 {}/future/CU2503.h5 new, from 2024-12-02".format(store),
    ]
    assert sorted((d, f, os.path.getmtime(os.path.join(d, f))) for d, _, fs in os.walk(store) for f in fs) == before


# ----------------------------------------------------------- rebuild, remove

def test_rebuild_replaces_files_whole_and_keeps_them_when_it_fails(real_store, tmp_path):
    store = tmp_path / "store"
    shutil.copytree(real_store.minbar, str(store))
    path = store / "future" / "IF2412.h5"
    old_bars = read_minbar(store, "IF2412")
    old_inode = os.stat(path).st_ino
    done = run_cli(["rebuild", store, "IF2412", "-j", "1"], tmp_path, VELQUO_HISTORY_START="20241118")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["rebuilding 1 instrument: IF2412 from 2024-11-18",
                                        "rebuilt {}".format(path)]
    assert os.stat(path).st_ino != old_inode, "a new file took the old one's place"
    pd.testing.assert_frame_equal(read_minbar(store, "IF2412"), old_bars)

    later = run_cli(["rebuild", store, "IF2412", "--start", "2024-12-16", "-j", "1"], tmp_path,
                    VELQUO_HISTORY_START="20241118")
    assert later.returncode == 0, later.stderr
    assert first_and_last(path) == (20241216, 20241220)

    # The service has nothing from that date: the old file stays.
    before = path.read_bytes()
    failed = run_cli(["rebuild", store, "IF2412", "--start", "2025-03-03", "-j", "1"], tmp_path,
                     VELQUO_HISTORY_START="20241118")
    assert failed.returncode == 1
    assert "failed: IF2412: the service has no data for it from 2025-03-03; its old file is kept" in failed.stderr
    assert path.read_bytes() == before
    assert sorted(os.listdir(store / "future")) == ["CU2502.h5", "IF2412.h5"]


@pytest.mark.parametrize("command", ["rebuild", "remove", "export"])
def test_ids_a_store_does_not_hold_are_one_line_errors_and_nothing_is_touched(real_store, command, tmp_path):
    extra = ["-o", tmp_path / "x.csv"] if command == "export" else []
    done = invoke(command, real_store.minbar, "IF2412", "IF2413", *extra)
    assert done.exit_code == 2
    assert "IF2413" in done.stderr and "IF2412" in done.stderr.split("IF2413")[1]  # did you mean
    assert len(done.stderr.splitlines()) == 1
    assert os.path.exists(os.path.join(real_store.minbar, "future", "IF2412.h5"))
    assert not (tmp_path / "x.csv").exists()


def test_remove_deletes_files_and_what_stopped_updates_left(real_store, tmp_path):
    store = tmp_path / "ticks"
    shutil.copytree(real_store.ticks, str(store))
    dead = subprocess.Popen(["true"])
    dead.wait()
    (store / ".CU2502.h5.partial-{}".format(dead.pid)).write_bytes(b"half")
    done = invoke("remove", store, "CU2502")
    assert done.exit_code == 0, done.stderr
    assert done.stdout == "removed {}\n".format(store / "CU2502.h5")
    assert sorted(os.listdir(store)) == ["000001.XSHE.h5"]


def test_verify_tells_what_to_do_with_a_stopped_rebuild(real_store, tmp_path):
    store = tmp_path / "store"
    shutil.copytree(real_store.minbar, str(store))
    dead = subprocess.Popen(["true"])
    dead.wait()
    shutil.copy(str(store / "future" / "IF2412.h5"), str(store / "future" / ".IF2412.h5.rebuild-{}".format(dead.pid)))
    (problem,) = verify_store(store).problems
    assert problem.message == ("left by an interrupted rebuild (process {}) of IF2412.h5, which is as it was; "
                               "nothing reads it: delete it".format(dead.pid))


# -------------------------------------------------------------------- gaps

def test_gaps_lists_missing_dates_and_short_days_but_not_suspensions(real_store, bundle, client_env, tmp_path):
    store = tmp_path / "ticks"
    shutil.copytree(real_store.ticks, str(store))
    with h5py.File(store / "CU2502.h5", "r+") as h5:
        del h5["20241224"]
        short = h5["20241226"][:1000]
        del h5["20241226"]
        h5.create_dataset("20241226", data=short, chunks=True, maxshape=(None,))
    done = invoke("gaps", store)
    assert done.exit_code == 1, done.stderr
    lines = [" ".join(line.split()) for line in done.stdout.splitlines()]
    assert lines[1:4] == ["instrument first last days missing suspended short",
                          "000001.XSHE 2024-12-19 2024-12-31 9 0 0 0",
                          "CU2502 2024-12-19 2024-12-31 8 1 0 1"]
    assert lines[-2:] == ["CU2502: missing 2024-12-24",
                          "CU2502: short 2024-12-26: 1,000 ticks, its other days with a night session have 9,300"]
    report = invoke("gaps", store, "CU2502", "--json")
    import json

    (item,) = json.loads(report.stdout)["instruments"]
    assert item["missing"] == ["2024-12-24"]
    assert item["short"] == [{"date": "2024-12-26", "records": 1000, "usual": 9300, "night_session": True}]


def test_a_suspension_is_no_gap(bundle, client_env, tmp_path):
    """600001.XSHG is suspended on a day of the simulated market's December: the
    file lacks that day and gaps counts it apart."""
    store = tmp_path / "store"
    done = run_cli(["update-minbar", store, "600001.XSHG", "600000.XSHG", "-q", "-j", "1"], tmp_path,
                   VELQUO_HISTORY_START="20241118")
    assert done.returncode == 0, done.stderr
    import json

    report = invoke("gaps", store, "--json")
    assert report.exit_code == 0, report.stdout
    items = {item["instrument"]: item for item in json.loads(report.stdout)["instruments"]}
    assert items["600001.XSHG"]["missing"] == [] and items["600001.XSHG"]["suspended"] == 1
    assert items["600000.XSHG"]["suspended"] == 0 and items["600000.XSHG"]["short"] == []


# ----------------------------------------------------------------- reading

def test_read_minbar_of_a_list_is_one_frame_by_instrument_and_time(real_store):
    both = read_minbar(real_store.minbar, ["CU2502", "000001.XSHE", "CU2502"], "2024-12-02", "2024-12-03")
    assert both.index.names == ["order_book_id", "datetime"]
    assert list(both.index.get_level_values(0).unique()) == ["CU2502", "000001.XSHE"]
    for order_book_id in ("CU2502", "000001.XSHE"):
        alone = read_minbar(real_store.minbar, order_book_id, "2024-12-02", "2024-12-03")
        part = both.loc[order_book_id]
        pd.testing.assert_frame_equal(part[alone.columns], alone, check_dtype=False)
    assert both.loc["000001.XSHE"]["open_interest"].isna().all()


def test_read_minbar_of_a_list_with_an_unknown_id_reads_nothing(real_store, monkeypatch):
    from tarnwick_vida import reader

    opened = []
    original = reader.open_for_reading

    def recording(path):
        opened.append(path)
        return original(path)

    monkeypatch.setattr(reader, "open_for_reading", recording)
    with pytest.raises(KeyError, match="'CU2599'"):
        read_minbar(real_store.minbar, ["CU2502", "000001.XSHE", "CU2599"])
    assert opened == []


def test_read_ticks_of_a_range_joins_the_stored_days(real_store):
    days = read_ticks(real_store.ticks, "000001.XSHE", "2024-12-20", 20241224)
    pieces = [read_ticks(real_store.ticks, "000001.XSHE", day) for day in (20241220, 20241223, 20241224)]
    pd.testing.assert_frame_equal(days, pd.concat(pieces))
    weekend = read_ticks(real_store.ticks, "000001.XSHE", "2024-12-21", "2024-12-22")
    assert weekend.empty and list(weekend.columns) == list(days.columns)
    with pytest.raises(DateNotStoredError, match="no tick days from 2025-01-06 to 2025-01-10; it holds 9"):
        read_ticks(real_store.ticks, "000001.XSHE", 20250106, 20250110)


@pytest.mark.parametrize("rows_per_read", [1, 500, 10 ** 6])
def test_minbar_days_reads_whole_days_a_few_at_a_time(real_store, rows_per_read):
    path = os.path.join(real_store.minbar, "future", "CU2502.h5")
    whole = read_minbar(real_store.minbar, "CU2502", "2024-12-02", "2024-12-13")
    with h5py.File(path, "r") as h5:
        pieces = list(minbar_days(h5, path, "2024-12-02", "2024-12-13", rows_per_read=rows_per_read))
    assert len(pieces) == {1: 10, 500: 10, 10 ** 6: 1}[rows_per_read]
    records = np.concatenate([records for records, _ in pieces])
    dates = np.concatenate([dates for _, dates in pieces])
    assert len(records) == len(whole)
    np.testing.assert_array_equal(records["close"], whole["close"].to_numpy())
    assert (pd.to_datetime(dates.astype(str)) == whole["trading_date"].to_numpy()).all()


def test_export_writes_the_columns_of_read_minbar(real_store, tmp_path):
    out = tmp_path / "bars.csv"
    done = invoke("export", real_store.minbar, "000001.XSHE", "CU2502", "--start", "2024-12-02", "--end", "20241203",
                  "-o", out)
    assert done.exit_code == 0, done.stderr
    assert done.stderr == "wrote 1,410 bars to {}\n".format(out)
    with open(out, newline="") as file:
        rows = list(csv.reader(file))
    assert rows[0] == ["order_book_id", "datetime", "open", "high", "low", "close", "open_interest", "volume",
                       "total_turnover", "trading_date"]
    frame = pd.read_csv(out, parse_dates=["datetime", "trading_date"]).set_index(["order_book_id", "datetime"])
    expected = read_minbar(real_store.minbar, ["000001.XSHE", "CU2502"], "2024-12-02", "2024-12-03")
    pd.testing.assert_frame_equal(frame, expected[frame.columns], check_dtype=False)
    assert os.listdir(tmp_path) == ["bars.csv"]
