"""The minute-bar job on hand-made bars: file format, create and extend, and the sound
behaviour where a plain implementation would lose or corrupt data."""
import os
import shutil
import subprocess

import h5py
import numpy as np
import pytest

from helpers import BarMarket, make_bars, run_python

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109]


@pytest.fixture
def market(bundle, monkeypatch):
    client = BarMarket(
        types={"000001.XSHE": "CS", "510050.XSHG": "ETF", "000300.XSHG": "INDX", "CU2402": "Future",
               "10000001": "Option", "SPC.XSHG": "Repo"},
        bars={
            "000001.XSHE": make_bars(DAYS),
            "510050.XSHG": make_bars(DAYS[:2], start_price=2.5),
            "000300.XSHG": make_bars(DAYS[:2], start_price=3500.0),
            "CU2402": make_bars(DAYS, per_day=225, night=120, start_price=68000.0, open_interest=True),
            "10000001": make_bars(DAYS[:3], per_day=240, start_price=0.1, open_interest=True),
        },
        with_trading_date={"CU2402"},
    )
    monkeypatch.setattr(bundle, "velquo", client)
    return client


def read(path):
    with h5py.File(path, "r") as f:
        return f["data"][:], f["index"][:]


def stored_files(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, files in os.walk(root) for f in files)


def test_file_format(bundle, market, tmp_path):
    bundle._append_h5("CU2402", str(tmp_path))
    path = tmp_path / "future" / "CU2402.h5"
    with h5py.File(path, "r") as f:
        assert sorted(f.keys()) == ["data", "index"]
        assert not f.attrs.keys() and not f["data"].attrs.keys()
        for name, dtype in (("data", bundle.DERIVATIVES_DTYPE), ("index", bundle.INDEX_DTYPE)):
            dataset = f[name]
            assert dataset.dtype == dtype
            assert [dataset.dtype.fields[n][1] for n in dataset.dtype.names] == [
                dtype.fields[n][1] for n in dtype.names]
            assert dataset.compression == "gzip" and dataset.compression_opts == 9
            assert dataset.shuffle is False
            assert dataset.maxshape == (None,)
            assert dataset.chunks is not None
    if shutil.which("h5dump"):
        dump = subprocess.run(["h5dump", "-p", "-H", str(path)], capture_output=True, text=True, check=True).stdout
        assert dump.count("DEFLATE { LEVEL 9 }") == 2
        assert "H5T_STD_I64LE \"open_interest\";" in dump


@pytest.mark.parametrize(
    "order_book_id, directory, dtype_name",
    [("000001.XSHE", "equities", "EQUITIES_DTYPE"), ("510050.XSHG", "equities", "EQUITIES_DTYPE"),
     ("000300.XSHG", "equities", "EQUITIES_DTYPE"), ("CU2402", "future", "DERIVATIVES_DTYPE"),
     ("10000001", "option", "DERIVATIVES_DTYPE")],
)
def test_category_and_layout_follow_the_type(bundle, market, tmp_path, order_book_id, directory, dtype_name):
    bundle._append_h5(order_book_id, str(tmp_path))
    data, index = read(tmp_path / directory / (order_book_id + ".h5"))
    assert data.dtype == getattr(bundle, dtype_name)
    assert index[0]["line_no"] == 0
    assert stored_files(tmp_path) == [os.path.join(directory, order_book_id + ".h5")]


def test_create_then_extend_indexes_the_first_bar_of_each_date(bundle, market, tmp_path):
    bars = market.bars["000001.XSHE"]
    market.bars["000001.XSHE"] = bars.iloc[:480]
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, index = read(tmp_path / "equities" / "000001.XSHE.h5")
    assert index.tolist() == [(20240102, 0), (20240103, 240)]
    assert market.price_calls[-1] == dict(order_book_id="000001.XSHE", start_date=20050104, end_date=29991231,
                                          frequency="1m", adjust_type="none", expect_df=True)
    assert data["datetime"][0] == 20240102093100000
    np.testing.assert_array_equal(data["close"], bars["close"].to_numpy()[:480])

    market.bars["000001.XSHE"] = bars
    bundle._append_h5("000001.XSHE", str(tmp_path))
    # The last stored trading date is fetched again.
    assert market.price_calls[-1]["start_date"] == 20240103
    data, index = read(tmp_path / "equities" / "000001.XSHE.h5")
    assert index.tolist() == [(d, i * 240) for i, d in enumerate(DAYS)]
    np.testing.assert_array_equal(data["close"], bars["close"].to_numpy())
    np.testing.assert_array_equal(data["volume"], bars["volume"].to_numpy())

    # Nothing new: the file is left as it is.
    before = (tmp_path / "equities" / "000001.XSHE.h5").read_bytes()
    bundle._append_h5("000001.XSHE", str(tmp_path))
    assert (tmp_path / "equities" / "000001.XSHE.h5").read_bytes() == before


