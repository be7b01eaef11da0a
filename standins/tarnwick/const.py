"""Constants shared by the engine and its data sources."""
from enum import Enum


class INSTRUMENT_TYPE(str, Enum):
    """Instrument types, each equal to the type text the market data service reports."""

    CS = "CS"
    FUTURE = "Future"
    ETF = "ETF"
    LOF = "LOF"
    INDX = "INDX"
    OPTION = "Option"
    CONVERTIBLE = "Convertible"
    REPO = "Repo"
    SPOT = "Spot"

    # Hash like the text so members and texts find each other in sets, dicts and
    # pandas isin; the hash must not depend on which Enum machinery is in use.
    def __hash__(self):
        return str.__hash__(self)

    def __str__(self):
        return self.value
