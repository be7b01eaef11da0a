"""Fuzzing of the client's tables: hypothesis strategies that build hostile bar and
tick tables, an oracle of the stored records written from the store's format
rules (not from the module), and one check per table that the job ends with
the right file or with a clear error that left the store as it was.

Used by test_table_fuzz.py with a small budget and by bench/fuzz_tables.py
with a large one.
"""
import math
import os
import shutil
import tempfile
import warnings

import numpy as np
import pandas as pd
from hypothesis import strategies as st

from helpers import BarMarket, TickMarket, make_bars, make_ticks

DAYS = [20240102, 20240103, 20240104]
BAR_COLUMNS = ["open", "high", "low", "close", "volume", "total_turnover"]
INSTRUMENTS = {"CU2402": "Future", "000001.XSHE": "CS"}

# What a job may end with.
RIGHT_FILE = "right file"
REFUSED = "refused"
NOTHING = "nothing to store"


class Rejected(Exception):
    """The oracle's verdict on a table the store must refuse."""


# ----------------------------------------------------------------------------
# Building hostile tables

VALUES = st.one_of(
    st.floats(allow_nan=True, allow_infinity=True),
    st.integers(min_value=-(2 ** 65), max_value=2 ** 65),
    st.sampled_from([None, np.nan, pd.NA, pd.NaT, "n/a", "", "1.5", True, False, 10 ** 400, -0.0]),
)
DTYPES = st.sampled_from(["keep", "keep", "keep", "auto", "float32", "int64", "int32", "uint64", "bool", "object",
                          "Int64", "Float64", "string"])


@st.composite
def column_edits(draw, names):
    """(name, dtype, {row: value}) edits and the columns to drop, for `names`."""
    edits = []
    for name in names:
        # Two columns edited on average, so wide tick tables are not always ruined.
        if draw(st.integers(0, max(len(names), 4) - 1)) < 2:
            edits.append((name, draw(DTYPES), draw(st.dictionaries(st.integers(0, 40), VALUES, max_size=3))))
    dropped = draw(st.lists(st.sampled_from(names), max_size=1)) if draw(st.integers(0, 7)) == 0 else []
    return edits, dropped


STAMP_EDITS = st.lists(st.one_of(
    st.tuples(st.just("swap"), st.integers(0, 40), st.integers(0, 40)),
    st.tuples(st.just("same"), st.integers(0, 40), st.integers(0, 40)),
    st.tuples(st.just("nat"), st.integers(0, 40), st.just(0)),
    st.tuples(st.just("minutes"), st.integers(0, 40), st.integers(-3000, 3000)),
    st.tuples(st.just("nanoseconds"), st.integers(0, 40), st.integers(1, 10 ** 9)),
), max_size=2)
INDEX_SHAPES = st.sampled_from(["service", "service", "service", "plain", "swapped", "three levels",
                                "one-level multi", "range", "texts"])
TIME_ZONES = st.sampled_from([None, None, None, "Asia/Shanghai", "UTC"])
EXTRA_COLUMNS = st.lists(st.sampled_from(["datetime", "order_book_id", "junk", "limit_up", "amount"]),
                         max_size=2, unique=True)


def _row(table, row):
    return row % len(table) if len(table) else None


