import datetime

import numpy as np
import pandas as pd
import pytest

BAR_COLUMNS = ["open", "high", "low", "close", "volume", "total_turnover"]
LEVELS = (["a{}".format(k) for k in range(1, 6)] + ["b{}".format(k) for k in range(1, 6)]
          + ["a{}_v".format(k) for k in range(1, 6)] + ["b{}_v".format(k) for k in range(1, 6)])
TICK_COLUMNS = ["open", "last", "high", "low", "prev_close", "limit_up", "limit_down",
                "volume", "total_turnover"]


def minute_bars(velquo, order_book_id, start, end=29991231, expect_df=True):
    return velquo.get_price(order_book_id, start_date=start, end_date=end, frequency="1m",
                            adjust_type="none", expect_df=expect_df)


def ticks(velquo, order_book_id, day):
    return velquo.get_price(order_book_id, day, day, frequency="tick", adjust_type="none")


def session_times(index):
    return sorted(set(index.strftime("%H:%M")))


def expected_times(*ranges):
    """Sorted HH:MM texts of every minute in the inclusive (start, end) ranges of one day."""
    out = []
    for start, end in ranges:
        out += list(pd.date_range("2000-01-01 " + start, "2000-01-01 " + end, freq="min")
                    .strftime("%H:%M"))
    return sorted(out)


def test_stock_minute_bars(velquo_default):
    bars = minute_bars(velquo_default, "600000.XSHG", 20240102, 20240103)
    assert list(bars.columns) == BAR_COLUMNS
    assert bars.index.names == ["order_book_id", "datetime"]
    stamps = bars.index.levels[1]
    assert isinstance(stamps, pd.DatetimeIndex) and len(stamps) == len(bars) == 480
    assert (bars.index.get_level_values(1) == stamps).all()  # level holds the rows in order
    assert stamps.is_monotonic_increasing and stamps.is_unique
    assert set(bars.index.get_level_values(0)) == {"600000.XSHG"}
    assert session_times(stamps) == expected_times(("09:31", "11:30"), ("13:01", "15:00"))
    plain = minute_bars(velquo_default, "600000.XSHG", 20240102, 20240103, expect_df=False)
    assert type(plain.index) is pd.DatetimeIndex
    assert (plain.index == stamps).all() and np.array_equal(plain.to_numpy(), bars.to_numpy())


@pytest.mark.parametrize("contract, day, night, first, last", [
    # Monday's bars begin on Friday evening.
    ("RB2405", 20240108, 120, "2024-01-05 21:01", "2024-01-08 15:00"),
    # A night past midnight: Friday 21:01 to Saturday 01:00, all Monday's.
    ("CU2403", 20240108, 240, "2024-01-05 21:01", "2024-01-08 15:00"),
    ("CU2403", 20240110, 240, "2024-01-09 21:01", "2024-01-10 15:00"),
    # No night session after a break longer than a weekend.
    ("RB2405", 20240212, 0, "2024-02-12 09:01", "2024-02-12 15:00"),
    ("IF2402", 20240108, 0, "2024-01-08 09:31", "2024-01-08 15:00"),
])
def test_futures_bars_are_selected_by_trading_date(velquo_default, contract, day, night, first,
                                                   last):
    bars = minute_bars(velquo_default, contract, day, day)
    stamps = bars.index.levels[1]
    assert list(bars.columns) == BAR_COLUMNS + ["open_interest", "trading_date"]
    day_bars = 240 if contract.startswith("IF") else 225
    assert len(bars) == night + day_bars
    assert (stamps[0], stamps[-1]) == (pd.Timestamp(first), pd.Timestamp(last))
    assert bars["trading_date"].dtype == np.dtype("datetime64[ns]")
    assert (bars["trading_date"] == pd.Timestamp(str(day))).all()
    assert bars["open_interest"].dtype == np.int64 and (bars["open_interest"] >= 0).all()


