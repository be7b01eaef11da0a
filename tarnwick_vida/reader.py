"""Reading the store back into pandas: minute bars by trading date, ticks by day.

    >>> from tarnwick_vida import read_minbar, read_ticks
    >>> bars = read_minbar("store", "000001.XSHE", start="2024-06-03", end=20240607)
    >>> ticks = read_ticks("ticks", "000001.XSHE", "2024-06-03")
"""
import difflib
import os

import numpy as np

from tarnwick_vida.chunks import DamagedChunk, read_rows
from tarnwick_vida.store_files import open_for_reading

__all__ = [
    "read_minbar", "read_ticks", "find_minbar_file", "StoreNotFoundError", "UnknownInstrumentError",
    "DateNotStoredError", "InvalidDateError", "MINBAR_CATEGORIES",
]

MINBAR_CATEGORIES = ("equities", "future", "option")

# Bars stamped at or after this hour belong to the night session, which counts
# towards the next trading date; the day sessions all end before it.
NIGHT_STARTS_HOUR = 18
# Night sessions that run past midnight end before this hour.
NIGHT_ENDS_HOUR = 6


class StoreNotFoundError(FileNotFoundError):
    """The store directory does not exist."""

    def __str__(self):
        return self.args[0]


class UnknownInstrumentError(KeyError):
    """The store holds no file for the instrument."""

    def __str__(self):  # KeyError would show the message quoted
        return self.args[0]


class DateNotStoredError(ValueError):
    """The requested dates lie outside what the instrument's file holds."""


class InvalidDateError(ValueError):
    """A value that cannot be read as a date, or a range that ends before it starts."""


