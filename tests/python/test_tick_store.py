"""The tick job on hand-made ticks: file format, resume, and the sound behaviour where a
plain implementation would lose data or crash."""
import os

import h5py
import numpy as np
import pandas as pd
import pytest

from helpers import TICK_LEVELS, TICK_PRICE_COLUMNS, TickMarket, make_ticks


@pytest.fixture
def market(bundle, monkeypatch):
    client = TickMarket({
        "000001.XSHE": {20240102: make_ticks(20240102), 20240103: make_ticks(20240103, 80, 10.5),
                        20240104: None, 20240105: make_ticks(20240105, 30, 11.0)},
        "IF2403": {20240102: make_ticks(20240102, 40, 3500.0, open_interest=True)},
    })
    monkeypatch.setattr(bundle, "velquo", client)
    return client


def members(path):
    with h5py.File(path, "r") as f:
        return sorted(f.keys())


def test_tick_file_format_and_round_trip(bundle, market, tmp_path):
    bundle._append_h5_tick("IF2403", str(tmp_path))
    path = tmp_path / "IF2403.h5"
    assert os.listdir(tmp_path) == ["IF2403.h5"]
    loader = bundle.H5TicksLoader
    with h5py.File(path, "r") as f:
        assert list(f.keys()) == ["20240102"]
        dataset = f["20240102"]
        assert dataset.dtype == loader.DTYPES
        assert dataset.compression == "gzip" and dataset.compression_opts == 9
        assert dataset.shuffle is False and dataset.maxshape == (None,) and dataset.chunks is not None
        records = dataset[:]
    ticks = market.days["IF2403"][20240102]
    assert records["date"].tolist() == [20240102] * len(ticks)
    assert records["time"][:2].tolist() == [93000000, 93003000]
    back = loader().load_day(str(path), 20240102)
    np.testing.assert_array_equal(back.index.values, ticks.index.values)
    scales = {name: float(scale) for name, _, scale in loader.FIELDS}
    for column in TICK_PRICE_COLUMNS + TICK_LEVELS:
        np.testing.assert_allclose(back[column].to_numpy(), ticks[column].to_numpy(), atol=1.0 / scales[column])
    np.testing.assert_array_equal(back["volume"].to_numpy(), ticks["volume"].to_numpy())
    np.testing.assert_array_equal(back["open_interest"].to_numpy(), ticks["open_interest"].to_numpy())
    np.testing.assert_array_equal(back["a3_v"].to_numpy(), ticks["a3_v"].to_numpy())


def test_days_without_ticks_get_no_dataset_and_stocks_store_zero_open_interest(bundle, market, tmp_path):
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    assert members(path) == ["20240102", "20240103", "20240105"]
    assert market.daily_calls == [("000001.XSHE", 20050104, 29991231)]
    assert [call[1] for call in market.tick_calls] == [
        __import__("datetime").date(2024, 1, d) for d in (2, 3, 4, 5)]
    assert all(call[3] == "none" for call in market.tick_calls)
    with h5py.File(path, "r") as f:
        assert not f["20240103"]["open_interest"].any()


def test_resume_fetches_the_latest_day_again_and_replaces_it(bundle, market, tmp_path):
    days = market.days["000001.XSHE"]
    later = {day: days.pop(day) for day in (20240104, 20240105)}
    partial = days[20240103].iloc[:20]  # a run during trading hours saw 20 ticks
    days[20240103] = partial
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    with h5py.File(path, "r") as f:
        assert len(f["20240103"]) == 20

    days[20240103] = make_ticks(20240103, 80, 10.5)
    days.update(later)
    market.daily_calls.clear()
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert market.daily_calls == [("000001.XSHE", "20240103", 29991231)]
    assert members(path) == ["20240102", "20240103", "20240105"]
    with h5py.File(path, "r") as f:
        assert len(f["20240103"]) == 80


def test_a_latest_day_the_service_no_longer_has_is_kept(bundle, market, tmp_path):
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    market.days["000001.XSHE"][20240105] = None
    market.days["000001.XSHE"][20240108] = make_ticks(20240108, 10)
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    assert members(path) == ["20240102", "20240103", "20240105", "20240108"]
    with h5py.File(path, "r") as f:
        assert len(f["20240105"]) == 30


