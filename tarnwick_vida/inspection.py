"""What a store holds (inspect) and whether its files are sound (verify).

A store is either a minute-bar root, with the category folders equities/,
future/ and option/, or a tick store, with the instruments' files directly in
it. A folder may also be given that holds minute-bar files directly (one
category folder); files directly in the folder are told apart by content.
"""
import os
import re
from typing import List, NamedTuple, Optional

import numpy as np

from tarnwick_vida.chunks import DamagedChunk, read_field, read_rows
from tarnwick_vida.messages import describe_error
from tarnwick_vida.reader import MINBAR_CATEGORIES, belongs_to, decode_datetimes
from tarnwick_vida.reader import _check_store, _days, _shown_date, tick_dates
from tarnwick_vida.index_rule import entries_under_another_rule, other_rule_message
from tarnwick_vida.store_files import host_tag, open_for_reading

MINBAR = "minute bars"
TICKS = "ticks"

# What the updates leave when they are stopped: a new file being built beside
# its final name, and a tick day being swapped in.
# Files replaced whole (rebuild, repair) are built under a name of the same kind.
# They end in the writer's host and process id; earlier versions wrote the id alone.
TEMPORARY_FILE = re.compile(r"^\.(?P<name>.+\.h5)\.(?P<kind>partial|rebuild|repair)-(?:(?P<host>.+)-)?(?P<pid>\d+)$")
TEMPORARY_MEMBER = re.compile(r"^(partial|replaced)-\d{8}$")

# A check that fails on many rows reports the first few.
EXAMPLES = 3


class NotAStoreError(ValueError):
    """The directory holds neither minute-bar folders nor instrument files."""


class Candidate(NamedTuple):
    path: str
    category: Optional[str]  # None: directly in the store, told by content


class Scan(NamedTuple):
    store: str
    categories: List[str]  # minute-bar category folders present
    candidates: List[Candidate]
    temporaries: List[str]


def scan(store):
    """The instrument files and temporary files of a store."""
    store = os.fspath(store)
    _check_store(store)
    categories, candidates, temporaries = [], [], []

    def take(directory, category):
        for name in sorted(os.listdir(directory)):
            path = os.path.join(directory, name)
            if TEMPORARY_FILE.match(name):
                temporaries.append(path)
            elif name.endswith(".h5") and not name.startswith(".") and os.path.isfile(path):
                candidates.append(Candidate(path, category))

    for category in MINBAR_CATEGORIES:
        directory = os.path.join(store, category)
        if os.path.isdir(directory):
            categories.append(category)
            take(directory, category)
    take(store, None)
    if not categories and not candidates and not temporaries:
        raise NotAStoreError("{} holds no store: no equities/, future/ or option/ folder and no .h5 file".format(
            store))
    return Scan(store, categories, candidates, temporaries)


def _direct_category(store, members):
    """The category of a file lying directly in the store, from its members."""
    if members & {"data", "index"}:
        name = os.path.basename(os.path.normpath(store))
        return name if name in MINBAR_CATEGORIES else MINBAR
    return TICKS


def other_host(match):
    """The host of a TEMPORARY_FILE match when it is not this one, else None:
    on a store that hosts share, their process ids cannot be seen from here."""
    host = match.group("host")
    return host if host is not None and host != host_tag() else None


def writer_gone(match):
    """True when the process that was writing a temporary file is known to be
    gone: it ran on this host (or the name carries no host) and runs no more."""
    return other_host(match) is None and not _process_alive(int(match.group("pid")))


def _process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def _progress(items, quiet, what):
    from tqdm import tqdm

    return tqdm(items, desc=what, unit="file", disable=True if quiet else None, leave=False)


# ---------------------------------------------------------------- inspect

