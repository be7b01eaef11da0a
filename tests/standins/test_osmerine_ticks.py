import datetime

import h5py
import numpy as np
import pytest

from tarnwick_mod_osmerine_data.data_sources.data_store import (H5TicksLoader, date_to_number,
                                                                 time_to_number)

Loader = H5TicksLoader


def test_columns_and_record_fields_correspond():
    assert len(Loader.COLUMNS) == len(Loader.DTYPES.names) == len(set(Loader.COLUMNS))
    assert list(Loader.DTYPES.names) == list(Loader.COLUMNS)
    assert {"date", "time", "open_interest"} <= set(Loader.COLUMNS)
    sizes = [Loader.DTYPES.fields[name][0].itemsize for name in Loader.DTYPES.names]
    assert Loader.DTYPES.itemsize == sum(sizes)  # packed
    assert all(Loader.DTYPES.fields[name][0].str[0] in "<|" for name in Loader.DTYPES.names)


def test_scaled_fields_are_stored_columns():
    assert len(Loader.FIELDS) > 0
    for triple in Loader.FIELDS:
        name, _, scale = triple
        assert len(triple) == 3 and name in Loader.COLUMNS
        assert round(float(scale)) == 10000  # stored prices are price x 10000
        assert Loader.DTYPES.fields[name][0].kind == "i"


@pytest.mark.parametrize("order_book_id", ["600000.XSHG", "000300.XSHG", "CU2405", "IF2404"])
def test_every_column_is_in_the_prepared_table(velquo_default, order_book_id):
    table = velquo_default.get_price(order_book_id, 20240315, 20240315, frequency="tick",
                                     adjust_type="none")
    available = set(table.columns) | {"date", "time", "open_interest"}
    assert set(Loader.COLUMNS) <= available


def test_scaled_prices_fit_their_integers():
    """Any price of any seed, limits and book levels included, x scale fits its field."""
    from velquo.sim.calendar import CALENDAR
    from velquo.sim.market import Market
    from velquo.sim.paths import PRICE_SPREAD
    from velquo.sim.settings import Settings

    market = Market(Settings(universe_size=2, history_start=20050104, today=20351231))
    bound = 0.0
    for model in market.universe.models.values():
        if model.type == "Option":  # priced off the underlying, well below it
            continue
        ceiling = model.base_price * np.exp(PRICE_SPREAD + abs(model.basis))
        closes = market.paths.closes(model, np.arange(len(CALENDAR)))
        assert closes.max() <= ceiling + model.tick, model.order_book_id
        bound = max(bound, ceiling * (1 + model.limit) + 5 * model.tick)
    assert bound > 150000  # copper's bound is in the sweep
    for name, _, scale in Loader.FIELDS:
        assert bound * float(scale) < np.iinfo(Loader.DTYPES.fields[name][0]).max, name


def tick_records(table):
    """One day's records as the tick store makes them: date/time, open_interest, COLUMNS, scales."""
    table = table.copy()
    table["date"] = table.index.map(date_to_number)
    table["time"] = table.index.map(time_to_number)
    if "open_interest" not in table.columns:
        table["open_interest"] = 0
    table = table[Loader.COLUMNS].copy()
    for name, _, scale in Loader.FIELDS:
        table[name] = table[name] * float(scale)
    return np.array([tuple(row) for row in table.values], dtype=Loader.DTYPES)


def alive_option(velquo, underlying, day="2024-03-15"):
    options = velquo.all_instruments("Option")
    alive = options[(options["underlying_order_book_id"] == underlying)
                    & (options["listed_date"] <= day) & (options["de_listed_date"] >= day)]
    return alive["order_book_id"].iloc[0]


@pytest.mark.parametrize("order_book_id", [
    "600000.XSHG",
    "CU2405",        # night ticks from the evening before, open interest
    "510050.XSHG",   # 0.001 ticks
    "000300.XSHG",   # no book
    "option on 510050.XSHG",  # 0.0001 ticks, the finest the record keeps
    "option on CU2404",
])
def test_round_trip(velquo_default, tmp_path, order_book_id):
    if order_book_id.startswith("option on "):
        order_book_id = alive_option(velquo_default, order_book_id.split()[-1])
    day = datetime.date(2024, 3, 15)
    table = velquo_default.get_price(order_book_id, day, day, frequency="tick", adjust_type="none")
    records = tick_records(table)
    path = tmp_path / "{}.h5".format(order_book_id)
    with h5py.File(path, "a") as h5:
        h5.create_dataset("20240315", data=records, chunks=True, shuffle=False, compression=9,
                          maxshape=(None,))
    loaded = Loader().load_day(str(path), 20240315)
    assert (loaded.index == table.index).all()
    assert list(loaded.columns) == [c for c in Loader.COLUMNS if c not in ("date", "time")]
    prices = {name for name, _, _ in Loader.FIELDS}
    for name in loaded.columns:
        original = table[name].to_numpy() if name in table.columns else np.zeros(len(table))
        if name in prices:
            # Stored as exact integers, price x 10000, despite the writer's truncation.
            assert np.array_equal(records[name], np.round(original * 10000).astype(np.int64)), name
        assert np.array_equal(loaded[name].to_numpy(), original), name
    if "open_interest" not in table.columns:
        assert (loaded["open_interest"] == 0).all()
    assert set(records["date"].tolist()) == {int(d.strftime("%Y%m%d")) for d in table.index.date}


@pytest.mark.parametrize("date", [20240315, "20240315", "2024-03-15", datetime.date(2024, 3, 15)])
def test_load_day_takes_date_forms_and_reports_missing_days(velquo_default, tmp_path, date):
    table = velquo_default.get_price("600000.XSHG", 20240315, 20240315, frequency="tick")
    records = tick_records(table)
    path = str(tmp_path / "600000.XSHG.h5")
    with h5py.File(path, "a") as h5:
        h5.create_dataset("20240315", data=records, chunks=True, maxshape=(None,))
    assert len(Loader().load_day(path, date)) == len(table)
    with pytest.raises(KeyError, match="20240318"):
        Loader().load_day(path, 20240318)