def test_an_instrument_without_daily_data_writes_nothing(bundle, market, tmp_path):
    assert bundle._append_h5_tick("NOPE", str(tmp_path / "ticks")) is None
    assert os.listdir(tmp_path / "ticks") == []


def test_values_truncate_toward_zero(bundle, market, tmp_path):
    ticks = make_ticks(20240102, 3)
    ticks["last"] = [10.00009, -1.00009, 0.99999]
    market.days["000001.XSHE"] = {20240102: ticks}
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    with h5py.File(tmp_path / "000001.XSHE.h5", "r") as f:
        assert f["20240102"]["last"].tolist() == [100000, -10000, 9999]


def test_names_that_are_not_dates_do_not_move_the_resume_point(bundle, market, tmp_path):
    path = tmp_path / "000001.XSHE.h5"
    with h5py.File(path, "w") as f:
        for name in ("20240102", "foo", "2024-01-09", "202401099", "zz"):
            f.create_dataset(name, data=np.zeros(1, bundle.H5TicksLoader.DTYPES), maxshape=(None,), chunks=True)
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert market.daily_calls[0][1] == "20240102"
    assert "20240105" in members(path)


def test_leftovers_of_an_interrupted_run_are_cleared(bundle, market, tmp_path):
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    with h5py.File(path, "a") as f:
        # Killed while writing a replacement of the latest day, after moving the old one aside.
        f.move("20240105", "replaced-20240105")
        f.create_dataset("partial-20240105", data=np.zeros(3, bundle.H5TicksLoader.DTYPES), maxshape=(None,),
                         chunks=True)
    market.days["000001.XSHE"][20240105] = None  # the service cannot give that day again now
    market.daily_calls.clear()
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert market.daily_calls[0][1] == "20240105"
    assert members(path) == ["20240102", "20240103", "20240105"]
    with h5py.File(path, "r") as f:
        assert len(f["20240105"]) == 30


@pytest.mark.parametrize(
    "order_book_id, file_name",
    [("../up", None), ("a/b", None), ("000001.XSHE", "../x.h5"), ("000001.XSHE", "/tmp/x.h5"),
     ("000001.XSHE", "x\0y"), ("000001.XSHE", "..")],
)
def test_ids_and_file_names_stay_inside_the_store(bundle, market, tmp_path, order_book_id, file_name):
    store = tmp_path / "ticks"
    with pytest.raises(ValueError, match="file must lie directly in its directory"):
        bundle._append_h5_tick(order_book_id, str(store), file_name)
    assert not store.exists()
    assert os.listdir(tmp_path) == []


def drop_column(ticks):
    return ticks.drop(columns=["a3"])


def nan_price(ticks):
    ticks = ticks.copy()
    ticks.iloc[7, ticks.columns.get_loc("high")] = np.nan
    return ticks


def huge_volume(ticks):
    ticks = ticks.copy()
    ticks["b2_v"] = ticks["b2_v"].astype(np.int64)
    ticks.iloc[3, ticks.columns.get_loc("b2_v")] = 1 << 40
    return ticks


@pytest.mark.parametrize("damage, problem", [(drop_column, "no 'a3' column"), (nan_price, "'high'"),
                                             (huge_volume, "'b2_v'")])
def test_bad_ticks_are_an_error_naming_the_day_and_earlier_days_stay(bundle, market, tmp_path, damage, problem):
    days = market.days["000001.XSHE"]
    days[20240105] = damage(days[20240105])
    with pytest.raises(ValueError, match=problem) as error:
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert "'000001.XSHE' 20240105" in str(error.value)
    assert members(tmp_path / "000001.XSHE.h5") == ["20240102", "20240103"]


# The date's number is asked once, on the day's first tick.
@pytest.mark.parametrize("function, row", [("date_to_number", 0), ("time_to_number", 0), ("time_to_number", 5),
                                           ("time_to_number", 500)])
