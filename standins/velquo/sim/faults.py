"""Faults of a client that talks to a remote service over a network, injected at a
chosen rate, and the latency of every call.

VELQUO_FAULTS names the kinds (comma-separated, or "all"):
- error: the call raises ServiceUnavailable, as a dropped connection would;
- delay: the call answers correctly after VELQUO_FAULT_DELAY_MS;
- truncate: a table of minute bars or ticks loses rows at its end, as a
  transfer cut short would (at least one row stays);
- garbage: a table of minute bars or ticks arrives garbled, as from a broken
  decoder: a number replaced by text, or two rows out of order.

Each call is hit with probability VELQUO_FAULT_RATE, by one of the kinds that
apply to it (truncate and garbage only to minute bars and ticks). The draws
come from VELQUO_FAULT_SEED mixed with the process id: a process's faults are
reproducible, and a retry in a new worker meets other ones, as transient
faults are. VELQUO_LATENCY_MS delays every call, faulty or not.
"""
import os
import random
import time
from typing import FrozenSet, NamedTuple, Optional

KINDS = ("error", "delay", "truncate", "garbage")
TABLE_KINDS = ("truncate", "garbage")
CALLS = ("all_instruments", "instruments", "get_next_trading_date", "get_trading_dates", "get_price")
TABLE_FREQUENCIES = ("1m", "tick")


class ServiceUnavailable(ConnectionError):
    """The simulated service did not answer (a fault injected by VELQUO_FAULTS)."""


class FaultSettings(NamedTuple):
    kinds: FrozenSet[str] = frozenset()
    rate: float = 0.0
    seed: int = 0
    delay_ms: int = 100
    calls: FrozenSet[str] = frozenset(CALLS)
    latency_ms: int = 0

    @classmethod
    def from_env(cls, environ=None):
        env = os.environ if environ is None else environ
        kinds = _names(env, "VELQUO_FAULTS", KINDS, frozenset())
        rate = _number(env, "VELQUO_FAULT_RATE", 0.1 if kinds else 0.0, 0.0, 1.0, float)
        seed = _number(env, "VELQUO_FAULT_SEED", 0, 0, 2 ** 63 - 1, int)
        delay_ms = _number(env, "VELQUO_FAULT_DELAY_MS", 100, 0, 3_600_000, int)
        calls = _names(env, "VELQUO_FAULT_CALLS", CALLS, frozenset(CALLS))
        latency_ms = _number(env, "VELQUO_LATENCY_MS", 0, 0, 3_600_000, int)
        return cls(kinds, rate, seed, delay_ms, calls, latency_ms)


def _raw(env, name):
    return env.get(name, "").strip() or None


def _names(env, name, allowed, default):
    text = _raw(env, name)
    if text is None:
        return default
    names = {part.strip() for part in text.split(",") if part.strip()}
    if names == {"all"}:
        return frozenset(allowed)
    unknown = sorted(names - set(allowed))
    if unknown:
        raise ValueError("{} names {}; use all or some of {}".format(
            name, ", ".join(map(repr, unknown)), ", ".join(allowed)))
    return frozenset(names)


def _number(env, name, default, lowest, highest, kind):
    text = _raw(env, name)
    if text is None:
        return default
    try:
        value = kind(text)
    except ValueError:
        raise ValueError("{} must be {}, got {!r}".format(
            name, "a number" if kind is float else "an integer", text)) from None
    if not lowest <= value <= highest:
        raise ValueError("{} must be between {} and {}, got {}".format(name, lowest, highest, text))
    return value


class FaultInjector:
    """Runs client calls through the configured latency and faults."""

    def __init__(self, settings: FaultSettings, sleep=time.sleep, pid: Optional[int] = None):
        self.settings = settings
        self.sleep = sleep
        self.random = random.Random("{}-{}".format(settings.seed, os.getpid() if pid is None else pid))
        self.injected = []  # (call, kind) of every fault, for tests and curious users

    def call(self, name, action, frequency=None):
        settings = self.settings
        if settings.latency_ms:
            self.sleep(settings.latency_ms / 1000.0)
        kind = self._draw(name, frequency)
        if kind is None:
            return action()
        self.injected.append((name, kind))
        if kind == "error":
            raise ServiceUnavailable("the market data service did not answer {} (a fault injected by "
                                     "VELQUO_FAULTS)".format(name))
        if kind == "delay":
            self.sleep(settings.delay_ms / 1000.0)
            return action()
        table = action()
        if table is None or len(table) < 2:
            return table  # nothing to cut or garble without emptying it
        if kind == "truncate":
            return table.iloc[:len(table) - self.random.randint(1, len(table) - 1)].copy()
        return self._garbled(table)

    def _draw(self, name, frequency):
        settings = self.settings
        if not settings.kinds or name not in settings.calls or self.random.random() >= settings.rate:
            return None
        applicable = [k for k in KINDS if k in settings.kinds
                      and (k not in TABLE_KINDS or name == "get_price" and frequency in TABLE_FREQUENCIES)]
        return self.random.choice(applicable) if applicable else None

    def _garbled(self, table):
        table = table.copy()
        row = self.random.randrange(len(table) - 1)
        numeric = [c for c in table.columns if table[c].dtype.kind in "iuf"]
        if numeric and self.random.random() < 0.5:
            column = self.random.choice(numeric)
            values = table[column].astype(object)
            values.iloc[row] = "#garbled"
            table[column] = values
            return table
        order = list(range(len(table)))
        order[row], order[row + 1] = order[row + 1], order[row]
        return table.iloc[order]
