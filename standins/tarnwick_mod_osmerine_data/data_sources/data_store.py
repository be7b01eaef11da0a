"""Date and time numbers, and the tick-file record layout with its loader."""
import datetime
import re

import numpy as np

_DASHED = re.compile(r"^(\d{4})-(\d{2})-(\d{2})$")


def date_to_number(dt):
    """A date as int YYYYMMDD.

    Takes datetime/date/pandas Timestamp (the common case, first), numpy.datetime64,
    YYYYMMDD ints and "YYYYMMDD"/"YYYY-MM-DD" texts.
    """
    try:
        number = (dt.year * 100 + dt.month) * 100 + dt.day
    except AttributeError:
        return _other_date_to_number(dt)
    if number.__class__ is int:
        return number
    return _whole_index(number, dt, "date_to_number")


def _whole_index(numbers, original, caller):
    """Integer results of a call on a whole DatetimeIndex (pandas' map tries that first)."""
    if getattr(getattr(numbers, "dtype", None), "kind", None) in ("i", "u"):
        return numbers
    # pandas NaT gives float nan parts, and an index holding NaT float ones.
    raise ValueError("{} got a missing value: {!r}".format(caller, original))


def _other_date_to_number(value):
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError("date_to_number got a missing date: {!r}".format(value))
        return date_to_number(value.astype("datetime64[D]").item())
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("date_to_number cannot take a bool")
    if isinstance(value, (int, np.integer)):
        return _valid_number(int(value), value)
    if isinstance(value, str):
        text = value.strip()
        if len(text) == 8 and text.isdigit():
            return _valid_number(int(text), value)
        match = _DASHED.match(text)
        if match:
            return _valid_number(int("".join(match.groups())), value)
        raise ValueError("date_to_number needs YYYYMMDD or YYYY-MM-DD text, got {!r}".format(value))
    raise TypeError("date_to_number cannot take a {}: {!r}".format(type(value).__name__, value))


def _valid_number(number, original):
    try:
        datetime.date(number // 10000, number // 100 % 100, number % 100)
    except ValueError:
        raise ValueError("date_to_number got an invalid date: {!r}".format(original)) from None
    return number


def time_to_number(dt):
    """A time of day as int HHMMSSmmm (09:31:03.500 -> 93103500)."""
    try:
        number = ((dt.hour * 100 + dt.minute) * 100 + dt.second) * 1000 + dt.microsecond // 1000
    except AttributeError:
        if isinstance(dt, np.datetime64) and not np.isnat(dt):
            return time_to_number(dt.astype("datetime64[us]").item())
        raise TypeError("time_to_number needs a datetime, time or Timestamp, got {!r}".format(
            dt)) from None
    if number.__class__ is int:
        return number
    return _whole_index(number, dt, "time_to_number")


# Stored prices are price x 10000: four decimals, the finest tick served (ETF options).
PRICE_SCALE = 10000
# The store truncates price x scale, and a product such as 0.1234 x 10000 comes out as
# 1233.9999999999998 in floating point: one tick lost. A scale one part in 1e10 above
# 10000 lands every on-tick price below a million on its intended integer instead.
_WRITE_SCALE = PRICE_SCALE * (1.0 + 1e-10)
_PRICES = ["last", "open", "high", "low", "prev_close", "limit_up", "limit_down"]
_ASKS = ["a{}".format(k) for k in range(1, 6)]
_BIDS = ["b{}".format(k) for k in range(1, 6)]


class H5TicksLoader:
    """Layout of a stored tick record, and a reader for one stored day.

    A tick file holds one dataset per trading date, named "%Y%m%d", of DTYPES records.
    Fields named in FIELDS (the prices) are stored as integers, price x 10000.
    int32 holds prices up to 214748.3647, above any price of the markets served here.
    """

    # Fields are matched to COLUMNS by position.
    COLUMNS = (["date", "time"] + _PRICES + ["volume", "total_turnover", "open_interest"]
               + _ASKS + _BIDS + [c + "_v" for c in _ASKS] + [c + "_v" for c in _BIDS])
    DTYPES = np.dtype(
        [("date", "<i4"), ("time", "<i4")]
        + [(name, "<i4") for name in _PRICES]
        + [("volume", "<i8"), ("total_turnover", "<f8"), ("open_interest", "<i8")]
        + [(name, "<i4") for name in _ASKS + _BIDS]
        + [(name + "_v", "<i4") for name in _ASKS + _BIDS]
    )
    FIELDS = tuple((name, "int32", _WRITE_SCALE) for name in _PRICES + _ASKS + _BIDS)

    def load_day(self, h5_path, date):
        """Read the ticks of one trading date back as a DataFrame indexed by timestamp.

        Prices come back as floats, the stored integers / 10000. A date not stored
        is a KeyError.
        """
        import h5py
        import pandas as pd

        key = "{:08d}".format(date_to_number(date))
        with h5py.File(h5_path, "r") as h5:
            if key not in h5:
                raise KeyError("no ticks for {} in {}".format(key, h5_path))
            records = h5[key][()]
        stamps = _timestamps(records["date"], records["time"])
        columns = {}
        prices = {name for name, _, _ in self.FIELDS}
        for name in self.COLUMNS:
            if name in ("date", "time"):
                continue
            values = records[name]
            columns[name] = values / PRICE_SCALE if name in prices else values
        return pd.DataFrame(columns, index=pd.DatetimeIndex(stamps, name="datetime"))


def _timestamps(dates, times):
    """datetime64[ns] values from YYYYMMDD and HHMMSSmmm numbers."""
    dates = dates.astype(np.int64)
    times = times.astype(np.int64)
    years, months, days = dates // 10000, dates // 100 % 100, dates % 100
    month_start = ((years - 1970) * 12 + months - 1).astype("datetime64[M]")
    day = month_start.astype("datetime64[D]") + (days - 1)
    millis = ((times // 10000000) * 3600 + (times // 100000 % 100) * 60
              + times // 1000 % 100) * 1000 + times % 1000
    return day.astype("datetime64[ns]") + millis.astype("timedelta64[ms]")
