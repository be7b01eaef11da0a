"""The store in daily use: what an update would do, rebuilding and removing
instruments, the gaps report and CSV export."""
import contextlib
import io
import os
import sys
from typing import NamedTuple, Optional

import numpy as np

from tarnwick_vida import store_files
from tarnwick_vida.chunks import read_field, read_rows
from tarnwick_vida.inspection import TEMPORARY_FILE, scan, writer_gone
from tarnwick_vida.reader import (NIGHT_ENDS_HOUR, NIGHT_STARTS_HOUR, _as_date_number, _days, _shown_date,
                                  decode_datetimes, find_minbar_file, minbar_days, tick_dates)

MINBAR_KIND, TICK_KIND = "minute-bar", "tick"


def store_kind(store):
    """MINBAR_KIND or TICK_KIND, from what the store holds."""
    found = scan(store)
    if found.categories:
        return MINBAR_KIND
    return TICK_KIND


def minbar_category(bundle, client, order_book_id):
    """The category folder of an instrument's minute bars, or None for a type the store has no place for."""
    instrument = client.instruments(order_book_id)
    if instrument is None:
        return None
    kind = instrument.type
    if kind in bundle.EQUITIES_INS_TYPE:
        return "equities"
    if kind == bundle.INSTRUMENT_TYPE.FUTURE:
        return "future"
    if kind == bundle.INSTRUMENT_TYPE.OPTION:
        return "option"
    return None


# ------------------------------------------------------------------ dry run

class Planned(NamedTuple):
    order_book_id: str
    path: Optional[str]
    plan: str


def plan_update(bundle, client, kind, store, order_book_ids, start_number):
    """Per instrument, its file and where an update would start, touching nothing."""
    planned = []
    for order_book_id in sorted(order_book_ids):
        if kind == MINBAR_KIND:
            category = minbar_category(bundle, client, order_book_id)
            if category is None:
                instrument = client.instruments(order_book_id)
                what = "unknown to the service" if instrument is None else "of type {}".format(instrument.type)
                planned.append(Planned(order_book_id, None, "not stored: {}, which has no minute-bar file".format(
                    what)))
                continue
            path = os.path.join(store, category, order_book_id + ".h5")
        else:
            path = os.path.join(store, order_book_id + ".h5")
        planned.append(Planned(order_book_id, path, _resume_text(path, kind, start_number)))
    return planned


def _resume_text(path, kind, start_number):
    new = "new, from {}".format(_shown_date(start_number))
    if not os.path.isfile(path):
        return new
    with store_files.open_for_reading(path) as h5:
        if kind == MINBAR_KIND:
            if "index" not in h5 or "data" not in h5 or h5["index"].shape[0] == 0:
                return "built anew (it has no index), from {}".format(_shown_date(start_number))
            last = int(read_rows(h5["index"], h5["index"].shape[0] - 1)[0]["date"])
            return "from {} (its last stored date, fetched again)".format(_shown_date(last))
        days = tick_dates(h5)
    if not days:
        return new
    return "from {} (its last stored day, fetched again)".format(_shown_date(days[-1]))


def format_plan(planned):
    width_id = max(len(p.order_book_id) for p in planned)
    width_path = max(len(p.path or "-") for p in planned)
    return ["{}  {}  {}".format(p.order_book_id.ljust(width_id), (p.path or "-").ljust(width_path), p.plan)
            for p in planned]


# ---------------------------------------------------------- rebuild, remove

class StoredFile(NamedTuple):
    order_book_id: str
    path: str


def stored_files(store, order_book_ids):
    """The file of each id in the store; a KeyError naming the ids that have
    none, before anything is touched."""
    found = scan(store)
    by_id = {}
    for candidate in found.candidates:
        by_id.setdefault(os.path.basename(candidate.path)[:-len(".h5")], []).append(candidate.path)
    missing = [i for i in order_book_ids if i not in by_id]
    if missing:
        from tarnwick_vida.reader import _closest

        hints = ["{} (did you mean {}?)".format(i, _closest(i, by_id)[0]) if _closest(i, by_id) else i
                 for i in missing]
        raise KeyError("no file in {} for {}".format(found.store, ", ".join(hints)))
    return [StoredFile(i, path) for i in dict.fromkeys(order_book_ids) for path in by_id[i]]


def _dead_temporaries(path):
    """Temporary files of `path` that stopped processes left."""
    directory, name = os.path.split(path)
    left = []
    for other in os.listdir(directory or "."):
        match = TEMPORARY_FILE.match(other)
        if match and match.group("name") == name and writer_gone(match):
            left.append(os.path.join(directory, other))
    return left


def remove_files(files):
    """Deletes each file under its lock (a reader in progress finishes
    first), with what interrupted updates of it left."""
    for item in files:
        with store_files.writing(item.path):
            os.unlink(item.path)
        for left in _dead_temporaries(item.path):
            os.unlink(left)
        if store_files.durable():
            store_files.sync_directory(item.path)


