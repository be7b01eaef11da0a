"""read_minbar and read_ticks: against the raw files of a store the updates wrote,
and on crafted files where a careless reader would go wrong."""
import datetime
import os

import h5py
import numpy as np
import pandas as pd
import pytest

from helpers import bar_records, make_bars, run_python, write_minbar_file
from tarnwick_vida import read_minbar, read_ticks
from tarnwick_vida.reader import (DateNotStoredError, InvalidDateError, StoreNotFoundError,
                                  UnknownInstrumentError)

PRICES = ["last", "open", "high", "low", "prev_close", "limit_up", "limit_down",
          "a1", "a2", "a3", "a4", "a5", "b1", "b2", "b3", "b4", "b5"]


def stamp_numbers(index):
    """YYYYMMDDHHMMSSmmm of a DatetimeIndex, worked out apart from the reader."""
    return index.strftime("%Y%m%d%H%M%S").astype("int64").to_numpy() * 1000 + index.microsecond // 1000


def raw_minbar(store, category, order_book_id):
    with h5py.File(os.path.join(store, category, order_book_id + ".h5"), "r") as h5:
        return h5["data"][()], h5["index"][()]


@pytest.mark.parametrize("category, order_book_id", [("equities", "000001.XSHE"), ("future", "CU2502"),
                                                      ("option", "90241200")])
def test_whole_file_matches_the_stored_records(real_store, category, order_book_id):
    data, index = raw_minbar(real_store.minbar, category, order_book_id)
    bars = read_minbar(real_store.minbar, order_book_id)
    assert len(bars) == len(data)
    assert bars.index.name == "datetime"
    assert (stamp_numbers(bars.index) == data["datetime"]).all()
    assert list(bars.columns) == list(data.dtype.names[1:]) + ["trading_date"]
    for name in data.dtype.names[1:]:
        assert (bars[name].to_numpy() == data[name]).all(), name
    rows = np.arange(len(data))
    entry_of_row = np.searchsorted(index["line_no"], rows, side="right") - 1
    expected_dates = index["date"][entry_of_row]
    assert (bars["trading_date"].dt.strftime("%Y%m%d").astype(int).to_numpy() == expected_dates).all()


def test_a_night_session_counts_towards_the_next_trading_date(real_store):
    # Monday 2 December: its night session began on Friday evening.
    bars = read_minbar(real_store.minbar, "CU2502", 20241202, 20241202)
    assert (bars["trading_date"] == pd.Timestamp("2024-12-02")).all()
    assert bars.index[0] == pd.Timestamp("2024-11-29 21:01")
    assert bars.index[-1] == pd.Timestamp("2024-12-02 15:00")
    assert bars.index.is_monotonic_increasing


@pytest.mark.parametrize("start, end", [
    (20241203, 20241205),
    ("2024-12-03", "2024-12-05"),
    ("20241203", "20241205"),
    (datetime.date(2024, 12, 3), datetime.datetime(2024, 12, 5, 15, 0)),
    (pd.Timestamp("2024-12-03"), pd.Timestamp("2024-12-05 23:00")),
    (np.datetime64("2024-12-03"), np.datetime64("2024-12-05")),
])
def test_dates_in_every_accepted_form_select_the_same_trading_dates(real_store, start, end):
    bars = read_minbar(real_store.minbar, "IF2412", start, end)
    days = sorted(set(bars["trading_date"].dt.strftime("%Y%m%d")))
    assert days == ["20241203", "20241204", "20241205"]
    assert len(bars) == 3 * 240


def test_only_the_rows_of_the_requested_dates_are_read(real_store, monkeypatch):
    from tarnwick_vida import chunks

    data, index = raw_minbar(real_store.minbar, "future", "CU2502")
    reads, chunk_reads = [], []
    original, original_chunk = h5py.Dataset.__getitem__, chunks._stored_chunk

    def recording(dataset, selection):
        reads.append((dataset.name, selection))
        return original(dataset, selection)

    def recording_chunk(dataset, start, *args):
        chunk_reads.append((dataset.name, start))
        return original_chunk(dataset, start, *args)

    monkeypatch.setattr(h5py.Dataset, "__getitem__", recording)
    monkeypatch.setattr(chunks, "_stored_chunk", recording_chunk)
    bars = read_minbar(real_store.minbar, "CU2502", "2024-12-03", "2024-12-04")
    position = int(np.searchsorted(index["date"], 20241203))
    first, stop = int(index["line_no"][position]), int(index["line_no"][position + 2])
    # The stored chunks those rows lie in, each read once as stored, and nothing else.
    with h5py.File(os.path.join(real_store.minbar, "future", "CU2502.h5"), "r") as h5:
        chunk = h5["data"].chunks[0]
    assert [start for name, start in chunk_reads if name == "/data"] == list(
        range(first - first % chunk, stop, chunk))
    assert [selection for name, selection in reads if name == "/data"] == []
    assert len(bars) == stop - first


