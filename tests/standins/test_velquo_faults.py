"""The stand-in client's injected faults and latency (VELQUO_FAULTS and friends)."""
import pandas as pd
import pytest

from velquo.sim.faults import CALLS, FaultInjector, FaultSettings, ServiceUnavailable


@pytest.mark.parametrize("environ, expected", [
    ({}, FaultSettings()),
    ({"VELQUO_FAULTS": "all"}, FaultSettings(frozenset(["error", "delay", "truncate", "garbage"]), 0.1)),
    ({"VELQUO_FAULTS": " error, delay ", "VELQUO_FAULT_RATE": "0.5", "VELQUO_FAULT_SEED": "7",
      "VELQUO_FAULT_DELAY_MS": "20", "VELQUO_FAULT_CALLS": "get_price", "VELQUO_LATENCY_MS": "3"},
     FaultSettings(frozenset(["error", "delay"]), 0.5, 7, 20, frozenset(["get_price"]), 3)),
    ({"VELQUO_LATENCY_MS": "25", "VELQUO_FAULTS": ""}, FaultSettings(latency_ms=25)),
])
def test_settings_are_read_from_the_environment(environ, expected):
    assert FaultSettings.from_env(environ) == expected


@pytest.mark.parametrize("environ, message", [
    ({"VELQUO_FAULTS": "error,flood"}, "VELQUO_FAULTS names 'flood'; use all or some of error, delay"),
    ({"VELQUO_FAULT_RATE": "1.5"}, "VELQUO_FAULT_RATE must be between 0.0 and 1.0, got 1.5"),
    ({"VELQUO_FAULT_RATE": "often"}, "VELQUO_FAULT_RATE must be a number, got 'often'"),
    ({"VELQUO_LATENCY_MS": "-1"}, "VELQUO_LATENCY_MS must be between 0 and"),
    ({"VELQUO_FAULT_CALLS": "get_prices"}, "VELQUO_FAULT_CALLS names 'get_prices'"),
])
def test_a_bad_setting_is_an_error_naming_it(environ, message):
    with pytest.raises(ValueError, match=message.replace("(", r"\(")):
        FaultSettings.from_env(environ)


def test_init_refuses_a_bad_fault_setting(start_velquo):
    with pytest.raises(ValueError, match="VELQUO_FAULT_SEED"):
        start_velquo(fault_seed="x")


def injector(kinds, rate=1.0, **settings):
    sleeps = []
    faults = FaultInjector(FaultSettings(frozenset(kinds), rate, **settings), sleep=sleeps.append, pid=1)
    return faults, sleeps


TABLE = pd.DataFrame({"close": [1.0, 2.0, 3.0, 4.0], "volume": [1, 2, 3, 4]},
                     index=pd.date_range("2024-01-02 09:31", periods=4, freq="min"))


def test_an_error_fault_raises_a_connection_error_naming_the_call():
    faults, _ = injector(["error"])
    with pytest.raises(ServiceUnavailable, match="did not answer instruments") as error:
        faults.call("instruments", lambda: pytest.fail("the call must not reach the market"))
    assert isinstance(error.value, ConnectionError)


def test_a_delay_answers_correctly_after_the_delay_and_latency_delays_every_call():
    faults, sleeps = injector(["delay"], delay_ms=250, latency_ms=40)
    assert faults.call("get_price", lambda: TABLE, "1m") is TABLE
    assert sleeps == [0.04, 0.25]
    quiet, sleeps = injector([], rate=0.0, latency_ms=40)
    for name in CALLS:
        quiet.call(name, lambda: None)
    assert sleeps == [0.04] * len(CALLS)


def test_a_truncated_table_keeps_a_prefix_of_at_least_one_row():
    faults, _ = injector(["truncate"])
    lengths = set()
    for _ in range(40):
        cut = faults.call("get_price", lambda: TABLE, "tick")
        assert 1 <= len(cut) < len(TABLE)
        pd.testing.assert_frame_equal(cut, TABLE.iloc[:len(cut)])
        lengths.add(len(cut))
    assert lengths == {1, 2, 3}


def test_a_garbled_table_holds_text_among_numbers_or_rows_out_of_order():
    faults, _ = injector(["garbage"])
    seen = set()
    for _ in range(40):
        garbled = faults.call("get_price", lambda: TABLE, "1m")
        texts = [c for c in garbled if (garbled[c].astype(str) == "#garbled").any()]
        if texts:
            seen.add("text")
            assert garbled.index.equals(TABLE.index)
        else:
            seen.add("order")
            assert not garbled.index.is_monotonic_increasing
            pd.testing.assert_frame_equal(garbled.sort_index(), TABLE, check_freq=False)
    assert seen == {"text", "order"}


@pytest.mark.parametrize("name, frequency", [("instruments", None), ("get_price", "1d")])
def test_tables_other_than_bars_and_ticks_are_never_cut_or_garbled(name, frequency):
    faults, _ = injector(["truncate", "garbage"])
    assert faults.call(name, lambda: TABLE, frequency) is TABLE
    assert faults.injected == []


def test_faults_hit_at_the_rate_and_only_the_calls_chosen():
    faults, _ = injector(["error"], rate=0.25, calls=frozenset(["get_price"]))
    hits = 0
    for _ in range(2000):
        try:
            faults.call("get_price", lambda: None, "1m")
        except ServiceUnavailable:
            hits += 1
        faults.call("instruments", lambda: None)
    assert 400 < hits < 600


def test_the_draws_follow_the_seed_and_the_process():
    def draws(seed, pid):
        faults = FaultInjector(FaultSettings(frozenset(["error", "delay"]), 0.5, seed), sleep=lambda s: None,
                               pid=pid)
        for _ in range(64):
            try:
                faults.call("get_price", lambda: None, "1m")
            except ServiceUnavailable:
                pass
        return faults.injected

    assert draws(3, 100) == draws(3, 100)
    assert draws(3, 100) != draws(4, 100)
    assert draws(3, 100) != draws(3, 101)


def test_the_client_goes_through_the_faults(start_velquo):
    velquo = start_velquo(faults="error", fault_rate="1", fault_calls="get_trading_dates")
    assert velquo.instruments("600000.XSHG") is not None
    with pytest.raises(velquo.ServiceUnavailable):
        velquo.get_trading_dates(20240102, 20240105)


@pytest.mark.parametrize("faults, outcome", [("", "table"), ("error", ServiceUnavailable)])
def test_a_list_of_ids_is_one_call_one_wait_and_one_draw(start_velquo, faults, outcome):
    velquo = start_velquo(latency_ms=7, faults=faults, fault_rate=1 if faults else 0, fault_calls="get_price")
    sleeps = []
    velquo._faults.sleep = sleeps.append
    ids = ["000001.XSHE", "600000.XSHG", "IF2401"]
    if outcome == "table":
        table = velquo.get_price(ids, start_date=20240102, end_date=20240102, frequency="1m", adjust_type="none")
        assert list(dict.fromkeys(table.index.get_level_values(0))) == ids
    else:
        with pytest.raises(outcome):
            velquo.get_price(ids, start_date=20240102, end_date=20240102, frequency="1m", adjust_type="none")
    assert sleeps == [0.007]
    assert velquo._faults.injected == ([("get_price", faults)] if faults else [])