class _Totals:
    def __init__(self, category, kind):
        self.category = category
        self.kind = kind
        self.instruments = 0
        self.first = None
        self.last = None
        self.days = 0
        self.records = 0
        self.file_bytes = 0
        self.raw_bytes = 0

    def add(self, first, last, days, records, file_bytes, raw_bytes):
        self.instruments += 1
        if first is not None:
            self.first = first if self.first is None else min(self.first, first)
            self.last = last if self.last is None else max(self.last, last)
        self.days += days
        self.records += records
        self.file_bytes += file_bytes
        self.raw_bytes += raw_bytes

    def merge(self, other):
        instruments = self.instruments + other.instruments
        self.add(other.first, other.last, other.days, other.records, other.file_bytes, other.raw_bytes)
        self.instruments = instruments

    def as_dict(self):
        return {
            "category": self.category,
            "kind": self.kind,
            "instruments": self.instruments,
            "first_date": None if self.first is None else _shown_date(self.first),
            "last_date": None if self.last is None else _shown_date(self.last),
            "days": self.days,
            "records": self.records,
            "file_bytes": self.file_bytes,
            "raw_bytes": self.raw_bytes,
            "compression_ratio": round(self.raw_bytes / self.file_bytes, 2) if self.file_bytes else None,
        }


def _summary_of(h5, category):
    """(first, last, days, records, raw bytes) of one open instrument file."""
    if category == TICKS:
        import h5py

        # Only real days count; verify reports the rest.
        dates = [name for name in tick_dates(h5) if isinstance(h5[name], h5py.Dataset)]
        records = raw = 0
        for name in dates:
            dataset = h5[name]
            records += dataset.shape[0]
            raw += dataset.shape[0] * dataset.dtype.itemsize
        if not dates:
            return None, None, 0, 0, 0
        return int(dates[0]), int(dates[-1]), len(dates), records, raw
    import h5py

    index, data = h5["index"], h5["data"]
    if not isinstance(index, h5py.Dataset) or not isinstance(data, h5py.Dataset):
        raise ValueError("\"data\" and \"index\" are not both datasets")
    raw = data.shape[0] * data.dtype.itemsize + index.shape[0] * index.dtype.itemsize
    if index.shape[0] == 0:
        return None, None, 0, data.shape[0], raw
    first, last = int(read_rows(index, 0, 1)[0]["date"]), int(read_rows(index, index.shape[0] - 1)[0]["date"])
    return first, last, index.shape[0], data.shape[0], raw


def inspect_store(store, per_instrument=False, quiet=False, verbose=False):
    """A summary per category: instruments, first and last trading date, days,
    bars or ticks, file bytes and the compression ratio (record bytes / file bytes).
    Errors of unreadable files are one line each, in full when `verbose`."""

    found = scan(store)
    categories = {category: _Totals(category, MINBAR) for category in found.categories}
    instruments, unreadable = [], []
    for candidate in _progress(found.candidates, quiet, "inspect"):
        try:
            with open_for_reading(candidate.path) as h5:
                category = candidate.category or _direct_category(found.store, set(h5.keys()))
                first, last, days, records, raw = _summary_of(h5, category)
        except (OSError, KeyError, ValueError, TypeError, IndexError) as error:
            unreadable.append({"path": candidate.path, "error": describe_error(error, verbose)})
            continue
        size = os.path.getsize(candidate.path)
        kind = TICKS if category == TICKS else MINBAR
        totals = categories.setdefault(category, _Totals(category, kind))
        totals.add(first, last, days, records, size, raw)
        if per_instrument:
            row = _Totals(os.path.basename(candidate.path)[:-3], kind)
            row.add(first, last, days, records, size, raw)
            entry = row.as_dict()
            del entry["instruments"]  # a row is one instrument
            entry["instrument"] = entry.pop("category")
            entry["category"] = category
            entry["path"] = candidate.path
            instruments.append(entry)
    kinds = {totals.kind for totals in categories.values()}
    total = _Totals("total", kinds.pop() if len(kinds) == 1 else None)
    for totals in categories.values():
        total.merge(totals)
    report = {
        "store": found.store,
        "categories": [totals.as_dict() for totals in categories.values()],
        "total": total.as_dict(),
        "unreadable": unreadable,
    }
    if total.kind is None:
        del report["total"]["kind"]  # no files, or bars and ticks together: the total has no kind
    if per_instrument:
        report["instruments"] = instruments
    return report


