import datetime
import pickle

import numpy as np
import pandas as pd
import pytest

from tarnwick.const import INSTRUMENT_TYPE
from tarnwick.utils.datetime_func import convert_dt_to_int
from tarnwick_mod_osmerine_data.data_sources.data_store import date_to_number, time_to_number

USED = {"CS": "CS", "FUTURE": "Future", "ETF": "ETF", "LOF": "LOF", "INDX": "INDX",
        "OPTION": "Option", "CONVERTIBLE": "Convertible"}


@pytest.mark.parametrize("name, text", sorted(USED.items()))
def test_members_equal_and_hash_like_their_texts(name, text):
    member = getattr(INSTRUMENT_TYPE, name)
    assert member == text and text == member
    assert hash(member) == hash(text)
    assert text in {member} and member in {text}
    assert {text: 1}[member] == 1 and {member: 1}[text] == 1
    assert INSTRUMENT_TYPE(text) is member
    assert pickle.loads(pickle.dumps(member)) is member


def test_every_member_hashes_like_its_text():
    # Names and texts differ for most members, so a hash by name would show here.
    assert all(hash(m) == hash(m.value) for m in INSTRUMENT_TYPE)


def test_pandas_isin_matches_both_ways():
    texts = pd.Series(["CS", "Future", "ETF", "Option", "Repo"])
    assert texts.isin([INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.FUTURE]).tolist() == [
        True, True, False, False, False]
    members = pd.Series([INSTRUMENT_TYPE.OPTION, INSTRUMENT_TYPE.CONVERTIBLE, INSTRUMENT_TYPE.ETF])
    assert members.isin(["Option", "ETF"]).tolist() == [True, False, True]
    many = pd.Series(["Future"] * 2000 + ["CS"])  # large enough for pandas' hash-table path
    assert many.isin([INSTRUMENT_TYPE.FUTURE]).sum() == 2000


def test_client_type_texts_are_members(velquo_default):
    types = set(velquo_default.all_instruments()["type"])
    assert types == set(USED.values())
    assert all(INSTRUMENT_TYPE(t) == t for t in types)
    ins = velquo_default.instruments("510050.XSHG")
    assert ins.type in (INSTRUMENT_TYPE.CS, INSTRUMENT_TYPE.ETF)


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2024, 1, 2, 9, 31), 20240102093100000),
    (datetime.datetime(2005, 1, 4, 21, 1, 3, 999999), 20050104210103999),
    (pd.Timestamp("2024-02-16 00:01:00"), 20240216000100000),
    (datetime.datetime(2999, 12, 31, 23, 59, 59, 500000), 29991231235959500),
])
def test_convert_dt_to_int(value, expected):
    result = convert_dt_to_int(value)
    assert result == expected and type(result) is int
    assert result < 2 ** 63


def test_convert_dt_to_int_rejects_dates_without_time():
    with pytest.raises(TypeError, match="datetime"):
        convert_dt_to_int(20240102)


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2024, 1, 2, 9, 31), 20240102),
    (datetime.date(2024, 2, 29), 20240229),
    (pd.Timestamp("2024-02-16 00:01:00"), 20240216),
    (np.datetime64("2024-03-15T21:00:03"), 20240315),
    (np.datetime64("2024-03-15"), 20240315),
    (20240102, 20240102),
    (np.int64(20240102), 20240102),
    ("20240102", 20240102),
    ("2024-01-02", 20240102),
])
def test_date_to_number(value, expected):
    result = date_to_number(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value, error", [
    (pd.NaT, ValueError),
    (np.datetime64("NaT"), ValueError),
    ("2024/01/02", ValueError),
    ("20241301", ValueError),
    (20240230, ValueError),
    (True, TypeError),
    (2024.5, TypeError),
    (None, TypeError),
])
def test_date_to_number_rejects(value, error):
    with pytest.raises(error, match="date_to_number"):
        date_to_number(value)


def test_date_numbers_of_a_client_column(velquo_default):
    bars = velquo_default.get_price("RB2405", start_date=20240108, end_date=20240108,
                                    frequency="1m", adjust_type="none", expect_df=True)
    numbers = bars["trading_date"].map(date_to_number)
    assert set(numbers) == {20240108}
    assert velquo_default.get_next_trading_date(numbers.iloc[0]) == datetime.date(2024, 1, 9)


@pytest.mark.parametrize("value, expected", [
    (datetime.datetime(2024, 1, 2, 9, 31, 3, 500000), 93103500),
    (pd.Timestamp("2024-02-16 00:01:00"), 100000),
    (datetime.time(15, 0), 150000000),
    (pd.Timestamp("2024-03-14 21:00:03"), 210003000),
    (np.datetime64("2024-03-14T23:59:59.999"), 235959999),
])
def test_time_to_number(value, expected):
    result = time_to_number(value)
    assert result == expected and type(result) is int


@pytest.mark.parametrize("value, error", [(pd.NaT, ValueError), ("09:31", TypeError),
                                          (datetime.date(2024, 1, 2), TypeError)])
def test_time_to_number_rejects(value, error):
    with pytest.raises(error, match="time_to_number"):
        time_to_number(value)


@pytest.mark.parametrize("convert", [date_to_number, time_to_number, convert_dt_to_int])
def test_index_map_gives_the_per_value_numbers(convert):
    # pandas' DatetimeIndex.map tries the whole index first, then each value.
    index = pd.date_range("2024-01-05 21:00:03", periods=50, freq="3h")
    mapped = index.map(convert)
    assert list(mapped) == [convert(t) for t in index]
    assert mapped.dtype == np.int64


@pytest.mark.parametrize("convert", [date_to_number, time_to_number])
def test_a_whole_index_with_missing_values_is_rejected(convert):
    with pytest.raises(ValueError, match="missing"):
        convert(pd.DatetimeIndex(["2024-01-02 09:31", None]))
