"""Throughput of the updates in the engine's local pool and on a local Dask cluster.

    /usr/bin/python3 bench/cluster.py [--runs N] [--instruments N] [--latency-ms MS] [--quick]

Four set-ups, measured in one run, each on the same workloads:
  local pool with 1 and 2 worker processes (update_minbar's concurrency);
  a Dask cluster on 127.0.0.1, started here (a scheduler and 1 or 2 workers
  with one thread each), with as many jobs in flight as workers.
Workloads:
  full build  update_minbar of N stocks into an empty store, from --history-start
  evening     the same stocks holding their bars up to the day before, when the
              market moves on one trading day (the prepared store is copied afresh
              for every run)
The stand-in client waits --latency-ms on every call (VELQUO_LATENCY_MS),
as a remote service does, so the fetch dominates as it does in production.

Each figure is the median over --runs rounds of the update call alone, timed in
a fresh driver process (starting the client and connecting to the cluster are
outside it; registering the worker start-up is inside). Throughput is jobs
(instruments) per second; the scaling efficiency is the throughput with 2
divided by twice the throughput with 1. The table goes to stdout, every figure
to bench/results/cluster.json (or --json PATH).
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
PYTHON = sys.executable

DRIVER = """
import json, sys, time
import velquo
from tarnwick_vida import bundle

