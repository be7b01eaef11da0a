"""Hostile client tables, generated: every bar or tick table ends its job with the
file the store's format rules give, or with a ValueError naming the instrument
and the store left byte for byte as it was. A small, fixed budget here;
bench/fuzz_tables.py runs a large one."""
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings

from helpers import make_bars, make_ticks
from table_fuzz import DAYS, REFUSED, RIGHT_FILE, bar_cases, check_bar_table, check_tick_table, tick_cases

BUDGET = settings(max_examples=40, deadline=None, derandomize=True, database=None,
                  suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])


@BUDGET
@given(bar_cases())
def test_a_hostile_bar_table_gives_the_right_file_or_a_clear_refusal(tmp_path_factory, case):
    order_book_id, stored_days, table = case
    _, problem = check_bar_table(order_book_id, stored_days, table, str(tmp_path_factory.mktemp("bars")))
    assert problem is None, "{} {}:\n{}".format(order_book_id, "extending" if stored_days else "new", problem)


@BUDGET
@given(tick_cases())
def test_a_hostile_tick_table_gives_the_right_day_or_a_clear_refusal(tmp_path_factory, case):
    order_book_id, stored_days, day, table = case
    _, problem = check_tick_table(order_book_id, stored_days, day, table, str(tmp_path_factory.mktemp("ticks")))
    assert problem is None, "{} day {} ({}):\n{}".format(order_book_id, day, "extending" if stored_days else "new",
                                                         problem)


def _bars(stamps, **changes):
    """CU2402's bars at `stamps` in the service's shape, with columns replaced as
    given. The clean store holds 20240101 to 20240103 by calendar date, the last
    date at rows 4 and 5 (09:31 and 09:32)."""
    stamps = pd.to_datetime(stamps)
    table = make_bars([20240104], per_day=len(stamps), open_interest=True).drop(columns=["trading_date"])
    for name, values in changes.items():
        table[name] = pd.Series(values, index=table.index, dtype=None if name == "open_interest" else object)
    table.index = pd.MultiIndex.from_arrays([["CU2402"] * len(table), stamps], names=["order_book_id", "datetime"])
    return table


THREE = ["2024-01-04 09:31", "2024-01-04 09:32", "2024-01-04 09:33"]


def _ticks(day, **changes):
    table = make_ticks(day, count=3)
    for name, values in changes.items():
        if name == "stamps":
            table.index = pd.DatetimeIndex(values, name="datetime")
        else:
            table[name] = pd.Series(values, index=table.index, dtype=object)
    return table


@pytest.mark.parametrize("stored_days, table, ending", [
    # The last stored day fetched again, now starting after its stored first bar
    # and not at a stored bar: which stored rows are that day's is ambiguous
    # (an index of another rule names an earlier row), so nothing is cut.
    (DAYS[:2], _bars(["2024-01-03 21:01", "2024-01-04 09:31"]), REFUSED),
    # The next day, whose first bar lies among the stored bars: the stored last
    # day must not lose its bars.
    (DAYS[:2], _bars(["2024-01-02 22:57", "2024-01-04 09:32", "2024-01-04 09:33"],
                     trading_date=[pd.Timestamp("2024-01-04")] * 3), REFUSED),
    # Missing values of every kind in a column of objects are NaN.
    ((), _bars(THREE, close=[None, pd.NA, pd.NaT]), RIGHT_FILE),
    ((), _bars(THREE, open=[1.0, "1.5", 2]), RIGHT_FILE),
    ((), _bars(THREE, open=[1.0, 10 ** 400, 2]), REFUSED),
    ((), _bars(THREE, open_interest=pd.array([2 ** 53 + 1, 2, 3], dtype="Int64")), RIGHT_FILE),
    ((), _bars(THREE, open_interest=pd.array([2 ** 53 + 1, None, 3], dtype="Int64")), REFUSED),
], ids=["last day again, from a later bar", "next day starting among the stored bars", "missing values",
        "number texts", "an int beyond floats", "nullable ints stay exact", "nullable int missing"])
def test_bar_tables_the_fuzzer_found(tmp_path, stored_days, table, ending):
    assert check_bar_table("CU2402", stored_days, table, str(tmp_path)) == (ending, None)


@pytest.mark.parametrize("table, ending", [
    (_ticks(20240104, stamps=pd.to_datetime(["2024-01-04 09:30:03", "2024-01-04 09:30:00",
                                              "2024-01-04 09:30:06"])), REFUSED),
    (_ticks(20240104, stamps=pd.to_datetime(["2024-01-04 09:30:03"] * 3)), RIGHT_FILE),
    (_ticks(20240104, volume=[pd.NA, 1, 2]), REFUSED),
    (_ticks(20240104, total_turnover=[pd.NA, 1, 10 ** 400]), REFUSED),
], ids=["out of time order", "one timestamp shared", "missing volume", "an int beyond floats"])
def test_tick_tables_the_fuzzer_found(tmp_path, table, ending):
    assert check_tick_table("000001.XSHE", DAYS[:2], 20240104, table, str(tmp_path)) == (ending, None)
