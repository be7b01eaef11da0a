"""The command line: /usr/bin/python3 -m tarnwick_vida COMMAND ...

Exit status: 0 when all went well, 1 when some instruments failed (or verify
found problems), 2 for bad usage (unknown tags, a missing store, bad options),
130 or 143 when an update was interrupted by SIGINT (Ctrl-C) or SIGTERM.
"""
import contextlib
import io
import json
import os
import signal
import sys
import time

import click

EXIT_FAILED = 1
EXIT_USAGE = 2


class UsageError(click.ClickException):
    """A user's mistake: one line on stderr, exit status 2, no traceback."""

    exit_code = EXIT_USAGE

    def show(self, file=None):
        click.echo("error: " + self.format_message(), err=True)


@click.group(context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
def main():
    """Keep a local HDF5 store of minute bars and ticks up to date, and look into it.

    Exit status: 0 when all went well, 1 when some instruments failed or verify
    found problems, 2 for bad usage (unknown tags, a missing store, bad options),
    130 or 143 when Ctrl-C (SIGINT) or SIGTERM stopped an update.

    \b
    Examples:
      python -m tarnwick_vida update-minbar ./store stock futures
      python -m tarnwick_vida update-tick ./ticks 000001.XSHE IF --concurrency 2
      python -m tarnwick_vida inspect ./store
      python -m tarnwick_vida verify ./store
      python -m tarnwick_vida plot ./store 000001.XSHE --start 2024-06-03 -o 000001.png
    """


def _start_client():
    import velquo

    try:
        velquo.init()
    except Exception as error:  # the client's own settings are wrong
        raise UsageError("cannot start the market data client: {}: {}".format(type(error).__name__, error))
    return velquo


def unknown_tags(client, tags):
    """The tags that name no type, symbol or instrument the client knows."""
    from tarnwick_vida import bundle

    known = {"all"} | set(bundle.TAG_MAP)
    everything = client.all_instruments()
    futures = client.all_instruments(bundle.INSTRUMENT_TYPE.FUTURE)
    options = client.all_instruments(bundle.INSTRUMENT_TYPE.OPTION)
    known.update(everything["order_book_id"].to_list())
    known.update(futures["underlying_symbol"].to_list())
    known.update(futures["order_book_id"].to_list())
    known.update(options["order_book_id"].to_list())
    return [tag for tag in tags if tag not in known]


def _unknown_tags_message(unknown):
    return ("unknown tag{} {}: expected all, stock, futures, fund, index, option, convertible, an underlying "
            "symbol or an instrument id".format("s" if len(unknown) > 1 else "", ", ".join(unknown)))


def _failed_ids(error):
    """Instrument ids of the failed jobs, when the pool says which failed."""
    failures = getattr(error, "failures", None)
    if not failures or not all(failure.args for failure in failures):
        return None
    return sorted({str(failure.args[0]) for failure in failures})


def _check_store_is_usable(store):
    """A store must be a directory, or a path where one can be made."""
    path = os.path.abspath(store)
    existing = path
    while not os.path.lexists(existing):
        existing = os.path.dirname(existing)
    if os.path.islink(existing) and not os.path.exists(existing):
        raise UsageError("cannot use {} as a store: {} is a broken symbolic link".format(store, existing))
    if not os.path.isdir(existing):
        raise UsageError("cannot use {} as a store: {} is a file".format(store, existing))
    if not os.access(existing, os.W_OK | os.X_OK):
        raise UsageError("cannot write to {}: permission denied".format(existing))


def _run_round(operation, store, tags, with_derivatives, concurrency, quiet):
    """One run of the operation; the ids whose jobs failed (empty when none did)."""
    with contextlib.ExitStack() as stack:
        if quiet:
            # The operation announces each run on stdout; quiet runs keep only errors.
            stack.enter_context(contextlib.redirect_stdout(io.StringIO()))
        try:
            operation(store, tags, with_derivatives, concurrency)
        except Exception as error:  # the pool reports failed jobs with one error
            failed = _failed_ids(error)
            if failed is None:
                raise
            return failed
    return []


class _StopSignals:
    """Turns the first SIGINT or SIGTERM into KeyboardInterrupt, which the update
    answers by stopping its pool in order; later ones do nothing, as the stop
    under way ends by itself within seconds."""

    STOPPING = (signal.SIGINT, signal.SIGTERM)

    def __init__(self):
        self.received = None
        self._loading = False

    def __call__(self, signal_number, frame):
        if self.received is None:
            self.received = signal_number
            if not self._loading:
                raise KeyboardInterrupt

    def load(self, module_name):
        """Imports a module, answering a signal that comes meanwhile once it is
        loaded: a KeyboardInterrupt inside the start-up of an extension module
        that runs code of its own (as Cython's modules do) makes Python end by
        SIGINT at exit, whatever the exit status asked for."""
        import importlib

        self._loading = True
        try:
            module = importlib.import_module(module_name)
        finally:
            self._loading = False
        if self.received is not None:
            raise KeyboardInterrupt
        return module

    @contextlib.contextmanager
    def installed(self):
        import threading

        if threading.current_thread() is not threading.main_thread():  # signals reach the main thread only
            yield self
            return
        previous = {number: signal.signal(number, self) for number in self.STOPPING}
        try:
            yield self
        finally:
            for number, handler in previous.items():
                # Once stopped, the process only ends: a later Ctrl-C must not
                # raise in its last lines, nor kill it while Python shuts down
                # (which puts back the default action of signals it handled).
                signal.signal(number, handler if self.received is None else signal.SIG_IGN)


def _interrupted_line(interruption, retried, count_selected):
    """The one line an interrupted update ends with. `retried` holds the ids given
    to the retry round under way, if any; count_selected() counts what the tags
    select (None when that cannot be known now)."""
    not_updated = getattr(interruption, "instruments_not_updated", None)
    if retried:
        total = count_selected()
        # Only the round's own ids: the rest of what they select was updated before.
        not_updated = retried if not_updated is None else [i for i in not_updated if i in set(retried)]
    elif not_updated is None:
        return "interrupted before any instrument was updated; run the same command again"
    else:
        total = len(interruption.instruments_updated) + len(not_updated)
    if total is None:
        return "interrupted: {} instrument{} not updated; run the same command again to finish".format(
            len(not_updated), "s" if len(not_updated) != 1 else "")
    return "interrupted: {} of {} instruments updated, {} not; run the same command again to finish".format(
        total - len(not_updated), total, len(not_updated))


def _count_selected(tags, with_derivatives):
    from tarnwick_vida import bundle

    try:
        return len(bundle._merge_tags(list(tags), with_derivatives))
    except Exception:  # the client is out of reach now: the line says less
        return None


def run_update(operation_name, store, tags, with_derivatives, concurrency, retries, quiet):
    """Runs one update, then retries the failed instruments; returns the exit status.

    SIGINT and SIGTERM stop it: the pool's workers stop, one line says how many
    instruments were updated, and the status is 128 plus the signal's number.
    """
    if quiet:
        os.environ["TARNWICK_QUIET"] = "1"
    _check_store_is_usable(store)
    retried = []
    with _StopSignals().installed() as stop:
        try:
            operation = getattr(stop.load("tarnwick_vida.bundle"), operation_name)
            return _update_with_retries(operation, store, tags, with_derivatives, concurrency, retries, quiet,
                                        retried)
        except KeyboardInterrupt as interruption:
            line = _interrupted_line(interruption, retried, lambda: _count_selected(tags, with_derivatives))
            click.echo(line, err=True)
            return 128 + (stop.received or signal.SIGINT)


def _start_fork_server_holding_sigint():
    """Pool workers start from the fork server and take its signal mask. Started
    with SIGINT held, a Ctrl-C that reaches a worker still starting up waits for
    the worker's start-up, which lets it through as a request to stop, instead
    of breaking the start-up with a traceback."""
    import multiprocessing

    if "forkserver" not in multiprocessing.get_all_start_methods():
        return
    from multiprocessing import forkserver, resource_tracker

    # The fork server starts the resource tracker first, and starting that
    # lets SIGINT through again: it goes first.
    resource_tracker.ensure_running()
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
    try:
        forkserver.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _update_with_retries(operation, store, tags, with_derivatives, concurrency, retries, quiet, retried):
    client = _start_client()
    unknown = unknown_tags(client, tags)
    if unknown:
        raise UsageError(_unknown_tags_message(unknown))
    _start_fork_server_holding_sigint()
    started = time.monotonic()
    failed = _run_round(operation, store, list(tags), with_derivatives, concurrency, quiet)
    for attempt in range(1, retries + 1):
        if not failed:
            break
        if not quiet:
            click.echo("retrying {} failed instrument{} (round {} of {})".format(
                len(failed), "s" if len(failed) > 1 else "", attempt, retries), err=True)
        # Ids are tags: the retry goes through the same public operation, for
        # these instruments without derivatives (an option's id brings in its
        # underlying too, as tag resolution does; that one is up to date).
        retried[:] = failed
        failed = _run_round(operation, store, failed, False, concurrency, quiet)
    elapsed = time.monotonic() - started
    if failed:
        click.echo("{} instrument{} still failed after {} retr{}: {}".format(
            len(failed), "s" if len(failed) > 1 else "", retries, "y" if retries == 1 else "ies",
            " ".join(failed)), err=True)
        return EXIT_FAILED
    if not quiet:
        click.echo("done in {:.1f} s".format(elapsed), err=True)
    return 0


def _update_options(function):
    function = click.option("--quiet", "-q", is_flag=True, help="Do not show progress.")(function)
    function = click.option(
        "--retries", type=click.IntRange(min=0), default=2, show_default=True,
        help="Rounds of retrying the instruments whose jobs failed.")(function)
    function = click.option(
        "--concurrency", "-j", type=click.IntRange(min=1), default=os.cpu_count() or 1, show_default=True,
        help="Worker processes.")(function)
    function = click.option(
        "--with-derivatives", is_flag=True,
        help="Also update the futures and options on the selected instruments.")(function)
    function = click.argument("tags", nargs=-1, required=True)(function)
    function = click.argument("store")(function)
    return function


TAG_HELP = """
TAGS select instruments: a type (stock, futures, fund, index, option,
convertible), the word all, an underlying symbol of futures (CU, IF) or an
instrument id (000001.XSHE).
"""


@main.command("update-minbar", help="""Bring the minute bars of the instruments TAGS select up to date.

Each instrument's file lies under STORE in equities/, future/ or option/; a
missing file is built from 2005-01-04, an existing one gets what it lacks.
""" + TAG_HELP + """
Instruments whose jobs fail are run again, up to --retries rounds; the exit
status is 1 when some still fail, and the last line names them.

Ctrl-C or SIGTERM stops the update within seconds: no new job starts, the
running ones stop, and the last line says how many instruments were updated
(exit status 130 or 143). The same command then finishes the work.

\b
Examples:
  python -m tarnwick_vida update-minbar ./store stock
  python -m tarnwick_vida update-minbar ./store 510050.XSHG --with-derivatives -j 2
  python -m tarnwick_vida update-minbar ./store all --quiet --retries 3   # from a scheduler
""")
@_update_options
def update_minbar(store, tags, with_derivatives, concurrency, retries, quiet):
    sys.exit(run_update("update_minbar", store, tags, with_derivatives, concurrency, retries, quiet))


@main.command("update-tick", help="""Bring the tick files of the instruments TAGS select up to date.

Each instrument's file lies directly in STORE, one dataset per trading day; the
latest stored day is fetched again and replaced.
""" + TAG_HELP + """
Instruments whose jobs fail are run again, up to --retries rounds; the exit
status is 1 when some still fail, and the last line names them.

Ctrl-C or SIGTERM stops the update within seconds: no new job starts, the
running ones stop, and the last line says how many instruments were updated
(exit status 130 or 143). The same command then finishes the work.

\b
Examples:
  python -m tarnwick_vida update-tick ./ticks 000001.XSHE
  python -m tarnwick_vida update-tick ./ticks IF --concurrency 2 --quiet
""")
@_update_options
def update_tick(store, tags, with_derivatives, concurrency, retries, quiet):
    sys.exit(run_update("update_tick", store, tags, with_derivatives, concurrency, retries, quiet))


@main.command("select")
@click.argument("tags", nargs=-1, required=True)
@click.option("--with-derivatives", is_flag=True, help="Add the futures and options on the selected instruments.")
def select(tags, with_derivatives):
    """Show which instruments TAGS select, without updating anything.

    \b
    Example:
      python -m tarnwick_vida select stock IF --with-derivatives
    """
    from tarnwick_vida import bundle

    client = _start_client()
    unknown = unknown_tags(client, tags)
    if unknown:
        raise UsageError(_unknown_tags_message(unknown))
    ids = bundle._merge_tags(tags, with_derivatives)
    click.echo("{} instruments: {}".format(len(ids), " ".join(sorted(ids))))


def _open_store_errors():
    from tarnwick_vida.inspection import NotAStoreError
    from tarnwick_vida.reader import (DateNotStoredError, InvalidDateError, StoreNotFoundError,
                                      UnknownInstrumentError)

    return (NotAStoreError, StoreNotFoundError, UnknownInstrumentError, DateNotStoredError, InvalidDateError)


@main.command("inspect", short_help="Show what a store holds, per category, with a total line.")
@click.argument("store")
@click.option("--json", "as_json", is_flag=True, help="Print the report as JSON.")
@click.option("--instruments", "-i", is_flag=True, help="Also list every instrument, one table per category.")
@click.option("--quiet", "-q", is_flag=True, help="Do not show progress.")
def inspect(store, as_json, instruments, quiet):
    """Show what STORE holds: per category the instruments, the first and last
    trading date, the days and bars (ticks for a tick store), the size on disk
    and the compression ratio (record bytes / file bytes), with a total line.

    STORE is a minute-bar store (the folder given to update-minbar) or a tick
    store (the folder given to update-tick). Files that cannot be read are
    listed after the table; verify tells what is wrong with them.

    \b
    Examples:
      python -m tarnwick_vida inspect ./store
      python -m tarnwick_vida inspect ./store --instruments
      python -m tarnwick_vida inspect ./ticks --json
    """
    from tarnwick_vida.inspection import format_inspection, inspect_store

    try:
        report = inspect_store(store, per_instrument=instruments, quiet=quiet)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    click.echo(json.dumps(report, indent=2) if as_json else format_inspection(report))


@main.command("verify", short_help="Check every file of a store; exit 1 when a problem is found.")
@click.argument("store")
@click.option("--json", "as_json", is_flag=True, help="Print the problems as JSON.")
@click.option("--quiet", "-q", is_flag=True, help="No progress, and no output when all is well.")
def verify(store, as_json, quiet):
    """Check every file of STORE and report each problem with its path.

    \b
    Minute-bar files: the file opens; "data" and "index" are there with the
    expected record layouts; index dates are strictly ascending; line_no values
    are strictly ascending, start at 0 and lie inside "data"; bars are in time
    order; each index entry's first bar belongs to its date; no bars follow
    the last indexed date.
    Tick files: every member is a day named YYYYMMDD with tick records in time
    order that belong to that day.
    Files and members that an interrupted update left are reported too.

    Exit status 1 when a problem was found, 0 when none.

    \b
    Examples:
      python -m tarnwick_vida verify ./store
      python -m tarnwick_vida verify ./ticks --json
      python -m tarnwick_vida verify ./store --quiet || echo "store damaged"
    """
    from tarnwick_vida.inspection import verify_store

    try:
        result = verify_store(store, quiet=quiet)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    if as_json:
        click.echo(json.dumps({
            "store": result.store,
            "files": result.files,
            "problems": [{"path": p.path, "problem": p.message} for p in result.problems],
            "notes": [{"path": p.path, "note": p.message} for p in result.notes],
        }, indent=2))
    else:
        for problem in result.problems:
            click.echo("{}: {}".format(problem.path, problem.message))
        for note in result.notes:
            click.echo("note: {}: {}".format(note.path, note.message), err=True)
        if result.problems:
            paths = {problem.path for problem in result.problems}
            click.echo("checked {} file{} in {}: {} problem{} in {} file{}".format(
                result.files, "s" if result.files != 1 else "", result.store, len(result.problems),
                "s" if len(result.problems) > 1 else "", len(paths), "s" if len(paths) > 1 else ""))
        elif not quiet:
            click.echo("checked {} file{} in {}: no problems".format(
                result.files, "s" if result.files != 1 else "", result.store))
    sys.exit(EXIT_FAILED if result.problems else 0)


@main.command("plot", short_help="Draw an instrument's price and volume into a PNG file.")
@click.argument("store")
@click.argument("order_book_id", metavar="ID")
@click.option("--start", metavar="DATE", help="First trading date, YYYYMMDD or YYYY-MM-DD (default: the first stored).")
@click.option("--end", metavar="DATE", help="Last trading date, YYYYMMDD or YYYY-MM-DD (default: the last stored).")
@click.option("--output", "-o", required=True, metavar="FILE.png", help="The PNG file to write.")
@click.option("--quiet", "-q", is_flag=True, help="Do not say what was written.")
def plot(store, order_book_id, start, end, output, quiet):
    """Draw the minute bars of instrument ID in the minute-bar store STORE:
    price above, volume below, for the trading dates from --start to --end.

    Short ranges are drawn as candles of 1, 5, 15 or 30 minutes, longer ones as
    daily candles, and ranges of more than 300 trading days as a line of daily
    closes. Red rises, green falls.

    \b
    Examples:
      python -m tarnwick_vida plot ./store 000001.XSHE -o 000001.png
      python -m tarnwick_vida plot ./store IF2412 --start 2024-12-02 --end 2024-12-02 -o if.png
    """
    from tarnwick_vida.plotting import plot_instrument

    try:
        view = plot_instrument(store, order_book_id, output, start=start, end=end)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    except OSError as error:  # the output: a missing folder, a directory, no permission
        raise UsageError(str(error))
    if not quiet:
        click.echo("wrote {} ({})".format(output, view), err=True)
