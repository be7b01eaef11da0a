"""Print the size of the simulated universe for the current VELQUO_* settings.

With --bench, also time one instrument's minute history and one tick day.
"""
import sys
import time

from . import universe_summary
from .settings import Settings


def _bench(order_book_id, day):
    import velquo

    velquo.init()
    velquo.all_instruments()
    for attempt in range(3):
        started = time.perf_counter()
        bars = velquo.get_price(order_book_id, start_date=20050104, end_date=29991231,
                                frequency="1m", adjust_type="none", expect_df=True)
        print("1m  {}: {} bars in {:.3f} s (call {})".format(
            order_book_id, 0 if bars is None else len(bars), time.perf_counter() - started,
            attempt + 1))
    started = time.perf_counter()
    ticks = velquo.get_price(order_book_id, day, day, frequency="tick", adjust_type="none")
    print("tick {} {}: {} ticks in {:.4f} s".format(
        order_book_id, day, 0 if ticks is None else len(ticks), time.perf_counter() - started))


settings = Settings.from_env()
summary = universe_summary(settings)
print(settings)
print(summary["per_type"].to_string())
print("instruments: {}".format(summary["instruments"]))
print("minute bars: {}".format(summary["minute_bars"]))
print("largest: {} with {} bars".format(*summary["largest"]))
if "--bench" in sys.argv[1:]:
    _bench(summary["largest"][0], settings.today)
