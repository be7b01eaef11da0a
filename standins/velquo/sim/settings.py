"""Settings of the simulated market, read from environment variables."""
import os
from typing import Mapping, NamedTuple, Optional

from .calendar import FIRST_NUMBER, LAST_NUMBER
from .dates import to_date_number

DEFAULT_SEED = 2024
DEFAULT_UNIVERSE_SIZE = 1
DEFAULT_HISTORY_START = 20230103
DEFAULT_TODAY = 20241231
MAX_UNIVERSE_SIZE = 1000


class Settings(NamedTuple):
    seed: int = DEFAULT_SEED
    universe_size: int = DEFAULT_UNIVERSE_SIZE
    history_start: int = DEFAULT_HISTORY_START
    today: int = DEFAULT_TODAY

    @classmethod
    def from_env(cls, environ: Optional[Mapping[str, str]] = None) -> "Settings":
        env = os.environ if environ is None else environ
        seed = _int_setting(env, "VELQUO_SEED", DEFAULT_SEED, 0, 2 ** 63 - 1)
        size = _int_setting(env, "VELQUO_UNIVERSE_SIZE", DEFAULT_UNIVERSE_SIZE, 1,
                            MAX_UNIVERSE_SIZE)
        start = _date_setting(env, "VELQUO_HISTORY_START", DEFAULT_HISTORY_START)
        today = _date_setting(env, "VELQUO_TODAY", DEFAULT_TODAY)
        if start > today:
            raise ValueError("VELQUO_HISTORY_START ({}) is after VELQUO_TODAY ({})".format(
                start, today))
        return cls(seed, size, start, today)


def _raw(env, name):
    text = env.get(name, "")
    return text.strip() or None  # an empty variable counts as unset


def _int_setting(env, name, default, lowest, highest):
    text = _raw(env, name)
    if text is None:
        return default
    try:
        value = int(text)
    except ValueError:
        raise ValueError("{} must be an integer, got {!r}".format(name, text)) from None
    if not lowest <= value <= highest:
        raise ValueError("{} must be between {} and {}, got {}".format(
            name, lowest, highest, value))
    return value


def _date_setting(env, name, default):
    text = _raw(env, name)
    if text is None:
        return default
    if not (len(text) == 8 and text.isdigit()):
        raise ValueError("{} must be a date YYYYMMDD, got {!r}".format(name, text))
    value = to_date_number(text, name)
    if not FIRST_NUMBER <= value <= LAST_NUMBER:
        raise ValueError("{} must lie between {} and {}, got {}".format(
            name, FIRST_NUMBER, LAST_NUMBER, value))
    return value