def _size(count):
    value = float(count)
    for unit in ("B", "KiB", "MiB", "GiB"):
        if value < 1024 or unit == "GiB":
            return "{:.0f} {}".format(value, unit) if unit == "B" else "{:.1f} {}".format(value, unit)
        value /= 1024
    return str(count)


def _table(rows, first_header, counts=True):
    headers = [first_header] + (["instruments"] if counts else []) + [
        "first", "last", "days", "bars/ticks", "size", "ratio"]
    lines = []
    for row in rows:
        ratio = row["compression_ratio"]
        lines.append([row["category"]] + ([str(row["instruments"])] if counts else []) + [
            row["first_date"] or "-", row["last_date"] or "-",
            "{:,}".format(row["days"]), "{:,}".format(row["records"]), _size(row["file_bytes"]),
            "-" if ratio is None else "{:.1f}".format(ratio),
        ])
    widths = [max(len(str(cell)) for cell in column) for column in zip(headers, *lines)]

    def render(cells):
        return "  ".join(cell.ljust(width) if i == 0 else cell.rjust(width)
                         for i, (cell, width) in enumerate(zip(cells, widths))).rstrip()

    return [render(headers)] + [render(cells) for cells in lines]


def format_inspection(report):
    """The report as text tables: categories, then instruments per category when listed."""
    lines = ["store {}".format(report["store"])]
    lines += _table(report["categories"] + [report["total"]], "category")
    for category in report["categories"]:
        rows = [dict(row, category=row["instrument"]) for row in report.get("instruments", [])
                if row["category"] == category["category"]]
        if rows:
            lines.append("")
            lines.append("{} ({})".format(category["category"], category["kind"]))
            lines += _table(rows + [dict(category, category="total")], "instrument", counts=False)
    if report["unreadable"]:
        lines.append("")
        lines.append("{} file{} could not be read (run verify):".format(
            len(report["unreadable"]), "s" if len(report["unreadable"]) > 1 else ""))
        lines += ["  {}: {}".format(item["path"], item["error"]) for item in report["unreadable"]]
    return "\n".join(lines)


# ----------------------------------------------------------------- verify

class Problem(NamedTuple):
    path: str
    message: str


class Verification(NamedTuple):
    store: str
    files: int
    problems: List[Problem]
    notes: List[Problem]  # not problems: files that running updates are writing


def _layout_names():
    from tarnwick_vida import bundle

    return {"EQUITIES_DTYPE": bundle.EQUITIES_DTYPE, "DERIVATIVES_DTYPE": bundle.DERIVATIVES_DTYPE,
            "INDEX_DTYPE": bundle.INDEX_DTYPE}


def _layout_difference(actual, expected):
    """The first way `actual` differs from the record layout `expected`."""
    actual_names = actual.names or ()
    if not actual_names:
        return "they are plain {} values, not records".format(actual.str)
    for name in expected.names:
        if name not in actual_names:
            return "field {!r} is missing".format(name)
    for name in actual_names:
        if name not in expected.names:
            return "field {!r} is not part of it".format(name)
    if tuple(actual_names) != tuple(expected.names):
        return "the fields are in another order"
    for name in expected.names:
        got, want = actual.fields[name], expected.fields[name]
        if got[0] != want[0]:
            return "field {!r} is {}, not {}".format(name, got[0].str, want[0].str)
        if got[1] != want[1]:
            return "field {!r} lies at byte {}, not {}".format(name, got[1], want[1])
    return "the record size is {} bytes, not {}".format(actual.itemsize, expected.itemsize)


def _examples(positions, describe):
    shown = "; ".join(describe(int(p)) for p in positions[:EXAMPLES])
    more = len(positions) - EXAMPLES
    return shown + ("; and {} more".format(more) if more > 0 else "")


def _check_layout(dataset, name, allowed, layouts):
    if dataset.ndim != 1:
        return "{!r} has {} dimensions, not 1".format(name, dataset.ndim)
    if any(dataset.dtype == layouts[layout] for layout in allowed):
        return None
    return "{!r} does not hold {} records: {}".format(
        name, " or ".join(allowed), _layout_difference(dataset.dtype, layouts[allowed[0]]))


