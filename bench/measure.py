"""One measured run, or one helper step, of the benchmarks, in a process of its own.

bench/run.py starts this script once per run so that every run begins in a
fresh interpreter (fair peak-memory figures, no state carried between the
module and the baseline), with the market's VELQUO_* settings in the
environment and the timing velquo wrapper first on PYTHONPATH. It prints one
JSON object as its last line of standard output.

    measure.py build IMPL STORE ORDER_BOOK_ID
    measure.py evening IMPL STORE IDS_JSON CONCURRENCY [BATCH]
    measure.py ticks IMPL STORE IDS_JSON START END
    measure.py plan-evening COUNT HISTORY_START
    measure.py dump SPEC_JSON RECORDS SEGMENTS
    measure.py compare PATH_A PATH_B
    measure.py lengths STORE
    measure.py growth STORE ORDER_BOOK_ID DAYS KIND

IMPL is "module" (tarnwick_vida.bundle) or "baseline" (bench/baseline.py).
Only the standard library is imported at the top: pool workers started by
forkserver import this file as their main module.
"""
import json
import os
import shutil
import sys
import tempfile
import time


def _implementation(name):
    if name == "module":
        from tarnwick_vida import bundle

        return {"append_h5": bundle._append_h5, "append_h5_tick": bundle._append_h5_tick,
                "update_minbar": bundle.update_minbar}
    if name == "baseline":
        import baseline

        return {"append_h5": baseline.append_h5, "append_h5_tick": baseline.append_h5_tick,
                "update_minbar": baseline.update_minbar}
    raise SystemExit("unknown implementation: {}".format(name))


