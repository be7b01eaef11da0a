"""The benchmark suite of tarnwick_vida.bundle: run with ./dev/bench [options].

Each workload runs the module, the plain pandas/h5py baseline (bench/baseline.py)
and the compression floor (bench/compression_floor.cpp) side by side: every
round runs each of them once, alternating which goes first, and every figure is
the median over the rounds. Ratios are medians of the per-round ratios, so that
a noisy machine cancels out of them. Every run is a fresh process
(bench/measure.py) on the simulated market of the stand-in client, whose time
is measured inside the workers by a timing wrapper (bench/client_timing).

Workloads (--only takes a comma-separated list of these names):
  full-build  one equity's whole minute history on an empty store (_append_h5)
  memory      peak RSS of the full-build runs (runs them; both are reported)
  evening     one new trading day for many instruments holding a year of bars
              (update_minbar, concurrency 2)
  ticks       one trading day of ticks for many instruments, and one
              instrument's year (_append_h5_tick)
  growth      one stock's files after 250 daily updates, each run twice,
              against a one-step build and the same file compacted
  batching    the evening update with the client's simulated network delay
              (VELQUO_LATENCY_MS 0, 20, 200): batched fetches (--batch) against
              one fetch per instrument and the baseline, durable and not

The table goes to standard output, progress to standard error, and every
figure also to bench/results/latest.json (or --json PATH). The exit status is
1 when the module's and the baseline's records differ, whatever the timings.
"""
import argparse
import datetime
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
MEASURE = os.path.join(BENCH, "measure.py")
FLOOR_BUILD = os.path.join(ROOT, "build", "bench")
FLOOR = os.path.join(FLOOR_BUILD, "compression_floor")
# Another interpreter (a developer's virtualenv, say) with TARNWICK_VIDA_BENCH_PYTHON.
PYTHON = os.environ.get("TARNWICK_VIDA_BENCH_PYTHON", "/usr/bin/python3")
WORKLOADS = ("full-build", "memory", "evening", "ticks", "growth", "batching")

# The batching workload's 1,000 stocks at 200 ms take minutes per run without
# batches: by default it runs fewer (--batching-instruments 1000 for the full count).
DEFAULT_SIZES = {"build_history_start": 20050104, "evening_instruments": 1000, "tick_instruments": 100,
                 "tick_history_days": 365, "growth_days": 250, "batching_instruments": 100, "runs": 5}
QUICK_SIZES = {"build_history_start": 20230103, "evening_instruments": 50, "tick_instruments": 10,
               "tick_history_days": 31, "growth_days": 20, "batching_instruments": 20, "runs": 3}
BATCHING_LATENCIES_MS = (0, 20, 200)
BATCHING_HISTORY_DAYS = 31  # a month of bars: the evening's cost hardly depends on it
GROWTH_INSTRUMENT = "600000.XSHG"
BUILD_INSTRUMENT = "600000.XSHG"
TICK_YEAR_INSTRUMENT = "600000.XSHG"
EVENING_UNIVERSE_SIZE = 130  # about 1,015 stocks trade through the whole year at this size
CONCURRENCY = 2


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


# ---------------------------------------------------------------------------
# Running the pieces

def market_env(**settings):
    env = dict(os.environ)
    for name in ("VELQUO_SEED", "VELQUO_UNIVERSE_SIZE", "VELQUO_HISTORY_START", "VELQUO_TODAY"):
        env.pop(name, None)
    env.update({"VELQUO_" + name.upper(): str(value) for name, value in settings.items()})
    # The timing wrapper of the client first, then bench/ for the baseline and
    # the pool workers that unpickle its jobs.
    env["PYTHONPATH"] = os.pathsep.join([os.path.join(BENCH, "client_timing"), BENCH])
    env["TARNWICK_QUIET"] = "1"
    return env


