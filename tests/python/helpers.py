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


# Settings of the simulated market for stores the tests build with it.
SIMULATED_MARKET = {"VELQUO_SEED": "2024", "VELQUO_UNIVERSE_SIZE": "1", "VELQUO_TODAY": "20241231"}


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


TICK_PRICE_COLUMNS = ["last", "open", "high", "low", "prev_close", "limit_up", "limit_down"]
TICK_LEVELS = ["a1", "a2", "a3", "a4", "a5", "b1", "b2", "b3", "b4", "b5"]


def make_ticks(day, count=50, start_price=10.0, open_interest=False):
    """`count` ticks of trading day `day` (YYYYMMDD), every 3 s from 09:30."""
    import numpy as np

    first = pd.Timestamp(str(day)) + pd.Timedelta(hours=9, minutes=30)
    stamps = pd.DatetimeIndex([first + pd.Timedelta(seconds=3 * i) for i in range(count)], name="datetime")
    last = np.round(start_price + np.arange(count) * 0.01, 2)
    columns = {
        "open": np.full(count, last[0]), "last": last, "high": np.maximum.accumulate(last),
        "low": np.minimum.accumulate(last), "prev_close": np.full(count, start_price - 0.1),
        "limit_up": np.full(count, round(start_price * 1.1, 2)),
        "limit_down": np.full(count, round(start_price * 0.9, 2)),
        "volume": np.arange(1, count + 1) * 100, "total_turnover": np.cumsum(last * 100),
    }
    for level, name in enumerate(TICK_LEVELS):
        side = 1 if name.startswith("a") else -1
        columns[name] = np.round(last + side * 0.01 * (level % 5 + 1), 2)
        columns[name + "_v"] = (level + 1) * 100 + np.arange(count)
    if open_interest:
        columns["open_interest"] = 5000 + np.arange(count)
    return pd.DataFrame(columns, index=stamps)


class TickMarket:
    """A client with hand-made ticks: days[id] maps YYYYMMDD to a tick table
    (None for a trading day without ticks)."""

    def __init__(self, days):
        self.days = {key: dict(value) for key, value in days.items()}
        self.daily_calls = []
        self.tick_calls = []

    def get_price(self, order_book_id, start_date=None, end_date=None, frequency="1d", adjust_type="pre",
                  expect_df=False, **kwargs):
        if frequency == "tick":
            self.tick_calls.append((order_book_id, start_date, end_date, adjust_type))
            assert start_date == end_date
            return self.days.get(order_book_id, {}).get(as_date_number(start_date))
        assert frequency == "1d" and not kwargs
        self.daily_calls.append((order_book_id, start_date, end_date))
        dates = sorted(d for d in self.days.get(order_book_id, {})
                       if as_date_number(start_date) <= d <= as_date_number(end_date))
        if not dates:
            return None
        index = pd.DatetimeIndex([pd.Timestamp(str(d)) for d in dates])
        return pd.DataFrame({"close": range(len(dates))}, index=index)


def bar_records(bars, dtype):
    """Minute-bar file contents from bars in make_bars' shape: ("data", "index") records,
    each index entry at the row of its date's first bar."""
    import numpy as np

    stamps = bars.index
    data = np.zeros(len(bars), dtype=dtype)
    data["datetime"] = (stamps.strftime("%Y%m%d%H%M%S").astype("int64") * 1000
                        + stamps.microsecond // 1000)
    for name in dtype.names[1:]:
        data[name] = bars[name].to_numpy() if name in bars else 0
    dates = pd.DatetimeIndex(bars["trading_date"]).strftime("%Y%m%d").astype("int64").to_numpy()
    firsts = np.flatnonzero(np.r_[True, dates[1:] != dates[:-1]])
    index = np.zeros(len(firsts), dtype=[("date", "<i4"), ("line_no", "<u4")])
    index["date"] = dates[firsts]
    index["line_no"] = firsts
    return data, index


def write_minbar_file(path, data=None, index=None, **extra):
    """Writes a minute-bar file laid out as the store does (or damaged, as given):
    each keyword names a dataset and gives its records."""
    import h5py

    os.makedirs(os.path.dirname(str(path)), exist_ok=True)
    datasets = dict(extra)
    if data is not None:
        datasets["data"] = data
    if index is not None:
        datasets["index"] = index
    with h5py.File(str(path), "w") as h5:
        for name, records in datasets.items():
            h5.create_dataset(name, data=records, chunks=True, maxshape=(None,), compression=9, shuffle=False)


def tick_records(ticks, dtype, scale=10000):
    """Tick file records from a make_ticks table: prices stored as price x scale."""
    import numpy as np

    records = np.zeros(len(ticks), dtype=dtype)
    stamps = ticks.index
    records["date"] = stamps.strftime("%Y%m%d").astype("int64")
    records["time"] = stamps.strftime("%H%M%S").astype("int64") * 1000 + stamps.microsecond // 1000
    prices = set(TICK_PRICE_COLUMNS) | set(TICK_LEVELS)
    for name in dtype.names[2:]:
        if name not in ticks:
            continue
        values = ticks[name].to_numpy()
        records[name] = np.round(values * scale) if name in prices else values
    return records


def write_tick_file(path, days):
    """Writes a tick file: days maps a member name to its records."""
    import h5py

    with h5py.File(str(path), "w") as h5:
        for name, records in days.items():
            h5.create_dataset(name, data=records, chunks=True, maxshape=(None,), compression=9, shuffle=False)


def file_contents(path):
    """Every dataset of an HDF5 file, read whole."""
    import h5py

    with h5py.File(path, "r") as f:
        return {name: f[name][:] for name in f}


def assert_same_stores(first, second):
    """The two stores hold the same files with the same records."""
    import numpy as np

    files = sorted(os.path.relpath(os.path.join(d, n), first) for d, _, names in os.walk(first) for n in names)
    assert files == sorted(
        os.path.relpath(os.path.join(d, n), second) for d, _, names in os.walk(second) for n in names)
    assert files, "the stores are empty"
    for name in files:
        left, right = file_contents(os.path.join(first, name)), file_contents(os.path.join(second, name))
        assert sorted(left) == sorted(right), name
        for member in left:
            np.testing.assert_array_equal(left[member], right[member], err_msg="{} {}".format(name, member))
