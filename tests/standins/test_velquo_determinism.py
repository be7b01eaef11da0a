import pandas as pd
import pytest

# Instruments of every shape: a suspended stock, a night-session future, an option.
SAMPLE = ["600001.XSHG", "RB2405", "CU2405", "510050.XSHG", "000300.XSHG"]

FINGERPRINT = """
import hashlib
import pandas as pd
import velquo


def digest(frame):
    if frame is None:  # a suspended day
        return "none"
    return hashlib.sha256(
        pd.util.hash_pandas_object(frame.reset_index(), index=False).to_numpy().tobytes()
    ).hexdigest()


def fingerprint(ids):
    velquo.init()
    options = velquo.all_instruments("Option")
    alive = options[(options["listed_date"] <= "2024-03-15")
                    & (options["de_listed_date"] >= "2024-03-15")]
    ids = ids + [alive["order_book_id"].iloc[0], alive["order_book_id"].iloc[-1]]
    parts = [digest(velquo.all_instruments())]
    for oid in ids:
        parts.append(digest(velquo.get_price(oid, start_date=20050104, end_date=29991231,
                                             frequency="1m", adjust_type="none", expect_df=True)))
        parts.append(digest(velquo.get_price(oid, 20240315, 20240315, frequency="tick",
                                             adjust_type="none")))
    return parts
"""


def _fingerprint_here(monkeypatch, **settings):
    for name in ("SEED", "UNIVERSE_SIZE", "HISTORY_START", "TODAY"):
        monkeypatch.delenv("VELQUO_" + name, raising=False)
    for name, value in settings.items():
        monkeypatch.setenv("VELQUO_" + name.upper(), str(value))
    scope = {}
    exec(FINGERPRINT, scope)
    return scope["fingerprint"](list(SAMPLE))


def test_same_settings_give_the_same_tables_in_another_process(monkeypatch, run_python):
    here = _fingerprint_here(monkeypatch, seed=7)
    there = run_python(FINGERPRINT + "\nprint(fingerprint({!r}))".format(SAMPLE),
                       VELQUO_SEED="7", PYTHONHASHSEED="123")
    assert there.strip() == str(here)


def test_the_seed_moves_the_data(monkeypatch):
    first = _fingerprint_here(monkeypatch, seed=1)
    second = _fingerprint_here(monkeypatch, seed=2)
    assert len(first) == len(second)
    assert all(a != b for a, b in zip(first[1:], second[1:]))


def minute_bars(velquo, order_book_id, start, end=29991231):
    return velquo.get_price(order_book_id, start_date=start, end_date=end, frequency="1m",
                            adjust_type="none", expect_df=True)


@pytest.mark.parametrize("order_book_id", SAMPLE)
def test_data_for_a_date_stays_when_today_moves_forward(start_velquo, order_book_id):
    early = start_velquo(today=20240315)
    before = minute_bars(early, order_book_id, 20240101)
    before_ticks = early.get_price(order_book_id, 20240315, 20240315, frequency="tick")
    later = start_velquo(today=20240628)
    after = minute_bars(later, order_book_id, 20240101, 20240315)
    pd.testing.assert_frame_equal(before, after)
    pd.testing.assert_frame_equal(
        before_ticks, later.get_price(order_book_id, 20240315, 20240315, frequency="tick"))


@pytest.mark.parametrize("order_book_id", SAMPLE)
def test_a_store_built_in_two_steps_equals_one_built_in_one(start_velquo, order_book_id):
    first_step = minute_bars(start_velquo(today=20240415), order_book_id, 20050104)
    last_date = pd.DatetimeIndex(
        first_step["trading_date"] if "trading_date" in first_step
        else first_step.index.get_level_values(1).normalize())[-1]
    velquo = start_velquo(today=20240912)
    resume = velquo.get_next_trading_date(int(last_date.strftime("%Y%m%d")))
    second_step = minute_bars(velquo, order_book_id, resume)
    one_step = minute_bars(velquo, order_book_id, 20050104)
    pd.testing.assert_frame_equal(pd.concat([first_step, second_step]), one_step)


def test_the_history_start_does_not_move_the_data(start_velquo):
    short = minute_bars(start_velquo(), "CU2405", 20240301, 20240331)
    full = minute_bars(start_velquo(history_start=20050104), "CU2405", 20240301, 20240331)
    pd.testing.assert_frame_equal(short, full)