def measure(env, cwd, *args):
    command = [PYTHON, MEASURE] + [str(a) for a in args]
    done = subprocess.run(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("{} failed ({}):\n{}{}".format(" ".join(command[2:]), done.returncode, done.stdout,
                                                          done.stderr))
    lines = done.stdout.strip().splitlines()
    return json.loads(lines[-1])


def build_floor():
    log("building compression_floor in {}".format(os.path.relpath(FLOOR_BUILD, ROOT)))
    quiet = {"stdout": subprocess.DEVNULL}
    subprocess.run(["cmake", "-S", ROOT, "-B", FLOOR_BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    "-DTARNWICK_VIDA_BUILD_BENCH=ON", "-DTARNWICK_VIDA_BUILD_TESTS=OFF"], check=True, **quiet)
    subprocess.run(["cmake", "--build", FLOOR_BUILD, "--target", "compression_floor", "-j",
                    str(os.cpu_count() or 2)], check=True, **quiet)


def floor(records, segments):
    done = subprocess.run([FLOOR, records, segments], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise RuntimeError("compression_floor failed:\n" + done.stderr)
    return json.loads(done.stdout.strip().splitlines()[-1])


def dump(env, cwd, spec, work, name):
    spec_path = os.path.join(work, name + ".spec.json")
    with open(spec_path, "w") as out:
        json.dump(spec, out)
    records, segments = os.path.join(work, name + ".records"), os.path.join(work, name + ".segments")
    measure(env, cwd, "dump", spec_path, records, segments)
    return records, segments


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    return path


def orders(rounds):
    """Module first in even rounds, baseline first in odd ones."""
    return [("module", "baseline") if r % 2 == 0 else ("baseline", "module") for r in range(rounds)]


def file_bytes(path):
    if os.path.isfile(path):
        return os.path.getsize(path)
    return sum(os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(path) for n in names)


def median(values):
    return statistics.median(values) if values else None


# ---------------------------------------------------------------------------
# The workloads. Each returns its raw runs and its derived figures.

def full_build(sizes, work, rounds):
    start = sizes["build_history_start"]
    env = market_env(history_start=start, universe_size=1)
    runs = {"module": [], "baseline": [], "floor": []}
    stores = {impl: os.path.join(work, "build-" + impl) for impl in ("module", "baseline")}
    data_file = lambda impl: os.path.join(stores[impl], "equities", BUILD_INSTRUMENT + ".h5")  # noqa: E731
    floor_input = None
    for number, order in enumerate(orders(rounds)):
        for impl in order:
            outcome = measure(env, work, "build", impl, fresh(stores[impl]), BUILD_INSTRUMENT)
            runs[impl].append(outcome)
            if floor_input is None and impl == "module":
                floor_input = dump(env, work, [[data_file("module"), "data", 0]], work, "build")
        runs["floor"].append(floor(*floor_input))
        log("full build, round {}/{}: module {:.2f} s, baseline {:.2f} s, floor all cores {:.2f} s".format(
            number + 1, rounds, runs["module"][-1]["seconds"], runs["baseline"][-1]["seconds"],
            runs["floor"][-1]["libdeflate9_all_cores_s"]))
    check = measure(env, work, "compare", data_file("module"), data_file("baseline"))
    sizes_out = {"module_file": file_bytes(data_file("module")), "baseline_file": file_bytes(data_file("baseline"))}
    return {"history_start": start, "instrument": BUILD_INSTRUMENT, "runs": runs, "records_check": check,
            "file_bytes": sizes_out, "bars": runs["floor"][0]["records"]}


def evening(sizes, work, rounds):
    count = sizes["evening_instruments"]
    history_start = int((datetime.date(2024, 12, 31) - datetime.timedelta(days=366)).strftime("%Y%m%d"))
    plan_env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start)
    plan = measure(plan_env, work, "plan-evening", count, history_start)
    ids_path = os.path.join(work, "evening-ids.json")
    with open(ids_path, "w") as out:
        json.dump(plan["ids"], out)
    before_env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start,
                            today=plan["previous_day"])
    after_env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start,
                           today=plan["new_day"])

    prepared, stores, prep = {}, {}, {}
    for impl in ("module", "baseline"):
        prepared[impl] = fresh(os.path.join(work, "evening-prepared-" + impl))
        stores[impl] = os.path.join(work, "evening-" + impl)
        log("evening: preparing a year of bars for {} instruments with the {} (up to {})".format(
            count, impl, plan["previous_day"]))
        prep[impl] = measure(before_env, work, "evening", impl, prepared[impl], ids_path, CONCURRENCY)
    prepared_lengths = measure(before_env, work, "lengths", prepared["module"])

    # The module once more, in the mode that survives killed processes but not
    # power cuts: the same journal, no syncs.
    prepared["module-fast"] = prepared["module"]
    stores["module-fast"] = os.path.join(work, "evening-module-fast")
    fast_env = dict(after_env, TARNWICK_VIDA_DURABILITY="process")
    runs = {"module": [], "module-fast": [], "baseline": [], "floor": []}
    floor_input = None
    for number, order in enumerate(orders(rounds)):
        for impl in order + ("module-fast",):
            fresh(stores[impl])
            shutil.copytree(prepared[impl], stores[impl])  # every run starts from the same store
            runs[impl].append(measure(fast_env if impl == "module-fast" else after_env, work, "evening",
                                      "module" if impl == "module-fast" else impl, stores[impl], ids_path,
                                      CONCURRENCY))
            if floor_input is None and impl == "module":
                # The bars the day adds, in the module's chunks.
                spec = [[os.path.join(stores["module"], relative), "data", rows]
                        for relative, rows in sorted(prepared_lengths.items())]
                floor_input = dump(after_env, work, spec, work, "evening")
        runs["floor"].append(floor(*floor_input))
        log("evening, round {}/{}: module {:.2f} s ({:.2f} s without syncs), baseline {:.2f} s".format(
            number + 1, rounds, runs["module"][-1]["seconds"], runs["module-fast"][-1]["seconds"],
            runs["baseline"][-1]["seconds"]))
    check = measure(after_env, work, "compare", stores["module"], stores["baseline"])
    after_lengths = {impl: measure(after_env, work, "lengths", stores[impl]) for impl in ("module", "baseline")}
    added = {impl: sum(after_lengths[impl].values()) - sum(prepared_lengths.values())
             for impl in ("module", "baseline")}
    return {"instruments": count, "universe_size": EVENING_UNIVERSE_SIZE, "history_start": history_start,
            "previous_day": plan["previous_day"], "new_day": plan["new_day"], "concurrency": CONCURRENCY,
            "prepare": prep, "runs": runs, "records_check": check, "bars_added": added,
            "prepared_bars": sum(prepared_lengths.values())}


