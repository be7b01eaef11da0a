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


@contextlib.contextmanager
def _one_line_usage_errors():
    try:
        yield
    except click.UsageError as error:
        # click's own report takes four lines: the usage, a hint, a blank, the error.
        where = error.ctx.command_path if error.ctx is not None else "python -m tarnwick_vida"
        raise UsageError("{} (see {} --help)".format(error.format_message(), where)) from None


class _Commands(click.Group):
    """The command group; mistakes in the options are one line, like every other."""

    def make_context(self, *args, **kwargs):
        with _one_line_usage_errors():
            return super().make_context(*args, **kwargs)

    def invoke(self, ctx):
        # The subcommands parse their options in here.
        with _one_line_usage_errors():
            return super().invoke(ctx)


@click.group(cls=_Commands, context_settings={"help_option_names": ["-h", "--help"], "max_content_width": 100})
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


def load_bundle():
    """The extension module, or a one-line stop when it is not built."""
    from tarnwick_vida import bundle

    if getattr(bundle, "__path__", None) is not None:
        # Run from the checkout before ./dev/setup: the folder of the extension's
        # C++ sources imports as an empty namespace package in its place.
        sources = os.path.relpath(next(iter(bundle.__path__), "tarnwick_vida/bundle"))
        raise UsageError("the extension tarnwick_vida.bundle is not built: {} holds only its sources; run "
                         "./dev/setup first".format(sources))
    return bundle


def _start_client():
    import velquo

    try:
        velquo.init()
    except Exception as error:  # the client's own settings are wrong
        raise UsageError("cannot start the market data client: {}: {}".format(type(error).__name__, error))
    return velquo


def unknown_tags(client, tags):
    """The tags that name no type, symbol or instrument the client knows."""
    bundle = load_bundle()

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
    # An empty or blank tag would vanish from the line: it is shown quoted.
    shown = [tag if tag.strip() == tag and tag else '"{}"'.format(tag) for tag in unknown]
    return ("unknown tag{} {}: expected all, stock, futures, fund, index, option, convertible, an underlying "
            "symbol or an instrument id".format("s" if len(unknown) > 1 else "", ", ".join(shown)))


def _failures(error):
    """(instrument id, error) of each failed job, when the pool says which failed."""
    failures = getattr(error, "failures", None)
    if not failures or not all(failure.args for failure in failures):
        return None
    return sorted(((str(failure.args[0]), failure.error) for failure in failures), key=lambda pair: pair[0])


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
        raise UsageError("cannot write to {}: {}".format(existing, _why_not_writable(existing)))


def _why_not_writable(path):
    # access() fails alike for a read-only mount and for missing permission.
    try:
        if os.statvfs(path).f_flag & os.ST_RDONLY:
            return "read-only file system"
    except OSError:
        pass
    return "permission denied"


MINBAR_KIND, TICK_KIND = "minute-bar", "tick"

# Instruments per client call in update-minbar (see README: when to use --batch).
DEFAULT_BATCH = 50


def _check_store_kind(store, kind):
    """Minute bars and ticks never share a store: inspect would add bars to ticks."""
    from tarnwick_vida.reader import MINBAR_CATEGORIES

    if not os.path.isdir(store):
        return
    names = os.listdir(store)
    direct_files = sorted(name for name in names if name.endswith(".h5") and not name.startswith(".")
                          and os.path.isfile(os.path.join(store, name)))
    categories = [name for name in MINBAR_CATEGORIES if os.path.isdir(os.path.join(store, name))]
    if kind == MINBAR_KIND and direct_files:
        raise UsageError("{} holds instrument files directly ({}), as a tick store does: give update-minbar a "
                         "minute-bar store, whose files lie in equities/, future/ and option/".format(
                             store, direct_files[0]))
    if kind == TICK_KIND and (categories or os.path.basename(os.path.normpath(store)) in MINBAR_CATEGORIES):
        raise UsageError("{} is a minute-bar store ({}): give update-tick a store of its own, which holds the "
                         "tick files directly".format(
                             store, "it has {}/".format(categories[0]) if categories else "a category folder"))


