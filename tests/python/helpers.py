"""Helpers shared by the tests: crafted clients and tables, subprocess runs."""
import os
import subprocess
import sys
import textwrap

import pandas as pd


class Recorder:
    """Stands in for click: records what would be echoed."""

    def __init__(self):
        self.lines = []

    def echo(self, *args, **kwargs):
        assert not kwargs and len(args) == 1, "one text per call"
        self.lines.append(args[0])


def instrument_table(rows):
    """An instrument table in the client's shape from (id, type, symbol, underlying) rows."""
    return pd.DataFrame(
        rows, columns=["order_book_id", "type", "underlying_symbol", "underlying_order_book_id"]
    )


class CraftedClient:
    """A market data client whose instrument tables are given by the test."""

    def __init__(self, everything, options, futures):
        self.tables = {None: everything, "Option": options, "Future": futures}
        self.calls = []

    def all_instruments(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        key = args[0] if args else kwargs.get("type")
        return self.tables[None if key is None else str(key.value if hasattr(key, "value") else key)].copy()


def run_python(code, env=None, pythonpath=None, timeout=120, cwd="/"):
    """Runs code in a fresh interpreter; returns the completed process.

    It runs outside the source tree, so it imports the installed package.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    if pythonpath:
        full_env["PYTHONPATH"] = os.pathsep.join([str(p) for p in pythonpath])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
        cwd=str(cwd),
    )


def as_date_number(value):
    """YYYYMMDD of a date number, an 8-digit text or a date-like value."""
    if isinstance(value, int):
        return value
    if isinstance(value, str):
        return int(value.replace("-", ""))
    return value.year * 10000 + value.month * 100 + value.day


class BarMarket:
    """A client with hand-made minute bars for a few instruments.

    bars[id] is a DataFrame indexed by timestamp with the bar columns and a
    "trading_date" column; get_price selects by trading date, as the service does.
    """

    def __init__(self, types, bars, with_trading_date=()):
        self.types = dict(types)
        self.bars = dict(bars)
        self.with_trading_date = set(with_trading_date)
        self.price_calls = []

    def instruments(self, order_book_id):
        if order_book_id not in self.types:
            return None
        return type("Instrument", (), {"type": self.types[order_book_id], "order_book_id": order_book_id})()

    def get_price(self, order_book_id, start_date=None, end_date=None, frequency="1d", adjust_type="pre",
                  expect_df=False):
        self.price_calls.append(dict(order_book_id=order_book_id, start_date=start_date, end_date=end_date,
                                     frequency=frequency, adjust_type=adjust_type, expect_df=expect_df))
        table = self.bars.get(order_book_id)
        if table is None:
            return None
        start, end = as_date_number(start_date), as_date_number(end_date)

        def trading_date_of(value):
            try:
                return as_date_number(value)
            except ValueError:  # a value a test has broken on purpose stays in
                return start

        dates = table["trading_date"].map(trading_date_of)
        chosen = table[(dates >= start) & (dates <= end)]
        if chosen.empty:
            return None
        if order_book_id not in self.with_trading_date:
            chosen = chosen.drop(columns=["trading_date"])
        chosen = chosen.copy()
        chosen.index = pd.MultiIndex.from_arrays([[order_book_id] * len(chosen), chosen.index],
                                                 names=["order_book_id", "datetime"])
        return chosen


def make_bars(days, per_day=240, night=0, start_price=10.0, open_interest=False):
    """Minute bars for trading days given as YYYYMMDD ints: `night` bars from 21:01
    of the previous calendar day (carrying the trading date), then `per_day` from 09:31."""
    import numpy as np

    stamps, trading = [], []
    for day in days:
        date = pd.Timestamp(str(day))
        if night:
            evening = date - pd.Timedelta(days=1) + pd.Timedelta(hours=21)
            stamps += [evening + pd.Timedelta(minutes=m + 1) for m in range(night)]
            trading += [date] * night
        morning = date + pd.Timedelta(hours=9, minutes=30)
        stamps += [morning + pd.Timedelta(minutes=m + 1) for m in range(per_day)]
        trading += [date] * per_day
    n = len(stamps)
    close = np.round(start_price + np.arange(n) * 0.01, 2)
    frame = pd.DataFrame({
        "open": close - 0.01, "high": close + 0.02, "low": close - 0.02, "close": close,
        "volume": (np.arange(n) % 7 + 1) * 100.0, "total_turnover": close * 100.0,
        "trading_date": trading,
    }, index=pd.DatetimeIndex(stamps, name="datetime"))
    if open_interest:
        frame.insert(4, "open_interest", 1000 + np.arange(n))
    return frame