def _as_date_number(value, what):
    """YYYYMMDD of a YYYYMMDD int, a "YYYYMMDD"/"YYYY-MM-DD" text, a date or a Timestamp."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import date_to_number

    try:
        return int(date_to_number(value))
    except (TypeError, ValueError):
        raise InvalidDateError("{} {!r} is not a date: give YYYYMMDD, 'YYYY-MM-DD', a date or a Timestamp".format(
            what, value)) from None


def _shown_date(number):
    number = int(number)
    return "{:04d}-{:02d}-{:02d}".format(number // 10000, number // 100 % 100, number % 100)


def _days(date_numbers):
    """datetime64[D] of YYYYMMDD numbers, and which of them are real dates."""
    numbers = np.asarray(date_numbers, dtype=np.int64)
    years, months, days = numbers // 10000, numbers // 100 % 100, numbers % 100
    plausible = (years >= 1) & (years <= 9999) & (months >= 1) & (months <= 12) & (days >= 1) & (days <= 31)
    safe_years = np.where(plausible, years, 1970)
    safe_months = np.where(plausible, months, 1)
    safe_days = np.where(plausible, days, 1)
    month_start = ((safe_years - 1970) * 12 + safe_months - 1).astype("datetime64[M]")
    result = month_start.astype("datetime64[D]") + (safe_days - 1)
    # 20240231 lands on 2 March: a real date converts back to itself.
    back = result.astype("datetime64[M]").astype(np.int64) % 12 + 1
    valid = plausible & (back == safe_months)
    return result, valid


def decode_datetimes(values):
    """datetime64[ms] of YYYYMMDDHHMMSSmmm numbers, and which of them are valid."""
    values = np.asarray(values, dtype=np.int64)
    millis = values % 1000
    seconds = values // 1000 % 100
    minutes = values // 100000 % 100
    hours = values // 10000000 % 100
    days, valid = _days(values // 1000000000)
    valid &= (values >= 0) & (hours < 24) & (minutes < 60) & (seconds < 60)
    offsets = ((hours * 60 + minutes) * 60 + seconds) * 1000 + millis
    return days.astype("datetime64[ms]") + offsets.astype("timedelta64[ms]"), valid


def session_days(stamps):
    """The day whose session each datetime64 stamp belongs to: its calendar day,
    or the next one for night-session stamps (a stand-in for the next trading date)."""
    stamps = np.asarray(stamps, dtype="datetime64[ms]")
    days = stamps.astype("datetime64[D]")
    hours = (stamps - days).astype("timedelta64[h]").astype(np.int64)
    return np.where(hours >= NIGHT_STARTS_HOUR, days + 1, days), hours


def belongs_to(stamps, trading_dates, previous_dates=None):
    """Which stamps can belong to their trading date (YYYYMMDD, one or one per
    stamp): bars of its day session, or of the night session that opens it,
    which follows the previous trading date (a weekend or holiday may lie
    between). A previous date of 0 or None means there is none."""
    sessions, hours = session_days(stamps)
    days, _ = _days(np.broadcast_to(np.asarray(trading_dates, dtype=np.int64), sessions.shape))
    night = (hours >= NIGHT_STARTS_HOUR) | (hours < NIGHT_ENDS_HOUR)
    earlier = (sessions < days) & night
    if previous_dates is not None:
        previous_numbers = np.broadcast_to(np.asarray(previous_dates, dtype=np.int64), sessions.shape)
        previous, _ = _days(previous_numbers)
        earlier &= (previous_numbers == 0) | (sessions > previous)
    return (sessions == days) | earlier


def _listing(names, limit=8):
    names = sorted(names)
    shown = ", ".join(names[:limit])
    return shown + (", ..." if len(names) > limit else "")


def _stored_ids(directories):
    ids = set()
    for directory in directories:
        if os.path.isdir(directory):
            ids.update(name[:-3] for name in os.listdir(directory)
                       if name.endswith(".h5") and not name.startswith("."))
    return ids


def _closest(order_book_id, stored):
    """The stored id that `order_book_id` most likely meant: one that differs only
    in case, else the closest regardless of case."""
    by_case = {}
    for name in sorted(stored):
        by_case.setdefault(name.lower(), name)
    wanted = order_book_id.lower()
    if wanted in by_case:
        return [by_case[wanted]]
    close = difflib.get_close_matches(wanted, list(by_case), n=1)
    return [by_case[name] for name in close]


def _unknown_instrument(order_book_id, store, what, stored, hint=""):
    message = "no {} for {!r} in {}".format(what, order_book_id, store)
    close = _closest(order_book_id, stored)
    if close:
        message += "; did you mean {}?".format(close[0])
    if stored:
        message += " (it holds {} instrument{}: {})".format(len(stored), "s" if len(stored) > 1 else "",
                                                        _listing(stored))
    else:
        message += " (it holds none)"
    return UnknownInstrumentError(message + hint)


def _check_store(store):
    if os.path.exists(store) and not os.path.isdir(store):
        raise StoreNotFoundError("{} is a file, not a store: give the directory that update-minbar or "
                                 "update-tick wrote".format(store))
    if not os.path.isdir(store):
        raise StoreNotFoundError("no store at {}: the directory does not exist".format(store))


def find_minbar_file(store, order_book_id):
    """The path of an instrument's minute-bar file under the store root."""
    store = os.fspath(store)
    _check_store(store)
    for category in MINBAR_CATEGORIES:
        path = os.path.join(store, category, order_book_id + ".h5")
        if os.path.isfile(path):
            return path
    hint = ""
    if os.path.isfile(os.path.join(store, order_book_id + ".h5")):
        hint = "; {}.h5 lies directly in {}, as tick files do: read it with read_ticks".format(order_book_id, store)
    stored = _stored_ids(os.path.join(store, category) for category in MINBAR_CATEGORIES)
    raise _unknown_instrument(order_book_id, store, "minute bars (equities/, future/ or option/)", stored, hint)


def _date_range(dates, start, end):
    """Positions [first, stop) of the index entries between start and end."""
    start_number = None if start is None else _as_date_number(start, "start")
    end_number = None if end is None else _as_date_number(end, "end")
    if start_number is not None and end_number is not None and start_number > end_number:
        raise InvalidDateError("start {} is after end {}".format(_shown_date(start_number), _shown_date(end_number)))
    first = 0 if start_number is None else int(np.searchsorted(dates, start_number, side="left"))
    stop = len(dates) if end_number is None else int(np.searchsorted(dates, end_number, side="right"))
    outside = ((start_number is not None and start_number > dates[-1])
               or (end_number is not None and end_number < dates[0]))
    return first, stop, outside, start_number, end_number


def _bar_frame(records, trading_dates):
    import pandas as pd

    stamps, _ = decode_datetimes(records["datetime"])
    columns = {name: records[name] for name in records.dtype.names if name != "datetime"}
    days, _ = _days(trading_dates)
    columns["trading_date"] = days.astype("datetime64[ns]")
    index = pd.DatetimeIndex(stamps.astype("datetime64[ns]"), name="datetime")
    return pd.DataFrame(columns, index=index)