store, ids, concurrency, address = sys.argv[1], json.loads(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
velquo.init()
if address:
    from tarnwick_vida.cluster import on_cluster
    with on_cluster(address, store):
        started = time.perf_counter()
        bundle.update_minbar(store, ids, False, concurrency)
        seconds = time.perf_counter() - started
else:
    started = time.perf_counter()
    bundle.update_minbar(store, ids, False, concurrency)
    seconds = time.perf_counter() - started
print(json.dumps({"seconds": seconds}))
"""

PLAN = """
import json, sys
import velquo
velquo.init()
stocks = velquo.all_instruments("CS")
trading = stocks[stocks["de_listed_date"] == "0000-00-00"]  # still trading on the new day
ids = sorted(trading["order_book_id"])[: int(sys.argv[1])]
days = velquo.get_trading_dates(20241201, 20241231)
print(json.dumps({"ids": ids, "previous_day": days[-2].strftime("%Y%m%d"), "new_day": days[-1].strftime("%Y%m%d")}))
"""


# The scheduler's own cost: no-op jobs (os.path.join of the id and the store)
# through the cluster pool: --overhead-jobs of them with 64 in flight, and (at
# most 2,000) with 2 in flight, one per worker; then the round trip of one
# call-rate reservation, from a worker.
OVERHEAD = """
import json, os, sys, time
from tarnwick_vida.cluster import ClusterSession, _RateLimitedClient

address, store, count = sys.argv[1], sys.argv[2], int(sys.argv[3])


def reservations(calls):
    from distributed import get_worker

    class Nothing:
        def call(self):
            return None

    limited = _RateLimitedClient(Nothing(), 1e9, get_worker())
    started = time.perf_counter()
    for _ in range(calls):
        limited.call()
    return (time.perf_counter() - started) / calls


figures = {}
with ClusterSession(address, store, calls_per_second=1e9) as session:
    for in_flight, jobs in ((64, count), (2, min(count, 2000))):
        pool = session.pool_class()(max_workers=in_flight, quiet=True)
        started = time.perf_counter()
        with pool:
            for number in range(jobs):
                pool.submit(os.path.join, str(number), store)
        figures["{} jobs, {} in flight".format(jobs, in_flight)] = (time.perf_counter() - started) / jobs
    figures["reservation"] = session.client.submit(reservations, 2000, pure=False).result()
print(json.dumps(figures))
"""


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def python(code, args, env, timeout=1800):
    done = subprocess.run([PYTHON, "-c", textwrap.dedent(code)] + [str(a) for a in args], capture_output=True,
                          text=True, env=env, timeout=timeout, cwd="/")
    if done.returncode != 0:
        raise RuntimeError("a benchmark step failed:\n" + done.stderr[-3000:])
    return json.loads(done.stdout.splitlines()[-1])


class LocalCluster:
    """A scheduler and `workers` single-threaded workers on 127.0.0.1, as separate processes."""

    def __init__(self, workers, env, work):
        self.env = env
        self.file = os.path.join(work, "scheduler-{}.json".format(workers))
        if os.path.exists(self.file):
            os.unlink(self.file)
        self.processes = [self._start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                                      "--no-dashboard", "--scheduler-file", self.file)]
        for number in range(workers):
            self.processes.append(self._start("distributed.cli.dask_worker", "--scheduler-file", self.file,
                                              "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard",
                                              "--name", "bench-{}".format(number)))
        deadline = time.monotonic() + 120
        while not os.path.exists(self.file):
            if time.monotonic() > deadline:
                raise RuntimeError("the scheduler did not start")
            time.sleep(0.1)
        with open(self.file) as source:
            self.address = json.load(source)["address"]
        python("""
            import sys
            from distributed import Client
            with Client(sys.argv[1], timeout=60) as client:
                client.wait_for_workers(int(sys.argv[2]), timeout=120)
            print("{}")
            """, [self.address, workers], env)

    def _start(self, module, *args):
        return subprocess.Popen([PYTHON, "-m", module] + list(args), env=self.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, cwd="/")

    def close(self):
        for process in reversed(self.processes):
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


def market_env(args, **settings):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_"))}
    env.update(VELQUO_SEED="2024", VELQUO_UNIVERSE_SIZE=str(args.universe_size),
               VELQUO_HISTORY_START=str(args.history_start), VELQUO_LATENCY_MS=str(args.latency_ms),
               TARNWICK_QUIET="1")
    env.update({k: str(v) for k, v in settings.items()})
    return env


def fresh(path):
    if os.path.exists(path):
        shutil.rmtree(path)
    return path


def bars_in(store):
    import h5py

    total = 0
    for directory, _, names in os.walk(store):
        for name in names:
            if name.endswith(".h5") and not name.startswith("."):
                with h5py.File(os.path.join(directory, name), "r") as h5:
                    total += h5["data"].shape[0]
    return total


SETUPS = [("local pool, 1 process", None, 1), ("local pool, 2 processes", None, 2),
          ("Dask cluster, 1 worker", 1, 1), ("Dask cluster, 2 workers", 2, 2)]


def run(args):
    work = tempfile.mkdtemp(prefix="tarnwick-cluster-bench-", dir=args.workdir)
    plan = python(PLAN, [args.instruments], market_env(args))
    ids = json.dumps(plan["ids"])
    before = market_env(args, VELQUO_TODAY=plan["previous_day"])
    after = market_env(args, VELQUO_TODAY=plan["new_day"])
    prepared = fresh(os.path.join(work, "prepared"))
    log("preparing {} stocks up to {}".format(len(plan["ids"]), plan["previous_day"]))
    python(DRIVER, [prepared, ids, 2, ""], dict(before, VELQUO_LATENCY_MS="0"))
    prepared_bars = bars_in(prepared)
    results = {"instruments": len(plan["ids"]), "latency_ms": args.latency_ms, "history_start": args.history_start,
               "new_day": plan["new_day"], "runs": args.runs, "setups": {}}
    for label, workers, concurrency in SETUPS:
        cluster = LocalCluster(workers, after, work) if workers else None
        try:
            address = cluster.address if cluster else ""
            times = {"full build": [], "evening": []}
            for number in range(args.runs):
                store = fresh(os.path.join(work, "build"))
                times["full build"].append(python(DRIVER, [store, ids, concurrency, address], after)["seconds"])
                built_bars = bars_in(store)
                store = fresh(os.path.join(work, "evening"))
                shutil.copytree(prepared, store)
                times["evening"].append(python(DRIVER, [store, ids, concurrency, address], after)["seconds"])
                added = bars_in(store) - prepared_bars
                log("{}, round {}/{}: full build {:.2f} s, evening {:.2f} s".format(
                    label, number + 1, args.runs, times["full build"][-1], times["evening"][-1]))
        finally:
            if cluster:
                cluster.close()
        results["setups"][label] = {
            "workers": concurrency, "seconds": {k: statistics.median(v) for k, v in times.items()},
            "all_seconds": times, "bars": {"full build": built_bars, "evening": added}}
    if args.overhead_jobs:
        cluster = LocalCluster(2, after, work)
        try:
            log("scheduler overhead: {} no-op jobs".format(args.overhead_jobs))
            results["overhead"] = python(OVERHEAD, [cluster.address, fresh(os.path.join(work, "noop")),
                                                    args.overhead_jobs], after)
        finally:
            cluster.close()
    results["overhead_jobs"] = args.overhead_jobs
    shutil.rmtree(work, ignore_errors=True)
    return results


def report(results):
    jobs = results["instruments"]
    lines = ["Throughput of update_minbar, {} stocks, client latency {} ms per call, median of {} runs".format(
        jobs, results["latency_ms"], results["runs"]), ""]
    lines.append("{:<26}{:>10}{:>14}{:>14}{:>11}{:>16}".format(
        "set-up", "build s", "build jobs/s", "build bars/s", "evening s", "evening jobs/s"))
    throughput = {}
    for label, setup in results["setups"].items():
        build, evening = setup["seconds"]["full build"], setup["seconds"]["evening"]
        throughput[label] = {"full build": jobs / build, "evening": jobs / evening}
        lines.append("{:<26}{:>10.2f}{:>14.2f}{:>14,.0f}{:>11.2f}{:>16.2f}".format(
            label, build, jobs / build, setup["bars"]["full build"] / build, evening, jobs / evening))
    lines.append("")
    efficiency = {}
    for kind in ("local pool", "Dask cluster"):
        one, two = [label for label in throughput if label.startswith(kind)]
        for workload in ("full build", "evening"):
            ratio = throughput[two][workload] / (2 * throughput[one][workload])
            efficiency["{}, {}".format(kind, workload)] = ratio
            lines.append("scaling efficiency, {}, {} (2 / 2x1): {:.2f}".format(kind, workload, ratio))
    for workload in ("full build", "evening"):
        ratio = throughput["Dask cluster, 2 workers"][workload] / throughput["local pool, 2 processes"][workload]
        efficiency["cluster against local, 2, {}".format(workload)] = ratio
        lines.append("cluster of 2 against local pool of 2, {}: {:.2f}x".format(workload, ratio))
    if results.get("overhead"):
        lines.append("")
        for key, seconds in results["overhead"].items():
            what = ("one call-rate reservation from a worker" if key == "reservation" else
                    "scheduler cost per no-op job, {}".format(key))
            lines.append("{}: {:.2f} ms".format(what, seconds * 1000))
    results["throughput"] = throughput
    results["efficiency"] = efficiency
    return "\n".join(lines)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--instruments", type=int, default=40)
    parser.add_argument("--latency-ms", type=int, default=200)
    parser.add_argument("--history-start", type=int, default=20241001)
    parser.add_argument("--universe-size", type=int, default=5)
    parser.add_argument("--overhead-jobs", type=int, default=100000,
                        help="no-op jobs that measure the scheduler's cost per job (0: none)")
    parser.add_argument("--quick", action="store_true", help="1 run of 8 stocks: a smoke run")
    parser.add_argument("--json", default=os.path.join(BENCH, "results", "cluster.json"))
    parser.add_argument("--workdir", default=None)
    args = parser.parse_args(argv)
    if args.quick:
        args.runs, args.instruments, args.overhead_jobs = 1, 8, 200
    results = run(args)
    print(report(results))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(results, out, indent=2)
    return 0


if __name__ == "__main__":
    sys.exit(main())