def test_an_engine_call_failing_in_any_chunk_of_a_day_names_the_row_and_earlier_days_stay(
        bundle, market, tmp_path, monkeypatch, function, row):
    # 600 ticks are three chunks: the day is numbered chunk by chunk while
    # earlier chunks compress, and a failure in any of them must leave no part
    # of the day behind.
    market.days["000001.XSHE"][20240105] = make_ticks(20240105, 600, 11.0)
    failing = (pd.Timestamp("2024-01-05 09:30:00") + pd.Timedelta(seconds=3 * row)).to_pydatetime()
    engine = getattr(bundle, function)

    def refusing(moment):
        if moment == failing:
            raise ArithmeticError("no number for this moment")
        return engine(moment)

    monkeypatch.setattr(bundle, function, refusing)
    with pytest.raises(ValueError) as error:
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    text = str(error.value)
    assert "'000001.XSHE' 20240105" in text and "of row {} ".format(row) in text and function in text
    assert isinstance(error.value.__cause__, ArithmeticError)
    assert members(tmp_path / "000001.XSHE.h5") == ["20240102", "20240103"]


INTEGER_RANGES = [("<i1", -2 ** 7, 2 ** 7 - 1), ("<i2", -2 ** 15, 2 ** 15 - 1), ("<i4", -2 ** 31, 2 ** 31 - 1),
                  ("<i8", -2 ** 63, 2 ** 63 - 1), ("<u1", 0, 2 ** 8 - 1), ("<u2", 0, 2 ** 16 - 1),
                  ("<u4", 0, 2 ** 32 - 1), ("<u8", 0, 2 ** 63 - 1)]


def volume_of_type(field_type):
    class Loader:
        COLUMNS = ["date", "time", "last", "volume", "open_interest"]
        FIELDS = [("last", "int64", 100)]
        DTYPES = np.dtype([("date", "<i4"), ("time", "<i4"), ("last", "<i8"), ("volume", field_type),
                           ("open_interest", "<i2")])

    return Loader


def set_volumes(market, values, dtype):
    """Volumes of 0 as `dtype` on every day, so they fit the narrowest field, and
    `values` first on day 20240105."""
    days = market.days["000001.XSHE"]
    for day, ticks in days.items():
        if ticks is not None:
            volume = np.zeros(len(ticks), dtype=dtype)
            if day == 20240105:
                volume[:len(values)] = values
            days[day] = ticks.assign(volume=volume)


def outside_cases():
    """(field type, bad value, column dtype): below and above each range, from integer
    and float columns, NaN and infinities; -1 into uint64 once wrapped to 2**64 - 1."""
    for field_type, low, high in INTEGER_RANGES:
        if low > -2 ** 63:
            yield field_type, low - 1, "int64"
        if high < 2 ** 63 - 1:
            yield field_type, high + 1, "int64"
        yield field_type, float(low) - 1 if low > -2 ** 53 else -1e19, "float64"
        yield field_type, float(high) + 1 if high < 2 ** 53 else 1e19, "float64"
        for special in (np.nan, np.inf, -np.inf):
            yield field_type, special, "float64"
        yield field_type, 2 ** 64 - 1, "uint64"


@pytest.mark.parametrize("field_type, value, column_dtype", list(outside_cases()))
def test_a_value_outside_an_integer_field_is_an_error_naming_the_instrument_day_and_field(
        bundle, market, tmp_path, monkeypatch, field_type, value, column_dtype):
    monkeypatch.setattr(bundle, "H5TicksLoader", volume_of_type(field_type))
    set_volumes(market, [1, 2, value], column_dtype)
    with pytest.raises(ValueError) as error:
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    text = str(error.value)
    assert "'000001.XSHE' 20240105" in text and "row 2 of 'volume'" in text and "field 'volume'" in text
    assert members(tmp_path / "000001.XSHE.h5") == ["20240102", "20240103"]


@pytest.mark.parametrize("field_type, low, high", INTEGER_RANGES)
@pytest.mark.parametrize("column_dtype", ["int64", "uint64", "float64"])
def test_every_integer_field_stores_its_whole_range_exactly(bundle, market, tmp_path, monkeypatch, field_type, low,
                                                             high, column_dtype):
    if column_dtype == "uint64":
        low = 0
    if column_dtype == "float64":  # what a float64 says exactly, truncated toward zero
        low, high = max(low, -2 ** 53), min(high, 2 ** 53)
        values = [low - 0.5 if low else -0.5, high + 0.5 if high < 2 ** 53 else high, 0.9]
        expected = [low, high, 0]
    else:
        values = [low, high, 2 ** 53 + 1 if high >= 2 ** 53 + 1 else high]
        expected = list(values)
    monkeypatch.setattr(bundle, "H5TicksLoader", volume_of_type(field_type))
    set_volumes(market, values, column_dtype)
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    with h5py.File(tmp_path / "000001.XSHE.h5", "r") as f:
        stored = f["20240105"]["volume"][:3]
    assert [int(v) for v in stored] == expected