def test_night_sessions_of_a_week(velquo_default):
    bars = minute_bars(velquo_default, "CU2403", 20240108, 20240112)
    stamps = bars.index.levels[1]
    night = stamps[(stamps.hour >= 21) | (stamps.hour < 3)]
    assert session_times(night) == expected_times(("21:01", "23:59"), ("00:00", "01:00"))
    trading = pd.DatetimeIndex(bars["trading_date"])
    evening = stamps.hour >= 21
    # Evening bars belong to the next trading date, Friday's to Monday.
    assert (trading[evening] > stamps[evening].normalize()).all()
    friday = stamps[evening].normalize() == pd.Timestamp("2024-01-05")
    assert (trading[evening][friday] == pd.Timestamp("2024-01-08")).all()
    assert sorted(set(trading.date)) == [datetime.date(2024, 1, d) for d in (8, 9, 10, 11, 12)]
    # Friday 12 January's own evening belongs to the next Monday, outside the range.
    assert stamps[-1] == pd.Timestamp("2024-01-12 15:00")
    assert stamps.is_monotonic_increasing and stamps.is_unique


def test_daily_series(velquo_default):
    daily = velquo_default.get_price("600000.XSHG", "20240102", 20240110)
    assert type(daily.index) is pd.DatetimeIndex
    assert list(daily.index.date) == velquo_default.get_trading_dates(20240102, 20240110)
    assert {"open", "high", "low", "close", "volume", "total_turnover"} <= set(daily.columns)
    bars = minute_bars(velquo_default, "600000.XSHG", 20240102, 20240110)
    by_day = bars.groupby(bars.index.get_level_values(1).normalize())
    assert np.array_equal(by_day["close"].last().to_numpy(), daily["close"].to_numpy())
    assert np.array_equal(by_day["high"].max().to_numpy(), daily["high"].to_numpy())
    assert np.array_equal(by_day["low"].min().to_numpy(), daily["low"].to_numpy())
    assert np.array_equal(by_day["volume"].sum().to_numpy(), daily["volume"].to_numpy())
    assert np.array_equal(daily["prev_close"].to_numpy()[1:], daily["close"].to_numpy()[:-1])


def test_daily_series_of_a_future_counts_its_night_in_the_next_date(velquo_default):
    daily = velquo_default.get_price("CU2403", 20240108, 20240108)
    bars = minute_bars(velquo_default, "CU2403", 20240108, 20240108)
    assert daily["open"].iloc[0] == bars["open"].iloc[0]  # Friday 21:01
    assert daily["volume"].iloc[0] == bars["volume"].sum()
    assert daily["open_interest"].iloc[0] == bars["open_interest"].iloc[-1]


def suspended_days(velquo, order_book_id, start, end):
    traded = set(velquo.get_price(order_book_id, start, end).index.date)
    return [d for d in velquo.get_trading_dates(start, end) if d not in traded]


def test_suspended_days_have_no_data(velquo_default):
    missing = suspended_days(velquo_default, "600001.XSHG", 20230103, 20241231)
    assert 3 <= len(missing) <= 40  # about 3% of some 490 dates
    day = missing[0]
    assert minute_bars(velquo_default, "600001.XSHG", day, day) is None
    assert ticks(velquo_default, "600001.XSHG", day) is None
    around = minute_bars(velquo_default, "600001.XSHG", missing[0] - datetime.timedelta(days=7),
                         missing[0] + datetime.timedelta(days=7))
    assert day not in set(around.index.get_level_values(1).date)
    assert suspended_days(velquo_default, "600000.XSHG", 20230103, 20241231) == []


@pytest.mark.parametrize("order_book_id, start, end", [
    ("000004.XSHE", 20230103, 20230614),  # before its listing on 2023-06-15
    ("600004.XSHG", 20240521, 29991231),  # after its delisting on 2024-05-20
    ("600000.XSHG", 20241001, 20241007),  # National Day
    ("600000.XSHG", 20240106, 20240107),  # a weekend
    ("600000.XSHG", 20250102, 29991231),  # after today
    ("600000.XSHG", 20050104, 20221230),  # before the history start
    ("IF2401", 20240122, 29991231),       # after expiry
])
@pytest.mark.parametrize("frequency", ["1m", "1d", "tick"])
def test_ranges_without_data_give_none(velquo_default, order_book_id, start, end, frequency):
    assert velquo_default.get_price(order_book_id, start, end, frequency=frequency,
                                    adjust_type="none") is None