@contextlib.contextmanager
def _pool_summary_held(bundle, held, job_keywords=None):
    """While it runs, the pool's own failure summary goes to `held`: the command
    line reports failed jobs itself, one short line each. The progress bar
    keeps the stream it was made with. `job_keywords` go to every job the
    operation submits (the drivers pass only the id and the store)."""
    pool_class = bundle.ProgressedProcessPoolExecutor
    extra = dict(job_keywords or {})

    class Pool(pool_class):
        def submit(self, fn, *args, **kwargs):
            kwargs.update(extra)
            return super().submit(fn, *args, **kwargs)

        def __exit__(self, *exc_info):
            with contextlib.redirect_stderr(held):
                return super().__exit__(*exc_info)

    bundle.ProgressedProcessPoolExecutor = Pool
    try:
        yield
    finally:
        bundle.ProgressedProcessPoolExecutor = pool_class


def _run_round(bundle, operation, store, tags, with_derivatives, concurrency, quiet, verbose, job_keywords=None,
               cluster=None, batch=1):
    """One run of the operation: the ids whose jobs failed (empty when none did),
    and its report for stderr, one line per failed job."""
    from tarnwick_vida.messages import describe_error

    held = io.StringIO()
    with contextlib.ExitStack() as stack:
        if quiet:
            # The operation announces each run on stdout; quiet runs keep only errors.
            stack.enter_context(contextlib.redirect_stdout(io.StringIO()))
        if cluster is not None:
            stack.enter_context(cluster.pool_in_place(bundle))
        if batch > 1:
            from tarnwick_vida.batching import batches_in_place

            stack.enter_context(batches_in_place(bundle, batch))
        stack.enter_context(_pool_summary_held(bundle, held, job_keywords))
        try:
            getattr(bundle, operation)(store, tags, with_derivatives, concurrency)
        except Exception as error:  # the pool reports failed jobs with one error
            failures = _failures(error)
            if failures is None:
                sys.stderr.write(held.getvalue())
                raise
            report = "".join("failed: {}: {}\n".format(order_book_id, describe_error(failure, verbose))
                             for order_book_id, failure in failures)
            return [order_book_id for order_book_id, _ in failures], report
    return [], held.getvalue()


def _date_option(value, what):
    """YYYYMMDD of a date option, or a one-line usage error."""
    from tarnwick_vida.reader import InvalidDateError, _as_date_number

    if value is None:
        return None
    try:
        return _as_date_number(value, what)
    except InvalidDateError as error:
        raise UsageError(str(error))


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

    def load(self, loader):
        """Calls loader() to import a module, answering a signal that comes
        meanwhile once it is loaded: a KeyboardInterrupt inside the start-up of
        an extension module that runs code of its own (as Cython's modules do)
        makes Python end by SIGINT at exit, whatever the exit status asked for."""
        self._loading = True
        try:
            module = loader()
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


def run_update(operation, store, tags, with_derivatives, concurrency, retries, quiet, verbose=False, start=None,
               dry_run=False, scheduler=None, calls_per_second=None, batch=1):
    """Runs one update, then retries the failed instruments; returns the exit status.

    `start` (YYYYMMDD) is where files this run creates begin; `dry_run` only
    prints, per instrument, its file and where the update would start. With a
    scheduler's address, the jobs run on that Dask cluster. `batch` above 1
    fetches the minute bars of existing files that many per client call.
    SIGINT and SIGTERM stop it: the pool's workers stop, one line says how many
    instruments were updated, and the status is 128 plus the signal's number.
    """
    if calls_per_second is not None and not scheduler:
        raise UsageError("--calls-per-second limits the calls of a cluster's workers: give --scheduler too")
    if quiet:
        os.environ["TARNWICK_QUIET"] = "1"
    retried = []
    with _StopSignals().installed() as stop:
        try:
            bundle = stop.load(load_bundle)
            return _update_with_retries(bundle, operation, store, tags, with_derivatives, concurrency, retries,
                                        quiet, verbose, start, dry_run, retried, scheduler, calls_per_second,
                                        batch)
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
    # SIGTERM too: a fork server that a service manager's SIGTERM ends takes
    # its workers' sentinels with it, and the pool then fails the jobs still
    # reporting what they wrote (a batch's outcomes). It ends with this process.
    previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
    try:
        forkserver.ensure_running()
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, previous)