def first_stored_date(path, kind):
    """The first date `path` holds, or None when it cannot tell."""
    try:
        with store_files.open_for_reading(path) as h5:
            if kind == MINBAR_KIND:
                return int(read_rows(h5["index"], 0, 1)[0]["date"]) if h5["index"].shape[0] else None
            days = tick_dates(h5)
            return int(days[0]) if days else None
    except (OSError, KeyError, ValueError, TypeError):
        return None


def rebuild_name(order_book_id):
    return ".{}.h5.rebuild-{}".format(order_book_id, os.getpid())


@contextlib.contextmanager
def _held_summary(pool_class, held):
    """The pool, with its own failure summary sent to `held`."""

    class Pool(pool_class):
        def __exit__(self, *exc_info):
            with contextlib.redirect_stderr(held):
                return super().__exit__(*exc_info)

    yield Pool


def run_rebuild_jobs(bundle, kind, store, jobs, concurrency):
    """Runs one job per (id, temporary name, start) in the update's pool: the
    jobs build each file anew under its temporary name. Returns {id: error}."""
    job = bundle._append_h5 if kind == MINBAR_KIND else bundle._append_h5_tick
    failures = {}
    held = io.StringIO()
    with _held_summary(bundle.ProgressedProcessPoolExecutor, held) as pool_class:
        try:
            with pool_class(max_workers=concurrency, initializer=bundle.init_velquo_with_warnings_catch) as pool:
                for order_book_id, name, start in jobs:
                    pool.submit(job, order_book_id, store, file_name=name, min_start_date=start)
        except Exception as error:
            reported = getattr(error, "failures", None)
            if not reported:
                sys.stderr.write(held.getvalue())
                raise
            for failure in reported:
                failures[str(failure.args[0])] = failure.error
    return failures


def put_in_place(temporary, final):
    """Replaces `final` by the finished `temporary` under the file's lock:
    readers see the old file or the new one."""
    with store_files.writing(final):
        os.replace(temporary, final)
    if store_files.durable():
        store_files.sync_directory(final)


# ---------------------------------------------------------------- gaps

class DayCount(NamedTuple):
    date: int
    records: int
    night: bool


def _minbar_days(h5):
    """(date, bars, has a night session) of each stored date of a minute-bar file."""
    from tarnwick_vida.index_rule import entries_under_another_rule

    index = read_rows(h5["index"])
    rows = h5["data"].shape[0]
    dates = index["date"].astype(np.int64)
    lines = index["line_no"].astype(np.int64)
    if len(index) == 0:
        return [], None
    sound = lines[0] == 0 and (np.diff(lines) > 0).all() and lines[-1] < rows
    if not sound:
        return [DayCount(int(d), 0, False) for d in dates], "its index is damaged (run verify): only missing " \
                                                             "dates are listed"
    all_stamps = read_field(h5["data"], "datetime")
    other = entries_under_another_rule(dates, lines, all_stamps)
    if other is not None and len(other):
        return [DayCount(int(d), 0, False) for d in dates], "its index follows another line_no rule (run " \
                                                             "repair): only missing dates are listed"
    note = None
    counts = np.diff(np.append(lines, rows))
    stamps, _ = decode_datetimes(all_stamps[lines])
    hours = (stamps - stamps.astype("datetime64[D]")).astype("timedelta64[h]").astype(np.int64)
    night = (hours >= NIGHT_STARTS_HOUR) | (hours < NIGHT_ENDS_HOUR)
    return [DayCount(int(d), int(c), bool(n)) for d, c, n in zip(dates, counts, night)], note


def _tick_days(h5):
    result = []
    for name in tick_dates(h5):
        day = h5[name]
        if day.shape[0] == 0:
            result.append(DayCount(int(name), 0, False))
            continue
        time = int(read_rows(day, 0, 1)[0]["time"])
        hour = time // 10000000
        result.append(DayCount(int(name), day.shape[0], hour >= NIGHT_STARTS_HOUR or hour < NIGHT_ENDS_HOUR))
    return result, None


def _usual_counts(days):
    """The most common count of each session type (with or without a night session)."""
    usual = {}
    for night in (False, True):
        counts = [d.records for d in days if d.night == night and d.records > 0]
        if counts:
            values, times = np.unique(counts, return_counts=True)
            usual[night] = int(values[times == times.max()].max())
    return usual


def _as_number(day):
    return day.year * 10000 + day.month * 100 + day.day