def _typed(values, dtype, original):
    """A column of `values` as `dtype`; where pandas cannot make that, as it infers."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        if dtype == "keep":
            try:
                return pd.Series(values, dtype=original)
            except (TypeError, ValueError, OverflowError):
                dtype = "auto"
        if dtype in ("int64", "int32", "uint64", "Int64"):
            values = [round(v) if isinstance(v, float) and math.isfinite(v) else v for v in values]
        try:
            return pd.Series(values, dtype=None if dtype == "auto" else dtype)
        except (TypeError, ValueError, OverflowError):
            return pd.Series(values, dtype=object)


def apply_edits(table, edits, dropped):
    for name, dtype, overrides in edits:
        if name not in table:
            continue
        values = list(table[name].to_numpy(dtype=object))
        for row, value in overrides.items():
            if len(values):
                values[row % len(values)] = value
        column = _typed(values, dtype, table[name].dtype)
        column.index = table.index
        table[name] = column
    return table.drop(columns=[name for name in dropped if name in table])


def apply_stamp_edits(stamps, edits, tz):
    stamps = list(stamps)
    for edit, first, second in edits:
        if not stamps:
            break
        i, j = first % len(stamps), second % len(stamps)
        if edit == "swap":
            stamps[i], stamps[j] = stamps[j], stamps[i]
        elif edit == "same":
            stamps[i] = stamps[j]
        elif edit == "nat":
            stamps[i] = pd.NaT
        elif edit == "minutes":
            stamps[i] = stamps[i] + pd.Timedelta(minutes=second) if stamps[i] is not pd.NaT else stamps[i]
        else:
            stamps[i] = stamps[i] + pd.Timedelta(nanoseconds=second) if stamps[i] is not pd.NaT else stamps[i]
    index = pd.DatetimeIndex(stamps, name="datetime")
    return index.tz_localize(tz) if tz else index


def shaped_index(order_book_id, stamps, shape):
    ids = [order_book_id] * len(stamps)
    if shape == "service":
        return pd.MultiIndex.from_arrays([ids, stamps], names=["order_book_id", "datetime"])
    if shape == "plain":
        return stamps
    if shape == "swapped":
        return pd.MultiIndex.from_arrays([stamps, ids], names=["datetime", "order_book_id"])
    if shape == "three levels":
        return pd.MultiIndex.from_arrays([ids, stamps, list(range(len(stamps)))],
                                         names=["order_book_id", "datetime", "n"])
    if shape == "one-level multi":
        return pd.MultiIndex.from_arrays([stamps], names=["datetime"])
    if shape == "range":
        return pd.RangeIndex(len(stamps))
    return pd.Index([str(s) for s in stamps], dtype=object)


@st.composite
def hostile_frames(draw, base, order_book_id, columns):
    """`base` (a clean table indexed by timestamp) made hostile."""
    table = base.copy()
    cut = draw(st.one_of(st.none(), st.none(), st.integers(0, len(table))))
    if cut is not None:
        table = table.iloc[:cut]
    stamps = apply_stamp_edits(table.index, draw(STAMP_EDITS), draw(TIME_ZONES))
    table = table.reset_index(drop=True)
    edits, dropped = draw(column_edits(columns))
    table = apply_edits(table, edits, dropped)
    for name in draw(EXTRA_COLUMNS):
        table[name] = draw(st.sampled_from([0, 1.5, "x", None]))
    table.index = shaped_index(order_book_id, stamps, draw(INDEX_SHAPES))
    if draw(st.integers(0, 30)) == 0:
        table = table[[]]  # rows without columns
    return table


@st.composite
def bar_cases(draw):
    """(instrument, stored days, fetched table): a bar table the service returns for
    a new file (no stored days) or for one that holds two days."""
    order_book_id = draw(st.sampled_from(sorted(INSTRUMENTS)))
    derivative = INSTRUMENTS[order_book_id] == "Future"
    stored = draw(st.sampled_from([(), DAYS[:2]]))
    days = draw(st.sampled_from([DAYS[1:], DAYS[2:], DAYS, DAYS[:2]] if stored else [DAYS[:1], DAYS[:2], DAYS]))
    base = make_bars(days, per_day=draw(st.integers(1, 3)), night=draw(st.integers(0, 1)) if derivative else 0,
                     open_interest=derivative)
    if not derivative or not draw(st.booleans()):
        base = base.drop(columns=["trading_date"])
    columns = BAR_COLUMNS + [c for c in ("open_interest", "trading_date") if c in base]
    return order_book_id, stored, draw(hostile_frames(base, order_book_id, columns))


@st.composite
def tick_cases(draw):
    """(instrument, stored days, day fetched last, its table): ticks of one day that
    the service returns for a new file, a day stored again, or a day after them."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    order_book_id = draw(st.sampled_from(sorted(INSTRUMENTS)))
    stored = draw(st.sampled_from([(), DAYS[:2]]))
    day = draw(st.sampled_from(DAYS[1:] if stored else DAYS[:1]))
    base = make_ticks(day, count=draw(st.integers(1, 6)), open_interest=INSTRUMENTS[order_book_id] == "Future")
    columns = [c for c in H5TicksLoader.COLUMNS if c in base]
    return order_book_id, stored, day, draw(hostile_frames(base, order_book_id, columns))


