"""The instruments of the simulated market.

The universe is fixed by VELQUO_UNIVERSE_SIZE alone: a base set of hand-picked
instruments (size 1) plus hashed extras for larger sizes. The seed moves prices,
and with them the strikes of newly listed options, but not the rest of the universe.
Only instruments whose trading life overlaps [history start, today] and that are
listed by today are served.
"""
import datetime
from typing import NamedTuple, Optional, Tuple

import numpy as np
import pandas as pd

from . import noise, sessions
from .calendar import CALENDAR, FIRST_NUMBER
from .dates import number_to_text
from .paths import to_grid

CS, FUTURE, ETF, LOF, INDX, OPTION, CONVERTIBLE = (
    "CS", "Future", "ETF", "LOF", "INDX", "Option", "Convertible")
TYPES = (CS, FUTURE, ETF, LOF, INDX, OPTION, CONVERTIBLE)
_TABLE_ORDER = (CS, ETF, LOF, INDX, CONVERTIBLE, FUTURE, OPTION)
DERIVATIVE_TYPES = (FUTURE, OPTION)

NOT_DELISTED = "0000-00-00"
_STRUCTURE_SEED = "universe"  # the universe does not move with VELQUO_SEED

TABLE_COLUMNS = [
    "order_book_id", "symbol", "type", "exchange", "underlying_symbol",
    "underlying_order_book_id", "listed_date", "de_listed_date", "maturity_date",
    "round_lot", "contract_multiplier", "tick_size", "strike_price", "option_type",
]


class InstrumentModel:
    """Everything the simulation needs to know about one instrument."""

    _DEFAULTS = dict(
        underlying_symbol="", underlying_order_book_id="", delisted=0, maturity=0,
        session=sessions.EQUITY, tick=0.01, decimals=2, limit=0.10, daily_clip=0.06,
        lot=100, multiplier=1.0, base_price=10.0, daily_vol=0.02, path_key=None, basis=0.0,
        base_volume=2000.0, suspend_rate=0.0, oi_peak=0, strike=float("nan"),
        option_type="", show_limits=True, has_book=True,
    )

    def __init__(self, order_book_id, symbol, type, exchange, listed, **fields):
        unknown = set(fields) - set(self._DEFAULTS)
        if unknown:
            raise TypeError("unknown instrument fields: {}".format(sorted(unknown)))
        self.order_book_id = order_book_id
        self.symbol = symbol
        self.type = type
        self.exchange = exchange
        self.__dict__.update(self._DEFAULTS)
        self.__dict__.update(fields)
        if self.path_key is None:
            self.path_key = order_book_id
        # Life in calendar indices: listing day to last trading day, inclusive.
        self.listed = _roll_forward(listed) if listed >= FIRST_NUMBER else listed
        self.first_idx = CALENDAR.index_on_or_after(self.listed)
        if self.maturity:  # the last trading date on or before the nominal one
            self.maturity = int(CALENDAR.numbers[CALENDAR.index_on_or_before(self.maturity)])
        end = self.delisted or self.maturity
        self.last_idx = CALENDAR.index_on_or_before(end) if end else len(CALENDAR) - 1
        # The last trading date when the life ends by delisting or maturity, else 0.
        self.ends = int(CALENDAR.numbers[self.last_idx]) if end else 0

    @property
    def is_derivative(self):
        return self.type in DERIVATIVE_TYPES

    @property
    def last_number(self):
        return int(CALENDAR.numbers[self.last_idx])

    def record(self, today):
        """The row this instrument shows in the instrument table as of `today`."""
        if self.is_derivative:
            de_listed = number_to_text(self.last_number)
        elif self.ends and self.ends <= today:
            de_listed = number_to_text(self.ends)
        else:
            de_listed = NOT_DELISTED
        if self.is_derivative:
            maturity = number_to_text(self.last_number)
        elif self.maturity:
            maturity = number_to_text(self.maturity)
        else:
            maturity = ""
        return {
            "order_book_id": self.order_book_id,
            "symbol": self.symbol,
            "type": self.type,
            "exchange": self.exchange,
            "underlying_symbol": self.underlying_symbol,
            "underlying_order_book_id": self.underlying_order_book_id,
            "listed_date": number_to_text(self.listed),
            "de_listed_date": de_listed,
            "maturity_date": maturity,
            "round_lot": float(self.lot),
            "contract_multiplier": float(self.multiplier),
            "tick_size": float(self.tick),
            "strike_price": float(self.strike),
            "option_type": self.option_type,
        }


