"""Helpers shared by the tests: crafted clients and tables, subprocess runs."""
import os
import subprocess
import sys
import textwrap

import pandas as pd


class Recorder:
    """Stands in for click: records what would be echoed."""

    def __init__(self):
        self.lines = []

    def echo(self, *args, **kwargs):
        assert not kwargs and len(args) == 1, "one text per call"
        self.lines.append(args[0])


def instrument_table(rows):
    """An instrument table in the client's shape from (id, type, symbol, underlying) rows."""
    return pd.DataFrame(
        rows, columns=["order_book_id", "type", "underlying_symbol", "underlying_order_book_id"]
    )


class CraftedClient:
    """A market data client whose instrument tables are given by the test."""

    def __init__(self, everything, options, futures):
        self.tables = {None: everything, "Option": options, "Future": futures}
        self.calls = []

    def all_instruments(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        key = args[0] if args else kwargs.get("type")
        return self.tables[None if key is None else str(key.value if hasattr(key, "value") else key)].copy()


def run_python(code, env=None, pythonpath=None, timeout=120, cwd="/"):
    """Runs code in a fresh interpreter; returns the completed process.

    It runs outside the source tree, so it imports the installed package.
    """
    full_env = dict(os.environ)
    full_env.update(env or {})
    if pythonpath:
        full_env["PYTHONPATH"] = os.pathsep.join([str(p) for p in pythonpath])
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
        cwd=str(cwd),
    )