# ----------------------------------------------------------------------------
# The oracle: the records the store's format rules give for a table

def row_timestamps(table, strictly):
    """The rows' timestamps as naive datetime64[ns]: the second level of a
    multi-level index (the service's (order_book_id, datetime)), else the index."""
    index = table.index
    stamps = index.get_level_values(1) if index.nlevels >= 2 else index
    if isinstance(stamps, pd.MultiIndex) or not pd.api.types.is_datetime64_any_dtype(stamps.dtype):
        raise Rejected("the row timestamps are not datetimes")
    if getattr(stamps, "tz", None) is not None:
        stamps = stamps.tz_localize(None)
    values = np.asarray(stamps, dtype="datetime64[ns]")
    if np.isnat(values).any():
        raise Rejected("a row has no timestamp")
    steps = np.diff(values.view("i8"))
    if (steps <= 0).any() if strictly else (steps < 0).any():
        raise Rejected("timestamps out of order")
    return values


def numbers(table, name):
    """A column's values as Python numbers, as the store reads them:
    - NumPy integer and bool columns, and pandas' nullable integer and boolean
      columns without a missing value, as exact ints;
    - everything else as floats: a missing value (None, NaN, pd.NA, NaT) is
      NaN, any other value what float() makes of it (an int beyond 2**53
      rounds), and a value float() refuses is not a number."""
    if name not in table:
        raise Rejected("no {!r} column".format(name))
    series = table[name]
    dtype = series.dtype
    kind = getattr(dtype, "kind", "O")
    numpy_type = isinstance(dtype, np.dtype)
    if numpy_type and kind in "iub" or not numpy_type and kind in "iub" and not series.isna().any():
        return [int(v) for v in series.to_numpy(dtype=object)]
    if numpy_type and kind == "f":
        return [float(v) for v in series.to_numpy()]
    if numpy_type and kind != "O":
        raise Rejected("{!r} holds {} values, not numbers".format(name, dtype))
    out = []
    for value in series.to_numpy(dtype=object):
        if pd.api.types.is_scalar(value) and pd.isna(value):
            out.append(math.nan)
            continue
        try:
            out.append(float(value))
        except (TypeError, ValueError, OverflowError):
            raise Rejected("{!r} holds {!r}, not a number".format(name, value))
    return out


def as_float(value):
    try:
        return float(value)
    except OverflowError:
        raise Rejected("{} is too large for a float".format(value))


def as_integer(value, low, high):
    """An integer field's value: a float loses its fraction; None when it cannot fit."""
    if isinstance(value, float):
        if not math.isfinite(value):
            return None
        value = math.trunc(value)
    return value if low <= value <= high else None


def datetime_numbers(stamps):
    index = pd.DatetimeIndex(stamps)
    return index.strftime("%Y%m%d%H%M%S").astype("int64").to_numpy() * 1000 + index.microsecond // 1000


