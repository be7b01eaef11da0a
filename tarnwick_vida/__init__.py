"""tarnwick_vida: keeps a local HDF5 store of market data up to date.

The update operations live in the extension module ``tarnwick_vida.bundle``;
the command line is ``python -m tarnwick_vida``. ``read_minbar`` and
``read_ticks`` read the store back into pandas.
"""

__version__ = "0.1.0"
__all__ = ["read_minbar", "read_ticks"]

_READERS = ("read_minbar", "read_ticks")


def __getattr__(name):
    # The readers pull in numpy, pandas and h5py; importing the package must not.
    if name in _READERS:
        import importlib

        return getattr(importlib.import_module("tarnwick_vida.reader"), name)
    raise AttributeError("module {!r} has no attribute {!r}".format(__name__, name))


def __dir__():
    return sorted(list(globals()) + list(_READERS))