def batching(sizes, work, rounds, batch):
    """The evening update at each simulated client delay: the module with
    batches and without, each durable and without syncs, and the baseline."""
    count = sizes["batching_instruments"]
    history_start = int((datetime.date(2024, 12, 31) - datetime.timedelta(days=BATCHING_HISTORY_DAYS))
                        .strftime("%Y%m%d"))
    plan_env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start)
    plan = measure(plan_env, work, "plan-evening", count, history_start)
    ids_path = os.path.join(work, "batching-ids.json")
    with open(ids_path, "w") as out:
        json.dump(plan["ids"], out)
    before_env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start,
                            today=plan["previous_day"])
    prepared = {}
    for impl in ("module", "baseline"):
        prepared[impl] = fresh(os.path.join(work, "batching-prepared-" + impl))
        log("batching: preparing {} instruments with the {} (up to {})".format(count, impl, plan["previous_day"]))
        measure(before_env, work, "evening", impl, prepared[impl], ids_path, CONCURRENCY)
    # (name, implementation, batch, durability)
    variants = [("batched", "module", batch, None), ("batched, no syncs", "module", batch, "process"),
                ("unbatched", "module", 1, None), ("unbatched, no syncs", "module", 1, "process"),
                ("baseline", "baseline", 1, None)]
    runs = {}
    checks = {}
    for latency in sizes["batching_latencies"]:
        env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=history_start, today=plan["new_day"],
                         latency_ms=latency)
        runs[latency] = {name: [] for name, _, _, _ in variants}
        for number in range(rounds):
            # Each round in another order, so a busy moment of the machine falls on each in turn.
            shift = number % len(variants)
            for name, impl, size, durability in variants[shift:] + variants[:shift]:
                store = fresh(os.path.join(work, "batching-" + name.replace(", ", "-").replace(" ", "-")))
                shutil.copytree(prepared[impl], store)
                run_env = dict(env, TARNWICK_VIDA_DURABILITY=durability) if durability else env
                runs[latency][name].append(measure(run_env, work, "evening", impl, store, ids_path, CONCURRENCY,
                                                   size))
            log("batching at {} ms, round {}/{}: {}".format(latency, number + 1, rounds, ", ".join(
                "{} {:.2f} s".format(name, runs[latency][name][-1]["seconds"]) for name, _, _, _ in variants)))
        if latency == sizes["batching_latencies"][0]:
            stores = {name: os.path.join(work, "batching-" + name.replace(", ", "-").replace(" ", "-"))
                      for name in ("batched", "unbatched", "baseline")}
            checks["batched vs unbatched"] = measure(env, work, "compare", stores["batched"], stores["unbatched"])
            checks["batched vs baseline"] = measure(env, work, "compare", stores["batched"], stores["baseline"])
    return {"instruments": count, "history_start": history_start, "new_day": plan["new_day"], "batch": batch,
            "concurrency": CONCURRENCY, "runs": runs, "checks": checks}