def expected_bar_batch(table, derivative):
    """(records, [(date, row)]) of a fetched table, or None for nothing to store."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import date_to_number

    if len(table) == 0 or len(table.columns) == 0:
        return None
    stamps = row_timestamps(table, strictly=True)
    dtype = np.dtype([("datetime", "<i8"), ("open", "<f8"), ("high", "<f8"), ("low", "<f8"), ("close", "<f8")]
                     + ([("open_interest", "<i8")] if derivative else [])
                     + [("volume", "<f8"), ("total_turnover", "<f8")])
    records = np.zeros(len(table), dtype)
    for name in BAR_COLUMNS:
        records[name] = [as_float(v) for v in numbers(table, name)]
    if derivative:
        interest = [as_integer(v, -2 ** 63, 2 ** 63 - 1) for v in numbers(table, "open_interest")]
        if None in interest:
            raise Rejected("an open_interest is not a 64-bit integer")
        records["open_interest"] = interest
    records["datetime"] = datetime_numbers(stamps)
    if "trading_date" in table:
        dates = []
        for value in table["trading_date"].to_numpy(dtype=object):
            if value is pd.NaT or (isinstance(value, np.datetime64) and np.isnat(value)):
                raise Rejected("a trading date is missing")
            try:
                dates.append(int(date_to_number(value)))
            except (TypeError, ValueError, OverflowError):
                raise Rejected("a trading date is not a date")
    else:
        dates = [int(d) for d in pd.DatetimeIndex(stamps).strftime("%Y%m%d")]
    entries, seen = [], set()
    for row, date in enumerate(dates):
        if date in seen:
            continue  # a date met again after another adds no entry
        if seen and date < max(seen):
            raise Rejected("trading date {} comes after a later one".format(date))
        seen.add(date)
        entries.append((date, row))
    return records, entries


def expected_minbar_file(table, derivative, stored):
    """The ("data", "index") a minute-bar file must hold after the job fetched
    `table`; `stored` is what it held before (None for no file). None when the
    file must stay as it is."""
    batch = expected_bar_batch(table, derivative)
    if batch is None:
        return None
    records, entries = batch
    index_dtype = np.dtype([("date", "<i4"), ("line_no", "<u4")])
    if stored is None:
        return records, np.array(entries, dtype=index_dtype)
    data, index = stored
    last_date, last_row = int(index[-1]["date"]), int(index[-1]["line_no"])
    first_date = entries[0][0]
    if first_date < last_date:
        raise Rejected("the bars start before the last stored trading date")
    # The last stored date fetched again replaces that date's bars. When it no
    # longer starts at a stored bar, but after the one its entry names, the
    # job cannot tell that date's stored rows from an earlier date's (an index
    # of another rule names an earlier row): it refuses.
    if first_date == last_date:
        later = data["datetime"][last_row:] >= records["datetime"][0]
        resume = last_row + int(np.argmax(later)) if later.any() else len(data)
        if resume > last_row and (resume == len(data) or data[resume].tobytes() != records[0].tobytes()):
            raise Rejected("the last stored date now starts after its stored first bar")
    keep_rows, keep_entries = (last_row, len(index) - 1) if first_date == last_date else (len(data), len(index))
    if keep_rows and data["datetime"][keep_rows - 1] >= records["datetime"][0]:
        raise Rejected("the bars do not start after the stored ones")
    new_index = np.array([(date, row + keep_rows) for date, row in entries], dtype=index_dtype)
    return (np.concatenate([data[:keep_rows], records]),
            np.concatenate([index[:keep_entries], new_index]))


def expected_tick_records(table, loader):
    """The records of one day's table as the loader's layout declares them; None
    for a day without ticks."""
    if len(table) == 0 or len(table.columns) == 0:
        return None
    stamps = pd.DatetimeIndex(row_timestamps(table, strictly=False))
    dtype = np.dtype(loader.DTYPES)
    records = np.zeros(len(table), dtype)
    scales = {}
    for name, _, scale in loader.FIELDS:
        scales.setdefault(name, []).append(float(scale))
    for position, name in enumerate(loader.COLUMNS):
        field = dtype.names[position]
        field_type = dtype.fields[field][0]
        if name == "date":
            values = [int(v) for v in stamps.strftime("%Y%m%d")]
        elif name == "time":
            values = list(stamps.hour * 10000000 + stamps.minute * 100000 + stamps.second * 1000
                          + stamps.microsecond // 1000)
        elif name == "open_interest" and name not in table:
            values = [0] * len(table)
        else:
            values = numbers(table, name)
        out = []
        for value in values:
            if name in scales:
                value = as_float(value)
                for scale in scales[name]:
                    value = value * scale
            if field_type.kind == "f":
                out.append(as_float(value))
                continue
            info = np.iinfo(field_type)
            fitted = as_integer(value, info.min, min(info.max, 2 ** 63 - 1))
            if fitted is None:
                raise Rejected("{!r} value {!r} does not fit {}".format(name, value, field_type))
            out.append(fitted)
        records[field] = np.array(out, dtype=object).astype(field_type) if out else []
    return records


# ----------------------------------------------------------------------------
# Running a job on a table and judging the result

class OneTable:
    """A client whose minute bars are one given table, whatever the dates asked."""

    def __init__(self, order_book_id, table):
        self.types = {order_book_id: INSTRUMENTS[order_book_id]}
        self.table = table

    def instruments(self, order_book_id):
        return BarMarket(self.types, {}).instruments(order_book_id)

    def get_price(self, order_book_id, **kwargs):
        return self.table


def _files(root):
    """Every file under `root` with its bytes."""
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                found[os.path.relpath(path, root)] = source.read()
    return found


def _stored(path, names):
    import h5py

    with h5py.File(path, "r") as h5:
        if sorted(h5.keys()) != sorted(names):
            return sorted(h5.keys())
        return {name: h5[name][()] for name in names}


_clean_stores = {}


def _clean_store(kind, order_book_id):
    """A store directory that holds DAYS[:2] of the instrument, built once per process."""
    key = (kind, order_book_id)
    if key not in _clean_stores:
        from tarnwick_vida import bundle

        root = tempfile.mkdtemp(prefix="clean-{}-".format(kind))
        saved = bundle.velquo
        try:
            if kind == "bars":
                derivative = INSTRUMENTS[order_book_id] == "Future"
                bars = make_bars(DAYS[:2], per_day=2, night=1 if derivative else 0, open_interest=derivative)
                bundle.velquo = BarMarket(INSTRUMENTS, {order_book_id: bars})
                bundle._append_h5(order_book_id, root)
            else:
                bundle.velquo = TickMarket({order_book_id: {day: clean_ticks(order_book_id, day)
                                                            for day in DAYS[:2]}})
                bundle._append_h5_tick(order_book_id, root)
        finally:
            bundle.velquo = saved
        _clean_stores[key] = root
    return _clean_stores[key]


def clean_ticks(order_book_id, day):
    return make_ticks(day, count=4, open_interest=INSTRUMENTS[order_book_id] == "Future")


def _judge(run, expected, order_book_id, before, root):
    """Runs the job and says how it ended: (RIGHT_FILE | REFUSED | NOTHING, None)
    or (None, what went wrong)."""
    try:
        expectation = expected()
    except Rejected as verdict:
        expectation = verdict
    try:
        run()
    except ValueError as error:
        after = _files(root)
        if repr(order_book_id) not in str(error):
            return None, "a ValueError that does not name the instrument: {!r}".format(str(error))
        if after != before:
            return None, "refused ({}) but the store changed: {} -> {}".format(error, sorted(before), sorted(after))
        if not isinstance(expectation, Rejected):
            return None, "wrong refusal of a sound table: {}".format(error)
        return REFUSED, None
    except Exception as error:  # noqa: BLE001 - every other ending is a finding
        return None, "unclear error {}: {}".format(type(error).__name__, error)
    if isinstance(expectation, Rejected):
        return None, "silent damage: the job accepted a table it must refuse ({})".format(expectation)
    return expectation, None


def check_bar_table(order_book_id, stored_days, table, workdir):
    """Runs _append_h5 on `table` and returns (ending, problem); see _judge."""
    from tarnwick_vida import bundle

    derivative = INSTRUMENTS[order_book_id] == "Future"
    root = os.path.join(workdir, "store")
    shutil.rmtree(root, ignore_errors=True)
    if stored_days:
        shutil.copytree(_clean_store("bars", order_book_id), root)
    else:
        os.makedirs(root)
    path = os.path.join(root, "future" if derivative else "equities", order_book_id + ".h5")
    before = _files(root)
    stored = _stored(path, ["data", "index"]) if stored_days else None
    stored_pair = (stored["data"], stored["index"]) if stored else None
    outcome = {}

    def expected():
        outcome["file"] = expected_minbar_file(table, derivative, stored_pair)

    def run():
        saved = bundle.velquo
        bundle.velquo = OneTable(order_book_id, table)
        try:
            bundle._append_h5(order_book_id, root)
        finally:
            bundle.velquo = saved

    ending, problem = _judge(run, expected, order_book_id, before, root)
    if problem or ending == REFUSED:
        return ending, problem
    want = outcome["file"]
    if want is None:
        after = _files(root)
        return (NOTHING, None) if after == before else (None, "silent damage: a table with nothing to store "
                                                              "changed the store: {}".format(sorted(after)))
    if not os.path.exists(path):
        return None, "silent damage: the job ended without error and without a file"
    got = _stored(path, ["data", "index"])
    if isinstance(got, list):
        return None, "silent damage: the file holds {}".format(got)
    for name, records in zip(("data", "index"), want):
        if got[name].dtype != records.dtype or got[name].tobytes() != records.tobytes():
            return None, "silent damage: {!r} holds {} where the table gives {}".format(
                name, got[name].tolist()[:6], records.tolist()[:6])
    if sorted(_files(root)) != [os.path.relpath(path, root)]:
        return None, "stray files left: {}".format(sorted(_files(root)))
    return RIGHT_FILE, None


def check_tick_table(order_book_id, stored_days, day, table, workdir):
    """Runs _append_h5_tick where the service gives `table` for `day` (and the
    stored days again as they are) and returns (ending, problem)."""
    from tarnwick_vida import bundle

    loader = bundle.H5TicksLoader
    root = os.path.join(workdir, "store")
    shutil.rmtree(root, ignore_errors=True)
    if stored_days:
        shutil.copytree(_clean_store("ticks", order_book_id), root)
    else:
        os.makedirs(root)
    path = os.path.join(root, order_book_id + ".h5")
    before = _files(root)
    names = ["{}".format(d) for d in stored_days]
    stored = _stored(path, names) if stored_days else {}
    outcome = {}

    def expected():
        records = expected_tick_records(table, loader)
        if records is not None:
            # A tick day is one trading date's: its day session and the night
            # session after the date stored before it.
            from tarnwick_vida.reader import belongs_to

            raw = records["date"].astype(np.int64) * 1000000000 + records["time"].astype(np.int64)
            stamps = pd.to_datetime(raw.astype(str), format="%Y%m%d%H%M%S%f").values
            previous = max([d for d in stored_days if d < day], default=0)
            if not belongs_to(stamps, day, previous).all():
                raise Rejected("ticks of another date than {}".format(day))
        outcome["day"] = records

    def run():
        days = {d: clean_ticks(order_book_id, d) for d in stored_days}
        days[day] = table
        saved = bundle.velquo
        bundle.velquo = TickMarket({order_book_id: days})
        try:
            bundle._append_h5_tick(order_book_id, root)
        finally:
            bundle.velquo = saved

    ending, problem = _judge(run, expected, order_book_id, before, root)
    if problem or ending == REFUSED:
        return ending, problem
    want = dict(stored)
    if outcome["day"] is not None:
        want[str(day)] = outcome["day"]
    if not want:
        after = _files(root)
        return (NOTHING, None) if after == before else (None, "silent damage: a day without ticks changed the "
                                                              "store: {}".format(sorted(after)))
    got = _stored(path, list(want)) if os.path.exists(path) else ["no file"]
    if isinstance(got, list):
        return None, "silent damage: the file holds {} where {} belong".format(got, sorted(want))
    for name, records in want.items():
        if got[name].dtype != records.dtype or got[name].tobytes() != records.tobytes():
            return None, "silent damage: day {} holds {} where the table gives {}".format(
                name, got[name].tolist()[:3], records.tolist()[:3])
    if sorted(_files(root)) != [os.path.basename(path)]:
        return None, "stray files left: {}".format(sorted(_files(root)))
    return (RIGHT_FILE if outcome["day"] is not None else NOTHING), None
