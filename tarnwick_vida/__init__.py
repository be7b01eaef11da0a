"""tarnwick_vida: keeps a local HDF5 store of market data up to date.

The update operations live in the extension module ``tarnwick_vida.bundle``;
the command line is ``python -m tarnwick_vida``.
"""

__version__ = "0.1.0"
