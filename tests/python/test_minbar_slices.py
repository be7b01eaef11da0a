"""A new minute-bar file built from a year of bars at a time: the same file as one
call for the whole history, whatever the slices meet on the way (a table cut
short, a date that starts elsewhere when fetched again, a failing call)."""
import os
import threading
import time

import h5py
import pytest

from helpers import BarMarket, make_bars

# Across three years, with the turns of the years inside the slices' joins.
# 20230101 is no trading day, but its night session on the evening of
# 20221231 crosses the turn of the year.
DAYS = [20221228, 20221229, 20221230, 20230101, 20230103, 20230104, 20231228, 20231229, 20240102, 20240103,
        20241230, 20241231]
BUILD = {"equity": ("000001.XSHE", "equities"), "future": ("CU2501", "future")}


class ListedMarket(BarMarket):
    """Instruments that state when they were listed, as the service's do; ids in
    `unlisted` do not. Hooks may cut or break tables on their way out."""

    def __init__(self, *args, listed="2022-01-04", **kwargs):
        super().__init__(*args, **kwargs)
        self.listed = listed
        self.unlisted = set()
        self.hooks = []

    def instruments(self, order_book_id):
        found = super().instruments(order_book_id)
        if found is not None and order_book_id not in self.unlisted:
            found.listed_date = self.listed
            found.de_listed_date = "0000-00-00"
        return found

    def get_price(self, order_book_id, start_date=None, end_date=None, **kwargs):
        table = super().get_price(order_book_id, start_date, end_date, **kwargs)
        for hook in self.hooks:
            table = hook(len(self.price_calls), start_date, end_date, table)
        return table


@pytest.fixture
def market(bundle, monkeypatch):
    client = ListedMarket(
        types={"000001.XSHE": "CS", "CU2501": "Future"},
        bars={"000001.XSHE": make_bars(DAYS, per_day=30),
              "CU2501": make_bars(DAYS, per_day=20, night=15, start_price=68000.0, open_interest=True)},
        with_trading_date={"CU2501"},
    )
    monkeypatch.setattr(bundle, "velquo", client)
    return client


def file_bytes(root, directory, order_book_id):
    with open(os.path.join(str(root), directory, order_book_id + ".h5"), "rb") as stored:
        return stored.read()


