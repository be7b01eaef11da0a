"""The command line: /usr/bin/python3 -m tarnwick_vida COMMAND ...

Exit status: 0 when all went well, 1 when some instruments failed, 2 for bad
usage (unknown tags, a missing store, bad options).
"""
import os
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
    """Keep a local HDF5 store of minute bars and ticks up to date.

    \b
    Examples:
      python -m tarnwick_vida update-minbar ./store stock futures
      python -m tarnwick_vida update-tick ./ticks 000001.XSHE IF --concurrency 2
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


def _failed_ids(error):
    """Instrument ids of the failed jobs, when the pool says which failed."""
    failures = getattr(error, "failures", None)
    if not failures:
        return None
    return sorted({str(failure.args[0]) for failure in failures if failure.args})


def run_update(operation, store, tags, with_derivatives, concurrency, retries, quiet):
    """Runs one update, then retries the failed instruments; returns the exit status."""
    if quiet:
        os.environ["TARNWICK_QUIET"] = "1"
    client = _start_client()
    unknown = unknown_tags(client, tags)
    if unknown:
        raise UsageError(
            "unknown tag{} {}: expected all, stock, futures, fund, index, option, convertible, an underlying "
            "symbol or an instrument id".format("s" if len(unknown) > 1 else "", ", ".join(unknown))
        )
    started = time.monotonic()
    failed = None
    attempt_tags, attempt_derivatives = list(tags), with_derivatives
    for attempt in range(retries + 1):
        if attempt:
            click.echo("retrying {} failed instrument{} (round {} of {})".format(
                len(failed), "s" if len(failed) > 1 else "", attempt, retries), err=True)
        try:
            operation(store, attempt_tags, attempt_derivatives, concurrency)
            failed = []
        except Exception as error:  # the pool reports failed jobs with one error
            failed = _failed_ids(error)
            if failed is None:
                raise
        if not failed:
            break
        # Ids are tags: the retry goes through the same public operation.
        attempt_tags, attempt_derivatives = failed, False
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
    function = click.argument("store", type=click.Path(file_okay=False))(function)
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
\b
Examples:
  python -m tarnwick_vida update-minbar ./store stock
  python -m tarnwick_vida update-minbar ./store 510050.XSHG --with-derivatives -j 2
""")
@_update_options
def update_minbar(store, tags, with_derivatives, concurrency, retries, quiet):
    from tarnwick_vida import bundle

    sys.exit(run_update(bundle.update_minbar, store, tags, with_derivatives, concurrency, retries, quiet))


@main.command("update-tick", help="""Bring the tick files of the instruments TAGS select up to date.

Each instrument's file lies directly in STORE, one dataset per trading day; the
latest stored day is fetched again and replaced.
""" + TAG_HELP + """
\b
Examples:
  python -m tarnwick_vida update-tick ./ticks 000001.XSHE
  python -m tarnwick_vida update-tick ./ticks IF --concurrency 2
""")
@_update_options
def update_tick(store, tags, with_derivatives, concurrency, retries, quiet):
    from tarnwick_vida import bundle

    sys.exit(run_update(bundle.update_tick, store, tags, with_derivatives, concurrency, retries, quiet))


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

    _start_client()
    ids = bundle._merge_tags(tags, with_derivatives)
    click.echo("{} instruments: {}".format(len(ids), " ".join(sorted(ids))))
