"""Minute-bar indexes written under another line_no rule, and their repair.

This store's index entries name the row of their date's first bar. Stores
written elsewhere may hold appended entries offset from that rule, such as the
previous entry's line_no + 1. Updates extend such files (they find where to
resume by timestamp), but readers would attribute bars to the wrong dates, so
`repair` rewrites the index to the first-bar rule: through a temporary file
beside the old one, renamed into place under the file's lock.
"""
import os
from typing import NamedTuple

import numpy as np

from tarnwick_vida import store_files
from tarnwick_vida.chunks import read_field, read_rows
from tarnwick_vida.reader import _days, _shown_date, belongs_to, decode_datetimes, session_days


class RepairError(ValueError):
    """A file whose index cannot be rewritten from its bars."""


class Repaired(NamedTuple):
    path: str
    entries: int  # entries in the index
    rewritten: int  # entries whose line_no changed (0: already first-bar)


def entries_under_another_rule(dates, lines, raw_stamps):
    """Positions of the index entries that name a row before their date's first
    bar, or None when the index is wrong in another way (damaged).

    `lines` must be ascending from 0 and inside the bars, `raw_stamps` the bars'
    datetimes in time order. A date's first bar is the first one past the
    previous date's session (a night session counts towards the next day). The
    rule recognised is the one earlier versions wrote: each appended batch
    offset from the previous entry's line_no + 1. The first entry, which
    creation wrote, names row 0 under every rule.
    """
    dates = np.asarray(dates, dtype=np.int64)
    lines = np.asarray(lines, dtype=np.int64)
    stamps, valid = decode_datetimes(np.asarray(raw_stamps, dtype=np.int64))
    if not valid.all() or len(dates) == 0:
        return None
    sessions, _ = session_days(stamps)
    days, _ = _days(dates)
    firsts = np.concatenate([[0], np.searchsorted(sessions, days[:-1], side="right")]).astype(np.int64)
    if (firsts >= len(stamps)).any():
        return None
    previous = np.concatenate([[0], dates[:-1]])
    if not belongs_to(stamps[firsts], dates, previous).all():
        return None  # a date without bars of its own
    offsets = firsts - lines
    if offsets[0] != 0 or (offsets < 0).any():
        return None
    misplaced = np.flatnonzero(offsets)
    # Each entry named too early either opens an appended batch (at the row
    # after the previous entry's) or lies as far off as the entry before it
    # (the rest of its batch). Entries this store's updates wrote since name
    # first bars.
    opens_batch = lines[misplaced] == lines[misplaced - 1] + 1
    same_batch = offsets[misplaced] == offsets[misplaced - 1]
    if not (opens_batch | same_batch).all():
        return None
    return misplaced


def other_rule_message(misplaced, dates, lines, stamps, repair_command):
    """verify's line for a file with entries under another rule."""
    first = int(misplaced[0])
    return ("index written under another line_no rule: {} of {} entries name a row before their date's first "
            "bar (entry {} ({}) names row {}, {}); updates extend the file, but reads of those dates are wrong "
            "until `{}` rewrites the index".format(
                len(misplaced), len(dates), first, dates[first], lines[first],
                str(np.datetime64(stamps[lines[first]], "s")).replace("T", " "), repair_command))


def bar_trading_dates(raw_stamps, category, trading_dates=None):
    """The trading date (YYYYMMDD) of each bar: for equities its calendar date;
    for derivatives the first trading date on or after its session's day (a
    night session belongs to the next trading date), from `trading_dates`, a
    function (start, end) -> the client's trading dates."""
    raw_stamps = np.asarray(raw_stamps, dtype=np.int64)
    stamps, valid = decode_datetimes(raw_stamps)
    if not valid.all():
        bad = int(np.argmin(valid))
        raise RepairError("row {} has the datetime {}, which is not a time".format(bad, raw_stamps[bad]))
    if category == "equities":
        return raw_stamps // 1000000000
    sessions, _ = session_days(stamps)
    first, last = sessions.min(), sessions.max()
    # A night session before a long holiday belongs to a date some days on.
    calendar = trading_dates(_date_number(first), _date_number(last + np.timedelta64(31, "D")))
    calendar = np.array(sorted(np.datetime64(day, "D") for day in calendar), dtype="datetime64[D]")
    positions = np.searchsorted(calendar, sessions, side="left")
    if (positions >= len(calendar)).any():
        bad = int(np.argmax(positions >= len(calendar)))
        raise RepairError("the client has no trading date on or after {} for row {}".format(sessions[bad], bad))
    chosen = calendar[positions]
    return np.array([_date_number(day) for day in chosen], dtype=np.int64)