def _roll_forward(number):
    """The first trading date on or after `number`."""
    return int(CALENDAR.numbers[min(CALENDAR.index_on_or_after(number), len(CALENDAR) - 1)])


def _unit(*parts):
    return noise.make_key(_STRUCTURE_SEED, *parts) / 2.0 ** 64


def _number_at(index):
    return int(CALENDAR.numbers[index])


def _calendar_index_until(number):
    return CALENDAR.index_on_or_before(number)


# --- equity-type instruments -------------------------------------------------------------

# (id, symbol, listed, delisted, suspend_rate, base_price, daily_vol)
_BASE_STOCKS = [
    ("600000.XSHG", "浦江银行", 19991110, 0, 0.0, 10.0, 0.018),
    ("000001.XSHE", "深发展", 19910403, 0, 0.0, 12.0, 0.020),
    ("600001.XSHG", "邯郸钢铁", 20010827, 0, 0.03, 6.0, 0.022),  # often suspended
    ("000002.XSHE", "万科地产", 19910129, 0, 0.0, 15.0, 0.020),
    ("600002.XSHG", "齐鲁石化", 20060619, 0, 0.0, 8.0, 0.025),
    ("000003.XSHE", "金田实业", 20001218, 20190628, 0.0, 5.0, 0.025),
    ("600003.XSHG", "东北高速", 20170320, 0, 0.01, 20.0, 0.022),
    ("000004.XSHE", "国农科技", 20230615, 0, 0.0, 25.0, 0.030),  # lists in the default window
    ("600004.XSHG", "白云机场", 20100315, 20240520, 0.02, 4.0, 0.025),  # delists inside it
    ("000005.XSHE", "世纪星源", 20250303, 0, 0.0, 30.0, 0.030),  # lists after the default today
]
_BASE_ETFS = [
    ("510050.XSHG", "50ETF", 20050223, 0, 2.5, 0.015),
    ("159915.XSHE", "创业板ETF", 20111209, 0, 2.0, 0.020),
]
_BASE_LOFS = [
    ("160105.XSHE", "南方积配LOF", 20040510, 0, 1.2, 0.012),
    ("501018.XSHG", "南方原油LOF", 20160629, 20240329, 1.0, 0.020),
]
_BASE_INDEXES = [
    ("000300.XSHG", "沪深300", 20050408, 3500.0, 0.013),
    ("399006.XSHE", "创业板指", 20100601, 2200.0, 0.018),
]
_BASE_CONVERTIBLES = [
    ("113001.XSHG", "中行转债", 20110307, 20170307),
    ("113020.XSHG", "桐昆转债", 20180628, 20240628),
    ("128100.XSHE", "搜特转债", 20230912, 20290912),
]
_PER_SIZE = {CS: len(_BASE_STOCKS), ETF: len(_BASE_ETFS), LOF: len(_BASE_LOFS),
             INDX: len(_BASE_INDEXES), CONVERTIBLE: len(_BASE_CONVERTIBLES)}


