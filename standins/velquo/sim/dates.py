"""Date values as the client accepts them, reduced to YYYYMMDD date numbers."""
import datetime
import re

import numpy as np

_DASHED = re.compile(r"^(\d{4})-(\d{2})-(\d{2})$")


def to_date_number(value, what="date"):
    """Return `value` as an int YYYYMMDD.

    Accepts YYYYMMDD ints, "YYYYMMDD" and "YYYY-MM-DD" texts, and
    date/datetime/pandas Timestamp/numpy.datetime64 values.
    """
    if isinstance(value, datetime.date):  # datetime and pandas Timestamp too
        if value != value:  # pandas NaT is a datetime subclass that is unequal to itself
            raise ValueError("{} is not a date: {!r}".format(what, value))
        return value.year * 10000 + value.month * 100 + value.day
    if isinstance(value, (bool, np.bool_)):
        raise TypeError("{} must be a date, not a bool".format(what))
    if isinstance(value, (int, np.integer)):
        return _checked(int(value), value, what)
    if isinstance(value, str):
        text = value.strip()
        if len(text) == 8 and text.isdigit():
            return _checked(int(text), value, what)
        match = _DASHED.match(text)
        if match:
            return _checked(int("".join(match.groups())), value, what)
        raise ValueError("{} must be YYYYMMDD or YYYY-MM-DD, got {!r}".format(what, value))
    if isinstance(value, np.datetime64):
        if np.isnat(value):
            raise ValueError("{} is not a date: {!r}".format(what, value))
        day = value.astype("datetime64[D]").item()
        return day.year * 10000 + day.month * 100 + day.day
    raise TypeError("{} must be a YYYYMMDD int, a date text or a date value, got {}".format(
        what, type(value).__name__))


def _checked(number, original, what):
    try:
        datetime.date(number // 10000, number // 100 % 100, number % 100)
    except ValueError:
        raise ValueError("{} is not a valid YYYYMMDD date: {!r}".format(what, original)) from None
    return number


def number_to_date(number):
    return datetime.date(number // 10000, number // 100 % 100, number % 100)


def number_to_text(number):
    """YYYYMMDD -> "YYYY-MM-DD", the form the instrument tables use."""
    return "{:04d}-{:02d}-{:02d}".format(number // 10000, number // 100 % 100, number % 100)