def test_the_loaders_layout_is_read_for_each_day(bundle, market, tmp_path, monkeypatch):
    class Compact:
        COLUMNS = ["date", "time", "last", "volume", "open_interest"]
        FIELDS = [("last", "int64", 100), ("last", "int64", "10")]
        DTYPES = np.dtype([("date", "<i4"), ("time", "<i4"), ("last", "<i8"), ("volume", "<f4"),
                           ("open_interest", "<i2")])

    monkeypatch.setattr(bundle, "H5TicksLoader", Compact)
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    with h5py.File(tmp_path / "000001.XSHE.h5", "r") as f:
        day = f["20240102"][:]
    assert day.dtype == Compact.DTYPES
    assert day["last"][0] == 10000  # 10.00 × 100 × 10, applied in turn
    assert day["volume"][1] == np.float32(200)


@pytest.mark.parametrize(
    "columns, fields, problem",
    [(["date", "time", "last"], [], "3 names for 5 fields"),
     (["date", "time", "last", "volume", "open_interest"], [("last", 100)], "not a \\(name, type, scale\\) triple"),
     (["date", "time", "last", "volume", "open_interest"], [("ask", "int", 100)], "does not keep")],
)
def test_a_loader_that_breaks_the_layout_rules_is_a_clear_error(bundle, market, tmp_path, monkeypatch, columns,
                                                                 fields, problem):
    class Broken:
        COLUMNS = columns
        FIELDS = fields
        DTYPES = np.dtype([("date", "<i4"), ("time", "<i4"), ("last", "<i8"), ("volume", "<f4"),
                           ("open_interest", "<i2")])

    monkeypatch.setattr(bundle, "H5TicksLoader", Broken)
    with pytest.raises(ValueError, match=problem):
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))


def stamps_at(*starts):
    """40 tick stamps, every 3 s: 20 from each of the two starts."""
    import pandas as pd

    return pd.DatetimeIndex([pd.Timestamp(start) + pd.Timedelta(seconds=3 * i) for start in starts for i in range(20)],
                            name="datetime")


@pytest.mark.parametrize("starts, stored", [
    (("2024-01-04 21:00", "2024-01-05 09:00"), True),  # the night session that opens the 5th
    (("2024-01-04 23:59:30", "2024-01-05 01:00"), True),  # across midnight
    (("2024-01-05 09:00", "2024-01-05 14:00"), True),
    (("2024-01-03 21:00", "2024-01-05 09:00"), False),  # the night that opened the 4th
    (("2024-01-04 14:00", "2024-01-05 09:00"), False),  # the 4th's day session
    (("2024-01-05 09:00", "2024-01-05 21:00"), False),  # the night that opens the next date
    (("2024-01-05 14:00", "2024-01-08 09:30"), False),  # the next date's day session
], ids=["night-before", "past-midnight", "day", "two-nights-before", "day-before", "evening-after", "next-day"])
def test_ticks_of_another_trading_date_are_refused_with_nothing_stored(bundle, monkeypatch, tmp_path, starts,
                                                                      stored):
    day = make_ticks(20240105, 40, 68000.0, open_interest=True)
    day.index = stamps_at(*starts)
    client = TickMarket({"CU2403": {20240104: make_ticks(20240104, 40, 68000.0, open_interest=True)}})
    monkeypatch.setattr(bundle, "velquo", client)
    bundle._append_h5_tick("CU2403", str(tmp_path))
    path = tmp_path / "CU2403.h5"
    before = path.read_bytes()
    client.days["CU2403"][20240105] = day
    if stored:
        bundle._append_h5_tick("CU2403", str(tmp_path))
        assert members(path) == ["20240104", "20240105"]
        from tarnwick_vida.inspection import verify_store

        assert verify_store(str(tmp_path)).problems == []
        return
    with pytest.raises(ValueError, match=r"^'CU2403' 20240105: 20 of 40 ticks belong to another date than 20240105, "
                                         r"the first \(tick (0|20)\) at "):
        bundle._append_h5_tick("CU2403", str(tmp_path))
    assert path.read_bytes() == before