def read_minbar(store, order_book_id, start=None, end=None):
    """The stored minute bars of one instrument, or of a list of them, for the
    trading dates from start to end.

    `store` is the directory given to update_minbar; start and end (inclusive,
    either may be omitted) are trading dates as YYYYMMDD ints, "YYYY-MM-DD"
    texts, dates or Timestamps. Only the rows of those dates are read, located
    through the file's index. The result is indexed by the bars' timestamps and
    has a `trading_date` column, which for night-session bars is the next day's
    date. A range that overlaps the stored dates gives what is stored in it
    (possibly nothing, e.g. a weekend); one entirely outside them is a
    DateNotStoredError naming the stored range. An instrument without a file
    is an UnknownInstrumentError (a KeyError).

    Given a list of ids, the result is one frame indexed by (order_book_id,
    datetime), in the order of the list. Every id must have a file, or the
    KeyError names the first that has none and nothing is read; an instrument
    with no bars in the range adds no rows. Equities have no open_interest: in
    a list with derivatives, theirs is NaN.
    """
    if isinstance(order_book_id, (str, bytes)):
        path = find_minbar_file(store, order_book_id)
        with open_for_reading(path) as h5:
            return _read_minbar_file(h5, path, order_book_id, start, end, outside_is_error=True)
    import pandas as pd

    ids = list(dict.fromkeys(order_book_id))
    if not ids:
        raise ValueError("no instruments given: pass an id or a list of ids")
    paths = [find_minbar_file(store, one) for one in ids]
    frames = []
    for one, path in zip(ids, paths):
        with open_for_reading(path) as h5:
            frames.append(_read_minbar_file(h5, path, one, start, end, outside_is_error=False))
    return pd.concat(frames, keys=ids, names=["order_book_id", "datetime"], sort=False)


def _read_checked(path, dataset, first=0, stop=None):
    try:
        return read_rows(dataset, first, stop)
    except DamagedChunk as error:
        raise DamagedChunk("{} is damaged: {}; `python -m tarnwick_vida verify` on the store tells what else is "
                           "wrong".format(path, error)) from None


def _check_minbar_datasets(h5, path):
    if "index" not in h5 or "data" not in h5:
        raise ValueError("{} is incomplete: it lacks its {} dataset".format(
            path, "index" if "index" not in h5 else "data"))


def _read_minbar_file(h5, path, order_book_id, start, end, outside_is_error):
    _check_minbar_datasets(h5, path)
    index = _read_checked(path, h5["index"])
    data = h5["data"]
    if len(index) == 0:
        if not outside_is_error:
            return _bar_frame(np.zeros(0, dtype=data.dtype), np.zeros(0, dtype=np.int64))
        raise DateNotStoredError("{} holds no trading dates ({})".format(order_book_id, path))
    dates = index["date"].astype(np.int64)
    rows = index["line_no"].astype(np.int64)
    first, stop, outside, start_number, end_number = _date_range(dates, start, end)
    if outside and outside_is_error:
        asked = "{} to {}".format(_shown_date(start_number) if start_number else "the start",
                                  _shown_date(end_number) if end_number else "the end")
        raise DateNotStoredError("{} has minute bars from {} to {}; {} lies outside them".format(
            order_book_id, _shown_date(dates[0]), _shown_date(dates[-1]), asked))
    records, counts = _read_entries(data, path, dates, rows, first, stop)
    return _bar_frame(records, np.repeat(dates[first:stop], counts))


def _read_entries(data, path, dates, rows, first, stop):
    """The bars of the index entries [first, stop) in one read, and how many
    each entry has."""
    if first >= stop:
        return np.zeros(0, dtype=data.dtype), np.zeros(0, dtype=np.int64)
    begin = rows[first]
    finish = rows[stop] if stop < len(rows) else data.shape[0]
    counts = np.diff(np.append(rows[first:stop], finish))
    if (counts <= 0).any() or finish > data.shape[0]:
        raise ValueError("the index of {} is damaged: run `python -m tarnwick_vida verify`".format(path))
    records = _read_checked(path, data, begin, finish)
    # Each entry must name its date's first bar: files whose appended entries
    # follow another rule would hand bars to the wrong dates.
    starts = np.concatenate([[0], np.cumsum(counts)[:-1]])
    stamps, valid = decode_datetimes(records["datetime"][starts])
    previous = np.concatenate([[0], dates[:-1]])[first:stop]
    fits = belongs_to(stamps, dates[first:stop], previous)
    if not (fits | ~valid).all():
        bad = first + int(np.argmin(fits | ~valid))
        raise ValueError("the index of {} was written under another line_no rule: entry {} ({}) does not name its "
                         "date's first bar; run `python -m tarnwick_vida repair` on the store first".format(
                             path, bad, dates[bad]))
    if stop == len(rows):
        # An interrupted append can leave bars past the last indexed date: they
        # are not stored yet, so they are not returned.
        last_start = len(records) - counts[-1]
        stamps, _ = decode_datetimes(records["datetime"][last_start:])
        before = dates[stop - 2] if stop >= 2 else None
        keep = belongs_to(stamps, dates[stop - 1], before)
        kept = int(np.argmin(keep)) if not keep.all() else len(keep)
        records = records[:last_start + kept]
        counts[-1] = kept
    return records, counts


