import json

import numpy as np
import pandas as pd
import pytest

from tarnwick.const import INSTRUMENT_TYPE

TYPE_TEXTS = ["CS", "Future", "ETF", "LOF", "INDX", "Option", "Convertible"]
TEXT_COLUMNS = ["order_book_id", "symbol", "type", "underlying_symbol",
                "underlying_order_book_id", "listed_date", "de_listed_date", "exchange"]


def test_every_operation_needs_init_in_its_own_process(run_python):
    out = run_python("""
import json, velquo
calls = {
    "all_instruments": lambda: velquo.all_instruments(),
    "instruments": lambda: velquo.instruments("600000.XSHG"),
    "get_next_trading_date": lambda: velquo.get_next_trading_date(20240102),
    "get_trading_dates": lambda: velquo.get_trading_dates(20240102, 20240105),
    "get_price": lambda: velquo.get_price("600000.XSHG", 20240102, 20240102),
}
seen = {}
for name, call in calls.items():
    try:
        call()
        seen[name] = "no error"
    except velquo.NotInitializedError as error:
        seen[name] = [isinstance(error, RuntimeError), str(error)]
velquo.init()
seen["after init"] = len(velquo.all_instruments()) > 0
print(json.dumps(seen))
""")
    seen = json.loads(out)
    assert seen.pop("after init") is True
    assert len(seen) == 5
    for name, outcome in seen.items():
        assert outcome == [True, "velquo.init() has not been called in this process"], name


@pytest.mark.parametrize("variable, value", [
    ("VELQUO_SEED", "abc"),
    ("VELQUO_SEED", "-1"),
    ("VELQUO_UNIVERSE_SIZE", "0"),
    ("VELQUO_UNIVERSE_SIZE", "1.5"),
    ("VELQUO_HISTORY_START", "2023-01-03"),
    ("VELQUO_HISTORY_START", "20040105"),  # before the calendar
    ("VELQUO_TODAY", "20241332"),
    ("VELQUO_TODAY", "20221230"),  # before the default history start
])
def test_bad_settings_name_the_variable(start_velquo, variable, value):
    with pytest.raises(ValueError, match=variable):
        start_velquo(**{variable[len("VELQUO_"):].lower(): value})


def test_failed_init_leaves_the_client_uninitialised(start_velquo):
    velquo = start_velquo()
    with pytest.raises(ValueError):
        start_velquo(today="tomorrow")
    with pytest.raises(velquo.NotInitializedError):
        velquo.all_instruments()


def test_init_again_rereads_settings(start_velquo):
    before = start_velquo(today=20240131).all_instruments()
    after = start_velquo(today=20250331).all_instruments()
    assert "000005.XSHE" not in set(before["order_book_id"])  # lists on 2025-03-03
    assert "000005.XSHE" in set(after["order_book_id"])


def test_instrument_table_shape(velquo_default):
    table = velquo_default.all_instruments()
    assert set(TEXT_COLUMNS) <= set(table.columns)
    assert table["order_book_id"].is_unique
    assert sorted(table["type"].unique()) == sorted(TYPE_TEXTS)
    for column in TEXT_COLUMNS:
        assert table[column].map(type).eq(str).all(), column
    assert (table["listed_date"] <= "2024-12-31").all()


@pytest.mark.parametrize("kind", TYPE_TEXTS)
def test_type_filter_takes_texts_and_enum_members(velquo_default, kind):
    by_text = velquo_default.all_instruments(kind)
    by_member = velquo_default.all_instruments(INSTRUMENT_TYPE(kind))
    assert len(by_text) > 0
    assert (by_text["type"] == kind).all()
    pd.testing.assert_frame_equal(by_text, by_member)
    everything = velquo_default.all_instruments()
    assert len(by_text) == (everything["type"] == kind).sum()


@pytest.mark.parametrize("bad", ["Stock", "cs", 5])
def test_unknown_type_is_rejected(velquo_default, bad):
    with pytest.raises(ValueError, match="unknown instrument type"):
        velquo_default.all_instruments(bad)


def test_underlyings(velquo_default):
    table = velquo_default.all_instruments().set_index("order_book_id")
    futures = table[table["type"] == "Future"]
    options = table[table["type"] == "Option"]
    assert set(futures["underlying_symbol"]) == {"IF", "RB", "CU"}
    assert (futures.loc[futures["underlying_symbol"] == "IF", "underlying_order_book_id"]
            == "000300.XSHG").all()
    commodities = futures[futures["underlying_symbol"] != "IF"]
    assert (commodities["underlying_order_book_id"] == "").all()
    for symbol in ("IF", "RB", "CU"):
        assert (futures["underlying_symbol"] == symbol).sum() >= 6, symbol
    underlying_types = set(table.loc[options["underlying_order_book_id"], "type"])
    assert underlying_types == {"ETF", "Future"}
    stocks = table[table["type"] == "CS"]
    assert (stocks["underlying_symbol"] == "").all()
    assert (stocks["underlying_order_book_id"] == "").all()