def test_night_bars_carry_the_next_trading_date(bundle, market, tmp_path):
    bundle._append_h5("CU2402", str(tmp_path))
    data, index = read(tmp_path / "future" / "CU2402.h5")
    assert index.tolist() == [(d, i * 345) for i, d in enumerate(DAYS)]
    # The first bar of 20240108 was struck on the evening of Sunday 20240107.
    first = data[index[4]["line_no"]]
    assert first["datetime"] == 20240107210100000
    assert data["open_interest"][:3].tolist() == [1000, 1001, 1002]


def test_a_first_run_without_bars_leaves_no_file(bundle, market, tmp_path):
    market.bars.pop("000001.XSHE")
    bundle._append_h5("000001.XSHE", str(tmp_path))
    assert stored_files(tmp_path) == []
    assert (tmp_path / "equities").is_dir()


def test_an_unsupported_type_raises_before_any_directory(bundle, market, tmp_path):
    with pytest.raises(NotImplementedError) as error:
        bundle._append_h5("SPC.XSHG", str(tmp_path / "store"))
    assert error.value.args == ()
    assert not (tmp_path / "store").exists()


def test_file_name_and_defaults(bundle, market, tmp_path, monkeypatch):
    monkeypatch.setattr(bundle, "MIN_START_DATE", 20240105)
    bundle._append_h5("510050.XSHG", str(tmp_path), "")
    assert market.price_calls[-1]["start_date"] == 20050104
    bundle._append_h5("510050.XSHG", str(tmp_path), "etf.h5", 20240103, 20240103)
    assert market.price_calls[-1]["start_date"] == 20240103
    assert market.price_calls[-1]["end_date"] == 20240103
    assert stored_files(tmp_path) == ["equities/510050.XSHG.h5", "equities/etf.h5"]
    assert read(tmp_path / "equities" / "etf.h5")[1].tolist() == [(20240103, 0)]


def test_a_trading_date_column_wins_over_the_calendar_date(bundle, market, tmp_path):
    bars = market.bars["10000001"].copy()
    bars["trading_date"] = bars["trading_date"] + np.timedelta64(30, "D")
    market.bars["10000001"] = bars
    market.with_trading_date.add("10000001")
    market.price_calls.clear()
    bundle._append_h5("10000001", str(tmp_path), None, 20240201)
    _, index = read(tmp_path / "option" / "10000001.h5")
    assert index["date"].tolist() == [20240201, 20240202, 20240203]


def test_an_equity_ignores_open_interest(bundle, market, tmp_path):
    market.bars["000001.XSHE"] = make_bars(DAYS[:1], open_interest=True)
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, _ = read(tmp_path / "equities" / "000001.XSHE.h5")
    assert data.dtype.names == bundle.EQUITIES_DTYPE.names


def test_a_file_with_data_but_no_index_is_rebuilt(bundle, market, tmp_path):
    path = tmp_path / "equities" / "000001.XSHE.h5"
    path.parent.mkdir(parents=True)
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=np.zeros(5, bundle.EQUITIES_DTYPE), maxshape=(None,), chunks=True)
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, index = read(path)
    assert len(data) == 240 * len(DAYS) and len(index) == len(DAYS)


def test_the_last_stored_day_is_completed(bundle, market, tmp_path):
    bars = market.bars["000001.XSHE"]
    # A run during trading hours of the third day saw only its first 100 bars.
    market.bars["000001.XSHE"] = bars.iloc[:580]
    bundle._append_h5("000001.XSHE", str(tmp_path))
    market.bars["000001.XSHE"] = bars
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, index = read(tmp_path / "equities" / "000001.XSHE.h5")
    np.testing.assert_array_equal(data["close"], bars["close"].to_numpy())
    assert index.tolist() == [(d, i * 240) for i, d in enumerate(DAYS)]