def minbar_days(h5, path, start=None, end=None, rows_per_read=50000):
    """The stored bars of an open minute-bar file for the trading dates from
    start to end, as (records, trading dates) pairs of whole days, reading at
    most about `rows_per_read` rows at a time."""
    _check_minbar_datasets(h5, path)
    index = _read_checked(path, h5["index"])
    data = h5["data"]
    if len(index) == 0:
        return
    dates = index["date"].astype(np.int64)
    rows = index["line_no"].astype(np.int64)
    first, stop, _, _, _ = _date_range(dates, start, end)
    ends = np.append(rows[1:], data.shape[0])
    position = first
    while position < stop:
        until = position + 1
        while until < stop and ends[until] - rows[position] <= rows_per_read:
            until += 1
        records, counts = _read_entries(data, path, dates, rows, position, until)
        yield records, np.repeat(dates[position:until], counts)
        position = until


def tick_dates(h5):
    """The names of an open tick file's stored days, ascending."""
    return sorted(name for name in h5.keys() if len(name) == 8 and name.isdigit())


def read_ticks(store, order_book_id, start, end=None):
    """The ticks of one instrument, prices back in currency units: of the one
    trading date `start`, or of every stored day from start to end.

    `store` is the directory given to update_tick. The result is indexed by the
    ticks' timestamps. A single day the file does not hold is a
    DateNotStoredError that names the stored range and the nearest stored days;
    so is a range entirely outside the stored days.
    """
    import pandas as pd
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    store = os.fspath(store)
    _check_store(store)
    path = os.path.join(store, order_book_id + ".h5")
    number = _as_date_number(start, "start" if end is not None else "date")
    if not os.path.isfile(path):
        hint = ""
        if any(os.path.isfile(os.path.join(store, c, order_book_id + ".h5")) for c in MINBAR_CATEGORIES):
            hint = "; {} holds minute bars for it: read them with read_minbar".format(store)
        raise _unknown_instrument(order_book_id, store, "ticks", _stored_ids([store]), hint)
    from tarnwick_vida.store_files import reading

    # The data source's own loader knows its record layout and undoes its
    # scales; the lock keeps an update from changing the days under it.
    with reading(path):
        with open_for_reading(path) as h5:
            stored = tick_dates(h5)
            if end is None:
                _check_tick_day(order_book_id, path, stored, number)
                wanted = [number]
            else:
                days = [int(day) for day in stored]
                first, stop, outside, start_number, end_number = _date_range(np.array(days or [0]), start, end)
                if not days or outside:
                    raise DateNotStoredError("{} has no tick days from {} to {}{}".format(
                        order_book_id, _shown_date(start_number), _shown_date(end_number),
                        "; it holds {} from {} to {}".format(len(days), _shown_date(days[0]), _shown_date(days[-1]))
                        if days else " ({} holds none)".format(path)))
                # A range between stored days has no ticks: the first day gives the usual columns.
                wanted = days[first:stop] or days[:1]
            # The loader reads through HDF5, which trusts the stored chunks.
            for day in wanted:
                _read_checked(path, h5["{:08d}".format(day)])
        loader = H5TicksLoader()
        if end is None:
            return loader.load_day(path, number)
        frames = [loader.load_day(path, day) for day in days[first:stop]]
        if not frames:
            return loader.load_day(path, days[0]).iloc[:0]
    return pd.concat(frames)


def _check_tick_day(order_book_id, path, stored, number):
    key = "{:08d}".format(number)
    if key in stored:
        return
    if not stored:
        raise DateNotStoredError("{} holds no tick days ({})".format(order_book_id, path))
    message = "no ticks of {} stored for {}; it holds {} day{} from {} to {}".format(
        order_book_id, _shown_date(number), len(stored), "s" if len(stored) > 1 else "",
        _shown_date(stored[0]), _shown_date(stored[-1]))
    if stored[0] < key < stored[-1]:
        position = int(np.searchsorted(stored, key))
        message += "; the nearest are {} and {}".format(
            _shown_date(stored[position - 1]), _shown_date(stored[position]))
    raise DateNotStoredError(message)