def _extent_problem(dataset, name):
    """A dataset whose extent claims more records than its stored chunks can
    hold (a damaged extent) is not read: it could ask for terabytes."""
    length = dataset.shape[0]
    if dataset.chunks is None:
        stored = dataset.id.get_storage_size() // max(dataset.dtype.itemsize, 1)
    else:
        stored = dataset.id.get_num_chunks() * dataset.chunks[0]
    if length <= stored:
        return None
    return "{!r} claims {} records, but its stored data holds at most {}: its extent is damaged".format(
        name, length, stored)


def check_minbar_file(h5, category, layouts, repair_command="python -m tarnwick_vida repair STORE ID"):
    """The problems of an open minute-bar file, as messages."""
    import h5py

    problems = []
    extra = sorted(set(h5.keys()) - {"data", "index"})
    if extra:
        problems.append("unexpected member{} {}".format("s" if len(extra) > 1 else "", ", ".join(map(repr, extra))))
    missing = [name for name in ("data", "index") if name not in h5]
    if missing:
        return problems + ["the {!r} dataset is missing".format(name) for name in missing]
    not_datasets = [name for name in ("data", "index") if not isinstance(h5[name], h5py.Dataset)]
    if not_datasets:
        return problems + ["{!r} is not a dataset".format(name) for name in not_datasets]
    allowed = {"equities": ("EQUITIES_DTYPE",), "future": ("DERIVATIVES_DTYPE",),
               "option": ("DERIVATIVES_DTYPE",)}.get(category, ("EQUITIES_DTYPE", "DERIVATIVES_DTYPE"))
    layout_problems = [p for p in (_check_layout(h5["data"], "data", allowed, layouts),
                                   _check_layout(h5["index"], "index", ("INDEX_DTYPE",), layouts)) if p]
    if layout_problems:
        return problems + layout_problems
    extent_problems = [p for p in (_extent_problem(h5[name], name) for name in ("data", "index")) if p]
    if extent_problems:
        return problems + extent_problems
    try:
        entries = read_rows(h5["index"])
    except DamagedChunk as error:
        return problems + [str(error)]
    data = h5["data"]
    rows_stored = data.shape[0]
    if len(entries) == 0:
        return problems + ["the index is empty{}".format(
            ", so none of the {} rows of 'data' is reachable".format(rows_stored) if rows_stored else "")]
    dates = entries["date"].astype(np.int64)
    lines = entries["line_no"].astype(np.int64)
    sound_so_far = len(problems)

    _, valid_dates = _days(dates)
    bad = np.flatnonzero(~valid_dates)
    if len(bad):
        problems.append("index dates that are not dates: " + _examples(
            bad, lambda i: "entry {} has {}".format(i, dates[i])))
    bad = np.flatnonzero(np.diff(dates) <= 0) + 1
    if len(bad):
        problems.append("index dates not strictly ascending: " + _examples(
            bad, lambda i: "entry {} ({}) follows {}".format(i, dates[i], dates[i - 1])))
    if lines[0] != 0:
        problems.append("the first index entry's line_no is {}, not 0: the rows before it belong to no date".format(
            lines[0]))
    bad = np.flatnonzero(np.diff(lines) <= 0) + 1
    if len(bad):
        problems.append("line_no values not strictly ascending: " + _examples(
            bad, lambda i: "entry {} ({}) has {} after {}".format(i, dates[i], lines[i], lines[i - 1])))
    outside = np.flatnonzero(lines >= rows_stored)
    if len(outside):
        problems.append("line_no outside 'data' ({} rows): ".format(rows_stored) + _examples(
            outside, lambda i: "entry {} ({}) has {}".format(i, dates[i], lines[i])))

    try:
        raw_stamps = read_field(data, "datetime") if rows_stored else np.zeros(0, dtype=np.int64)
    except DamagedChunk as error:
        return problems + [str(error)]
    stamps, valid_stamps = decode_datetimes(raw_stamps)
    bad = np.flatnonzero(~valid_stamps)
    if len(bad):
        problems.append("bars whose datetime is not a time: " + _examples(
            bad, lambda i: "row {} has {}".format(i, raw_stamps[i])))
    bad = np.flatnonzero(np.diff(raw_stamps) <= 0) + 1
    if len(bad):
        problems.append("bars out of time order: " + _examples(
            bad, lambda i: "row {} ({}) is not after row {} ({})".format(
                i, _shown_stamp(stamps[i]), i - 1, _shown_stamp(stamps[i - 1]))))

    previous = np.concatenate([[0], dates[:-1]])
    if len(problems) == sound_so_far:
        # Sound in every other way, with entries that name a row before their
        # date's first bar: appended under another line_no rule.
        other_rule = entries_under_another_rule(dates, lines, raw_stamps)
        if other_rule is not None and len(other_rule):
            return problems + [other_rule_message(other_rule, dates, lines, stamps, repair_command)]

    # Each entry's first bar must be one of its date's bars.
    usable = np.flatnonzero((lines >= 0) & (lines < rows_stored) & valid_dates)
    usable = usable[valid_stamps[lines[usable]]]
    fits = belongs_to(stamps[lines[usable]], dates[usable], previous[usable])
    bad = usable[~fits]
    if len(bad):
        problems.append("index entries whose first bar belongs to another date: " + _examples(
            bad, lambda i: "entry {} ({}) starts at row {} ({})".format(
                i, dates[i], lines[i], _shown_stamp(stamps[lines[i]]))))

    # Its last bar too: the next date's night bars must not end up in its range.
    if len(lines) > 1 and (np.diff(lines) > 0).all() and lines[-1] < rows_stored:
        ends = lines[1:] - 1
        usable = np.flatnonzero(valid_dates[:-1] & valid_stamps[ends])
        fits = belongs_to(stamps[ends[usable]], dates[usable], previous[usable])
        bad = usable[~fits]
        if len(bad):
            problems.append("index entries whose bars run into another date: " + _examples(
                bad, lambda i: "entry {} ({}) ends at row {} ({})".format(
                    i, dates[i], ends[i], _shown_stamp(stamps[ends[i]]))))

    # Bars past the last date's bars are what an interrupted append leaves;
    # the next update cuts them.
    if len(problems) == sound_so_far and lines[-1] < rows_stored:
        tail = slice(int(lines[-1]), rows_stored)
        fits = belongs_to(stamps[tail], dates[-1], previous[-1])
        if not fits.all():
            start = int(lines[-1]) + int(np.argmin(fits))
            problems.append("{} rows from row {} ({}) on come after the last indexed date {}: left by an "
                            "interrupted update, which the next update removes".format(
                                rows_stored - start, start, _shown_stamp(stamps[start]), dates[-1]))
    return problems