def test_listing_and_delisting_edges(velquo_default):
    first = minute_bars(velquo_default, "000004.XSHE", 20230103)
    assert first.index.levels[1][0] == pd.Timestamp("2023-06-15 09:31")
    last = minute_bars(velquo_default, "600004.XSHG", 20240501)
    assert last.index.levels[1][-1] == pd.Timestamp("2024-05-20 15:00")
    whole = minute_bars(velquo_default, "600000.XSHG", 20050104)
    assert whole.index.levels[1][0] == pd.Timestamp("2023-01-03 09:31")
    assert whole.index.levels[1][-1] == pd.Timestamp("2024-12-31 15:00")


@pytest.mark.parametrize("start", [
    20240102, "20240102", "2024-01-02", datetime.date(2024, 1, 2),
    datetime.datetime(2024, 1, 2, 9, 0), pd.Timestamp("2024-01-02"), np.datetime64("2024-01-02"),
])
def test_date_forms_are_equivalent(velquo_default, start):
    expected = minute_bars(velquo_default, "510050.XSHG", 20240102, 20240102)
    result = minute_bars(velquo_default, "510050.XSHG", start, start)
    pd.testing.assert_frame_equal(result, expected)


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(frequency="5m"), ValueError, "frequency"),
    (dict(adjust_type="forward"), ValueError, "adjust_type"),
    (dict(start_date=20240105, end_date=20240102), ValueError, "before"),
    (dict(start_date="2024/01/02"), ValueError, "YYYYMMDD"),
    (dict(start_date=20241301), ValueError, "valid"),
    (dict(start_date=2024.0102), TypeError, "date"),
])
def test_bad_arguments(velquo_default, kwargs, error, match):
    with pytest.raises(error, match=match):
        velquo_default.get_price("600000.XSHG", **kwargs)


def test_unknown_ids(velquo_default):
    with pytest.raises(ValueError, match="unknown instrument id 'NOPE'"):
        velquo_default.get_price("NOPE", 20240102, 20240102)
    with pytest.raises(ValueError, match="unknown instrument ids 'NOPE', 'NADA'"):
        velquo_default.get_price(["NOPE", "NADA"], 20240102, 20240102)


@pytest.mark.parametrize("ids", [
    ["600000.XSHG", "IF2401", "000001.XSHE"],           # equities and a future: columns of both
    ("CU2403", "600000.XSHG", "CU2403"),                 # a tuple; a repeated id comes once
    ["NOPE", "000001.XSHE", "IF2312"],                   # an unknown id and one expired: left out
    ["000001.XSHE"],
])
@pytest.mark.parametrize("frequency, start, end", [("1m", 20240102, 20240103), ("1d", 20240102, 20240110),
                                                   ("tick", 20240103, 20240103)])
def test_a_list_of_ids_gives_each_ids_own_rows_in_one_table(velquo_default, ids, frequency, start, end):
    batched = velquo_default.get_price(ids, start, end, frequency=frequency, adjust_type="none")
    assert list(batched.index.names) == ["order_book_id", "date" if frequency == "1d" else "datetime"]
    expected = [i for i in dict.fromkeys(ids) if i not in ("NOPE", "IF2312")]
    assert list(dict.fromkeys(batched.index.get_level_values(0))) == expected
    alones = {i: velquo_default.get_price(i, start, end, frequency=frequency, adjust_type="none") for i in expected}
    # Exact where the ids share their columns; a column only some ids have is
    # missing on the others' rows, which makes its integers floats.
    mixed = any(set(alone.columns) != set(batched.columns) for alone in alones.values())
    for order_book_id, alone in alones.items():
        part = batched.xs(order_book_id, level="order_book_id")
        pd.testing.assert_frame_equal(part[alone.columns], alone, check_freq=False, check_dtype=not mixed)
        assert part.drop(columns=alone.columns).isna().all().all()


def test_a_list_without_data_gives_none_and_bad_lists_are_refused(velquo_default):
    assert velquo_default.get_price(["IF2312", "000001.XSHE"], 20240106, 20240107, frequency="1m") is None
    with pytest.raises(ValueError, match="at least one"):
        velquo_default.get_price([], 20240102, 20240102)
    with pytest.raises(TypeError, match="texts"):
        velquo_default.get_price(["000001.XSHE", 1], 20240102, 20240102)


