"""The command line: python -m tarnwick_vida COMMAND ..."""
import click


@click.group(context_settings={"help_option_names": ["-h", "--help"]})
def main():
    """Keep a local HDF5 store of minute bars and ticks up to date."""


@main.command("resolve")
@click.argument("tags", nargs=-1, required=True)
@click.option("--with-derivatives", is_flag=True, help="Add the futures and options on the selected instruments.")
def resolve(tags, with_derivatives):
    """Show which instruments TAGS select.

    TAGS are type tags (stock, futures, fund, index, option, convertible), the
    word "all", underlying symbols of futures, or instrument ids.

    \b
    Example:
      python -m tarnwick_vida resolve stock IF --with-derivatives
    """
    import velquo

    from tarnwick_vida import bundle

    velquo.init()
    ids = bundle._merge_tags(tags, with_derivatives)
    click.echo("{} instruments: {}".format(len(ids), " ".join(sorted(ids))))
