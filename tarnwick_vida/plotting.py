"""A picture of one instrument's stored minute bars: price above, volume below."""
import os

import numpy as np

from tarnwick_vida.reader import DateNotStoredError, read_minbar

# Candles are drawn from minute bars rolled up into as few minutes each as keep
# them under MAX_CANDLES; past that, daily candles, and for more days than
# MAX_CANDLES a line of daily closes.
MAX_CANDLES = 300
CANDLE_MINUTES = (1, 5, 15, 30)

# The convention of the markets served: red rises, green falls.
UP_COLOUR = "#d62728"
DOWN_COLOUR = "#2ca02c"
LINE_COLOUR = "#1f77b4"

# A file named without an extension is written as PNG.
DEFAULT_FORMAT = "png"


class UnsupportedFormatError(ValueError):
    """The output's extension names no format that matplotlib writes."""


def output_format(output):
    """The format to write `output` in, from its extension."""
    from matplotlib.backend_bases import FigureCanvasBase

    extension = os.path.splitext(os.fspath(output))[1][1:].lower()
    if not extension:
        return DEFAULT_FORMAT
    formats = FigureCanvasBase.get_supported_filetypes()
    if extension not in formats:
        raise UnsupportedFormatError("cannot write {}: matplotlib writes no .{} files; name it .png, .pdf or "
                                     ".svg (or one of {})".format(
                                         output, extension, ", ".join("." + name for name in sorted(formats))))
    return extension


_ROLL_UP = dict(open=("open", "first"), high=("high", "max"), low=("low", "min"), close=("close", "last"),
                volume=("volume", "sum"))


def daily_bars(bars):
    """Minute bars rolled up per trading date: open, high, low, close, volume."""
    return bars.groupby("trading_date", sort=True).agg(**_ROLL_UP)


def minute_candles(bars, minutes):
    """Every `minutes` consecutive bars of a trading date rolled up into one,
    stamped with its last bar's time (a bar is stamped with its minute's end)."""
    if minutes == 1:
        return bars
    within_day = bars.groupby("trading_date", sort=False).cumcount().to_numpy() // minutes
    keys = [bars["trading_date"].to_numpy(), within_day]
    table = bars.assign(stamp=bars.index).groupby(keys, sort=False).agg(
        stamp=("stamp", "last"), trading_date=("trading_date", "first"), **_ROLL_UP)
    return table.set_index("stamp")


