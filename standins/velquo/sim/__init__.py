"""The simulated market that serves the client: calendar, universe, bars and ticks."""
import pandas as pd

from .calendar import CALENDAR
from .settings import Settings


def universe_summary(settings=None):
    """Instrument and minute-bar counts per type for the given (default: environment) settings.

    Bars are counted from the calendar and the sessions, without generating any data.
    Returns a dict: "per_type" (a DataFrame), "instruments", "minute_bars" and
    "largest" (the instrument with the most bars, and its bar count).
    """
    from .market import Market

    market = Market(settings or Settings.from_env())
    universe = market.universe
    rows = []
    for model in universe.models.values():
        days = universe.traded_days(model, market.paths)
        session = model.session
        n_bars = len(days) * session.n_day + session.n_night * int(CALENDAR.has_night[days].sum())
        rows.append((model.type, model.order_book_id, n_bars))
    table = pd.DataFrame(rows, columns=["type", "order_book_id", "minute_bars"])
    per_type = table.groupby("type").agg(instruments=("order_book_id", "size"),
                                         minute_bars=("minute_bars", "sum"))
    largest = table.loc[table["minute_bars"].idxmax()]
    return {
        "per_type": per_type,
        "instruments": len(table),
        "minute_bars": int(table["minute_bars"].sum()),
        "largest": (largest["order_book_id"], int(largest["minute_bars"])),
    }
