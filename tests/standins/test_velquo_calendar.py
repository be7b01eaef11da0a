import datetime

import numpy as np
import pandas as pd
import pytest

from velquo.sim.calendar import CALENDAR, holidays_of_year, is_trading_day


@pytest.mark.parametrize("day, trading", [
    ("2024-01-01", False),  # New Year, a Monday
    ("2023-01-02", False),  # New Year fell on Sunday: the Monday after is off
    ("2022-01-03", False),  # New Year fell on Saturday: the Monday after is off
    ("2023-01-03", True),
    ("2005-01-04", True),   # the first trading date of the calendar
    ("2024-02-05", False),  # Spring Festival week: from the first Monday on or after 1 Feb
    ("2024-02-09", False),
    ("2024-02-02", True),
    ("2024-02-12", True),
    ("2023-02-06", False),
    ("2023-02-03", True),
    ("2024-05-01", False),
    ("2024-05-03", False),
    ("2024-05-06", True),
    ("2024-10-01", False),
    ("2024-10-07", False),
    ("2024-10-08", True),
    ("2024-06-15", False),  # Saturday
    ("2024-06-14", True),
])
def test_holiday_rules(day, trading):
    date = datetime.date.fromisoformat(day)
    assert is_trading_day(date) is trading
    number = int(day.replace("-", ""))
    assert (CALENDAR.index_of(number) is not None) is trading


@pytest.mark.parametrize("year", range(2005, 2036))
def test_every_year_has_its_breaks(year):
    holidays = holidays_of_year(year)
    spring = [d for d in holidays if d.month == 2]
    assert len(spring) == 5 and {d.weekday() for d in spring} == set(range(5))
    assert {datetime.date(year, 10, d) for d in range(1, 8)} <= holidays
    days = CALENDAR.days[(CALENDAR.numbers // 10000) == year]
    assert 235 <= len(days) <= 252


def test_calendar_matches_rules_day_by_day():
    every_day = pd.date_range("2005-01-01", "2035-12-31", freq="D").date
    expected = [d for d in every_day if is_trading_day(d)]
    assert list(CALENDAR.days.astype(object)) == expected


@pytest.mark.parametrize("date, night", [
    (20240108, True),   # Monday: the session runs on Friday evening
    (20240110, True),
    (20240102, False),  # after New Year's Day: Friday to Tuesday is longer than a weekend
    (20240212, False),  # after the Spring Festival week (5 to 9 February 2024)
    (20241008, False),  # after National Day
    (20050104, False),  # nothing before the first trading date
])
def test_night_session_follows_breaks(date, night):
    assert CALENDAR.has_night[CALENDAR.index_of(date)] == night


def test_trading_dates_ascending_and_numbers_match_days():
    assert (np.diff(CALENDAR.ordinals) > 0).all()
    sample = CALENDAR.days[::97]
    numbers = [int(d.strftime("%Y%m%d")) for d in sample.astype(object)]
    assert numbers == CALENDAR.numbers[::97].tolist()


@pytest.mark.parametrize("value, expected", [
    (20240105, datetime.date(2024, 1, 8)),         # Friday -> Monday
    ("20240105", datetime.date(2024, 1, 8)),
    ("2024-01-05", datetime.date(2024, 1, 8)),
    (datetime.date(2024, 1, 6), datetime.date(2024, 1, 8)),     # from a Saturday
    (datetime.datetime(2024, 2, 2, 15, 0), datetime.date(2024, 2, 12)),  # over the Spring Festival
    (pd.Timestamp("2024-09-30"), datetime.date(2024, 10, 8)),
    (np.int64(20241231), datetime.date(2025, 1, 2)),  # past "today": the calendar goes on
])
def test_next_trading_date(velquo_default, value, expected):
    result = velquo_default.get_next_trading_date(value)
    assert type(result) is datetime.date
    assert result == expected


def test_next_trading_date_is_accepted_back_as_a_start(velquo_default):
    day = velquo_default.get_next_trading_date(20240628)
    bars = velquo_default.get_price("600000.XSHG", start_date=day, end_date=29991231,
                                    frequency="1m", adjust_type="none", expect_df=True)
    assert bars.index.levels[1][0] == pd.Timestamp("2024-07-01 09:31")


def test_next_trading_date_beyond_the_calendar(velquo_default):
    with pytest.raises(ValueError, match="no trading date after 20351231"):
        velquo_default.get_next_trading_date(20351231)


def test_trading_dates(velquo_default):
    assert velquo_default.get_trading_dates(20240927, "2024-10-09") == [
        datetime.date(2024, 9, 27), datetime.date(2024, 9, 30), datetime.date(2024, 10, 8),
        datetime.date(2024, 10, 9)]