def choose_view(bars):
    """How a range is drawn: (a description, the table drawn, its stamps)."""
    for minutes in CANDLE_MINUTES:
        # A trading date's bars roll up on their own, so each adds its rest.
        counts = bars.groupby("trading_date", sort=False).size().to_numpy()
        if int(np.sum(-(-counts // minutes))) <= MAX_CANDLES:
            table = minute_candles(bars, minutes)
            return "{}-minute candles".format(minutes), table, table.index
    daily = daily_bars(bars)
    if len(daily) <= MAX_CANDLES:
        return "daily candles", daily, daily.index
    return "daily closes", daily, daily.index


def _volume_label(value, _):
    for size, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if abs(value) >= size:
            return "{:g}{}".format(round(value / size, 2), suffix)
    return "{:g}".format(value)


def _candles(price_axis, volume_axis, table):
    positions = np.arange(len(table))
    opens, closes = table["open"].to_numpy(), table["close"].to_numpy()
    highs, lows = table["high"].to_numpy(), table["low"].to_numpy()
    rising = closes >= opens
    colours = np.where(rising, UP_COLOUR, DOWN_COLOUR)
    price_axis.vlines(positions, lows, highs, colors=colours, linewidth=0.8)
    bodies = np.abs(closes - opens)
    # A bar that closes where it opened still shows as a thin body.
    floor = (np.nanmax(highs) - np.nanmin(lows)) * 0.002 if len(table) else 0.0
    price_axis.bar(positions, np.maximum(bodies, floor), bottom=np.minimum(opens, closes), width=0.7,
                   color=colours, edgecolor=colours, linewidth=0.5)
    volume_axis.bar(positions, table["volume"].to_numpy(), width=0.7, color=colours)


def _line(price_axis, volume_axis, table):
    positions = np.arange(len(table))
    price_axis.plot(positions, table["close"].to_numpy(), color=LINE_COLOUR, linewidth=1.0)
    volume_axis.bar(positions, table["volume"].to_numpy(), width=1.0, color=LINE_COLOUR)


def _date_labels(stamps, view, several_days):
    if view.endswith("minute candles"):
        if several_days:
            return [stamp.strftime("%m-%d %H:%M") for stamp in stamps]
        # Within one trading date the time is enough after the first label.
        return [stamp.strftime("%m-%d %H:%M") if i == 0 else stamp.strftime("%H:%M")
                for i, stamp in enumerate(stamps)]
    return [stamp.strftime("%Y-%m-%d") for stamp in stamps]


def _day_separators(axes, table):
    """Dotted lines where one trading date's candles give way to the next."""
    dates = table["trading_date"].to_numpy()
    for position in np.flatnonzero(dates[1:] != dates[:-1]) + 1:
        for axis in axes:
            axis.axvline(position - 0.5, color="#888888", linewidth=0.8, linestyle=":")


def plot_instrument(store, order_book_id, output, start=None, end=None):
    """Draws the instrument's bars between the trading dates start and end into
    the file `output`, in the format its extension names (PNG without one);
    returns the view used."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.figure import Figure
    from matplotlib.ticker import FuncFormatter, MaxNLocator

    written_as = output_format(output)
    bars = read_minbar(store, order_book_id, start, end)
    if bars.empty:
        raise DateNotStoredError("{} has no bars from {} to {}".format(
            order_book_id, start or "the start", end or "the end"))
    view, table, stamps = choose_view(bars)

    figure = Figure(figsize=(11, 6), dpi=100)
    FigureCanvasAgg(figure)
    grid = figure.add_gridspec(2, 1, height_ratios=[3, 1], hspace=0.05)
    price_axis = figure.add_subplot(grid[0])
    volume_axis = figure.add_subplot(grid[1], sharex=price_axis)
    if view == "daily closes":
        _line(price_axis, volume_axis, table)
    else:
        _candles(price_axis, volume_axis, table)

    several_days = bars["trading_date"].iloc[0] != bars["trading_date"].iloc[-1]
    if view.endswith("minute candles") and several_days:
        _day_separators((price_axis, volume_axis), table)
    labels = _date_labels(stamps, view, several_days)

    def label_at(position, _):
        index = int(round(position))
        return labels[index] if 0 <= index < len(labels) and abs(position - index) < 1e-6 else ""

    volume_axis.xaxis.set_major_locator(MaxNLocator(nbins=8, integer=True))
    volume_axis.xaxis.set_major_formatter(FuncFormatter(label_at))
    price_axis.tick_params(labelbottom=False)
    volume_axis.set_xlim(-1, len(table))
    for axis in (price_axis, volume_axis):
        axis.grid(True, color="#dddddd", linewidth=0.6)
        axis.set_axisbelow(True)
    price_axis.set_ylabel("price")
    volume_axis.set_ylabel("volume")
    volume_axis.yaxis.set_major_formatter(FuncFormatter(_volume_label))
    first, last = bars["trading_date"].iloc[0], bars["trading_date"].iloc[-1]
    span = first.strftime("%Y-%m-%d") if first == last else "{} to {}".format(
        first.strftime("%Y-%m-%d"), last.strftime("%Y-%m-%d"))
    price_axis.set_title("{}   {}   ({}, {:,} minute bars)".format(order_book_id, span, view, len(bars)),
                         loc="left", fontsize=11)
    directory = os.path.dirname(os.path.abspath(output))
    if not os.path.isdir(directory):
        raise FileNotFoundError("cannot write {}: the folder {} does not exist".format(output, directory))
    if os.path.isdir(output):
        raise IsADirectoryError("cannot write {}: it is a directory; give a file name, such as {}".format(
            output, os.path.join(output, order_book_id + "." + written_as)))
    try:
        figure.savefig(output, format=written_as, bbox_inches="tight")
    except OSError as error:
        raise OSError("cannot write {}: {}".format(output, (error.strerror or str(error)).lower())) from error
    return view