def test_ranges_that_overlap_the_stored_dates_give_what_lies_in_them(real_store):
    whole = read_minbar(real_store.minbar, "000001.XSHE")
    first_day = whole["trading_date"].iloc[0]
    early = read_minbar(real_store.minbar, "000001.XSHE", start=20240101, end=first_day)
    assert len(early) == 240 and (early["trading_date"] == first_day).all()
    late = read_minbar(real_store.minbar, "000001.XSHE", start="2024-12-30", end="2030-01-01")
    assert late.index[-1] == whole.index[-1]
    weekend = read_minbar(real_store.minbar, "000001.XSHE", "2024-11-30", "2024-12-01")
    assert weekend.empty and list(weekend.columns) == list(whole.columns)
    assert isinstance(weekend.index, pd.DatetimeIndex)


@pytest.mark.parametrize("order_book_id, start, end, error, words", [
    ("000001.XSHX", None, None, UnknownInstrumentError, ["000001.XSHX", "did you mean 000001.XSHE",
                                                           "holds 5 instruments"]),
    ("000001.XSHE", "2025-01-02", None, DateNotStoredError, ["2024-11-18 to 2024-12-31", "2025-01-02"]),
    ("000001.XSHE", None, 20240105, DateNotStoredError, ["2024-11-18 to 2024-12-31"]),
    ("000001.XSHE", "2024-02-30", None, InvalidDateError, ["'2024-02-30' is not a date"]),
    ("000001.XSHE", "next monday", None, InvalidDateError, ["'next monday' is not a date"]),
    ("000001.XSHE", 20241205, 20241203, InvalidDateError, ["start 2024-12-05 is after end 2024-12-03"]),
])
def test_clear_errors_for_what_the_store_does_not_hold(real_store, order_book_id, start, end, error, words):
    with pytest.raises(error) as raised:
        read_minbar(real_store.minbar, order_book_id, start, end)
    message = str(raised.value)
    for word in words:
        assert word in message
    # Lookups fail the way Python lookups do.
    assert isinstance(raised.value, KeyError if error is UnknownInstrumentError else ValueError)


@pytest.mark.parametrize("asked, suggested", [
    ("cu2502", "CU2502"),  # case apart, it is stored: closer than any other id
    ("Cu2502", "CU2502"),
    ("cu2503", "CU2502"),
    ("if2502", "IF2502"),
    ("000001.xshe", "000001.XSHE"),
])
@pytest.mark.parametrize("reader", ["read_minbar", "read_ticks"])
def test_did_you_mean_looks_past_case(tmp_path, reader, asked, suggested):
    stored = ["CU2502", "IF2502", "IF2503", "000001.XSHE", "000001.XSHG"]
    folder = tmp_path / "future" if reader == "read_minbar" else tmp_path
    folder.mkdir(exist_ok=True)
    for name in stored:
        (folder / (name + ".h5")).write_bytes(b"")  # only the names matter
    with pytest.raises(UnknownInstrumentError, match="did you mean {}\\?".format(suggested)):
        if reader == "read_minbar":
            read_minbar(tmp_path, asked)
        else:
            read_ticks(tmp_path, asked, 20241202)


def test_stores_of_the_other_kind_and_missing_stores_are_named(real_store, tmp_path):
    with pytest.raises(UnknownInstrumentError, match="lies directly in .*read it with read_ticks"):
        read_minbar(real_store.ticks, "CU2502")
    with pytest.raises(UnknownInstrumentError, match="holds minute bars for it: read them with read_minbar"):
        read_ticks(real_store.minbar, "CU2502", 20241220)
    for read in (lambda: read_minbar(tmp_path / "nowhere", "CU2502"),
                 lambda: read_ticks(tmp_path / "nowhere", "CU2502", 20241220)):
        with pytest.raises(StoreNotFoundError, match="no store at .*nowhere"):
            read()


