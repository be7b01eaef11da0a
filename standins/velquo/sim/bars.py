"""Minute bars, daily bars and ticks, generated as whole arrays.

Bars of a set of trading dates are built as 2-D arrays, one row per date and one
column per slot of the instrument's session template; a night slot of a date
without a night session is marked invalid and dropped when the table is built.
Every random number comes from counter-based noise keyed by (seed, instrument,
date, slot), so any subset of dates yields exactly the rows of a larger request.
"""
import math

import numpy as np

from . import noise
from .calendar import CALENDAR
from .paths import to_grid
from .universe import limit_prices

NS_PER_SECOND = 1000000000
NS_PER_MINUTE = 60 * NS_PER_SECOND
NS_PER_DAY = 24 * 60 * NS_PER_MINUTE
TICKS_PER_MINUTE = 20  # one tick every 3 seconds
TICK_SECONDS = 3
_YEAR_DAYS = 244.0
_SOFTPLUS_SCALE = 1.702  # logistic stand-in for the normal distribution function


class Block:
    """Minute bars of one instrument on `days` (calendar indices), shaped (day, slot)."""


class Keys:
    """Noise keys of one instrument, one per purpose."""

    def __init__(self, seed, order_book_id):
        for purpose in ("price", "bar", "day", "volume", "oi", "tick", "book1", "book2", "book3"):
            setattr(self, purpose, noise.make_key(seed, purpose, order_book_id))


def _frame(model, days):
    """Slot validity, position within the day and timestamps, shared by bars and options."""
    session = model.session
    block = Block()
    block.days = days
    valid = np.ones((len(days), session.n_slots), dtype=bool)
    if session.n_night:
        valid[:, :session.n_night] = CALENDAR.has_night[days][:, None]
    block.valid = valid
    position = np.cumsum(valid, axis=1)
    block.n_valid = position[:, -1:]
    block.frac = position / block.n_valid
    ordinals = CALENDAR.ordinals[days]
    block.ordinals = ordinals
    block.counter = (ordinals[:, None] * noise.BAR_STRIDE
                     + np.arange(session.n_slots)[None, :]).astype(np.uint64)
    anchor_day = ordinals * NS_PER_DAY
    anchor_night = CALENDAR.ordinals[np.maximum(days - 1, 0)] * NS_PER_DAY
    anchor = np.where(session.is_night[None, :], anchor_night[:, None], anchor_day[:, None])
    block.ts = anchor + session.minutes[None, :] * NS_PER_MINUTE
    block.trading_day_ns = anchor_day
    return block


def underlying_block(model, days, paths, keys):
    """Bars of an instrument with its own daily path (everything except options)."""
    block = _frame(model, days)
    valid, frac = block.valid, block.frac
    close_d = paths.closes(model, days)
    prev_close = paths.closes(model, np.maximum(days - 1, 0))
    up, down = limit_prices(model, prev_close)
    gap_noise = noise.normal(noise.hash64(keys.day, block.ordinals))
    gap = np.clip(0.3 * model.daily_vol * gap_noise, -model.daily_clip / 2, model.daily_clip / 2)
    open_d = np.clip(to_grid(prev_close * np.exp(gap), model.tick, model.decimals), down, up)

    # Brownian bridge in log price from the day's open to its close.
    eps = noise.normal(noise.hash64(keys.price, block.counter))
    if not valid.all():
        eps *= valid
    walk = np.cumsum(eps, axis=1)
    walk -= frac * walk[:, -1:]
    sigma = model.daily_vol * 0.8 / np.sqrt(block.n_valid)
    log_open = np.log(open_d)[:, None]
    log_price = log_open + frac * (np.log(close_d)[:, None] - log_open) + sigma * walk
    up2, down2 = up[:, None], down[:, None]
    close = np.clip(to_grid(np.exp(log_price), model.tick, model.decimals), down2, up2)
    open_ = np.empty_like(close)
    open_[:, 0] = open_d
    open_[:, 1:] = close[:, :-1]

    wicks = noise.hash64(keys.bar, block.counter)
    reach = sigma * 1.5
    high = np.minimum(to_grid(np.maximum(open_, close) * np.exp(reach * noise.field(wicks, 0)),
                              model.tick, model.decimals), up2)
    low = np.maximum(to_grid(np.minimum(open_, close) * np.exp(-reach * noise.field(wicks, 1)),
                             model.tick, model.decimals), down2)
    block.open, block.high, block.low, block.close = open_, high, low, close
    block.prev_close, block.limit_up, block.limit_down = prev_close, up, down
    _add_activity(model, block, keys, wicks)
    return block