def _stock_id(k):
    return "{:06d}.XSHG".format(600000 + k // 2) if k % 2 == 0 else "{:06d}.XSHE".format(1 + k // 2)


def _hashed_listing(kind, k):
    """A listing date for an extra instrument: some before the calendar, most inside it."""
    u = _unit(kind, k, "listed")
    if kind == CS and u < 0.55:
        day = datetime.date(1991, 1, 2) + datetime.timedelta(days=int(u / 0.55 * 5000))
        return day.year * 10000 + day.month * 100 + day.day
    last = _calendar_index_until(20321231)
    return _number_at(int(_unit(kind, k, "listed-day") * last))


def _hashed_end(kind, k, listed, chance, shortest, longest):
    if _unit(kind, k, "ends") >= chance:
        return 0
    start = CALENDAR.index_on_or_after(listed)
    end = start + shortest + int(_unit(kind, k, "end-day") * (longest - shortest))
    return _number_at(end) if end < len(CALENDAR) else 0


def _stocks(n):
    out = []
    for k in range(n):
        if k < len(_BASE_STOCKS):
            oid, symbol, listed, delisted, suspend, price, vol = _BASE_STOCKS[k]
        else:
            oid, symbol = _stock_id(k), "模拟股份{:04d}".format(k)
            listed = _hashed_listing(CS, k)
            delisted = _hashed_end(CS, k, listed, 0.10, 500, 3000)
            suspend = 0.02 if _unit(CS, k, "suspend") < 0.25 else 0.0
            price = 3.0 * 20.0 ** _unit(CS, k, "price")
            vol = 0.015 + 0.015 * _unit(CS, k, "vol")
        out.append(InstrumentModel(
            oid, symbol, CS, oid[-4:], listed, delisted=delisted, suspend_rate=suspend,
            base_price=price, daily_vol=vol, base_volume=400000.0 / price))
    return out


def _funds(kind, n, base, id_of):
    out = []
    for k in range(n):
        if k < len(base):
            oid, symbol, listed, delisted, price, vol = base[k]
        else:
            oid, symbol = id_of(k), "模拟{}{:04d}".format(kind, k)
            listed = _hashed_listing(kind, k)
            delisted = _hashed_end(kind, k, listed, 0.05, 750, 3000)
            price = 0.8 + 3.0 * _unit(kind, k, "price")
            vol = 0.010 + 0.012 * _unit(kind, k, "vol")
        out.append(InstrumentModel(
            oid, symbol, kind, oid[-4:], listed, delisted=delisted, tick=0.001, decimals=3,
            base_price=price, daily_vol=vol, base_volume=3.0e5 / price))
    return out


def _indexes(n):
    out = []
    for k in range(n):
        if k < len(_BASE_INDEXES):
            oid, symbol, listed, price, vol = _BASE_INDEXES[k]
        else:
            oid, symbol = "{:06d}.XSHE".format(399100 + k), "模拟指数{:04d}".format(k)
            listed = _hashed_listing(INDX, k)
            price = 1000.0 + 4000.0 * _unit(INDX, k, "price")
            vol = 0.010 + 0.010 * _unit(INDX, k, "vol")
        out.append(InstrumentModel(
            oid, symbol, INDX, oid[-4:], listed, base_price=price, daily_vol=vol,
            base_volume=4.0e6, show_limits=False, has_book=False))
    return out


def _convertibles(n):
    out = []
    for k in range(n):
        if k < len(_BASE_CONVERTIBLES):
            oid, symbol, listed, maturity = _BASE_CONVERTIBLES[k]
            called = 0
        else:
            oid, symbol = "{:06d}.XSHG".format(110100 + k), "模拟转债{:04d}".format(k)
            listed = _hashed_listing(CONVERTIBLE, k)
            maturity = listed + 60000  # six years
            called = _hashed_end(CONVERTIBLE, k, listed, 0.3, 360, 1200)
        out.append(InstrumentModel(
            oid, symbol, CONVERTIBLE, oid[-4:], listed, delisted=called, maturity=maturity,
            tick=0.001, decimals=3, limit=0.20, lot=10, base_price=110.0, daily_vol=0.010,
            base_volume=3000.0))
    return out


# --- futures ----------------------------------------------------------------------------

class _FutureSymbol(NamedTuple):
    symbol: str
    name: str
    exchange: str
    session: sessions.Session
    tick: float
    decimals: int
    multiplier: float
    base_price: Optional[float]  # None: follows the underlying index
    daily_vol: Optional[float]
    limit: float
    daily_clip: Optional[float]
    months: Tuple[int, ...]  # contract months
    life: int  # months from listing to expiry
    expiry: str  # expiry rule
    launch: int  # first listing date of the symbol
    oi_peak: int
    base_volume: float
    underlying: str = ""


_FUTURE_SYMBOLS = [
    # Stock-index future on an index, day session only, monthly expiry on the third Friday.
    _FutureSymbol("IF", "沪深300股指", "CFFEX", sessions.INDEX_FUTURE, 0.2, 1, 300.0, None,
                  None, 0.10, None, tuple(range(1, 13)), 2, "third_friday", 20100416, 120000, 400.0,
                  underlying="000300.XSHG"),
    _FutureSymbol("RB", "螺纹钢", "SHFE", sessions.NIGHT_2300, 1.0, 0, 10.0, 3800.0, 0.015,
                  0.07, 0.04, (1, 5, 10), 12, "day15", 20090327, 800000, 3000.0),
    _FutureSymbol("CU", "沪铜", "SHFE", sessions.NIGHT_0100, 10.0, 0, 5.0, 50000.0, 0.012,
                  0.07, 0.04, tuple(range(1, 13)), 3, "day15", 20050101, 150000, 200.0),
    # Added from universe size 2 on.
    _FutureSymbol("AU", "沪金", "SHFE", sessions.NIGHT_0230, 0.02, 2, 1000.0, 380.0, 0.010,
                  0.06, 0.035, (2, 4, 6, 8, 10, 12), 6, "day15", 20080109, 200000, 300.0),
    _FutureSymbol("M", "豆粕", "DCE", sessions.NIGHT_2300, 1.0, 0, 10.0, 3000.0, 0.013,
                  0.07, 0.04, (1, 3, 5, 7, 8, 9, 11, 12), 8, "day15", 20050101, 900000, 2500.0),
    _FutureSymbol("SR", "白糖", "CZCE", sessions.NIGHT_2300, 1.0, 0, 10.0, 5500.0, 0.012,
                  0.07, 0.04, (1, 3, 5, 7, 9, 11), 8, "day15", 20060106, 500000, 1500.0),
]
_BASE_FUTURE_SYMBOLS = 3


def _expiry_index(rule, year, month):
    """Calendar index of an expiry by rule, rolled to the next trading date."""
    if rule == "day15":
        day = datetime.date(year, month, 15)
    else:
        weekday, nth = {"third_friday": (4, 3), "fourth_wednesday": (2, 4)}[rule]
        first = datetime.date(year, month, 1)
        day = first + datetime.timedelta(days=(weekday - first.weekday()) % 7 + 7 * (nth - 1))
    return CALENDAR.index_on_or_after(day.year * 10000 + day.month * 100 + day.day)


def _months_between(first_year, last_year):
    for year in range(first_year, last_year + 1):
        for month in range(1, 13):
            yield year, month


def _shift_month(year, month, delta):
    total = year * 12 + month - 1 + delta
    return total // 12, total % 12 + 1


def _futures(symbols, indexes_by_id, window):
    out = []
    for fs in symbols:
        launch = CALENDAR.index_on_or_after(fs.launch)
        for year, month in _months_between(2005, 2035):
            if month not in fs.months:
                continue
            expiry = _expiry_index(fs.expiry, year, month)
            if expiry >= len(CALENDAR):
                continue
            listed = _expiry_index(fs.expiry, *_shift_month(year, month, -fs.life)) + 1
            if listed < launch or not _overlaps(listed, expiry, window):
                continue
            oid = "{}{:02d}{:02d}".format(fs.symbol, year % 100, month)
            if fs.underlying:
                index = indexes_by_id[fs.underlying]
                price, vol, clip = index.base_price, index.daily_vol, index.daily_clip
            else:
                price, vol, clip = fs.base_price, fs.daily_vol, fs.daily_clip
            out.append(InstrumentModel(
                oid, "{}{:02d}{:02d}".format(fs.name, year % 100, month), FUTURE, fs.exchange,
                _number_at(listed), maturity=_number_at(expiry),
                underlying_symbol=fs.symbol, underlying_order_book_id=fs.underlying,
                session=fs.session, tick=fs.tick, decimals=fs.decimals, limit=fs.limit,
                daily_clip=clip, lot=1, multiplier=fs.multiplier, base_price=price,
                daily_vol=vol, path_key=fs.underlying or "future:" + fs.symbol,
                basis=0.04 * (_unit(FUTURE, oid, "basis") - 0.5),
                base_volume=fs.base_volume, oi_peak=fs.oi_peak))
    return out


def _overlaps(first_idx, last_idx, window):
    lo, hi = window
    return first_idx <= hi and last_idx >= lo


# --- options ----------------------------------------------------------------------------

# (underlying id, id digit, short name, launch)
_ETF_OPTIONS = [("510050.XSHG", 0, "50ETF", 20150209), ("159915.XSHE", 1, "创业板ETF", 20191223)]
# (futures symbol, strike step, launch)
_FUTURE_OPTIONS = [("CU", 1000.0, 20180921), ("AU", 4.0, 20191220)]


def _option_model(oid, symbol, underlying, listed_idx, expiry_idx, strike, is_call, **fields):
    return InstrumentModel(
        oid, symbol, OPTION, underlying.exchange, _number_at(listed_idx),
        maturity=_number_at(expiry_idx), underlying_order_book_id=underlying.order_book_id,
        session=underlying.session, limit=underlying.limit, lot=1,
        base_price=underlying.base_price, daily_vol=underlying.daily_vol,
        daily_clip=underlying.daily_clip, path_key=underlying.path_key,
        basis=underlying.basis, strike=strike, option_type="C" if is_call else "P", **fields)


def _etf_options(etfs_by_id, paths, window, count):
    out = []
    for underlying_id, digit, short, launch in _ETF_OPTIONS[:count]:
        u = etfs_by_id.get(underlying_id)
        if u is None:
            continue
        launch_idx = max(CALENDAR.index_on_or_after(launch), u.first_idx)
        for year, month in _months_between(2015, 2035):
            expiry = _expiry_index("fourth_wednesday", year, month)
            listed = _expiry_index("fourth_wednesday", *_shift_month(year, month, -1)) + 1
            if (expiry >= len(CALENDAR) or expiry > u.last_idx or listed < launch_idx
                    or not _overlaps(listed, expiry, window)):
                continue
            spot = float(paths.closes(u, listed - 1))
            low_strike = np.floor(spot / 0.05) * 0.05
            for k, strike in enumerate((round(low_strike, 3), round(low_strike + 0.05, 3))):
                for is_call in (True, False):
                    oid = "9{}{:02d}{:02d}{}{}".format(
                        digit, year % 100, month, 0 if is_call else 1, k)
                    symbol = "{}{}{}月{:.3f}".format(
                        short, "购" if is_call else "沽", month, strike)
                    out.append(_option_model(
                        oid, symbol, u, listed, expiry, strike, is_call,
                        underlying_symbol=underlying_id,
                        tick=0.0001, decimals=4, multiplier=10000.0, base_volume=60.0,
                        oi_peak=30000))
    return out


def _future_options(futures, paths, window, count):
    out = []
    for symbol, step, launch in _FUTURE_OPTIONS[:count]:
        launch_idx = CALENDAR.index_on_or_after(launch)
        for f in futures:
            if f.underlying_symbol != symbol:
                continue
            expiry = f.last_idx - 5
            listed = max(expiry - 21, f.first_idx)
            if listed < launch_idx or not _overlaps(listed, expiry, window):
                continue
            strike = float(np.round(float(paths.closes(f, listed - 1)) / step) * step)
            for is_call in (True, False):
                oid = "{}{}{}".format(f.order_book_id, "C" if is_call else "P",
                                      _strike_text(strike))
                out.append(_option_model(
                    oid, oid, f, listed, expiry, strike, is_call, underlying_symbol=symbol,
                    tick=1.0 if f.tick >= 1 else 0.02, decimals=0 if f.tick >= 1 else 2,
                    multiplier=f.multiplier, base_volume=5.0, oi_peak=3000))
    return out


def _strike_text(strike):
    return str(int(strike)) if float(strike).is_integer() else "{:g}".format(strike)


# --- the universe -----------------------------------------------------------------------

class Universe:
    def __init__(self, settings, paths):
        self.settings = settings
        size = settings.universe_size
        window = (CALENDAR.index_on_or_after(settings.history_start),
                  CALENDAR.index_on_or_before(settings.today))
        equity = (_stocks(_PER_SIZE[CS] * size)
                  + _funds(ETF, _PER_SIZE[ETF] * size, _BASE_ETFS,
                           lambda k: "{:06d}.XSHG".format(511000 + k))
                  + _funds(LOF, _PER_SIZE[LOF] * size, _BASE_LOFS,
                           lambda k: "{:06d}.XSHG".format(501100 + k))
                  + _indexes(_PER_SIZE[INDX] * size)
                  + _convertibles(_PER_SIZE[CONVERTIBLE] * size))
        extra = 0 if size == 1 else len(_FUTURE_SYMBOLS) - _BASE_FUTURE_SYMBOLS
        indexes = {s.order_book_id: s for s in equity if s.type == INDX}
        futures = _futures(_FUTURE_SYMBOLS[:_BASE_FUTURE_SYMBOLS + extra], indexes, window)
        etfs = {s.order_book_id: s for s in equity if s.type == ETF}
        option_kinds = 1 if size == 1 else 2
        options = (_etf_options(etfs, paths, window, option_kinds)
                   + _future_options(futures, paths, window, option_kinds))
        today_idx = window[1]
        self.models = {}
        for model in equity + futures + options:
            listed_by_today = model.listed <= settings.today
            if listed_by_today and model.first_idx <= today_idx and model.last_idx >= window[0]:
                self.models[model.order_book_id] = model
        order = {t: i for i, t in enumerate(_TABLE_ORDER)}
        rows = [s.record(settings.today) for s in
                sorted(self.models.values(), key=lambda s: (order[s.type], s.order_book_id))]
        self.table = pd.DataFrame(rows, columns=TABLE_COLUMNS)
        self.window = window

    def get(self, order_book_id):
        return self.models.get(order_book_id)

    def traded_days(self, model, paths, lo=None, hi=None):
        """Calendar indices the instrument trades on within the window and [lo, hi]."""
        first = max(model.first_idx, self.window[0], 0 if lo is None else lo)
        last = min(model.last_idx, self.window[1], len(CALENDAR) - 1 if hi is None else hi)
        if first > last:
            return np.zeros(0, dtype=np.int64)
        days = np.arange(first, last + 1, dtype=np.int64)
        suspended = paths.suspended(model)
        if suspended is not None:
            days = days[~suspended[days]]
        return days


def limit_prices(model, prev_close):
    """Daily price limits of equity-type instruments and futures, on the tick grid."""
    up = to_grid(prev_close * (1.0 + model.limit), model.tick, model.decimals)
    down = to_grid(prev_close * (1.0 - model.limit), model.tick, model.decimals)
    down = np.maximum(down, model.tick)
    return up, down