def _shown_stamp(stamp):
    return str(np.datetime64(stamp, "s")).replace("T", " ")


def _is_date_name(name):
    if len(name) != 8 or not name.isdigit():
        return False
    _, valid = _days([int(name)])
    return bool(valid[0])


def _day_stamps(h5, name, tick_layout):
    """The date and time fields of a stored day, or the problem that stops
    them from being read."""
    import h5py

    day = h5[name]
    if not isinstance(day, h5py.Dataset):
        return "{!r} is not a dataset".format(name)
    if day.ndim != 1 or day.dtype != tick_layout:
        return "{!r} does not hold tick records: {}".format(
            name, "it has {} dimensions".format(day.ndim) if day.ndim != 1
            else _layout_difference(day.dtype, tick_layout))
    extent = _extent_problem(day, name)
    if extent:
        return extent
    if day.shape[0] == 0:
        return "{!r} holds no ticks".format(name)
    return read_rows(day)[["date", "time"]]


def check_tick_file(h5, tick_layout):
    """The problems of an open tick file, as messages."""
    problems = []
    previous = 0
    for name in sorted(h5.keys()):
        if TEMPORARY_MEMBER.match(name):
            problems.append("{!r} is left from an interrupted update; the next update of this instrument puts it "
                            "right".format(name))
            continue
        if not _is_date_name(name):
            problems.append("member {!r} is not named after a trading date (YYYYMMDD)".format(name))
            continue
        try:
            records = _day_stamps(h5, name, tick_layout)
        except DamagedChunk as error:
            records = str(error)
        except (OSError, KeyError, ValueError, TypeError, RuntimeError, MemoryError) as error:
            # One unreadable day says nothing of the others: each is checked,
            # so a day's damage reads the same whatever happens to the rest.
            records = "{!r} cannot be read: {}".format(name, describe_error(error))
        if isinstance(records, str):
            problems.append(records)
            continue
        raw = records["date"].astype(np.int64) * 1000000000 + records["time"].astype(np.int64)
        stamps, valid = decode_datetimes(raw)
        if not valid.all():
            problems.append("{!r}: ticks whose date or time is not valid: {}".format(name, _examples(
                np.flatnonzero(~valid), lambda i: "tick {} has {} {}".format(
                    i, records["date"][i], records["time"][i]))))
        else:
            bad = np.flatnonzero(np.diff(raw) < 0) + 1
            if len(bad):
                problems.append("{!r}: ticks out of time order: {}".format(name, _examples(
                    bad, lambda i: "tick {} ({}) comes before tick {}".format(i, _shown_stamp(stamps[i]), i - 1))))
            fits = belongs_to(stamps, int(name), previous)
            if not fits.all():
                bad = np.flatnonzero(~fits)
                problems.append("{!r}: {} ticks belong to another date, first tick {} at {}".format(
                    name, len(bad), bad[0], _shown_stamp(stamps[bad[0]])))
        previous = int(name)
    return problems