def option_block(model, underlying, days, paths, keys, underlying_keys):
    """Bars of an option, priced off its underlying's bars on the same dates."""
    u = underlying_block(underlying, days, paths, underlying_keys)
    block = _frame(model, days)
    sigma_year = underlying.daily_vol * math.sqrt(_YEAR_DAYS)
    expiry = model.last_idx
    spot_prev = u.prev_close
    spot_prev2 = paths.closes(underlying, np.maximum(days - 2, 0))
    # A fixed absolute volatility per day keeps the price monotone in the underlying,
    # so the underlying's high and low map onto the option's.
    scale = (sigma_year * spot_prev)[:, None]
    tau = (expiry - days[:, None] + 1 - block.frac) / _YEAR_DAYS + 0.25 / _YEAR_DAYS
    spread = scale * np.sqrt(tau)
    call = model.option_type == "C"

    def price(spot):
        return np.maximum(to_grid(_option_value(spot, model.strike, spread, call),
                                  model.tick, model.decimals), model.tick)

    tau_prev = (expiry - days + 1) / _YEAR_DAYS + 0.25 / _YEAR_DAYS
    prev_close = np.maximum(to_grid(_option_value(
        spot_prev, model.strike, sigma_year * spot_prev2 * np.sqrt(tau_prev), call),
        model.tick, model.decimals), model.tick)
    up = to_grid(prev_close + model.limit * spot_prev, model.tick, model.decimals)
    down = np.maximum(to_grid(prev_close - model.limit * spot_prev, model.tick, model.decimals),
                      model.tick)
    up2, down2 = up[:, None], down[:, None]
    block.open = np.clip(price(u.open), down2, up2)
    block.close = np.clip(price(u.close), down2, up2)
    block.high = np.clip(price(u.high if call else u.low), down2, up2)
    block.low = np.clip(price(u.low if call else u.high), down2, up2)
    block.prev_close, block.limit_up, block.limit_down = prev_close, up, down
    _add_activity(model, block, keys, noise.hash64(keys.bar, block.counter))
    return block


def _option_value(spot, strike, spread, call):
    """Bachelier-style value whose delta is a logistic function: strictly monotone in spot."""
    x = (spot - strike) / spread
    value = spread * np.logaddexp(0.0, _SOFTPLUS_SCALE * x) / _SOFTPLUS_SCALE
    return value if call else value - (spot - strike)


def _add_activity(model, block, keys, hashes):
    """Volume, turnover and open interest of each bar."""
    valid, frac = block.valid, block.frac
    day_factor = np.exp(0.35 * noise.normal(noise.hash64(keys.volume, block.ordinals)))
    profile = 0.6 + 1.6 * (2.0 * frac - 1.0) ** 2
    units = model.base_volume * profile * day_factor[:, None] * np.exp(
        1.2 * (noise.field(hashes, 2) - 0.5))
    volume = np.maximum(np.rint(units / model.lot), 1.0) * model.lot
    volume *= valid
    block.volume = volume
    vwap = (block.open + block.high + block.low + block.close) * 0.25
    block.turnover = np.round(vwap * volume * model.multiplier, 2)
    if model.oi_peak:
        oi_day = daily_open_interest(model, block.days, keys)
        oi_prev = daily_open_interest(model, block.days - 1, keys)
        swing = (noise.field(hashes, 3) - 0.5) * 0.02 * model.oi_peak * np.sqrt(frac * (1.0 - frac))
        path = oi_prev[:, None] + (oi_day - oi_prev)[:, None] * frac + swing
        block.oi = np.maximum(np.rint(path), 0).astype(np.int64)
        block.oi_prev = oi_prev
    else:
        block.oi = None
        block.oi_prev = None


def daily_open_interest(model, days, keys):
    """Open interest at the close of each date: builds up after listing, runs off at expiry."""
    life = max(model.last_idx - model.first_idx, 1)
    s = np.clip((days - model.first_idx) / life, 0.0, 1.0)
    ordinals = CALENDAR.ordinals[np.maximum(days, 0)]
    wobble = np.exp(0.1 * noise.normal(noise.hash64(keys.oi, ordinals)))
    oi = np.rint(model.oi_peak * (0.05 + np.sin(np.pi * s) ** 1.2) * wobble).astype(np.int64)
    oi[days < model.first_idx] = 0
    return oi


def flatten(block, columns):
    """Valid slots of the named 2-D arrays, in time order."""
    valid = block.valid
    if valid.all():
        return [block_array.ravel() for block_array in columns]
    mask = valid.ravel()
    return [block_array.ravel()[mask] for block_array in columns]


def daily_summary(block):
    """Per-date open, high, low, close, volume, turnover and closing open interest."""
    valid = block.valid
    rows = np.arange(len(block.days))
    first = np.argmax(valid, axis=1)
    out = {
        "open": block.open[rows, first],
        "close": block.close[:, -1],
        "high": np.where(valid, block.high, -np.inf).max(axis=1),
        "low": np.where(valid, block.low, np.inf).min(axis=1),
        "volume": block.volume.sum(axis=1),
        "total_turnover": np.round((block.turnover * valid).sum(axis=1), 2),
    }
    if block.oi is not None:
        out["open_interest"] = block.oi[:, -1]
    return out


