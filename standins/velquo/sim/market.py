"""The simulated market behind the client's operations."""
import numpy as np
import pandas as pd

from . import bars
from .calendar import CALENDAR
from .dates import to_date_number
from .paths import DailyPaths
from .universe import OPTION, TYPES, Universe

FREQUENCIES = ("1d", "1m", "tick")
# Only unadjusted data is simulated; without corporate actions every adjustment is the same.
ADJUST_TYPES = ("none", "pre", "post", "pre_volume", "post_volume")

_DAYS_PER_CHUNK = 64
_BAR_COLUMNS = ["open", "high", "low", "close", "volume", "total_turnover"]
_TICK_LEVELS = ["{}{}{}".format(side, k, suffix) for suffix in ("", "_v") for side in "ab"
                for k in range(1, 6)]
_TICK_HEAD = ["open", "last", "high", "low", "prev_close", "limit_up", "limit_down",
              "volume", "total_turnover"]


class Instrument:
    """One instrument as the service describes it: the attributes of its table row."""

    def __init__(self, record):
        self.__dict__.update(record)

    def __repr__(self):
        return "Instrument(order_book_id={!r}, symbol={!r}, type={!r})".format(
            self.order_book_id, self.symbol, self.type)


def type_text(value):
    """The instrument-type text equal to `value` (a text or anything comparing equal to one)."""
    for text in TYPES:
        if isinstance(value, str) and value == text:
            return text
    raise ValueError("unknown instrument type {!r}; the types are {}".format(
        value, ", ".join(TYPES)))