@pytest.fixture
def one_call(bundle, market, tmp_path):
    """The file of each instrument built from one call for its whole history."""
    built = {}
    for kind, (order_book_id, directory) in BUILD.items():
        market.unlisted.add(order_book_id)
        bundle._append_h5(order_book_id, str(tmp_path / "one-call"))
        market.unlisted.discard(order_book_id)
        built[kind] = file_bytes(tmp_path / "one-call", directory, order_book_id)
    assert all(call["start_date"] == 20050104 and call["end_date"] == 29991231 for call in market.price_calls)
    market.price_calls.clear()
    return built


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_slices_chain_into_the_file_one_call_builds(bundle, market, one_call, tmp_path, kind):
    order_book_id, directory = BUILD[kind]
    bundle._append_h5(order_book_id, str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", directory, order_book_id) == one_call[kind]
    calls = [(call["start_date"], call["end_date"]) for call in market.price_calls]
    # A slice per year from the listing on, each after the first starting at the
    # last trading date the one before returned, fetched again.
    assert calls[:4] == [(20050104, 20221231), (20221230, 20231231), (20231229, 20241231),
                         (20241231, 20251231)]
    assert len(calls) >= 5 and calls[-1][1] == 29991231
    assert all(start == 20241231 for start, _ in calls[3:])


def cut_first_table(rows):
    def hook(number, start, end, table):
        return table.iloc[:rows] if number == 1 and table is not None else table
    return hook


@pytest.mark.parametrize("kind, rows", [
    ("equity", 75),    # the year's last date cut short
    ("equity", 40),    # a whole date lost, and two thirds of another
    ("future", 36),    # one bar into a night session
])
def test_a_slice_cut_short_is_completed_by_the_next(bundle, market, one_call, tmp_path, kind, rows):
    order_book_id, directory = BUILD[kind]
    market.hooks.append(cut_first_table(rows))
    bundle._append_h5(order_book_id, str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", directory, order_book_id) == one_call[kind]


def later_slices_start_a_bar_late(number, start, end, table):
    """A service that answers a date fetched again without its first bar."""
    if table is not None and start not in (20050104,) and start % 10000 != 101:
        return table.iloc[1:]
    return table


def later_slices_fail(number, start, end, table):
    if number == 2:
        raise ConnectionError("the service did not answer")
    return table


def bad_second_slice(number, start, end, table):
    if number == 2:
        table = table.copy()
        table["close"] = table["close"].astype(object)
        table.iloc[0, table.columns.get_loc("close")] = "#garbled"
    return table


@pytest.mark.parametrize("hook", [later_slices_start_a_bar_late, later_slices_fail, bad_second_slice])
@pytest.mark.parametrize("kind", sorted(BUILD))
def test_slices_that_do_not_join_give_way_to_one_call(bundle, market, one_call, tmp_path, kind, hook):
    order_book_id, directory = BUILD[kind]
    market.hooks.append(hook)
    bundle._append_h5(order_book_id, str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", directory, order_book_id) == one_call[kind]
    last = market.price_calls[-1]
    assert (last["start_date"], last["end_date"]) == (20050104, 29991231)


@pytest.mark.parametrize("failing, error", [
    ({1}, "call 1 failed"),        # the first call fails the job, as one call would
    ({2, 3}, "call 3 failed"),     # a later one gives way to one call, which fails
])
def test_a_failing_call_is_the_error_the_job_raises(bundle, market, tmp_path, failing, error):
    def calls_fail(number, start, end, table):
        if number in failing:
            raise ConnectionError("call {} failed".format(number))
        return table

    market.hooks.append(calls_fail)
    with pytest.raises(ConnectionError, match=error):
        bundle._append_h5("000001.XSHE", str(tmp_path))
    assert not os.listdir(str(tmp_path / "equities"))


def test_a_first_year_without_bars_fetches_the_rest_at_once(bundle, market, one_call, tmp_path):
    market.listed = "2005-01-04"
    bundle._append_h5("000001.XSHE", str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", "equities", "000001.XSHE") == one_call["equity"]
    assert [(c["start_date"], c["end_date"]) for c in market.price_calls] == [(20050104, 20051231),
                                                                              (20060101, 29991231)]


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_each_value_is_converted_once_across_slices(bundle, market, tmp_path, monkeypatch, kind):
    order_book_id, _ = BUILD[kind]
    seen = {"convert_dt_to_int": [], "date_to_number": []}
    for name, calls in seen.items():
        function = getattr(bundle, name)
        monkeypatch.setattr(bundle, name, lambda value, f=function, c=calls: c.append(value) or f(value))
    bundle._append_h5(order_book_id, str(tmp_path))
    assert len(market.price_calls) >= 5
    bars = market.bars[order_book_id]
    assert len(seen["convert_dt_to_int"]) == len(bars)
    assert len(seen["date_to_number"]) == len(DAYS)


def test_a_delisted_instrument_is_sliced_up_to_its_delisting(bundle, market, one_call, tmp_path, monkeypatch):
    instruments = market.instruments

    def delisted(order_book_id):
        found = instruments(order_book_id)
        found.de_listed_date = "2023-06-30"
        return found

    monkeypatch.setattr(market, "instruments", delisted)
    bundle._append_h5("000001.XSHE", str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", "equities", "000001.XSHE") == one_call["equity"]
    assert [(c["start_date"], c["end_date"]) for c in market.price_calls] == [(20050104, 20221231),
                                                                              (20221230, 29991231)]


def test_unsliceable_dates_get_one_call(bundle, market, tmp_path):
    bundle._append_h5("000001.XSHE", str(tmp_path), None, "20220101", 20241231)
    assert [(c["start_date"], c["end_date"]) for c in market.price_calls] == [("20220101", 20241231)]
    with h5py.File(str(tmp_path / "equities" / "000001.XSHE.h5"), "r") as stored:
        assert stored["index"]["date"].tolist() == DAYS


class CallsInFlight:
    """A hook that makes each call last `seconds`, as a network would, and counts
    the calls running at once."""

    def __init__(self, seconds):
        self.seconds = seconds
        self.lock = threading.Lock()
        self.running = 0
        self.most = 0

    def __call__(self, number, start, end, table):
        with self.lock:
            self.running += 1
            self.most = max(self.most, self.running)
        try:
            time.sleep(self.seconds)
        finally:
            with self.lock:
                self.running -= 1
        return table


@pytest.mark.parametrize("error, message", [
    (KeyboardInterrupt, "the engine failed"),
    (ValueError, "cannot be converted by convert_dt_to_int"),  # named by the job
])
def test_a_job_that_stops_leaves_no_call_running(bundle, market, tmp_path, monkeypatch, error, message):
    # The engine fails while the first year is converted, with the next
    # year's call under way: an interrupt goes on at once, a failure gives
    # way to one call, which fails the same way.
    calls = CallsInFlight(0.2)
    market.hooks.append(calls)

    def failing(value):
        raise error("the engine failed")

    monkeypatch.setattr(bundle, "convert_dt_to_int", failing)
    with pytest.raises(error, match=message):
        bundle._append_h5("000001.XSHE", str(tmp_path))
    assert calls.running == 0
    assert calls.most == 1
    expected = [(20050104, 20221231), (20221230, 20231231)]
    if error is ValueError:
        expected.append((20050104, 29991231))
    assert [(c["start_date"], c["end_date"]) for c in market.price_calls] == expected


@pytest.mark.parametrize("kind", sorted(BUILD))
def test_a_slow_client_gets_fewer_longer_calls(bundle, market, one_call, tmp_path, kind):
    order_book_id, directory = BUILD[kind]
    market.hooks.append(CallsInFlight(0.15))
    bundle._append_h5(order_book_id, str(tmp_path / "sliced"))
    assert file_bytes(tmp_path / "sliced", directory, order_book_id) == one_call[kind]
    calls = [(c["start_date"], c["end_date"]) for c in market.price_calls]
    # The first call waited for covers one year; once the job has waited for
    # the client, the next ones cover two.
    assert calls[:3] == [(20050104, 20221231), (20221230, 20231231), (20231229, 20251231)]
    assert calls[-1][1] == 29991231