def _update_with_retries(bundle, operation, store, tags, with_derivatives, concurrency, retries, quiet, verbose,
                         start, dry_run, retried, scheduler=None, calls_per_second=None, batch=1):
    kind = MINBAR_KIND if operation == "update_minbar" else TICK_KIND
    _check_store_is_usable(store)
    _check_store_kind(store, kind)
    client = _start_client()
    unknown = unknown_tags(client, tags)
    if unknown:
        raise UsageError(_unknown_tags_message(unknown))
    if dry_run:
        from tarnwick_vida.store_tools import format_plan, plan_update

        ids = bundle._merge_tags(list(tags), with_derivatives)
        planned = plan_update(bundle, client, kind, store, ids, start or int(bundle.MIN_START_DATE))
        click.echo("dry run: {} instrument{}; nothing is fetched or written".format(
            len(planned), "" if len(planned) == 1 else "s"))
        for line in format_plan(planned):
            click.echo(line)
        return 0
    job_keywords = {} if start is None else {"min_start_date": start}
    cluster = _cluster_session(scheduler, store, calls_per_second)
    if cluster is not None:
        store = cluster.store  # absolute: the workers have working directories of their own
        if not _given("concurrency"):
            concurrency = None  # as many jobs in flight as the cluster has worker threads
    if cluster is None:
        _start_fork_server_holding_sigint()
    started = time.monotonic()
    # Quiet: the reports of rounds with failures, shown only when the run ends
    # failing; a run that recovers on a retry prints nothing.
    reports = []

    def run_round(round_tags, round_with_derivatives):
        failed, report = _run_round(bundle, operation, store, round_tags, round_with_derivatives, concurrency,
                                    quiet, verbose, job_keywords, cluster, batch)
        if quiet and failed:
            reports.append(report)
        else:
            sys.stderr.write(report)
        return failed

    failed = run_round(list(tags), with_derivatives)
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
        failed = run_round(failed, False)
    elapsed = time.monotonic() - started
    if failed:
        sys.stderr.write("".join(reports))
        click.echo("{} instrument{} still failed after {} retr{}: {}".format(
            len(failed), "s" if len(failed) > 1 else "", retries, "y" if retries == 1 else "ies",
            " ".join(failed)), err=True)
        return EXIT_FAILED
    if not quiet:
        click.echo("done in {:.1f} s".format(elapsed), err=True)
    return 0


def _given(parameter):
    context = click.get_current_context(silent=True)
    return context is None or context.get_parameter_source(parameter) != click.core.ParameterSource.DEFAULT


def _cluster_session(scheduler, store, calls_per_second):
    """The run's session on the cluster at `scheduler` (None for a local run),
    started now and closed when the command ends."""
    if not scheduler:
        return None
    try:
        from tarnwick_vida.cluster import ClusterError, ClusterSession
    except ImportError as error:
        raise UsageError("--scheduler needs Dask distributed (Debian: python3-distributed): {}".format(error))
    try:
        return click.get_current_context().with_resource(ClusterSession(scheduler, store, calls_per_second))
    except ClusterError as error:
        raise UsageError(str(error))


def _verbose_option(function):
    return click.option("--verbose", "-v", is_flag=True,
                        help="Show errors in full, with HDF5's own messages.")(function)


