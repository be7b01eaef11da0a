"""Trading calendar of the simulated market: weekdays less a fixed set of holidays.

Holiday rules, the same for every year of the calendar (2005 to 2035):
- New Year: 1 January; when it falls on a Saturday or Sunday, the Monday after it too.
- Spring Festival: Monday to Friday of the week that starts on the first Monday
  on or after 1 February.
- May Day: 1 to 3 May.
- National Day: 1 to 7 October.

A commodity night session belongs to the next trading date and runs on the evening
of the trading date before it; a trading date whose break since the previous one is
longer than a weekend (more than three calendar days) has no night session.
"""
import datetime

import numpy as np

FIRST_DAY = datetime.date(2005, 1, 1)
LAST_DAY = datetime.date(2035, 12, 31)
FIRST_NUMBER = 20050101
LAST_NUMBER = 20351231

# A weekend break is Friday to Monday: three days. Anything longer drops the night session.
_LONGEST_BREAK_WITH_NIGHT = 3


def holidays_of_year(year):
    """The set of holiday dates of `year` (weekends not included unless a rule names them)."""
    days = set()
    new_year = datetime.date(year, 1, 1)
    days.add(new_year)
    if new_year.weekday() >= 5:
        days.add(new_year + datetime.timedelta(days=7 - new_year.weekday()))
    first_feb = datetime.date(year, 2, 1)
    monday = first_feb + datetime.timedelta(days=(7 - first_feb.weekday()) % 7)
    days.update(monday + datetime.timedelta(days=i) for i in range(5))
    days.update(datetime.date(year, 5, d) for d in (1, 2, 3))
    days.update(datetime.date(year, 10, d) for d in range(1, 8))
    return days


def is_trading_day(day):
    return day.weekday() < 5 and day not in holidays_of_year(day.year)


class TradingCalendar:
    """All trading dates of the calendar, with vectorised look-ups by date number.

    Positions in `days` are the "calendar indices" that the rest of the simulation
    keys its per-day data by.
    """

    def __init__(self):
        every_day = np.arange(np.datetime64(FIRST_DAY), np.datetime64(LAST_DAY) + 1)
        ordinals = every_day.astype(np.int64)
        weekday = (ordinals + 3) % 7  # 1970-01-01 was a Thursday; Monday is 0
        holidays = sorted(d for y in range(FIRST_DAY.year, LAST_DAY.year + 1)
                          for d in holidays_of_year(y))
        is_holiday = np.isin(every_day, np.array(holidays, dtype="datetime64[D]"))
        self.days = every_day[(weekday < 5) & ~is_holiday]
        self.ordinals = self.days.astype(np.int64)
        years = self.days.astype("datetime64[Y]").astype(np.int64) + 1970
        months = self.days.astype("datetime64[M]").astype(np.int64) % 12 + 1
        mdays = (self.days - self.days.astype("datetime64[M]")).astype(np.int64) + 1
        self.numbers = years * 10000 + months * 100 + mdays
        breaks = np.diff(self.ordinals, prepend=self.ordinals[0] - 99)
        self.has_night = breaks <= _LONGEST_BREAK_WITH_NIGHT

    def __len__(self):
        return len(self.days)

    def index_on_or_after(self, number):
        """Index of the first trading date >= number (len(self) when there is none)."""
        return int(np.searchsorted(self.numbers, number, side="left"))

    def index_on_or_before(self, number):
        """Index of the last trading date <= number (-1 when there is none)."""
        return int(np.searchsorted(self.numbers, number, side="right")) - 1

    def index_of(self, number):
        """Index of `number` if it is a trading date, else None."""
        i = self.index_on_or_after(number)
        if i < len(self.numbers) and self.numbers[i] == number:
            return i
        return None

    def date(self, index):
        return self.days[index].item()


CALENDAR = TradingCalendar()
