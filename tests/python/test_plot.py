"""plot: how a range is drawn, the roll-up of bars into candles, and the picture."""
import numpy as np
import pandas as pd
import pytest

from helpers import make_bars
from tarnwick_vida.plotting import (DOWN_COLOUR, LINE_COLOUR, UP_COLOUR, choose_view, daily_bars,
                                    minute_candles, plot_instrument)
from tarnwick_vida.reader import DateNotStoredError


def trading_days(count, first="2024-01-02"):
    return [int(day.strftime("%Y%m%d")) for day in pd.bdate_range(first, periods=count)]


@pytest.mark.parametrize("days, per_day, night, view, candles", [
    (1, 240, 0, "1-minute candles", 240),
    (1, 225, 240, "5-minute candles", 93),  # a long night session: 465 bars, the last five-minute candle short
    (2, 240, 0, "5-minute candles", 96),
    (6, 240, 0, "5-minute candles", 288),
    (7, 240, 0, "15-minute candles", 112),
    (20, 240, 0, "30-minute candles", 160),
    (40, 240, 0, "daily candles", 40),
    (301, 2, 0, "daily closes", 301),
])
def test_the_view_follows_the_length_of_the_range(days, per_day, night, view, candles):
    bars = make_bars(trading_days(days), per_day=per_day, night=night)
    chosen, table, stamps = choose_view(bars)
    assert (chosen, len(table), len(stamps)) == (view, candles, candles)


def test_minute_candles_roll_up_within_each_trading_date():
    # 7 night bars and 9 day bars a date: 5-minute candles of 5 + 5 + 5 + 1 bars, never across dates.
    bars = make_bars([20240102, 20240103], per_day=9, night=7)
    bars["high"] = bars["high"] + np.arange(len(bars)) % 4
    table = minute_candles(bars, 5)
    groups = [range(0, 5), range(5, 10), range(10, 15), range(15, 16),
              range(16, 21), range(21, 26), range(26, 31), range(31, 32)]
    assert len(table) == len(groups)
    for number, rows in enumerate(groups):
        part = bars.iloc[list(rows)]
        candle = table.iloc[number]
        assert table.index[number] == part.index[-1]
        assert (candle["open"], candle["close"]) == (part["open"].iloc[0], part["close"].iloc[-1])
        assert (candle["high"], candle["low"]) == (part["high"].max(), part["low"].min())
        assert candle["volume"] == part["volume"].sum()
        assert part["trading_date"].nunique() == 1
        assert candle["trading_date"] == part["trading_date"].iloc[0]


def test_daily_bars_count_the_night_session_towards_its_trading_date():
    bars = make_bars([20240102, 20240103], per_day=4, night=3)
    daily = daily_bars(bars)
    assert list(daily.index) == [pd.Timestamp("2024-01-02"), pd.Timestamp("2024-01-03")]
    second = bars.iloc[7:]
    assert daily.iloc[1]["open"] == second["open"].iloc[0]  # the night's first bar, on 2 January's evening
    assert daily.iloc[1]["close"] == second["close"].iloc[-1]
    assert daily.iloc[1]["volume"] == second["volume"].sum()


def colour_pixels(path, colour):
    from matplotlib import colors, image

    pixels = image.imread(str(path))[..., :3]
    wanted = np.array(colors.to_rgb(colour))
    return int((np.abs(pixels - wanted).max(axis=-1) < 0.02).sum())


@pytest.mark.parametrize("start, end, view, drawn, not_drawn", [
    ("2024-12-02", "2024-12-02", "5-minute candles", [UP_COLOUR, DOWN_COLOUR], [LINE_COLOUR]),
    (None, None, "daily candles", [UP_COLOUR, DOWN_COLOUR], [LINE_COLOUR]),
])
def test_the_picture_of_a_real_store(real_store, tmp_path, start, end, view, drawn, not_drawn):
    output = tmp_path / "cu.png"
    assert plot_instrument(real_store.minbar, "CU2502", str(output), start, end) == view
    from matplotlib import image

    height, width, _ = image.imread(str(output)).shape
    assert width > 800 and height > 450
    for colour in drawn:
        assert colour_pixels(output, colour) > 500, colour
    for colour in not_drawn:
        assert colour_pixels(output, colour) == 0, colour


def test_a_long_range_is_a_line_of_daily_closes(bundle, tmp_path):
    from helpers import bar_records, write_minbar_file

    data, index = bar_records(make_bars(trading_days(320), per_day=3), bundle.EQUITIES_DTYPE)
    write_minbar_file(tmp_path / "equities" / "X.h5", data=data, index=index)
    output = tmp_path / "x.png"
    assert plot_instrument(tmp_path, "X", str(output)) == "daily closes"
    assert colour_pixels(output, LINE_COLOUR) > 500
    assert colour_pixels(output, UP_COLOUR) == 0


def test_a_range_without_bars_draws_nothing(real_store, tmp_path):
    output = tmp_path / "weekend.png"
    with pytest.raises(DateNotStoredError, match="no bars from 2024-11-30 to 2024-12-01"):
        plot_instrument(real_store.minbar, "CU2502", str(output), "2024-11-30", "2024-12-01")
    assert not output.exists()