def _status_kb(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


class ClientClock:
    """Collects the timing wrapper's records of every process of one run."""

    def __init__(self):
        self.directory = tempfile.mkdtemp(prefix="tarnwick-bench-client-")
        os.environ["TARNWICK_BENCH_CLIENT_LOG"] = self.directory

    def collect(self):
        own = str(os.getpid())
        result = {"this_process_s": 0.0, "other_processes_s": 0.0, "other_processes": 0, "calls": {}}
        for name in os.listdir(self.directory):
            pid = name.split(".")[0]
            seconds = 0.0
            with open(os.path.join(self.directory, name)) as log:
                for line in log:
                    call, elapsed = line.split()
                    seconds += float(elapsed)
                    entry = result["calls"].setdefault(call, [0, 0.0])
                    entry[0] += 1
                    entry[1] += float(elapsed)
            if pid == own:
                result["this_process_s"] += seconds
            else:
                result["other_processes_s"] += seconds
                result["other_processes"] += 1
        shutil.rmtree(self.directory, ignore_errors=True)
        return result


def _check_wrapper():
    import velquo

    if "client_timing" not in velquo.__file__:
        raise SystemExit("the timing velquo wrapper is not first on PYTHONPATH: {}".format(velquo.__file__))
    return velquo


def build(impl, store, order_book_id):
    clock = ClientClock()
    velquo = _check_wrapper()
    velquo.init()
    job = _implementation(impl)["append_h5"]
    rss_before = _status_kb("VmRSS")
    started = time.perf_counter()
    job(order_book_id, store)
    seconds = time.perf_counter() - started
    import resource

    return {"seconds": seconds, "client": clock.collect(), "rss_before_kb": rss_before,
            "peak_rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss, "vm_hwm_kb": _status_kb("VmHWM")}


def evening(impl, store, ids_json, concurrency, batch="1"):
    """BATCH above 1 runs the module with the command line's batches in place."""
    import contextlib

    clock = ClientClock()
    velquo = _check_wrapper()
    # The host starts its client before calling the driver; tag resolution uses it.
    velquo.init()
    update_minbar = _implementation(impl)["update_minbar"]
    with open(ids_json) as source:
        ids = json.load(source)
    batches = contextlib.nullcontext()
    if int(batch) > 1:
        from tarnwick_vida import bundle
        from tarnwick_vida.batching import batches_in_place

        batches = batches_in_place(bundle, int(batch))
    started = time.perf_counter()
    with batches:
        update_minbar(store, ids, False, int(concurrency))
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "jobs": len(ids), "client": clock.collect()}


def ticks(impl, store, ids_json, start, end):
    clock = ClientClock()
    velquo = _check_wrapper()
    velquo.init()
    job = _implementation(impl)["append_h5_tick"]
    with open(ids_json) as source:
        ids = json.load(source)
    started = time.perf_counter()
    for order_book_id in ids:
        job(order_book_id, store, None, int(start), int(end))
    seconds = time.perf_counter() - started
    return {"seconds": seconds, "jobs": len(ids), "client": clock.collect()}


def plan_evening(count, history_start):
    """The evening's instruments and its two days: stocks that trade through the
    whole year, the last trading date (the new day) and the one before it."""
    import velquo

    velquo.init()
    today = int(os.environ.get("VELQUO_TODAY") or 20241231)
    days = velquo.get_trading_dates(today - 10000, today)
    new_day, previous_day = days[-1], days[-2]
    start = "{}-{}-{}".format(history_start[:4], history_start[4:6], history_start[6:])
    table = velquo.all_instruments()
    stocks = table[(table["type"] == "CS") & (table["listed_date"] < start)
                   & (table["de_listed_date"] == "0000-00-00")]
    ids = sorted(stocks["order_book_id"].to_list())
    if len(ids) < int(count):
        raise SystemExit("the universe holds {} such stocks, fewer than {}".format(len(ids), count))
    return {"ids": ids[:int(count)], "previous_day": int(previous_day.strftime("%Y%m%d")),
            "new_day": int(new_day.strftime("%Y%m%d")), "year_start": int(days[0].strftime("%Y%m%d"))}


def dump(spec_json, records_path, segments_path):
    """Writes the records named by SPEC_JSON ([file, dataset, first_row], ...) one
    after another, and one segment line per dataset for compression_floor."""
    import h5py

    with open(spec_json) as source:
        spec = json.load(source)
    offset = 0
    total = 0
    with open(records_path, "wb") as records, open(segments_path, "w") as segments:
        for path, name, first in spec:
            with h5py.File(path, "r") as h5:
                dataset = h5[name]
                values = dataset[int(first):]
                chunk = dataset.chunks[0]
            if values.shape[0] == 0:
                continue
            records.write(values.tobytes())
            segments.write("{} {} {} {}\n".format(offset, values.shape[0], values.dtype.itemsize, chunk))
            offset += values.nbytes
            total += values.shape[0]
    return {"records": total, "bytes": offset}


def _files(root):
    if os.path.isfile(root):
        return {"": root}
    found = {}
    for directory, _, names in os.walk(root):
        for name in names:
            full = os.path.join(directory, name)
            found[os.path.relpath(full, root)] = full
    return found


def compare(path_a, path_b):
    """Every file, dataset, record type and record byte of A against B."""
    import h5py

    files_a, files_b = _files(path_a), _files(path_b)
    mismatches = []
    if sorted(files_a) != sorted(files_b):
        mismatches.append("file lists differ: {} only in A, {} only in B".format(
            sorted(set(files_a) - set(files_b))[:5], sorted(set(files_b) - set(files_a))[:5]))
    datasets = 0
    records = {}
    for relative in sorted(set(files_a) & set(files_b)):
        with h5py.File(files_a[relative], "r") as a, h5py.File(files_b[relative], "r") as b:
            if sorted(a.keys()) != sorted(b.keys()):
                mismatches.append("{}: datasets {} against {}".format(relative, sorted(a.keys()), sorted(b.keys())))
                continue
            for name in a.keys():
                datasets += 1
                x, y = a[name][()], b[name][()]
                # The record type as a whole: names, order, types, offsets, size.
                if x.dtype != y.dtype or x.dtype.descr != y.dtype.descr or x.dtype.itemsize != y.dtype.itemsize:
                    mismatches.append("{}/{}: record types {} against {}".format(relative, name, x.dtype, y.dtype))
                elif x.shape != y.shape:
                    mismatches.append("{}/{}: {} records against {}".format(relative, name, x.shape[0], y.shape[0]))
                elif x.tobytes() != y.tobytes():
                    differing = int((x != y).sum())
                    mismatches.append("{}/{}: {} of {} records differ".format(relative, name, differing, x.shape[0]))
                kind = "index" if name == "index" else ("data" if name == "data" else "ticks")
                records[kind] = records.get(kind, 0) + int(x.shape[0])
    return {"files": len(files_a), "datasets": datasets, "records": records, "identical": not mismatches,
            "mismatches": mismatches[:10], "mismatch_count": len(mismatches)}


def lengths(store):
    """Rows of "data" per minute-bar file, by path relative to STORE."""
    import h5py

    result = {}
    for relative, full in _files(store).items():
        with h5py.File(full, "r") as h5:
            result[relative] = int(h5["data"].shape[0]) if "data" in h5 else 0
    return result


def growth(store, order_book_id, days, kind):
    """A file's size after DAYS daily updates, each run twice (the rerun finds
    nothing new), against a one-step build of the same days and against the
    incremental file compacted. KIND is "minbar" or "ticks"."""
    import velquo

    from tarnwick_vida import bundle
    from tarnwick_vida.compaction import compact_file

    days = int(days)
    job = bundle._append_h5 if kind == "minbar" else bundle._append_h5_tick
    final = int(os.environ["VELQUO_TODAY"])
    velquo.init()
    window = [int(d.strftime("%Y%m%d")) for d in velquo.get_trading_dates(20050104, final)][-(days + 1):]
    incremental, one_step = os.path.join(store, "incremental"), os.path.join(store, "one-step")

    def path_in(root):
        for directory, _, names in os.walk(root):
            if order_book_id + ".h5" in names:
                return os.path.join(directory, order_book_id + ".h5")
        raise SystemExit("no file for {} in {}".format(order_book_id, root))

    started = time.perf_counter()
    for number, day in enumerate(window):
        os.environ["VELQUO_TODAY"] = str(day)
        velquo.init()
        job(order_book_id, incremental)
        if number:
            job(order_book_id, incremental)  # the same day again: nothing new
    seconds = time.perf_counter() - started
    grown = os.path.getsize(path_in(incremental))
    os.environ["VELQUO_TODAY"] = str(final)
    velquo.init()
    job(order_book_id, one_step)
    whole = os.path.getsize(path_in(one_step))
    compacted = compact_file(path_in(incremental)).after
    return {"kind": kind, "days": days, "first_day": window[0], "last_day": window[-1], "seconds": seconds,
            "incremental_bytes": grown, "one_step_bytes": whole, "compacted_bytes": compacted}


COMMANDS = {"build": build, "evening": evening, "ticks": ticks, "plan-evening": plan_evening, "dump": dump,
            "compare": compare, "lengths": lengths, "growth": growth}

if __name__ == "__main__":
    if len(sys.argv) < 2 or sys.argv[1] not in COMMANDS:
        raise SystemExit(__doc__)
    outcome = COMMANDS[sys.argv[1]](*sys.argv[2:])
    sys.stdout.flush()
    print(json.dumps(outcome))