def _update_options(function):
    function = _verbose_option(function)
    function = click.option(
        "--calls-per-second", type=click.FloatRange(min=0, min_open=True), envvar="TARNWICK_VIDA_CALLS_PER_SECOND",
        help="With --scheduler: the most client calls per second of all workers together "
             "[env: TARNWICK_VIDA_CALLS_PER_SECOND].")(function)
    function = click.option(
        "--scheduler", metavar="ADDRESS", envvar="TARNWICK_VIDA_SCHEDULER",
        help="Run the jobs on the Dask distributed cluster of this scheduler (tcp://HOST:PORT); the store must "
             "be the same directory on every worker [env: TARNWICK_VIDA_SCHEDULER].")(function)
    function = click.option("--quiet", "-q", is_flag=True, help="Do not show progress.")(function)
    function = click.option(
        "--retries", type=click.IntRange(min=0), default=2, show_default=True,
        help="Rounds of retrying the instruments whose jobs failed.")(function)
    function = click.option(
        "--concurrency", "-j", type=click.IntRange(min=1), default=os.cpu_count() or 1, show_default=True,
        help="Worker processes; with --scheduler, the jobs in flight on the cluster (by default one per worker "
             "thread).")(function)
    function = click.option(
        "--with-derivatives", is_flag=True,
        help="Also update the futures and options on the selected instruments.")(function)
    function = click.option(
        "--dry-run", "-n", is_flag=True,
        help="Show each instrument's file and the date it would resume from; fetch and write nothing.")(function)
    function = click.option(
        "--start", metavar="DATE",
        help="Files this run creates start at DATE (YYYYMMDD or YYYY-MM-DD) instead of 2005-01-04. Files that "
             "exist are unaffected: they go on from their last stored date and are never extended "
             "backwards.")(function)
    function = click.argument("tags", nargs=-1, required=True)(function)
    function = click.argument("store")(function)
    return function


TAG_HELP = """
TAGS select instruments: a type (stock, futures, fund, index, option,
convertible), the word all, an underlying symbol of futures (CU, IF) or an
instrument id (000001.XSHE). An option's id selects its underlying too
(90241200 also selects 510050.XSHG), so both are updated. `select` shows what
tags select.
"""


@main.command("update-minbar", help="""Bring the minute bars of the instruments TAGS select up to date.

Each instrument's file lies under STORE in equities/, future/ or option/; a
missing file is built from 2005-01-04 (from --start when given), an existing
one gets what it lacks, from its last stored date on; no file is ever extended
backwards (rebuild refetches one whole).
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
  python -m tarnwick_vida update-minbar ./store IF --start 2024-01-02 --dry-run
  python -m tarnwick_vida update-minbar ./store stock --batch 1   # one client call per instrument
""")
@_update_options
@click.option(
    "--batch", type=click.IntRange(min=1), default=DEFAULT_BATCH, show_default=True, metavar="N",
    help="Fetch the bars of up to N instruments whose files resume from the same date in one client call, "
         "then write each file as alone. Over a network this makes the daily update several times faster; "
         "new files are always fetched alone. 1 fetches every instrument alone.")
def update_minbar(store, tags, with_derivatives, concurrency, retries, quiet, verbose, start, dry_run, scheduler,
                  calls_per_second, batch):
    sys.exit(run_update("update_minbar", store, tags, with_derivatives, concurrency, retries, quiet, verbose,
                        _date_option(start, "start"), dry_run, scheduler, calls_per_second, batch))


@main.command("update-tick", help="""Bring the tick files of the instruments TAGS select up to date.

Each instrument's file lies directly in STORE, one dataset per trading day; a
missing file is built from 2005-01-04 (from --start when given: a whole
history of ticks is large), an existing one gets its latest stored day again
and the days after it; no file is ever extended backwards.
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
  python -m tarnwick_vida update-tick ./ticks 000001.XSHE --start 2024-12-02
""")
@_update_options
def update_tick(store, tags, with_derivatives, concurrency, retries, quiet, verbose, start, dry_run, scheduler,
                calls_per_second):
    sys.exit(run_update("update_tick", store, tags, with_derivatives, concurrency, retries, quiet, verbose,
                        _date_option(start, "start"), dry_run, scheduler, calls_per_second))