@pytest.mark.parametrize("adjust_type", ["pre", "post"])
def test_adjustments_change_nothing(velquo_default, adjust_type):
    plain = velquo_default.get_price("600000.XSHG", 20240102, 20240105, adjust_type="none")
    pd.testing.assert_frame_equal(
        velquo_default.get_price("600000.XSHG", 20240102, 20240105, adjust_type=adjust_type), plain)


def test_fields_select_columns(velquo_default):
    daily = velquo_default.get_price("600000.XSHG", 20240102, 20240105, fields=["close", "volume"])
    assert list(daily.columns) == ["close", "volume"]
    with pytest.raises(ValueError, match="unknown fields"):
        velquo_default.get_price("600000.XSHG", 20240102, 20240105, fields=["nope"])


# --- realism of the bars ---------------------------------------------------------------

@pytest.mark.parametrize("order_book_id, tick, lot", [
    ("600000.XSHG", 0.01, 100),
    ("510050.XSHG", 0.001, 100),
    ("501018.XSHG", 0.001, 100),
    ("000300.XSHG", 0.01, 100),
    ("128100.XSHE", 0.001, 10),
    ("IF2406", 0.2, 1),
    ("RB2405", 1.0, 1),
    ("CU2405", 10.0, 1),
])
def test_bars_are_consistent(velquo_default, order_book_id, tick, lot):
    bars = minute_bars(velquo_default, order_book_id, 20050104)
    o, h, l, c, v, turnover = (bars[k].to_numpy() for k in BAR_COLUMNS)
    assert ((l <= np.minimum(o, c)) & (np.maximum(o, c) <= h) & (l > 0)).all()
    for prices in (o, h, l, c):
        steps = prices / tick
        assert np.abs(steps - np.round(steps)).max() < 1e-6
    assert ((v > 0) & (v % lot == 0)).all()
    multiplier = velquo_default.all_instruments().set_index("order_book_id").loc[
        order_book_id, "contract_multiplier"]
    assert (turnover >= l * v * multiplier - 0.01).all()
    assert (turnover <= h * v * multiplier + 0.01).all()
    daily = velquo_default.get_price(order_book_id, 20050104, 29991231)
    if order_book_id != "000300.XSHG":  # an index has no limits
        assert (daily["high"] <= daily["limit_up"]).all()
        assert (daily["low"] >= daily["limit_down"]).all()
    assert np.array_equal(daily["prev_close"].to_numpy()[1:], daily["close"].to_numpy()[:-1])


@pytest.mark.parametrize("underlying, tick", [("510050.XSHG", 0.0001), ("CU2405", 1.0)])
def test_option_bars_follow_their_underlying(velquo_default, underlying, tick):
    options = velquo_default.all_instruments("Option")
    chosen = options[options["underlying_order_book_id"] == underlying].iloc[:2]
    assert len(chosen) == 2
    for order_book_id, kind in zip(chosen["order_book_id"], chosen["option_type"]):
        bars = minute_bars(velquo_default, order_book_id, 20050104)
        spot = minute_bars(velquo_default, underlying, 20050104)
        spot = spot.loc[spot.index.get_level_values(1).isin(bars.index.get_level_values(1))]
        assert len(spot) == len(bars)
        o, h, l, c = (bars[k].to_numpy() for k in BAR_COLUMNS[:4])
        assert ((l <= np.minimum(o, c)) & (np.maximum(o, c) <= h) & (l >= tick)).all()
        steps = c / tick
        assert np.abs(steps - np.round(steps)).max() < 1e-6
        # Within a date, a call moves with its underlying and a put against it.
        same_date = np.diff(bars["trading_date"].to_numpy().astype(np.int64)) == 0
        alive = c[1:] >= 20 * tick  # far out of the money a price sits at its floor
        chosen = same_date & alive
        assert chosen.sum() > 100
        spot_moves = np.diff(spot["close"].to_numpy())[chosen]
        correlation = np.corrcoef(spot_moves, np.diff(c)[chosen])[0, 1]
        assert correlation > 0.5 if kind == "C" else correlation < -0.5
        assert bars["open_interest"].dtype == np.int64


