"""Minute-bar session templates.

A template is the ordered list of bar slots of one trading date. Each slot is the
bar's end time as minutes after midnight of its anchor day: the trading date itself
for day-session slots, the previous trading date for night-session slots (which may
run past midnight, so their minutes can exceed 1440).
"""
import numpy as np


class Session:
    def __init__(self, name, day_ranges, night_ranges=()):
        self.name = name
        night = [m for r in night_ranges for m in _minutes(*r)]
        day = [m for r in day_ranges for m in _minutes(*r)]
        self.minutes = np.array(night + day, dtype=np.int64)
        self.is_night = np.array([True] * len(night) + [False] * len(day))
        self.n_night = len(night)
        self.n_day = len(day)
        self.n_slots = len(self.minutes)


def _minutes(start, end):
    """Bar end times in (start, end], as minutes; an end before start runs past midnight."""
    s = _parse(start)
    e = _parse(end)
    if e <= s:
        e += 24 * 60
    return list(range(s + 1, e + 1))


def _parse(text):
    hours, minutes = text.split(":")
    return int(hours) * 60 + int(minutes)


EQUITY = Session("equity", [("09:30", "11:30"), ("13:00", "15:00")])
INDEX_FUTURE = Session("index_future", [("09:30", "11:30"), ("13:00", "15:00")])
_COMMODITY_DAY = [("09:00", "10:15"), ("10:30", "11:30"), ("13:30", "15:00")]
COMMODITY = Session("commodity", _COMMODITY_DAY)
NIGHT_2300 = Session("night_2300", _COMMODITY_DAY, [("21:00", "23:00")])
NIGHT_0100 = Session("night_0100", _COMMODITY_DAY, [("21:00", "01:00")])
NIGHT_0230 = Session("night_0230", _COMMODITY_DAY, [("21:00", "02:30")])