def instrument_gaps(client, order_book_id, path, kind):
    """The gaps report of one instrument's file (a dict, dates as YYYY-MM-DD)."""
    with store_files.open_for_reading(path) as h5:
        days, note = _minbar_days(h5) if kind == MINBAR_KIND else _tick_days(h5)
    report = {"instrument": order_book_id, "path": path, "first_date": None, "last_date": None,
              "stored_days": len(days), "missing": [], "suspended": 0, "short": []}
    if note:
        report["note"] = note
    if not days:
        return report
    first, last = days[0].date, days[-1].date
    report["first_date"], report["last_date"] = _shown_date(first), _shown_date(last)
    calendar = {_as_number(day) for day in client.get_trading_dates(first, last)}
    daily = client.get_price(order_book_id, first, last, frequency="1d", adjust_type="none")
    traded = set()
    if daily is not None and not daily.empty:
        import pandas as pd

        traded = {_as_number(day) for day in pd.DatetimeIndex(daily.index.get_level_values(-1)).date}
    stored = {d.date for d in days}
    report["missing"] = [_shown_date(day) for day in sorted((calendar & traded) - stored)]
    report["suspended"] = len(calendar - traded - stored)
    usual = _usual_counts(days)
    for day in days:
        expected = usual.get(day.night)
        if note is None and expected is not None and day.records < expected:
            report["short"].append({"date": _shown_date(day.date), "records": day.records, "usual": expected,
                                    "night_session": day.night})
    return report


def gaps_report(client, store, order_book_ids=None, progress=None):
    """The gaps of every instrument file in the store (or of those ids)."""
    kind = store_kind(store)
    found = scan(store)
    if order_book_ids:
        files = stored_files(store, order_book_ids)
    else:
        files = [StoredFile(os.path.basename(c.path)[:-len(".h5")], c.path) for c in found.candidates]
    items = progress(files) if progress else files
    instruments = [instrument_gaps(client, f.order_book_id, f.path, kind) for f in items]
    return {"store": found.store, "kind": kind, "instruments": instruments}


def format_gaps(report):
    unit = "bars" if report["kind"] == MINBAR_KIND else "ticks"
    headers = ["instrument", "first", "last", "days", "missing", "suspended", "short"]
    rows = [[item["instrument"], item["first_date"] or "-", item["last_date"] or "-",
             "{:,}".format(item["stored_days"]), str(len(item["missing"])), str(item["suspended"]),
             str(len(item["short"]))] for item in report["instruments"]]
    widths = [max(len(cell) for cell in column) for column in zip(headers, *rows)]

    def render(cells):
        return "  ".join(cell.ljust(width) if i == 0 else cell.rjust(width)
                         for i, (cell, width) in enumerate(zip(cells, widths))).rstrip()

    lines = ["gaps in {}: trading dates between each instrument's first and last stored date".format(
        report["store"]), render(headers)] + [render(row) for row in rows]
    details = []
    for item in report["instruments"]:
        if item.get("note"):
            details.append("{}: {}".format(item["instrument"], item["note"]))
        if item["missing"]:
            shown = item["missing"][:10]
            details.append("{}: missing {}{}".format(item["instrument"], ", ".join(shown),
                                                     " and {} more".format(len(item["missing"]) - 10)
                                                     if len(item["missing"]) > 10 else ""))
        for short in item["short"]:
            details.append("{}: short {}: {:,} {}, its other days {} a night session have {:,}".format(
                item["instrument"], short["date"], short["records"], unit,
                "with" if short["night_session"] else "without", short["usual"]))
    if details:
        lines.append("")
        lines += details
    return "\n".join(lines)


def has_gaps(report):
    return any(item["missing"] or item["short"] for item in report["instruments"])


# ---------------------------------------------------------------- export

EXPORT_FIELDS = ["open", "high", "low", "close", "open_interest", "volume", "total_turnover"]


def export_csv(store, order_book_ids, out, start=None, end=None):
    """Writes the bars of the ids from start to end to the text stream `out`
    as CSV: a header, then one row per bar, instrument after instrument, read a
    few days at a time. Returns the number of rows written."""
    files = [(i, find_minbar_file(store, i)) for i in dict.fromkeys(order_book_ids)]
    if start is not None:
        _as_date_number(start, "start")
    if end is not None:
        _as_date_number(end, "end")
    with_interest = False
    for _, path in files:
        with store_files.open_for_reading(path) as h5:
            if "data" in h5 and "open_interest" in (h5["data"].dtype.names or ()):
                with_interest = True
    fields = [name for name in EXPORT_FIELDS if with_interest or name != "open_interest"]
    import pandas as pd

    out.write(",".join(["order_book_id", "datetime"] + fields + ["trading_date"]) + "\n")
    written = 0
    for order_book_id, path in files:
        with store_files.open_for_reading(path) as h5:
            for records, dates in minbar_days(h5, path, start, end):
                stamps, _ = decode_datetimes(records["datetime"])
                days, _ = _days(dates)
                shown = np.char.replace(np.datetime_as_string(stamps, unit="s"), "T", " ")
                columns = {"order_book_id": order_book_id, "datetime": shown}
                for name in fields:
                    columns[name] = records[name] if name in records.dtype.names else ""
                columns["trading_date"] = np.datetime_as_string(days, unit="D")
                pd.DataFrame(columns).to_csv(out, header=False, index=False)
                written += len(records)
    return written