def test_a_file_extended_by_h5py_is_extended_in_its_own_chunks(bundle, market, tmp_path):
    """Files written before, with automatic chunking, keep working."""
    path = tmp_path / "equities" / "000001.XSHE.h5"
    path.parent.mkdir(parents=True)
    bars = market.bars["000001.XSHE"]
    first = np.zeros(480, bundle.EQUITIES_DTYPE)
    first["datetime"] = [int(t.strftime("%Y%m%d%H%M%S")) * 1000 for t in bars.index[:480]]
    for field in ("open", "high", "low", "close", "volume", "total_turnover"):
        first[field] = bars[field].to_numpy()[:480]
    index = np.array([(20240102, 0), (20240103, 240)], dtype=bundle.INDEX_DTYPE)
    with h5py.File(path, "w") as f:
        f.create_dataset("data", data=first, chunks=True, compression=9, shuffle=False, maxshape=(None,))
        f.create_dataset("index", data=index, compression=9, shuffle=False, maxshape=(None,))
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, index = read(path)
    np.testing.assert_array_equal(data["close"], bars["close"].to_numpy())
    assert index.tolist() == [(d, i * 240) for i, d in enumerate(DAYS)]


@pytest.mark.parametrize(
    "order_book_id, file_name",
    [("../escape", None), ("a/b", None), ("000001.XSHE", "../x.h5"), ("000001.XSHE", "/etc/x.h5"),
     ("000001.XSHE", "sub/x.h5"), ("000001.XSHE", "x\0.h5"), ("000001.XSHE", ".."), ("000001.XSHE", ".")],
)
def test_ids_and_file_names_stay_inside_the_store(bundle, market, tmp_path, order_book_id, file_name):
    market.types.setdefault(order_book_id, "CS")
    market.bars.setdefault(order_book_id, make_bars(DAYS[:1]))
    store = tmp_path / "store"
    with pytest.raises(ValueError, match="file must lie directly in its directory"):
        bundle._append_h5(order_book_id, str(store), file_name)
    assert not store.exists()
    assert os.listdir(tmp_path) == ["store"] if store.exists() else os.listdir(tmp_path) == []


def corrupt_missing_column(bars):
    return bars.drop(columns=["total_turnover"])


# The damage sits on the fourth trading day, which both a first run and a run
# that extends a two-day file fetch.
BAD_ROW = 345 * 3 + 10


def corrupt_unordered(bars):
    order = list(range(len(bars)))
    order[BAD_ROW], order[BAD_ROW + 1] = order[BAD_ROW + 1], order[BAD_ROW]
    return bars.iloc[order]


def corrupt_duplicate_time(bars):
    return bars.iloc[list(range(BAD_ROW)) + [BAD_ROW - 1] + list(range(BAD_ROW, len(bars)))]


def corrupt_nan_interest(bars):
    bars = bars.copy()
    bars["open_interest"] = bars["open_interest"].astype(float)
    bars.iloc[BAD_ROW, bars.columns.get_loc("open_interest")] = np.nan
    return bars


def corrupt_huge_interest(bars):
    bars = bars.copy()
    bars["open_interest"] = bars["open_interest"].astype(float)
    bars.iloc[BAD_ROW, bars.columns.get_loc("open_interest")] = 1e30
    return bars


def corrupt_trading_date(bars):
    bars = bars.copy()
    bars["trading_date"] = bars["trading_date"].astype(object)
    bars.iloc[BAD_ROW, bars.columns.get_loc("trading_date")] = "not a date"
    return bars


@pytest.mark.parametrize(
    "corrupt, problem",
    [
        (corrupt_missing_column, "no 'total_turnover' column"),
        (corrupt_unordered, "not strictly ascending"),
        (corrupt_duplicate_time, "not strictly ascending"),
        (corrupt_nan_interest, "open_interest"),
        (corrupt_huge_interest, "open_interest"),
        (corrupt_trading_date, "trading_date"),
    ],
)
@pytest.mark.parametrize("existing", [False, True])
def test_bad_bars_are_a_clear_error_and_nothing_is_written(bundle, market, tmp_path, corrupt, problem, existing):
    good = market.bars["CU2402"]
    path = tmp_path / "future" / "CU2402.h5"
    if existing:
        market.bars["CU2402"] = good.iloc[:345 * 2]
        bundle._append_h5("CU2402", str(tmp_path))
        before = path.read_bytes()
    market.bars["CU2402"] = corrupt(good)
    with pytest.raises(ValueError, match=problem) as error:
        bundle._append_h5("CU2402", str(tmp_path))
    assert "CU2402" in str(error.value)
    if existing:
        assert path.read_bytes() == before
        assert stored_files(tmp_path) == ["future/CU2402.h5"]
    else:
        assert stored_files(tmp_path) == []


