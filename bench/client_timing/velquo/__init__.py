"""Times the market data client for the benchmarks: the installed `velquo`, with
every public call recorded.

Placed first on PYTHONPATH by the benchmarks only, so that the module under test,
the baseline and their pool workers all import this package as `velquo`. It runs
the installed package's own `__init__` in this module's namespace (its submodules
are found through `__path__`), so classes and state stay the client's own, then
wraps the public calls.

Each call appends one line "name seconds" to `<TARNWICK_BENCH_CLIENT_LOG>/<pid>.log`
with a single write(2) on an O_APPEND descriptor: nothing is buffered, so the
records of pool workers survive their exit through os._exit.
"""
import functools
import os
import sys
import time

_HERE = os.path.dirname(os.path.abspath(__file__))


def _installed_package():
    for entry in sys.path:
        directory = os.path.join(os.path.abspath(entry or os.getcwd()), "velquo")
        if directory != _HERE and os.path.isfile(os.path.join(directory, "__init__.py")):
            return directory
    raise ImportError("the benchmarks' velquo wrapper found no installed velquo behind it")


_REAL = _installed_package()
__path__ = [_REAL]  # noqa: F821 - velquo.sim and the rest come from the installed package
with open(os.path.join(_REAL, "__init__.py"), "rb") as _source:
    exec(compile(_source.read(), os.path.join(_REAL, "__init__.py"), "exec"), globals())

_TIMED = ("init", "all_instruments", "instruments", "get_next_trading_date", "get_trading_dates", "get_price")
_log = {"pid": None, "fd": None}
_depth = [0]


def _record(name, seconds):
    directory = os.environ.get("TARNWICK_BENCH_CLIENT_LOG")
    if not directory:
        return
    pid = os.getpid()
    if _log["pid"] != pid:  # a forked child must not write into its parent's file
        _log["pid"] = pid
        _log["fd"] = os.open(os.path.join(directory, "{}.log".format(pid)),
                             os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    os.write(_log["fd"], "{} {:.9f}\n".format(name, seconds).encode())


def _timed(name, function):
    @functools.wraps(function)
    def call(*args, **kwargs):
        _depth[0] += 1
        started = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            elapsed = time.perf_counter() - started
            _depth[0] -= 1
            if _depth[0] == 0:  # a client call made inside another counts once
                _record(name, elapsed)
    return call


for _name in _TIMED:
    globals()[_name] = _timed(_name, globals()[_name])
del _name
