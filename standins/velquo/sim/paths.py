"""Daily price paths and suspension days, generated over the whole calendar.

A path covers every trading date of the calendar whatever window the market serves,
so a date's close never depends on "today" or on the history start.
"""
import numpy as np

from . import noise
from .calendar import CALENDAR

# Mean reversion of the log price, half-life about 350 trading days.
_PHI = 1.0 - 1.0 / 500.0
# Hard bound of the log deviation from the base price: prices stay within base/3 .. base*3,
# which is what lets the tick record keep prices in 32-bit integers.
PRICE_SPREAD = float(np.log(3.0))


def to_grid(values, tick, decimals):
    """Round prices to the tick grid, then to the tick's decimals so 12.34 prints as 12.34."""
    return np.round(np.round(np.asarray(values) / tick) * tick, decimals)


def _ar1(eps):
    """x[t] = PHI * x[t-1] + eps[t], computed as an FFT convolution with PHI**k."""
    n = len(eps)
    size = 1 << int(np.ceil(np.log2(2 * n)))
    kernel = _PHI ** np.arange(n)
    out = np.fft.irfft(np.fft.rfft(eps, size) * np.fft.rfft(kernel, size), size)
    return out[:n]


class DailyPaths:
    """Per-seed cache of daily paths and suspension masks."""

    def __init__(self, seed):
        self.seed = seed
        self._paths = {}
        self._suspended = {}

    def suspended(self, model):
        """Boolean mask over the calendar: True where the instrument is suspended."""
        if model.suspend_rate <= 0:
            return None
        mask = self._suspended.get(model.order_book_id)
        if mask is None:
            key = noise.make_key(self.seed, "suspension", model.order_book_id)
            u = noise.field(noise.hash64(key, CALENDAR.ordinals), 0)
            mask = u < model.suspend_rate
            self._suspended[model.order_book_id] = mask
        return mask

    def path(self, model):
        """Unrounded daily closes over the calendar for the instrument's path, before its basis."""
        cached = self._paths.get(model.path_key)
        if cached is not None:
            return cached
        key = noise.make_key(self.seed, "daily", model.path_key)
        z = noise.normal(noise.hash64(key, CALENDAR.ordinals))
        eps = np.clip(model.daily_vol * z, -model.daily_clip, model.daily_clip)
        suspended = self.suspended(model)
        if suspended is None:
            x = _ar1(eps)
        else:
            # The price stands still while suspended: run the path over traded days only,
            # then carry each value over the suspended days that follow it.
            traded = np.flatnonzero(~suspended)
            compact = _ar1(eps[traded])
            carry = np.maximum.accumulate(np.where(suspended, 0, np.arange(len(eps))))
            x = np.zeros(len(eps))
            x[traded] = compact
            x = x[carry]
        path = model.base_price * np.exp(PRICE_SPREAD * np.tanh(x / PRICE_SPREAD))
        self._paths[model.path_key] = path
        return path

    def closes(self, model, idx):
        """Official closes (on the tick grid) at calendar indices `idx`."""
        idx = np.asarray(idx)
        return to_grid(self.path(model)[idx] * np.exp(model.basis), model.tick, model.decimals)