@pytest.fixture
def interrupted(bundle, tmp_path):
    """A futures file whose last append wrote bars, night session included, but
    not their index entry, as a killed update leaves it."""
    days = [20240102, 20240103, 20240104]
    bars = make_bars(days, per_day=225, night=60, open_interest=True)
    data, index = bar_records(bars, bundle.DERIVATIVES_DTYPE)
    write_minbar_file(tmp_path / "future" / "CU2402.h5", data=data, index=index[:2])
    return tmp_path, data


def test_bars_an_interrupted_update_left_unindexed_are_not_returned(interrupted):
    store, data = interrupted
    bars = read_minbar(store, "CU2402")
    assert len(bars) == 2 * 285
    assert (bars["trading_date"].iloc[-285:] == pd.Timestamp("2024-01-03")).all()
    assert bars.index[-1] == pd.Timestamp("2024-01-03 13:15")
    assert read_minbar(store, "CU2402", 20240103, 20240103).index[-1] == bars.index[-1]


def test_a_damaged_index_is_reported_not_misread(interrupted):
    store, data = interrupted
    path = store / "future" / "CU2402.h5"
    with h5py.File(path, "a") as h5:
        h5["index"][1] = (20240103, 10)  # behind the first date's first bar
        h5["index"][0] = (20240102, 50)
    for start, end in ((None, None), (20240102, 20240102)):
        with pytest.raises(ValueError, match="index of .*CU2402.h5 is damaged: run .*verify"):
            read_minbar(store, "CU2402", start, end)


def test_ticks_of_a_day_with_their_scales_undone(real_store):
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    with h5py.File(os.path.join(real_store.ticks, "CU2502.h5"), "r") as h5:
        records = h5["20241223"][()]
    ticks = read_ticks(real_store.ticks, "CU2502", "2024-12-23")
    assert len(ticks) == len(records)
    stamps = ticks.index
    assert (stamps.strftime("%Y%m%d").astype(int) == records["date"]).all()
    assert (stamps.strftime("%H%M%S").astype(int) * 1000 + stamps.microsecond // 1000 == records["time"]).all()
    # Monday's ticks begin with Friday's night session.
    assert stamps[0].strftime("%Y-%m-%d %H") == "2024-12-20 21"
    scales = {name: scale for name, _, scale in H5TicksLoader.FIELDS}
    assert sorted(scales) == sorted(PRICES)
    for name in PRICES:
        assert np.allclose(ticks[name].to_numpy(), records[name] / scales[name], rtol=1e-9, atol=0), name
        # Prices come back on whole ticks of the market (0.0001 at the finest).
        assert np.allclose(ticks[name].to_numpy() * 10000, np.round(ticks[name].to_numpy() * 10000), atol=1e-6)
    assert (ticks["volume"].to_numpy() == records["volume"]).all()
    assert (ticks["open_interest"].to_numpy() == records["open_interest"]).all()
    assert ticks["last"].between(10000, 200000).all()  # copper, in yuan per tonne


@pytest.mark.parametrize("order_book_id, date, error, words", [
    ("CU2502", "2024-12-21", DateNotStoredError, ["2024-12-21", "from 2024-12-19 to 2024-12-31",
                                                   "nearest are 2024-12-20 and 2024-12-23"]),
    ("CU2502", 20250106, DateNotStoredError, ["2025-01-06", "from 2024-12-19 to 2024-12-31"]),
    ("CU2502", "Dec 23", InvalidDateError, ["'Dec 23' is not a date"]),
    ("CU2503", 20241223, UnknownInstrumentError, ["'CU2503'", "did you mean CU2502", "holds 2 instruments"]),
])
def test_tick_days_the_store_does_not_hold(real_store, order_book_id, date, error, words):
    with pytest.raises(error) as raised:
        read_ticks(real_store.ticks, order_book_id, date)
    for word in words:
        assert word in str(raised.value)


def test_the_package_imports_light_and_exports_the_readers_on_use(real_store):
    done = run_python("""
        import sys
        import tarnwick_vida
        heavy = sorted(name for name in ("numpy", "pandas", "h5py") if name in sys.modules)
        assert not heavy, heavy
        assert {"read_minbar", "read_ticks"} <= set(dir(tarnwick_vida))
        from tarnwick_vida import read_minbar, read_ticks
        import tarnwick_vida.reader as reader
        assert read_minbar is reader.read_minbar and tarnwick_vida.read_ticks is reader.read_ticks
        print(len(read_minbar(%r, "IF2412", 20241202, 20241202)))
        try:
            tarnwick_vida.read_everything
        except AttributeError as error:
            print(error)
    """ % real_store.minbar)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["240", "module 'tarnwick_vida' has no attribute 'read_everything'"]