def _date_number(day):
    text = str(np.datetime64(day, "D"))
    return int(text.replace("-", ""))


def first_bar_lines(stored_dates, bar_dates):
    """line_no of each stored date under the first-bar rule, from the bars' own
    trading dates. Rows past the last stored date (left by an interrupted
    append of an earlier version) stay uncovered, as the update expects."""
    stored_dates = np.asarray(stored_dates, dtype=np.int64)
    bar_dates = np.asarray(bar_dates, dtype=np.int64)
    starts = np.flatnonzero(np.r_[True, bar_dates[1:] != bar_dates[:-1]])
    found = bar_dates[starts]
    if (np.diff(found) <= 0).any():
        bad = int(np.argmax(np.diff(found) <= 0)) + 1
        raise RepairError("the bars' trading dates are not in order: row {} has {} after {}".format(
            starts[bad], found[bad], found[bad - 1]))
    tail = found > stored_dates[-1]
    if not np.array_equal(found[~tail], stored_dates):
        missing = sorted(set(stored_dates.tolist()) - set(found.tolist()))
        extra = sorted(set(found[~tail].tolist()) - set(stored_dates.tolist()))
        raise RepairError("its bars' trading dates differ from its index's ({}): rebuild the instrument".format(
            "; ".join(part for part in (
                "no bars for {}".format(", ".join(_shown_date(d) for d in missing[:3])) if missing else "",
                "bars of {}, which has no entry".format(", ".join(_shown_date(d) for d in extra[:3]))
                if extra else "") if part)))
    return starts[~tail]


def _new_index(h5, category, trading_dates):
    entries = read_rows(h5["index"])
    if len(entries) == 0:
        raise RepairError("its index is empty")
    raw_stamps = read_field(h5["data"], "datetime")
    bar_dates = bar_trading_dates(raw_stamps, category, trading_dates)
    lines = first_bar_lines(entries["date"], bar_dates)
    new = entries.copy()
    new["line_no"] = lines
    return entries, new


def repair_file(path, category, trading_dates=None):
    """Rewrites the index of the minute-bar file `path` to the first-bar rule.

    `category` is the file's folder ("equities", "future", "option");
    `trading_dates` (start, end) -> dates is the client's calendar, needed for
    derivatives. A file already under the first-bar rule is left untouched.
    """
    import h5py

    directory, name = os.path.split(os.path.abspath(path))
    temporary = os.path.join(directory, ".{}.repair-{}".format(name, os.getpid()))
    with store_files.writing(path):
        # This process holds the file's lock: HDF5's own lock would refuse it.
        with h5py.File(path, "r", locking=False) as source:
            old, new = _new_index(source, category, trading_dates)
            rewritten = int((old["line_no"] != new["line_no"]).sum())
            if not rewritten:
                return Repaired(path, len(old), 0)
            fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
            os.close(fd)
            try:
                with h5py.File(temporary, "w") as target:
                    for key, value in source.attrs.items():
                        target.attrs[key] = value
                    for member in source:
                        if member != "index":
                            source.copy(source[member], target, name=member)
                    index = source["index"]
                    target.create_dataset("index", data=new, maxshape=(None,), chunks=index.chunks or True,
                                          compression=index.compression, compression_opts=index.compression_opts,
                                          shuffle=index.shuffle)
                if store_files.durable():
                    store_files.sync_file(temporary)
            except BaseException:
                os.unlink(temporary)
                raise
        try:
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
        if store_files.durable():
            store_files.sync_directory(path)
    return Repaired(path, len(old), rewritten)


def index_rule_of(path):
    """The positions of the entries of `path` under another rule (empty: all
    name first bars), or None when the index is damaged in another way."""
    with store_files.open_for_reading(path) as h5:
        entries = read_rows(h5["index"])
        rows = h5["data"].shape[0]
        if len(entries) == 0:
            return None
        dates = entries["date"].astype(np.int64)
        lines = entries["line_no"].astype(np.int64)
        if lines[0] != 0 or (np.diff(lines) <= 0).any() or lines[-1] >= rows or (np.diff(dates) <= 0).any():
            return None
        return entries_under_another_rule(dates, lines, read_field(h5["data"], "datetime"))
