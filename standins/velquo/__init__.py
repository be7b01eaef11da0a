"""Market data client, served by an embedded simulated market.

`init()` reads the market's settings from the environment (see the README of this
project); every other operation needs it to have run in the calling process.
"""
import time

from .sim.market import Instrument, Market
from .sim.settings import Settings

__all__ = [
    "NotInitializedError", "Instrument", "init", "all_instruments", "instruments",
    "get_next_trading_date", "get_trading_dates", "get_price",
]


class NotInitializedError(RuntimeError):
    """An operation was called before `velquo.init()` in this process."""


_market = None


def init():
    """Start the client from the VELQUO_* environment variables; calling it again re-reads them."""
    global _market
    _market = None  # a failed re-init must not leave the old settings quietly in force
    _market = Market(Settings.from_env())


def _client():
    if _market is None:
        raise NotInitializedError("velquo.init() has not been called in this process")
    return _market


def all_instruments(type=None):
    """One row per instrument listed by today; `type` selects one instrument type."""
    return _client().all_instruments(type)


def instruments(order_book_id):
    """The instrument with this id, or None when the service does not know it."""
    return _client().instruments(order_book_id)


def get_next_trading_date(date):
    """The trading date after `date`, as a datetime.date."""
    return _client().next_trading_date(date)


def get_trading_dates(start_date, end_date):
    """Trading dates in [start_date, end_date] as datetime.date values."""
    return _client().trading_dates(start_date, end_date)


def get_price(order_book_ids, start_date=None, end_date=None, frequency="1d", fields=None,
              adjust_type="pre", skip_suspended=False, expect_df=False):
    """Bars or ticks of one instrument, or None when the range holds no data.

    frequency "1d" gives daily bars, "1m" minute bars selected by trading date,
    "tick" ticks; an unknown instrument id is a ValueError. Each call first waits
    VELQUO_LATENCY_MS milliseconds (an interruptible sleep, like a network wait).
    """
    market = _client()
    if market.settings.latency_ms:
        time.sleep(market.settings.latency_ms / 1000)
    return market.get_price(order_book_ids, start_date, end_date, frequency, fields,
                            adjust_type, skip_suspended, expect_df)