@pytest.mark.parametrize("order_book_id, listed, de_listed, present", [
    ("600000.XSHG", "1999-11-10", "0000-00-00", True),
    ("000004.XSHE", "2023-06-15", "0000-00-00", True),   # lists inside the window
    ("600004.XSHG", "2010-03-15", "2024-05-20", True),   # delisted inside it, still listed
    ("501018.XSHG", "2016-06-29", "2024-03-29", True),
    ("113020.XSHG", "2018-06-28", "2024-06-28", True),   # a convertible that matured
    ("128100.XSHE", "2023-09-12", "0000-00-00", True),
    ("113001.XSHG", None, None, False),                  # matured before the window
    ("000003.XSHE", None, None, False),                  # delisted before the window
    ("000005.XSHE", None, None, False),                  # lists after today
    ("IF2401", "2023-11-20", "2024-01-19", True),        # third Friday of January
])
def test_listing_windows(velquo_default, order_book_id, listed, de_listed, present):
    table = velquo_default.all_instruments().set_index("order_book_id")
    assert (order_book_id in table.index) is present
    found = velquo_default.instruments(order_book_id)
    if not present:
        assert found is None
        return
    assert (found.listed_date, found.de_listed_date) == (listed, de_listed)
    assert table.loc[order_book_id, "listed_date"] == listed


def test_instruments_record(velquo_default):
    future = velquo_default.instruments("CU2405")
    assert (future.order_book_id, future.type, future.underlying_symbol) == (
        "CU2405", "Future", "CU")
    assert future.type == INSTRUMENT_TYPE.FUTURE
    assert (future.exchange, future.underlying_order_book_id) == ("SHFE", "")
    assert velquo_default.instruments("NOPE") is None
    convertible = velquo_default.instruments("128100.XSHE")
    assert (convertible.type, convertible.maturity_date) == ("Convertible", "2029-09-12")
    found = velquo_default.instruments(["510050.XSHG", "NOPE"])
    assert found[0].type == INSTRUMENT_TYPE.ETF and found[1] is None


def test_futures_options_pair_calls_and_puts(velquo_default):
    options = velquo_default.all_instruments("Option")
    on_contract = options[options["underlying_order_book_id"] == "CU2405"]
    assert sorted(on_contract["option_type"]) == ["C", "P"]
    strike = on_contract["strike_price"].iloc[0]
    assert (on_contract["strike_price"] == strike).all() and strike % 1000 == 0
    assert sorted(on_contract["order_book_id"]) == [
        "CU2405C{}".format(int(strike)), "CU2405P{}".format(int(strike))]
    option = velquo_default.instruments(on_contract["order_book_id"].iloc[0])
    assert option.type == INSTRUMENT_TYPE.OPTION
    assert option.de_listed_date < velquo_default.instruments("CU2405").de_listed_date


def test_option_strikes_and_ids_stay_within_their_grid(velquo_default):
    options = velquo_default.all_instruments("Option")
    etf = options[options["underlying_order_book_id"] == "510050.XSHG"]
    assert etf["order_book_id"].str.fullmatch(r"9\d{7}").all()
    steps = etf["strike_price"].to_numpy() / 0.05
    assert np.allclose(steps, np.round(steps))
    assert set(options["option_type"]) == {"C", "P"}


def test_universe_summary_counts_the_bars_the_client_delivers(velquo_default):
    from velquo.sim import universe_summary
    from velquo.sim.settings import Settings

    summary = universe_summary(Settings())
    per_type = summary["per_type"]
    assert sorted(per_type.index) == sorted(TYPE_TEXTS)
    delivered = {}
    table = velquo_default.all_instruments()
    for order_book_id, kind in zip(table["order_book_id"], table["type"]):
        bars = velquo_default.get_price(order_book_id, start_date=20050104, end_date=29991231,
                                        frequency="1m", adjust_type="none", expect_df=True)
        delivered[kind] = delivered.get(kind, 0) + len(bars)
    assert delivered == per_type["minute_bars"].to_dict()
    assert summary["minute_bars"] == sum(delivered.values()) <= 5000000
    assert summary["instruments"] == len(table)