def ticks(sizes, work, rounds):
    # The same universe and day as the evening update: its stocks, its new day.
    env = market_env(universe_size=EVENING_UNIVERSE_SIZE, history_start=20230103)
    plan = measure(env, work, "plan-evening", sizes["tick_instruments"], "20230103")
    day = plan["new_day"]
    year_start = int((datetime.date(day // 10000, day // 100 % 100, day % 100)
                      - datetime.timedelta(days=sizes["tick_history_days"] - 1)).strftime("%Y%m%d"))
    cases = {"day": (plan["ids"], day, day), "year": ([TICK_YEAR_INSTRUMENT], year_start, day)}
    result = {"tick_day": day, "year_start": year_start, "instruments": len(plan["ids"]),
              "year_instrument": TICK_YEAR_INSTRUMENT}
    for case, (ids, start, end) in cases.items():
        ids_path = os.path.join(work, "ticks-{}-ids.json".format(case))
        with open(ids_path, "w") as out:
            json.dump(ids, out)
        stores = {impl: os.path.join(work, "ticks-{}-{}".format(case, impl))
                  for impl in ("module", "module-fast", "baseline")}
        # The module once more without syncs (TARNWICK_VIDA_DURABILITY=process).
        fast_env = dict(env, TARNWICK_VIDA_DURABILITY="process")
        runs = {"module": [], "module-fast": [], "baseline": [], "floor": []}
        floor_input = None
        for number, order in enumerate(orders(rounds)):
            for impl in order + ("module-fast",):
                runs[impl].append(measure(fast_env if impl == "module-fast" else env, work, "ticks",
                                          "module" if impl == "module-fast" else impl, fresh(stores[impl]),
                                          ids_path, start, end))
                if floor_input is None and impl == "module":
                    floor_input = dump(env, work, tick_datasets(stores["module"]), work, "ticks-" + case)
            runs["floor"].append(floor(*floor_input))
            log("ticks, {}, round {}/{}: module {:.2f} s ({:.2f} s without syncs), baseline {:.2f} s".format(
                case, number + 1, rounds, runs["module"][-1]["seconds"], runs["module-fast"][-1]["seconds"],
                runs["baseline"][-1]["seconds"]))
        check = measure(env, work, "compare", stores["module"], stores["baseline"])
        fast_check = measure(env, work, "compare", stores["module-fast"], stores["baseline"])
        result[case] = {"runs": runs, "records_check": check, "fast_records_check": fast_check,
                        "records": runs["floor"][0]["records"],
                        "file_bytes": {impl: file_bytes(stores[impl]) for impl in stores}}
    return result


def growth(sizes, work):
    days = sizes["growth_days"]
    # History from a month before the window, so the first file is small.
    env = market_env(history_start=20231201, today=20241231)
    results = {}
    for kind in ("minbar", "ticks"):
        store = fresh(os.path.join(work, "growth-" + kind))
        log("growth: {} daily {} updates of {}, each run twice".format(days, kind, GROWTH_INSTRUMENT))
        results[kind] = measure(env, work, "growth", store, GROWTH_INSTRUMENT, days, kind)
    return results


def report_growth(table, growth_runs, results):
    table.section("5. Growth: {} after daily updates, each run twice (the rerun finds nothing new)".format(
        GROWTH_INSTRUMENT))
    figures = {}
    for kind, run in sorted(growth_runs.items()):
        ratio = run["incremental_bytes"] / run["one_step_bytes"]
        figures[kind + "_growth_ratio"] = ratio
        table.figure("{}: {} days {}..{}, file / one-step build".format(
            kind, run["days"], run["first_day"], run["last_day"]),
            "{:,} / {:,} B = {:.3f}".format(run["incremental_bytes"], run["one_step_bytes"], ratio))
        table.figure("  compacted / one-step build", "{:.3f}".format(run["compacted_bytes"] / run["one_step_bytes"]))
    results["growth"] = dict(growth_runs, figures=figures)


def tick_datasets(store):
    import h5py

    spec = []
    for name in sorted(os.listdir(store)):
        path = os.path.join(store, name)
        with h5py.File(path, "r") as h5:
            spec.extend([path, key, 0] for key in sorted(h5.keys()))
    return spec


# ---------------------------------------------------------------------------
# Figures, ratios and targets

class Table:
    def __init__(self):
        self.rows = []
        self.misses = []
        self.check_failures = []
        self.current = ""

    def section(self, title):
        self.rows.append(("section", title))
        self.current = title.split(":")[0]

    def figure(self, name, value, target="", result=""):
        self.rows.append(("row", name, value, target, result))
        if result == "MISS":
            self.misses.append("{}: {}".format(self.current, name))
        if result == "FAIL":
            self.check_failures.append("{}: {}".format(self.current, name))

    def note(self, text):
        self.rows.append(("note", text))

    def render(self):
        widths = [46, 22, 10, 6]
        lines = []
        header = "{:<{}} {:>{}}  {:<{}} {}".format("Figure", widths[0], "Median", widths[1], "Target",
                                                   widths[2], "Result")
        rule = "-" * len(header)
        lines += [rule, header, rule]
        for row in self.rows:
            if row[0] == "section":
                lines += ["", row[1]]
            elif row[0] == "note":
                lines.append("  " + row[1])
            else:
                _, name, value, target, result = row
                lines.append("{:<{}} {:>{}}  {:<{}} {}".format(name, widths[0], value, widths[1], target,
                                                              widths[2], result).rstrip())
        lines.append(rule)
        return "\n".join(lines)


def seconds(value):
    if value is None:
        return "-"
    return "{:.3f} s".format(value) if value < 100 else "{:.1f} s".format(value)


def millis(value):
    return "-" if value is None else "{:.2f} ms".format(value * 1000)


def megabytes(value):
    return "-" if value is None else "{:.1f} MB".format(value / 1e6)


def times(value):
    return "-" if value is None else "{:.2f}x".format(value)


def verdict(value, at_least=None, at_most=None):
    if value is None:
        return "MISS"
    if at_least is not None:
        return "PASS" if value >= at_least else "MISS"
    return "PASS" if value <= at_most else "MISS"


def paired(runs_a, runs_b, key_a, key_b=None):
    """Median over rounds of a(round) / b(round)."""
    key_b = key_b or key_a
    ratios = [key_a(a) / key_b(b) for a, b in zip(runs_a, runs_b) if key_b(b) > 0]
    return median(ratios)


def client_s(run):
    return run["client"]["this_process_s"] + run["client"]["other_processes_s"]


def records_row(table, check, name="records identical, module vs baseline"):
    if check["identical"]:
        counts = ", ".join("{:,} {}".format(n, kind) for kind, n in sorted(check["records"].items()))
        table.figure(name, "yes", "identical", "PASS")
        table.note("compared {} file(s), {} dataset(s): {}".format(check["files"], check["datasets"], counts))
    else:
        table.figure(name, "NO", "identical", "FAIL")
        for mismatch in check["mismatches"]:
            table.note("mismatch: " + mismatch)
        if check["mismatch_count"] > len(check["mismatches"]):
            table.note("... {} mismatches in all".format(check["mismatch_count"]))


def size_rows(table, module_bytes, baseline_bytes, floor_runs, label):
    zlib_bytes = floor_runs[0]["zlib9_bytes"]
    libdeflate_bytes = floor_runs[0]["libdeflate9_bytes"]
    table.figure("file size, module ({})".format(label), megabytes(module_bytes))
    table.figure("file size, baseline ({})".format(label), megabytes(baseline_bytes))
    table.figure("compressed records, zlib-9 (chunks only)", megabytes(zlib_bytes))
    table.figure("compressed records, libdeflate-9 (chunks only)", megabytes(libdeflate_bytes))
    difference = abs(libdeflate_bytes - zlib_bytes) / zlib_bytes
    table.figure("libdeflate-9 size vs zlib-9 size", "{:+.2f}%".format(100.0 * (libdeflate_bytes / zlib_bytes - 1)),
                 "within 2%", "PASS" if difference <= 0.02 else "MISS")


def floor_rows(table, floor_runs):
    table.figure("floor: libdeflate-9, 1 core", seconds(median([f["libdeflate9_one_core_s"] for f in floor_runs])))
    table.figure("floor: libdeflate-9, all {} cores".format(floor_runs[0]["threads"]),
                 seconds(median([f["libdeflate9_all_cores_s"] for f in floor_runs])))
    table.figure("floor: zlib-9, 1 core (reference)", seconds(median([f["zlib9_one_core_s"] for f in floor_runs])))


def report_full_build(table, build, show_time, results):
    runs = build["runs"]
    module, baseline, floors = runs["module"], runs["baseline"], runs["floor"]
    years = (20241231 - build["history_start"]) // 10000 + 1
    table.section("1. Full build: {} from {} ({:,} bars, ~{} years), _append_h5 on an empty store".format(
        build["instrument"], build["history_start"], build["bars"], years))
    derived = {}
    if show_time:
        derived["module_s"] = median([r["seconds"] for r in module])
        derived["baseline_s"] = median([r["seconds"] for r in baseline])
        table.figure("module wall time", seconds(derived["module_s"]))
        table.figure("  of which client (velquo)", seconds(median([client_s(r) for r in module])))
        table.figure("baseline wall time", seconds(derived["baseline_s"]))
        table.figure("  of which client (velquo)", seconds(median([client_s(r) for r in baseline])))
        floor_rows(table, floors)
        derived["speedup"] = paired(baseline, module, lambda r: r["seconds"])
        table.figure("baseline / module", times(derived["speedup"]), ">= 3x", verdict(derived["speedup"], 3.0))
        derived["module_over_floor"] = paired(module, floors, lambda r: r["seconds"],
                                              lambda f: f["libdeflate9_all_cores_s"])
        table.figure("module / all-core floor", times(derived["module_over_floor"]), "<= 1.25x",
                     verdict(derived["module_over_floor"], at_most=1.25))
        derived["module_less_client_over_floor"] = paired(
            module, floors, lambda r: r["seconds"] - client_s(r), lambda f: f["libdeflate9_all_cores_s"])
        table.figure("(module - client) / all-core floor", times(derived["module_less_client_over_floor"]),
                     "(info)")
        size_rows(table, build["file_bytes"]["module_file"], build["file_bytes"]["baseline_file"], floors,
                  "data+index")
    records_row(table, build["records_check"])
    results["full_build"] = dict(build, figures=derived)


def report_memory(table, build, results):
    module, baseline = build["runs"]["module"], build["runs"]["baseline"]
    derived = results["full_build"]["figures"]
    raw = build["bars"] * 56
    table.section("4. Memory: peak RSS of the full build (1.), each run in a fresh process")
    module_peak = median([r["peak_rss_kb"] * 1024 for r in module])
    baseline_peak = median([r["peak_rss_kb"] * 1024 for r in baseline])
    table.figure("module peak RSS", megabytes(module_peak))
    table.figure("  RSS before the job (interpreter, imports)",
                 megabytes(median([r["rss_before_kb"] * 1024 for r in module])))
    table.figure("baseline peak RSS", megabytes(baseline_peak))
    table.figure("  RSS before the job (interpreter, imports)",
                 megabytes(median([r["rss_before_kb"] * 1024 for r in baseline])))
    table.figure("raw records ({:,} x 56 B)".format(build["bars"]), megabytes(raw))
    derived["peak_vs_baseline"] = paired(module, baseline, lambda r: r["peak_rss_kb"])
    table.figure("module peak / baseline peak", times(derived["peak_vs_baseline"]), "<= 0.5x",
                 verdict(derived["peak_vs_baseline"], at_most=0.5))
    derived["peak_vs_raw"] = module_peak / raw
    table.figure("module peak / raw records", times(derived["peak_vs_raw"]), "<= 3x",
                 verdict(derived["peak_vs_raw"], at_most=3.0))
    derived["growth_vs_raw"] = median([(r["peak_rss_kb"] - r["rss_before_kb"]) * 1024 for r in module]) / raw
    table.figure("(module peak - RSS before the job) / raw", times(derived["growth_vs_raw"]), "(info)")


def overhead_per_job(run, concurrency):
    """Worker-seconds of the run less the client's own, per job.

    The pool offers `concurrency` workers for the whole wall time except the
    driver's own client calls (tag resolution, before the pool exists); what
    the client did not use of that, start-up and idle time included, is the
    implementation's."""
    client = run["client"]
    busy = concurrency * (run["seconds"] - client["this_process_s"]) - client["other_processes_s"]
    return busy / run["jobs"]


def report_evening(table, evening, results):
    runs = evening["runs"]
    module, baseline, floors = runs["module"], runs["baseline"], runs["floor"]
    jobs = evening["instruments"]
    table.section("2. Evening update: {} stocks holding {:,} bars from {}, new day {}, update_minbar, "
                  "concurrency {}".format(jobs, evening["prepared_bars"], evening["history_start"],
                                          evening["new_day"], evening["concurrency"]))
    derived = {}
    for impl, impl_runs in (("module", module), ("baseline", baseline)):
        table.figure("{} wall time".format(impl), seconds(median([r["seconds"] for r in impl_runs])))
        derived[impl + "_overhead_s"] = median([overhead_per_job(r, evening["concurrency"]) for r in impl_runs])
        table.figure("  overhead per job, client's time taken out", millis(derived[impl + "_overhead_s"]))
        table.figure("  client time per job (all processes)", millis(median([client_s(r) / r["jobs"]
                                                                           for r in impl_runs])))
        table.figure("  client time in the driver (tag resolution)",
                     seconds(median([r["client"]["this_process_s"] for r in impl_runs])))
    fast = runs.get("module-fast", [])
    if fast:
        table.figure("module wall time, TARNWICK_VIDA_DURABILITY=process (no syncs)",
                     seconds(median([r["seconds"] for r in fast])))
        derived["sync_cost_ratio"] = paired(module, fast, lambda r: r["seconds"])
        table.figure("module durable / without syncs", times(derived["sync_cost_ratio"]))
    table.note("overhead per job = (concurrency x (wall - driver's client time) - workers' client time) / jobs")
    floor_rows(table, floors)
    table.figure("floor per job, all cores (the day's bars only)",
                 millis(median([f["libdeflate9_all_cores_s"] for f in floors]) / jobs))
    derived["overhead_ratio"] = paired(baseline, module, lambda r: overhead_per_job(r, evening["concurrency"]))
    table.figure("baseline overhead / module overhead", times(derived["overhead_ratio"]), ">= 10x",
                 verdict(derived["overhead_ratio"], 10.0))
    added = evening["bars_added"]
    table.figure("bars the day added, module / baseline", "{:,} / {:,}".format(added["module"], added["baseline"]))
    records_row(table, evening["records_check"])
    results["evening"] = dict(evening, figures=derived)


def report_batching(table, batching, results):
    jobs = batching["instruments"]
    table.section("6. Evening update over a network: {} stocks, a month of bars, new day {}, update_minbar, "
                  "concurrency {}, --batch {} against 1 and the baseline".format(
                      jobs, batching["new_day"], batching["concurrency"], batching["batch"]))
    derived = {}
    for latency, runs in sorted(batching["runs"].items()):
        table.figure("client delay {} ms per call".format(latency), "")
        for name, name_runs in runs.items():
            wall = median([r["seconds"] for r in name_runs])
            table.figure("  {} wall time".format(name), "{} ({} per job)".format(seconds(wall),
                                                                                  millis(wall / jobs)))
        calls = {name: median([sum(c[0] for c in r["client"]["calls"].values()) for r in name_runs])
                 for name, name_runs in runs.items()}
        table.figure("  client calls, batched / unbatched / baseline", "{:,.0f} / {:,.0f} / {:,.0f}".format(
            calls["batched"], calls["unbatched"], calls["baseline"]))
        figures = {}
        for other, label in (("unbatched", "unbatched"), ("baseline", "baseline")):
            ratio = paired(runs[other], runs["batched"], lambda r: r["seconds"])
            figures[other] = ratio
            target, result = ("", "(info)") if latency != 20 else (">= 3x", verdict(ratio, 3.0))
            table.figure("  {} / batched".format(label), times(ratio), target, result)
        figures["durable_cost"] = paired(runs["batched"], runs["batched, no syncs"], lambda r: r["seconds"])
        table.figure("  batched durable / without syncs", times(figures["durable_cost"]))
        derived[str(latency)] = figures
    for name, check in batching["checks"].items():
        if check["identical"]:
            table.figure("records identical, {}".format(name), "yes", "identical", "PASS")
        else:
            table.figure("records identical, {}".format(name), "NO", "identical", "FAIL")
            for mismatch in check["mismatches"]:
                table.note("mismatch: " + mismatch)
    table.note("ratios: medians of per-round ratios of wall times; every run starts from a copy of the same store")
    results["batching"] = dict(batching, figures=derived)


def report_ticks(table, tick, results):
    derived = {}
    titles = {"day": "3a. Ticks, one day: {} stocks on {}, _append_h5_tick".format(tick["instruments"],
                                                                                     tick["tick_day"]),
              "year": "3b. Ticks, one instrument's year: {} from {} to {}, _append_h5_tick".format(
                  tick["year_instrument"], tick["year_start"], tick["tick_day"])}
    for case in ("day", "year"):
        runs = tick[case]["runs"]
        module, baseline, floors = runs["module"], runs["baseline"], runs["floor"]
        table.section(titles[case] + " ({:,} ticks)".format(tick[case]["records"]))
        table.figure("module wall time", seconds(median([r["seconds"] for r in module])))
        table.figure("  of which client (velquo)", seconds(median([client_s(r) for r in module])))
        table.figure("baseline wall time", seconds(median([r["seconds"] for r in baseline])))
        table.figure("  of which client (velquo)", seconds(median([client_s(r) for r in baseline])))
        floor_rows(table, floors)
        speedup = paired(baseline, module, lambda r: r["seconds"])
        derived[case + "_speedup"] = speedup
        if case == "day":
            table.figure("baseline / module", times(speedup), ">= 5x", verdict(speedup, 5.0))
        else:
            table.figure("baseline / module", times(speedup), "(info)")
        less_client = paired(baseline, module, lambda r: r["seconds"] - client_s(r))
        derived[case + "_speedup_less_client"] = less_client
        table.figure("same, client's time taken out of both", times(less_client), "(info)")
        table.figure("module / all-core floor",
                     times(paired(module, floors, lambda r: r["seconds"], lambda f: f["libdeflate9_all_cores_s"])),
                     "(info)")
        # The client's time is the stand-in's simulated market, the same on every side.
        less_client_floor = paired(module, floors, lambda r: r["seconds"] - client_s(r),
                                   lambda f: f["libdeflate9_all_cores_s"])
        derived[case + "_module_less_client_over_floor"] = less_client_floor
        if case == "day":
            table.figure("(module - client) / all-core floor", times(less_client_floor), "<= 1.25x",
                         verdict(less_client_floor, at_most=1.25))
        else:
            table.figure("(module - client) / all-core floor", times(less_client_floor), "(info)")
        fast = runs.get("module-fast", [])
        if fast:
            table.figure("module wall time, TARNWICK_VIDA_DURABILITY=process (no syncs)",
                         seconds(median([r["seconds"] for r in fast])))
            table.figure("  of which client (velquo)", seconds(median([client_s(r) for r in fast])))
            fast_floor = paired(fast, floors, lambda r: r["seconds"] - client_s(r),
                                lambda f: f["libdeflate9_all_cores_s"])
            derived[case + "_fast_less_client_over_floor"] = fast_floor
            table.figure("  (module - client) / all-core floor, no syncs", times(fast_floor),
                         "<= 1.25x" if case == "day" else "(info)",
                         verdict(fast_floor, at_most=1.25) if case == "day" else "")
            derived[case + "_sync_cost_ratio"] = paired(module, fast, lambda r: r["seconds"])
            table.figure("  module durable / without syncs", times(derived[case + "_sync_cost_ratio"]))
        size_rows(table, tick[case]["file_bytes"]["module"], tick[case]["file_bytes"]["baseline"], floors, "all files")
        records_row(table, tick[case]["records_check"])
        if "fast_records_check" in tick[case]:
            records_row(table, tick[case]["fast_records_check"], "records identical, module without syncs vs baseline")
    results["ticks"] = dict(tick, figures=derived)


# ---------------------------------------------------------------------------

def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, help="rounds per workload (default 5; 3 with --quick)")
    parser.add_argument("--quick", action="store_true",
                        help="small sizes for a smoke run: 2-year build, 50 instruments, 10 tick instruments")
    parser.add_argument("--only", help="comma-separated workloads: " + ", ".join(WORKLOADS))
    parser.add_argument("--json", default=os.path.join(BENCH, "results", "latest.json"),
                        help="where the results go as JSON (default bench/results/latest.json)")
    parser.add_argument("--workdir", help="scratch directory (default: a temporary one, removed afterwards)")
    # Size overrides, for tiny runs such as the smoke test.
    parser.add_argument("--build-history-start", type=int, help="first date of the full build (YYYYMMDD)")
    parser.add_argument("--evening-instruments", type=int, help="instruments of the evening update")
    parser.add_argument("--tick-instruments", type=int, help="instruments of the tick day")
    parser.add_argument("--tick-history-days", type=int, help="calendar days of the one-instrument tick history")
    parser.add_argument("--growth-days", type=int, help="daily updates of the growth workload")
    parser.add_argument("--batching-instruments", type=int,
                        help="instruments of the batching workload (default 100; the issue's figure is 1000)")
    parser.add_argument("--batch", type=int, help="instruments per client call in the batching workload "
                                                  "(default: update-minbar's own)")
    parser.add_argument("--batching-latencies", help="comma-separated client delays in ms of the batching "
                                                     "workload (default 0,20,200)")
    args = parser.parse_args(argv)
    sizes = dict(QUICK_SIZES if args.quick else DEFAULT_SIZES)
    for name in ("runs", "build_history_start", "evening_instruments", "tick_instruments", "tick_history_days",
                 "growth_days", "batching_instruments"):
        if getattr(args, name) is not None:
            sizes[name] = getattr(args, name)
    sizes["batching_latencies"] = (tuple(int(v) for v in args.batching_latencies.split(","))
                                   if args.batching_latencies else BATCHING_LATENCIES_MS)
    if sizes["runs"] < 1:
        parser.error("--runs must be at least 1")
    chosen = WORKLOADS if not args.only else [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = [w for w in chosen if w not in WORKLOADS]
    if unknown:
        parser.error("unknown workload(s) {}; choose from {}".format(", ".join(unknown), ", ".join(WORKLOADS)))
    return args, sizes, set(chosen)


def _default_batch():
    # The command line's default, read by the interpreter that runs the benchmarks.
    done = subprocess.run([PYTHON, "-c", "from tarnwick_vida.cli import DEFAULT_BATCH; print(DEFAULT_BATCH)"],
                          stdout=subprocess.PIPE, text=True, check=True, cwd=BENCH)
    return int(done.stdout)


def main(argv=None):
    args, sizes, chosen = parse_args(sys.argv[1:] if argv is None else argv)
    rounds = sizes["runs"]
    build_floor()
    work = args.workdir or tempfile.mkdtemp(prefix="tarnwick-bench-")
    os.makedirs(work, exist_ok=True)
    started = time.time()
    results = {"started": datetime.datetime.now().isoformat(timespec="seconds"), "rounds": rounds, "sizes": sizes,
               "cpus": os.cpu_count(), "workloads": sorted(chosen)}
    table = Table()
    try:
        build = None
        if chosen & {"full-build", "memory"}:
            build = full_build(sizes, work, rounds)
            report_full_build(table, build, "full-build" in chosen, results)
        if "evening" in chosen:
            report_evening(table, evening(sizes, work, rounds), results)
        if "ticks" in chosen:
            report_ticks(table, ticks(sizes, work, rounds), results)
        if "memory" in chosen:
            report_memory(table, build, results)
        if "growth" in chosen:
            report_growth(table, growth(sizes, work), results)
        if "batching" in chosen:
            batch = args.batch or _default_batch()
            report_batching(table, batching(sizes, work, rounds, batch), results)
    finally:
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)

    title = "tarnwick_vida.bundle benchmarks: median of {} side-by-side round(s) per figure, {} CPUs".format(
        rounds, os.cpu_count())
    print(title)
    if rounds < 5:
        print("note: fewer than 5 rounds; the issue's figures need at least 5")
    print(table.render())
    print("ratios are medians of per-round ratios; '(info)' rows carry no target")
    print("targets missed: {}".format("; ".join(table.misses) if table.misses else "none"))
    if table.check_failures:
        print("RECORD CHECKS FAILED: {}".format("; ".join(table.check_failures)))
    print("took {:.0f} s".format(time.time() - started))

    results.update({"table": table.render(), "misses": table.misses, "check_failures": table.check_failures,
                    "seconds": time.time() - started})
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(results, out, indent=1, sort_keys=True)
    print("results: {}".format(os.path.abspath(args.json)))
    return 1 if table.check_failures else 0


if __name__ == "__main__":
    sys.exit(main())