@main.command("select")
@click.argument("tags", nargs=-1, required=True)
@click.option("--with-derivatives", is_flag=True, help="Add the futures and options on the selected instruments.")
def select(tags, with_derivatives):
    """Show which instruments TAGS select, without updating anything.

    \b
    Example:
      python -m tarnwick_vida select stock IF --with-derivatives
    """
    bundle = load_bundle()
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
@_verbose_option
def inspect(store, as_json, instruments, quiet, verbose):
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
        report = inspect_store(store, per_instrument=instruments, quiet=quiet, verbose=verbose)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    click.echo(json.dumps(report, indent=2) if as_json else format_inspection(report))


@main.command("verify", short_help="Check every file of a store; exit 1 when a problem is found.")
@click.argument("store")
@click.option("--json", "as_json", is_flag=True, help="Print the problems as JSON.")
@click.option("--quiet", "-q", is_flag=True, help="No progress, and no output when all is well.")
@_verbose_option
def verify(store, as_json, quiet, verbose):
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

    load_bundle()  # the record layouts checked are the extension's
    try:
        result = verify_store(store, quiet=quiet, verbose=verbose)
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


@main.command("compact", short_help="Rewrite files whole, giving back the space that updates freed.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, metavar="[ID]...")
@click.option("--quiet", "-q", is_flag=True, help="Only the total line.")
def compact(store, order_book_ids, quiet):
    """Rewrite the files of STORE (or only those of the IDs given) whole,
    giving back the space that rewritten chunks and replaced tick days left.

    Each file is copied into a new file beside it and renamed into place under
    its lock, so readers and updates see the old file or the new one. Run it
    now and then on a store that a daily job updates.

    \b
    Examples:
      python -m tarnwick_vida compact ./store
      python -m tarnwick_vida compact ./ticks 000001.XSHE IF2412
    """
    from tarnwick_vida.compaction import compact_store

    try:
        done = compact_store(store, list(order_book_ids), quiet=quiet)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    except KeyError as error:
        raise UsageError(error.args[0])
    if not quiet:
        for item in done:
            click.echo("{}: {} -> {}".format(item.path, _bytes(item.before), _bytes(item.after)))
    before = sum(item.before for item in done)
    after = sum(item.after for item in done)
    click.echo("compacted {} file{}: {} -> {} ({} given back)".format(
        len(done), "" if len(done) == 1 else "s", _bytes(before), _bytes(after), _bytes(before - after)))


def _bytes(count):
    for unit in ("B", "KiB", "MiB", "GiB"):
        if abs(count) < 1024 or unit == "GiB":
            return "{:.1f} {}".format(count, unit) if unit != "B" else "{} B".format(count)
        count /= 1024.0


@main.command("plot", short_help="Draw an instrument's price and volume into a PNG, PDF or SVG file.")
@click.argument("store")
@click.argument("order_book_id", metavar="ID")
@click.option("--start", metavar="DATE", help="First trading date, YYYYMMDD or YYYY-MM-DD (default: the first stored).")
@click.option("--end", metavar="DATE", help="Last trading date, YYYYMMDD or YYYY-MM-DD (default: the last stored).")
@click.option("--output", "-o", required=True, metavar="FILE",
              help="The file to write; its extension gives the format: .png, .pdf, .svg, .jpg, ...")
@click.option("--quiet", "-q", is_flag=True, help="Do not say what was written.")
@_verbose_option
def plot(store, order_book_id, start, end, output, quiet, verbose):
    """Draw the minute bars of instrument ID in the minute-bar store STORE:
    price above, volume below, for the trading dates from --start to --end.

    Short ranges are drawn as candles of 1, 5, 15 or 30 minutes, longer ones as
    daily candles, and ranges of more than 300 trading days as a line of daily
    closes. Red rises, green falls.

    \b
    Examples:
      python -m tarnwick_vida plot ./store 000001.XSHE -o 000001.png
      python -m tarnwick_vida plot ./store IF2412 --start 2024-12-02 --end 2024-12-02 -o if.pdf
    """
    from tarnwick_vida.messages import error_text
    from tarnwick_vida.plotting import UnsupportedFormatError, plot_instrument

    try:
        view = plot_instrument(store, order_book_id, output, start=start, end=end)
    except _open_store_errors() + (UnsupportedFormatError,) as error:
        raise UsageError(str(error))
    except OSError as error:  # a file that cannot be read, or the output: no permission, a full disk
        raise UsageError(error_text(error, verbose))
    if not quiet:
        click.echo("wrote {} ({})".format(output, view), err=True)


def _store_files_or_usage_error(store, order_book_ids):
    from tarnwick_vida.store_tools import stored_files

    try:
        return stored_files(store, order_book_ids)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    except KeyError as error:
        raise UsageError(error.args[0])


@main.command("rebuild", short_help="Fetch instruments again whole, replacing their files when done.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, required=True, metavar="ID...")
@click.option("--start", metavar="DATE",
              help="Fetch from DATE (YYYYMMDD or YYYY-MM-DD); default: the first date the file holds.")
@click.option("--concurrency", "-j", type=click.IntRange(min=1), default=os.cpu_count() or 1, show_default=True,
              help="Worker processes.")
@click.option("--quiet", "-q", is_flag=True, help="Only errors.")
@_verbose_option
def rebuild(store, order_book_ids, start, concurrency, quiet, verbose):
    """Fetch the instruments IDs of STORE (a minute-bar or a tick store) again
    whole, from the first date each file holds (or --start), and replace their
    files.

    Each new file is built by the update's own job under a hidden temporary
    name beside the old one (.ID.h5.rebuild-PID); the old file stays readable
    until the new one replaces it, under its lock. An instrument whose rebuild
    fails keeps its old file. Exit status 1 when some failed.

    \b
    Examples:
      python -m tarnwick_vida rebuild ./store 000001.XSHE CU2502
      python -m tarnwick_vida rebuild ./ticks IF2412 --start 2024-12-02
    """
    from tarnwick_vida.messages import describe_error
    from tarnwick_vida.reader import _shown_date
    from tarnwick_vida.store_tools import (first_stored_date, put_in_place, rebuild_name, run_rebuild_jobs,
                                           store_kind)

    if quiet:
        os.environ["TARNWICK_QUIET"] = "1"
    bundle = load_bundle()
    start_number = _date_option(start, "start")
    files = _store_files_or_usage_error(store, list(order_book_ids))
    kind = store_kind(store)
    jobs = []
    for item in files:
        begin = start_number or first_stored_date(item.path, kind) or int(bundle.MIN_START_DATE)
        jobs.append((item.order_book_id, rebuild_name(item.order_book_id), begin))
    if not quiet:
        click.echo("rebuilding {} instrument{}: {}".format(len(jobs), "" if len(jobs) == 1 else "s", " ".join(
            "{} from {}".format(order_book_id, _shown_date(begin)) for order_book_id, _, begin in jobs)))
    started = time.monotonic()
    failures = run_rebuild_jobs(bundle, kind, store, jobs, concurrency)
    failed = []
    for item, (order_book_id, name, begin) in zip(files, jobs):
        temporary = os.path.join(os.path.dirname(item.path), name)
        if order_book_id in failures:
            failed.append(order_book_id)
            click.echo("failed: {}: {}; its old file is kept".format(
                order_book_id, describe_error(failures[order_book_id], verbose)), err=True)
        elif not os.path.exists(temporary):
            failed.append(order_book_id)
            click.echo("failed: {}: the service has no data for it from {}; its old file is kept".format(
                order_book_id, _shown_date(begin)), err=True)
        else:
            put_in_place(temporary, item.path)
            if not quiet:
                click.echo("rebuilt {}".format(item.path))
        if os.path.lexists(temporary):
            os.unlink(temporary)
    if failed:
        click.echo("{} instrument{} not rebuilt: {}".format(len(failed), "" if len(failed) == 1 else "s",
                                                            " ".join(failed)), err=True)
        sys.exit(EXIT_FAILED)
    if not quiet:
        click.echo("done in {:.1f} s".format(time.monotonic() - started), err=True)


@main.command("remove", short_help="Delete instruments' files from a store.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, required=True, metavar="ID...")
@click.option("--quiet", "-q", is_flag=True, help="Print nothing.")
def remove(store, order_book_ids, quiet):
    """Delete the files of the instruments IDs from STORE, with what interrupted
    updates of them left. Every ID must have a file, or nothing is deleted.
    Each file is deleted under its lock, after the readers in progress finish.

    \b
    Example:
      python -m tarnwick_vida remove ./store CU2501 CU2502
    """
    from tarnwick_vida.store_tools import remove_files

    files = _store_files_or_usage_error(store, list(order_book_ids))
    remove_files(files)
    if not quiet:
        for item in files:
            click.echo("removed {}".format(item.path))


@main.command("repair", short_help="Rewrite minute-bar indexes written under another line_no rule.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, metavar="[ID]...")
@click.option("--quiet", "-q", is_flag=True, help="Only errors.")
@_verbose_option
def repair(store, order_book_ids, quiet, verbose):
    """Rewrite the index of the minute-bar files of STORE (or of the IDs given)
    whose entries follow another line_no rule, so that each entry names its
    date's first bar, as verify expects and the readers need.

    The bars of equities give their trading dates themselves; those of futures
    and options are matched to the client's trading dates (a night session
    belongs to the next one), which are fetched again. Each file is written
    anew beside the old one and renamed into place under its lock. Files
    already under the first-bar rule are left untouched. Exit status 1 when a
    file could not be repaired.

    \b
    Examples:
      python -m tarnwick_vida repair ./store
      python -m tarnwick_vida repair ./store 000001.XSHE CU2502
    """
    from tarnwick_vida.index_rule import RepairError, index_rule_of, repair_file
    from tarnwick_vida.messages import describe_error
    from tarnwick_vida.store_tools import MINBAR_KIND, StoredFile, store_kind

    load_bundle()
    try:
        if store_kind(store) != MINBAR_KIND:
            raise UsageError("{} is a tick store: repair rewrites the index of minute-bar files".format(store))
    except _open_store_errors() as error:
        raise UsageError(str(error))
    if order_book_ids:
        files = _store_files_or_usage_error(store, list(order_book_ids))
    else:
        from tarnwick_vida.inspection import scan

        files = [StoredFile(os.path.basename(c.path)[:-len(".h5")], c.path) for c in scan(store).candidates]
    clients = []

    def trading_dates(start, end):
        if not clients:
            clients.append(_start_client())
        return clients[0].get_trading_dates(start, end)

    repaired, problems = 0, 0
    for item in files:
        category = os.path.basename(os.path.dirname(item.path))
        try:
            if not order_book_ids:
                # Only the files that need it: a damaged index is verify's to report.
                other = index_rule_of(item.path)
                if other is None or not len(other):
                    continue
            result = repair_file(item.path, category, trading_dates)
        except (RepairError, OSError, KeyError, ValueError) as error:
            problems += 1
            click.echo("{}: cannot repair: {}".format(item.path, describe_error(error, verbose)), err=True)
            continue
        if result.rewritten:
            repaired += 1
            if not quiet:
                click.echo("repaired {}: {} of {} index entries now name their date's first bar".format(
                    item.path, result.rewritten, result.entries))
        elif not quiet:
            click.echo("{}: its index already names first bars; left as it is".format(item.path))
    if not quiet:
        click.echo("repaired {} file{}{}".format(repaired, "" if repaired == 1 else "s",
                                                  "; {} could not be".format(problems) if problems else ""))
    sys.exit(EXIT_FAILED if problems else 0)


@main.command("gaps", short_help="List missing trading dates and short days per instrument.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, metavar="[ID]...")
@click.option("--json", "as_json", is_flag=True, help="Print the report as JSON.")
@click.option("--quiet", "-q", is_flag=True, help="No progress, and no output when there are no gaps.")
def gaps(store, order_book_ids, as_json, quiet):
    """List, per instrument of STORE (or of the IDs given), the trading dates
    between its first and last stored date that it lacks, and the stored days
    with fewer bars (ticks) than its other days of the same kind of session
    (with or without a night session), which are probably incomplete.

    The client gives the trading calendar and the days each instrument traded,
    so a suspension is not a gap: those days are counted apart. Exit status 1
    when some instrument has gaps or short days.

    \b
    Examples:
      python -m tarnwick_vida gaps ./store
      python -m tarnwick_vida gaps ./ticks 000001.XSHE --json
    """
    from tarnwick_vida.inspection import _progress
    from tarnwick_vida.store_tools import format_gaps, gaps_report, has_gaps

    load_bundle()
    client = _start_client()
    try:
        report = gaps_report(client, store, list(order_book_ids),
                             progress=lambda items: _progress(items, quiet, "gaps"))
    except _open_store_errors() as error:
        raise UsageError(str(error))
    except KeyError as error:
        raise UsageError(error.args[0])
    found = has_gaps(report)
    if as_json:
        click.echo(json.dumps(report, indent=2))
    elif found or not quiet:
        click.echo(format_gaps(report))
    sys.exit(EXIT_FAILED if found else 0)


@main.command("export", short_help="Write instruments' minute bars to a CSV file.")
@click.argument("store")
@click.argument("order_book_ids", nargs=-1, required=True, metavar="ID...")
@click.option("--start", metavar="DATE", help="First trading date, YYYYMMDD or YYYY-MM-DD (default: the first stored).")
@click.option("--end", metavar="DATE", help="Last trading date, YYYYMMDD or YYYY-MM-DD (default: the last stored).")
@click.option("--output", "-o", required=True, metavar="FILE", help="The CSV file to write; - for stdout.")
@click.option("--quiet", "-q", is_flag=True, help="Do not say what was written.")
@_verbose_option
def export(store, order_book_ids, start, end, output, quiet, verbose):
    """Write the minute bars of the instruments IDs of the minute-bar store
    STORE, for the trading dates from --start to --end, to FILE as CSV: a
    header, then one row per bar with order_book_id, datetime and the columns
    of read_minbar (open_interest only when a derivative is among them, empty
    for equities).

    The bars are read a few days at a time and written as they are read, so
    a long history never has to fit in memory. The file is written under a
    temporary name and renamed when complete.

    \b
    Examples:
      python -m tarnwick_vida export ./store 000001.XSHE --start 2024-12-02 -o 000001.csv
      python -m tarnwick_vida export ./store IF2412 IF2501 --start 20241202 --end 20241206 -o - | head
    """
    from tarnwick_vida.messages import error_text
    from tarnwick_vida.store_tools import export_csv

    _date_option(start, "start")
    _date_option(end, "end")
    try:
        if output == "-":
            written = export_csv(store, list(order_book_ids), sys.stdout, start, end)
        else:
            temporary = os.path.join(os.path.dirname(os.path.abspath(output)),
                                     ".{}.export-{}".format(os.path.basename(output), os.getpid()))
            try:
                with open(temporary, "w", newline="") as out:
                    written = export_csv(store, list(order_book_ids), out, start, end)
                os.replace(temporary, output)
            finally:
                if os.path.lexists(temporary):
                    os.unlink(temporary)
    except _open_store_errors() as error:
        raise UsageError(str(error))
    except ValueError as error:  # a damaged index, or one that needs repair
        raise UsageError(str(error))
    except OSError as error:
        raise UsageError(error_text(error, verbose))
    if not quiet and output != "-":
        click.echo("wrote {} bars to {}".format(format(written, ","), output), err=True)