# --- ticks -----------------------------------------------------------------------------

@pytest.mark.parametrize("order_book_id, has_oi, count, first, last", [
    ("600000.XSHG", False, 4800, "2024-03-15 09:30:03", "2024-03-15 15:00:00"),
    ("510050.XSHG", False, 4800, "2024-03-15 09:30:03", "2024-03-15 15:00:00"),
    ("000300.XSHG", False, 4800, "2024-03-15 09:30:03", "2024-03-15 15:00:00"),
    ("IF2404", True, 4800, "2024-03-15 09:30:03", "2024-03-15 15:00:00"),
    ("CU2405", True, 9300, "2024-03-14 21:00:03", "2024-03-15 15:00:00"),
])
def test_tick_table_shape(velquo_default, order_book_id, has_oi, count, first, last):
    table = ticks(velquo_default, order_book_id, 20240315)
    expected = TICK_COLUMNS + (["open_interest"] if has_oi else []) + LEVELS
    assert list(table.columns) == expected
    assert type(table.index) is pd.DatetimeIndex and len(table) == count
    assert (table.index[0], table.index[-1]) == (pd.Timestamp(first), pd.Timestamp(last))
    steps = np.diff(table.index.asi8) // 10 ** 9
    assert (steps > 0).all()
    assert (steps == 3).mean() > 0.99  # every 3 s within a session
    for column in ["volume"] + [c for c in LEVELS if c.endswith("_v")] + (
            ["open_interest"] if has_oi else []):
        assert table[column].dtype == np.int64, column
    assert (np.diff(table["volume"].to_numpy()) >= 0).all()
    assert (np.diff(table["total_turnover"].to_numpy()) >= 0).all()
    assert table[TICK_COLUMNS + LEVELS].notna().all().all()


def test_ticks_agree_with_minute_bars(velquo_default):
    table = ticks(velquo_default, "CU2405", "20240315")
    bars = minute_bars(velquo_default, "CU2405", 20240315, 20240315)
    at_minute_end = table.loc[bars.index.get_level_values(1)]
    assert np.array_equal(at_minute_end["last"].to_numpy(), bars["close"].to_numpy())
    assert np.array_equal(at_minute_end["volume"].to_numpy(), bars["volume"].cumsum().to_numpy())
    assert np.array_equal(at_minute_end["open_interest"].to_numpy(),
                          bars["open_interest"].to_numpy())
    assert table["high"].iloc[-1] == bars["high"].max()
    assert table["low"].iloc[-1] == bars["low"].min()
    daily = velquo_default.get_price("CU2405", 20240315, 20240315)
    assert table["prev_close"].iloc[0] == daily["prev_close"].iloc[0]
    assert table["open"].iloc[0] == daily["open"].iloc[0]


def test_stock_ticks_and_book(velquo_default):
    table = ticks(velquo_default, "600000.XSHG", 20240315)
    assert (table["volume"] % 100 == 0).all()
    asks, bids = table[["a1", "a2", "a3", "a4", "a5"]], table[["b1", "b2", "b3", "b4", "b5"]]
    quoted = (asks > 0).all(axis=1) & (bids > 0).all(axis=1)
    assert quoted.mean() > 0.9
    assert (asks[quoted].diff(axis=1).iloc[:, 1:] > 0).all().all()
    assert (bids[quoted].diff(axis=1).iloc[:, 1:] < 0).all().all()
    assert (table.loc[quoted, "b1"] < table.loc[quoted, "a1"]).all()
    assert (table["a1"] <= table["limit_up"]).all()
    assert ((table["b1"] == 0) | (table["b1"] >= table["limit_down"])).all()
    assert (table["limit_down"] < table["prev_close"]).all() and (
        table["prev_close"] < table["limit_up"]).all()


def test_index_ticks_have_no_book_or_limits(velquo_default):
    table = ticks(velquo_default, "000300.XSHG", 20240315)
    assert (table[LEVELS] == 0).all().all()
    assert (table[["limit_up", "limit_down"]] == 0).all().all()
