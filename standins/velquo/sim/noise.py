"""Counter-based noise: every random number is a hash of (key, counter).

A value depends only on the key (seed, instrument, purpose) and its counter (day,
minute, tick), never on what else was requested, so data for a date is the same
whatever range it is generated in.
"""
import hashlib
import math

import numpy as np

_GAMMA = np.uint64(0x9E3779B97F4A7C15)
_MIX1 = np.uint64(0xBF58476D1CE4E5B9)
_MIX2 = np.uint64(0x94D049BB133111EB)
_S30, _S27, _S31 = np.uint64(30), np.uint64(27), np.uint64(31)
_LOW16 = np.uint64(0xFFFF)
_SQRT3 = math.sqrt(3.0)

# Counter layouts: bars use day * 4096 + slot, ticks day * 65536 + tick number.
BAR_STRIDE = 4096
TICK_STRIDE = 65536


def make_key(*parts):
    """A 64-bit key from any printable parts, stable across processes and runs."""
    digest = hashlib.blake2b(repr(parts).encode("utf-8"), digest_size=8).digest()
    return int.from_bytes(digest, "little")


def hash64(key, counter):
    """splitmix64 of key + counter * gamma, element-wise over a uint64 array."""
    z = np.asarray(counter, dtype=np.uint64) * _GAMMA
    z += np.uint64(key)
    z ^= z >> _S30
    z *= _MIX1
    z ^= z >> _S27
    z *= _MIX2
    z ^= z >> _S31
    return z


def field(h, k):
    """The k-th 16-bit field (k = 0..3) of hashes `h` as uniforms in [0, 1)."""
    return ((h >> np.uint64(16 * k)) & _LOW16).astype(np.float64) * (1.0 / 65536.0)


def normal(h):
    """Approximately standard normal values, one per hash (sum of four 16-bit uniforms).

    The tails stop at about +-3.46, which keeps simulated moves bounded.
    """
    total = (h & _LOW16).astype(np.float64)
    total += (h >> np.uint64(16)) & _LOW16
    total += (h >> np.uint64(32)) & _LOW16
    total += h >> np.uint64(48)
    total *= 1.0 / 65536.0
    total -= 2.0
    total *= _SQRT3
    return total