class Market:
    def __init__(self, settings):
        self.settings = settings
        self.paths = DailyPaths(settings.seed)
        self._universe = None
        self._keys = {}

    @property
    def universe(self):
        if self._universe is None:
            self._universe = Universe(self.settings, self.paths)
        return self._universe

    # --- reference data ---------------------------------------------------------------

    def all_instruments(self, type=None):
        table = self.universe.table
        if type is None:
            return table.copy()
        return table[table["type"] == type_text(type)].reset_index(drop=True)

    def instruments(self, order_book_id):
        if isinstance(order_book_id, (list, tuple)):
            return [self.instruments(one) for one in order_book_id]
        model = self.universe.get(order_book_id) if isinstance(order_book_id, str) else None
        return None if model is None else Instrument(model.record(self.settings.today))

    def next_trading_date(self, date):
        number = to_date_number(date, "date")
        i = int(np.searchsorted(CALENDAR.numbers, number, side="right"))
        if i >= len(CALENDAR):
            raise ValueError("no trading date after {} in the simulated calendar".format(number))
        return CALENDAR.date(i)

    def trading_dates(self, start_date, end_date):
        lo = CALENDAR.index_on_or_after(to_date_number(start_date, "start_date"))
        hi = CALENDAR.index_on_or_before(to_date_number(end_date, "end_date"))
        return [CALENDAR.date(i) for i in range(lo, hi + 1)]

    # --- prices -----------------------------------------------------------------------

    def get_price(self, order_book_ids, start_date=None, end_date=None, frequency="1d",
                  fields=None, adjust_type="pre", skip_suspended=False, expect_df=False):
        if isinstance(order_book_ids, (list, tuple)):
            return self._get_prices(list(order_book_ids), start_date, end_date, frequency, fields,
                                    adjust_type, skip_suspended)
        if frequency not in FREQUENCIES:
            raise ValueError("unsupported frequency {!r}; use one of {}".format(
                frequency, ", ".join(FREQUENCIES)))
        if adjust_type not in ADJUST_TYPES:
            raise ValueError("unsupported adjust_type {!r}; use one of {}".format(
                adjust_type, ", ".join(ADJUST_TYPES)))
        model = self._model(order_book_ids)
        start = (self.settings.history_start if start_date is None
                 else to_date_number(start_date, "start_date"))
        end = self.settings.today if end_date is None else to_date_number(end_date, "end_date")
        if end < start:
            raise ValueError("end_date {} is before start_date {}".format(end, start))
        # Suspended days never have rows, whatever skip_suspended says.
        days = self.universe.traded_days(model, self.paths, CALENDAR.index_on_or_after(start),
                                         CALENDAR.index_on_or_before(end))
        if len(days) == 0:
            return None
        if frequency == "1m":
            frame = self._minute_frame(model, days)
        elif frequency == "1d":
            frame = self._daily_frame(model, days)
        else:
            frame = pd.concat([self._tick_frame(model, day) for day in days]) if len(days) > 1 \
                else self._tick_frame(model, days[0])
        if fields is not None:
            frame = frame[_checked_fields(frame, fields)]
        if expect_df:
            frame.index = _with_id_level(model.order_book_id, frame.index)
        return frame

    def _get_prices(self, order_book_ids, start_date, end_date, frequency, fields, adjust_type,
                    skip_suspended):
        """Several instruments in one table indexed by (order_book_id, datetime), in the
        order asked. As a remote service answering a batch would, ids it does not know
        are left out, like ids without data in the range; only a request that names
        no known id at all is refused."""
        if not order_book_ids:
            raise ValueError("get_price needs at least one instrument id")
        for one in order_book_ids:
            if not isinstance(one, str):
                raise TypeError("instrument ids are texts, got {!r}".format(one))
        asked = list(dict.fromkeys(order_book_ids))
        known = [one for one in asked if self.universe.get(one) is not None]
        if not known:
            raise ValueError("unknown instrument id{} {}".format(
                "s" if len(asked) > 1 else "", ", ".join(map(repr, asked))))
        parts, ids = [], []
        for one in known:
            frame = self.get_price(one, start_date, end_date, frequency, fields, adjust_type,
                                   skip_suspended, expect_df=False)
            if frame is not None:
                parts.append(frame)
                ids.append(one)
        if not parts:
            return None
        frame = pd.concat(parts) if len(parts) > 1 else parts[0].copy()
        counts = [len(part) for part in parts]
        frame.index = pd.MultiIndex.from_arrays(
            [np.repeat(np.array(ids, dtype=object), counts), frame.index],
            names=["order_book_id", parts[0].index.name])
        return frame

    def _model(self, order_book_ids):
        if not isinstance(order_book_ids, str):
            raise TypeError("get_price takes one instrument id as a text, got {!r}".format(
                order_book_ids))
        model = self.universe.get(order_book_ids)
        if model is None:
            raise ValueError("unknown instrument id {!r}".format(order_book_ids))
        return model

    def keys(self, model):
        keys = self._keys.get(model.order_book_id)
        if keys is None:
            keys = bars.Keys(self.settings.seed, model.order_book_id)
            self._keys[model.order_book_id] = keys
        return keys

    def block(self, model, days):
        if model.type == OPTION:
            underlying = self.universe.get(model.underlying_order_book_id)
            return bars.option_block(model, underlying, days, self.paths, self.keys(model),
                                     self.keys(underlying))
        return bars.underlying_block(model, days, self.paths, self.keys(model))

    def _minute_frame(self, model, days):
        session = model.session
        total = len(days) * session.n_day + session.n_night * int(CALENDAR.has_night[days].sum())
        # One (column, row) float block that the frame adopts without copying.
        floats = np.empty((len(_BAR_COLUMNS), total))
        stamps = np.empty(total, dtype=np.int64)
        extra = np.empty((2, total), dtype=np.int64) if model.is_derivative else None
        row = 0
        # Chunks of days keep the temporaries small enough to stay in cache.
        for chunk in np.array_split(days, -(-len(days) // _DAYS_PER_CHUNK)):
            block = self.block(model, chunk)
            arrays = [block.ts, block.open, block.high, block.low, block.close, block.volume,
                      block.turnover]
            if extra is not None:
                arrays += [block.oi,
                           np.broadcast_to(block.trading_day_ns[:, None], block.ts.shape)]
            flat = bars.flatten(block, arrays)
            end = row + len(flat[0])
            stamps[row:end] = flat[0]
            for i in range(len(_BAR_COLUMNS)):
                floats[i, row:end] = flat[1 + i]
            if extra is not None:
                extra[0, row:end] = flat[7]
                extra[1, row:end] = flat[8]
            row = end
        index = pd.DatetimeIndex(stamps.view("datetime64[ns]"), name="datetime")
        frame = pd.DataFrame(floats.T, index=index, columns=list(_BAR_COLUMNS), copy=False)
        if extra is not None:
            frame["open_interest"] = extra[0]
            frame["trading_date"] = extra[1].view("datetime64[ns]")
        return frame

    def _daily_frame(self, model, days):
        parts = []
        for chunk in np.array_split(days, -(-len(days) // _DAYS_PER_CHUNK)):
            block = self.block(model, chunk)
            summary = bars.daily_summary(block)
            summary.update(prev_close=block.prev_close, limit_up=block.limit_up,
                           limit_down=block.limit_down)
            parts.append(summary)
        summary = {name: np.concatenate([p[name] for p in parts]) for name in parts[0]}
        up = summary["limit_up"] if model.show_limits else np.zeros(len(days))
        down = summary["limit_down"] if model.show_limits else np.zeros(len(days))
        columns = {
            "open": summary["open"], "close": summary["close"], "high": summary["high"],
            "low": summary["low"], "limit_up": up, "limit_down": down,
            "total_turnover": summary["total_turnover"], "volume": summary["volume"],
            "prev_close": summary["prev_close"],
        }
        if model.is_derivative:
            columns["open_interest"] = summary["open_interest"]
            columns["settlement"] = summary["close"]
            columns["prev_settlement"] = summary["prev_close"]
        index = pd.DatetimeIndex(CALENDAR.days[days].astype("datetime64[ns]"), name="date")
        return pd.DataFrame(columns, index=index)

    def _tick_frame(self, model, day):
        block = self.block(model, np.array([day], dtype=np.int64))
        arrays = bars.tick_arrays(model, block, self.keys(model))
        names = list(_TICK_HEAD)
        if "open_interest" in arrays:
            names.append("open_interest")
        names += _TICK_LEVELS
        index = pd.DatetimeIndex(arrays["datetime"].view("datetime64[ns]"), name="datetime")
        return pd.DataFrame({name: arrays[name] for name in names}, index=index, columns=names)


def _checked_fields(frame, fields):
    wanted = [fields] if isinstance(fields, str) else list(fields)
    missing = [f for f in wanted if f not in frame.columns]
    if missing:
        raise ValueError("unknown fields {}; available: {}".format(missing, list(frame.columns)))
    return wanted


def _with_id_level(order_book_id, index):
    """Prefix a single-instrument index with an order_book_id level, keeping row order."""
    n = len(index)
    return pd.MultiIndex(levels=[pd.Index([order_book_id]), index],
                         codes=[np.zeros(n, dtype=np.int8), np.arange(n)],
                         names=["order_book_id", index.name], verify_integrity=False)