def tick_arrays(model, block, keys):
    """Ticks of the single date of `block`, 20 per minute bar, consistent with its bars."""
    v = block.valid[0]
    slots = np.flatnonzero(v)
    o, h, l, c = (a[0, v] for a in (block.open, block.high, block.low, block.close))
    volume = block.volume[0, v]
    n = len(slots)
    j = np.arange(TICKS_PER_MINUTE)
    minute_end = block.ts[0, v]
    lead = (TICKS_PER_MINUTE - 1 - j) * TICK_SECONDS * NS_PER_SECOND
    ts = (minute_end[:, None] - lead[None, :]).ravel()
    counter = (block.ordinals[0] * noise.TICK_STRIDE
               + slots[:, None] * TICKS_PER_MINUTE + j[None, :]).astype(np.uint64)
    h1 = noise.hash64(keys.tick, counter)
    h2 = noise.hash64(keys.book1, counter)
    h3 = noise.hash64(keys.book2, counter)
    h4 = noise.hash64(keys.book3, counter)
    tick, dec = model.tick, model.decimals

    # Trade prices: the bar's open first, its close last, its high and low somewhere
    # in between, everything else on the grid within [low, high].
    steps = np.rint((h - l) / tick)
    price = l[:, None] + np.floor(noise.field(h1, 0) * (steps[:, None] + 1.0)) * tick
    price = np.minimum(price, h[:, None])
    rows = np.arange(n)
    inner = TICKS_PER_MINUTE - 2
    at_high = 1 + np.floor(noise.field(h1[:, 0], 1) * inner).astype(np.int64)
    offset = np.floor(noise.field(h1[:, 0], 2) * (inner - 1)).astype(np.int64)
    at_low = 1 + (at_high + offset) % inner  # never at_high
    price[rows, at_high] = h
    price[rows, at_low] = l
    price[:, 0] = o
    price[:, -1] = c
    last = to_grid(price, tick, dec).ravel()

    weights = 0.2 + noise.field(h1, 3)
    share = np.cumsum(weights, axis=1)
    share /= share[:, -1:]
    lots = volume / model.lot
    within = np.floor(lots[:, None] * share + 1e-9) * model.lot
    within[:, -1] = volume
    before = np.concatenate(([0.0], np.cumsum(volume)[:-1]))
    cum_volume = (before[:, None] + within).ravel().astype(np.int64)
    traded = np.diff(cum_volume, prepend=0)
    turnover = np.round(np.cumsum(traded * last * model.multiplier), 2)

    m = len(last)
    out = {
        "datetime": ts,
        "open": np.full(m, last[0]),
        "last": last,
        "high": np.maximum.accumulate(last),
        "low": np.minimum.accumulate(last),
        "prev_close": np.full(m, block.prev_close[0]),
        "limit_up": np.full(m, block.limit_up[0] if model.show_limits else 0.0),
        "limit_down": np.full(m, block.limit_down[0] if model.show_limits else 0.0),
        "volume": cum_volume,
        "total_turnover": turnover,
    }
    if block.oi is not None:
        oi_end = block.oi[0, v]
        oi_start = np.concatenate(([block.oi_prev[0]], oi_end[:-1]))
        step = (j + 1) / TICKS_PER_MINUTE
        path = oi_start[:, None] + (oi_end - oi_start)[:, None] * step[None, :]
        out["open_interest"] = np.rint(path).ravel().astype(np.int64)
    _add_book(model, block, out, last, (h2, h3, h4))
    return out


def _add_book(model, block, out, last, hashes):
    """Five levels of bids and asks around the last price; none beyond the price limits."""
    m = len(last)
    level = np.arange(5)
    if not model.has_book:
        zeros_f, zeros_i = np.zeros(m), np.zeros(m, dtype=np.int64)
        for side in ("a", "b"):
            for k in range(1, 6):
                out["{}{}".format(side, k)] = zeros_f
                out["{}{}_v".format(side, k)] = zeros_i
        return
    h2, h3, h4 = (h.ravel() for h in hashes)
    tick, dec = model.tick, model.decimals
    bid1 = np.where(noise.field(h2, 0) < 0.5, last - tick, last)
    asks = to_grid(bid1[:, None] + tick * (level + 1)[None, :], tick, dec)
    bids = to_grid(bid1[:, None] - tick * level[None, :], tick, dec)
    uniforms = ([noise.field(h2, k) for k in (1, 2, 3)] + [noise.field(h3, k) for k in range(4)]
                + [noise.field(h4, k) for k in range(3)])
    sizes = np.stack([(1 + np.floor(u * 60.0)) * model.lot for u in uniforms], axis=1)
    sizes = sizes.astype(np.int64)
    ask_sizes, bid_sizes = sizes[:, :5], sizes[:, 5:]
    up, down = block.limit_up[0], block.limit_down[0]
    no_ask = asks > up
    no_bid = (bids < down) | (bids <= 0)
    asks[no_ask] = 0.0
    ask_sizes[no_ask] = 0
    bids[no_bid] = 0.0
    bid_sizes[no_bid] = 0
    for k in range(5):
        out["a{}".format(k + 1)] = asks[:, k]
        out["b{}".format(k + 1)] = bids[:, k]
        out["a{}_v".format(k + 1)] = ask_sizes[:, k]
        out["b{}_v".format(k + 1)] = bid_sizes[:, k]