def test_an_unknown_instrument_is_a_clear_error(bundle, market, tmp_path):
    with pytest.raises(ValueError, match="does not know this instrument"):
        bundle._append_h5("NOPE", str(tmp_path))


def test_a_full_disk_stops_an_append_before_it_writes(bundle, market, tmp_path):
    """A full disk (a file-size limit here) raises before the file is touched; a
    later run with room completes it."""
    bars = market.bars["000001.XSHE"]
    market.bars["000001.XSHE"] = bars.iloc[:240]
    bundle._append_h5("000001.XSHE", str(tmp_path))
    path = tmp_path / "equities" / "000001.XSHE.h5"
    before = path.read_bytes()
    limit = len(before) + 2000
    result = run_python(
        """
        import resource, signal, sys
        sys.path.insert(0, {helpers!r})
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, ({limit}, {limit}))
        import tarnwick_vida.bundle as bundle
        from helpers import BarMarket, make_bars
        bundle.velquo = BarMarket({{"000001.XSHE": "CS", "600000.XSHG": "CS"}},
                                  {{"000001.XSHE": make_bars({days}), "600000.XSHG": make_bars({days}, per_day=720)}})
        for order_book_id in ("000001.XSHE", "600000.XSHG"):
            try:
                bundle._append_h5(order_book_id, {store!r})
            except OSError as error:
                print("OSError", error.errno)
        """.format(helpers=os.path.dirname(__file__), limit=limit, days=DAYS, store=str(tmp_path)),
    )
    assert result.returncode == 0, result.stderr
    assert result.stdout.split("\n")[:2] == ["OSError 27", "OSError 27"]
    assert path.read_bytes() == before
    assert stored_files(tmp_path) == ["equities/000001.XSHE.h5"], "a new file that did not fit leaves nothing"
    market.bars["000001.XSHE"] = bars
    bundle._append_h5("000001.XSHE", str(tmp_path))
    data, index = read(path)
    np.testing.assert_array_equal(data["close"], bars["close"].to_numpy())
    assert index.tolist() == [(d, i * 240) for i, d in enumerate(DAYS)]
    assert path.stat().st_size < len(before) + 64 * 1024, "the room made for the append is given back"


def test_an_interrupt_during_conversion_passes_unchanged(bundle, market, tmp_path, monkeypatch):
    calls = []
    convert_dt_to_int = bundle.convert_dt_to_int

    def interrupted(dt):
        calls.append(dt)
        if len(calls) == 300:
            raise KeyboardInterrupt
        return convert_dt_to_int(dt)

    # Called once per bar (dates are converted once per date).
    monkeypatch.setattr(bundle, "convert_dt_to_int", interrupted)
    with pytest.raises(KeyboardInterrupt):
        bundle._append_h5("000001.XSHE", str(tmp_path))
    assert stored_files(tmp_path) == []


@pytest.mark.parametrize("order_book_id, directory, per_day, trading_dates", [
    ("000001.XSHE", "equities", 240, "calendar"),
    ("000001.XSHE", "equities", 240, "objects"),
    ("CU2402", "future", 345, "datetime64"),
    ("CU2402", "future", 345, "objects"),
])
def test_each_trading_date_is_converted_once_in_the_engines_own_encoding(
        bundle, market, tmp_path, monkeypatch, order_book_id, directory, per_day, trading_dates):
    bars = market.bars[order_book_id].copy()
    if trading_dates == "calendar":
        market.with_trading_date.discard(order_book_id)
    else:
        market.with_trading_date.add(order_book_id)
    if trading_dates == "objects":
        # Equal dates as distinct objects, as a column of Python dates holds them.
        bars["trading_date"] = [value.date() for value in bars["trading_date"]]
        assert bars["trading_date"].dtype == object
    market.bars[order_book_id] = bars
    date_to_number = bundle.date_to_number
    calls = []

    def foreign(value):
        # Not YYYYMMDD: what is stored is whatever the engine returns.
        calls.append(value)
        return date_to_number(value) * 10 + 7

    monkeypatch.setattr(bundle, "date_to_number", foreign)
    bundle._append_h5(order_book_id, str(tmp_path))
    _, index = read(tmp_path / directory / (order_book_id + ".h5"))
    assert index.tolist() == [(d * 10 + 7, i * per_day) for i, d in enumerate(DAYS)]
    assert len(calls) == len(DAYS)
