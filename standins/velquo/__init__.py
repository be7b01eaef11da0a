"""Market data client, served by an embedded simulated market.

`init()` reads the market's settings from the environment (see the README of this
project); every other operation needs it to have run in the calling process.
"""
from .sim.faults import FaultInjector, FaultSettings, ServiceUnavailable
from .sim.market import Instrument, Market
from .sim.settings import Settings

__all__ = [
    "NotInitializedError", "ServiceUnavailable", "Instrument", "init", "all_instruments", "instruments",
    "get_next_trading_date", "get_trading_dates", "get_price",
]


class NotInitializedError(RuntimeError):
    """An operation was called before `velquo.init()` in this process."""


_market = None
_faults = None


def init():
    """Start the client from the VELQUO_* environment variables; calling it again re-reads them."""
    global _market, _faults
    _market = None  # a failed re-init must not leave the old settings quietly in force
    faults = FaultInjector(FaultSettings.from_env())
    _market = Market(Settings.from_env())
    _faults = faults


def _client():
    if _market is None:
        raise NotInitializedError("velquo.init() has not been called in this process")
    return _market


def _call(name, action, frequency=None):
    """`action` on the market, through the latency and faults that VELQUO_* asks for."""
    _client()
    return _faults.call(name, action, frequency)


def all_instruments(type=None):
    """One row per instrument listed by today; `type` selects one instrument type."""
    return _call("all_instruments", lambda: _client().all_instruments(type))


def instruments(order_book_id):
    """The instrument with this id, or None when the service does not know it."""
    return _call("instruments", lambda: _client().instruments(order_book_id))


def get_next_trading_date(date):
    """The trading date after `date`, as a datetime.date."""
    return _call("get_next_trading_date", lambda: _client().next_trading_date(date))


def get_trading_dates(start_date, end_date):
    """Trading dates in [start_date, end_date] as datetime.date values."""
    return _call("get_trading_dates", lambda: _client().trading_dates(start_date, end_date))


def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=False):
    """Bars or ticks of one instrument, or None when the range holds no data.

    frequency "1d" gives daily bars, "1m" minute bars selected by trading date,
    "tick" ticks; an unknown instrument id is a ValueError. A list (or tuple) of
    ids gives one table of all of them indexed by (order_book_id, datetime), the
    ids in the order asked; ids unknown to the service or without data in the
    range are left out, and a list of unknown ids only is a ValueError. Each call,
    of one id or many, first waits VELQUO_LATENCY_MS milliseconds (an
    interruptible sleep, like a network wait) and meets the faults once.
    """
    return _call("get_price", lambda: _client().get_price(
        order_book_ids, start_date, end_date, frequency, fields, adjust_type, skip_suspended, expect_df),
        frequency)