def _leftover_advice(path, pid):
    """What to do about a new file that a stopped update left half-built."""
    match = TEMPORARY_FILE.match(os.path.basename(path))
    final = os.path.join(os.path.dirname(path), match.group("name"))
    if match.group("kind") != "partial":
        # A rebuild or repair that was stopped: the file it was to replace is whole.
        return "left by an interrupted {} (process {}) of {}, which is as it was; nothing reads it: delete " \
               "it".format(match.group("kind"), pid, os.path.basename(final))
    message = "left by an interrupted update (process {}) while it built {}; nothing reads it".format(
        pid, os.path.basename(final))
    # Only the update that builds the file anew clears these away; one that
    # appends to the file never looks for them.
    if os.path.exists(final):
        return message + ", and no update removes it: delete it"
    return message + ": delete it, or leave it, the next update of this instrument removes it"


def verify_store(store, quiet=False, verbose=False):
    """Checks every file of the store; returns the problems, each with its path
    (errors of unreadable files in full when `verbose`)."""
    from tarnwick_mod_osmerine_data.data_sources.data_store import H5TicksLoader

    found = scan(store)
    layouts = _layout_names()
    problems, notes = [], []
    for path in found.temporaries:
        match = TEMPORARY_FILE.match(os.path.basename(path))
        pid = int(match.group("pid"))
        host = other_host(match)
        if host is not None:
            notes.append(Problem(path, "being written on {} by process {}, or left there by an interrupted run: "
                                       "this host cannot tell; once nothing runs on {}, delete it".format(
                                           host, pid, host)))
        elif not writer_gone(match):
            notes.append(Problem(path, "being written by the running process {}".format(pid)))
        else:
            problems.append(Problem(path, _leftover_advice(path, pid)))
    for candidate in _progress(found.candidates, quiet, "verify"):
        try:
            with open_for_reading(candidate.path) as h5:
                category = candidate.category or _direct_category(found.store, set(h5.keys()))
                if category == TICKS:
                    messages = check_tick_file(h5, np.dtype(H5TicksLoader.DTYPES))
                else:
                    messages = check_minbar_file(h5, category, layouts, "python -m tarnwick_vida repair {} {}".format(
                        found.store, os.path.basename(candidate.path)[:-len(".h5")]))
        except (OSError, KeyError, ValueError, TypeError, RuntimeError, MemoryError) as error:
            messages = ["cannot be read: {}".format(describe_error(error, verbose))]
        problems.extend(Problem(candidate.path, message) for message in messages)
    return Verification(found.store, len(found.candidates), problems, notes)
