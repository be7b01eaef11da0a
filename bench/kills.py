"""Killed updates never cost a bar: run with ./dev/bench-kills [options].

Two workloads (--only takes a comma-separated list of these names):
  kills  SIGKILLs of whole `update-minbar` and `update-tick` runs of the
         command line (driver, pool workers, forkserver, resource tracker) at
         random moments, during creates and day-by-day appends; after each
         kill a run that must complete, and the store compared record by
         record with a clean build (tests/python/kill_harness.py)
  sweep  an update stopped before each of its file-changing system calls in
         turn with strace, for a minute-bar append, a tick append and a new
         tick file; the next reader must find the file before or after, and
         a rerun must reach the file after (tests/python/syscall_sweep.py)

Tables go to standard output, progress to standard error, the figures also to
bench/results/kills.json (or --json PATH). The exit status is 1 when a figure
that must be 0 is not.
"""
import argparse
import json
import os
import shutil
import sys
import tempfile
import time

BENCH = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH)
sys.path.insert(0, os.path.join(ROOT, "tests", "python"))

import kill_harness  # noqa: E402
import syscall_sweep  # noqa: E402

WORKLOADS = ("kills", "sweep")


def log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--kills", type=int, default=1000,
                        help="kills in all, half of minute-bar runs and half of tick runs (default 1000)")
    parser.add_argument("--seed", type=int, default=20241231, help="seed of the kills' delays")
    parser.add_argument("--only", help="comma-separated workloads: " + ", ".join(WORKLOADS))
    parser.add_argument("--serial", action="store_true",
                        help="run the minute-bar and tick kills one after the other, not side by side")
    parser.add_argument("--json", default=os.path.join(BENCH, "results", "kills.json"),
                        help="where the figures go as JSON (default bench/results/kills.json)")
    parser.add_argument("--workdir", help="scratch directory (default: a temporary one, removed afterwards)")
    args = parser.parse_args(argv)
    chosen = WORKLOADS if not args.only else [w.strip() for w in args.only.split(",") if w.strip()]
    unknown = [w for w in chosen if w not in WORKLOADS]
    if unknown:
        parser.error("unknown workload(s) {}; choose from {}".format(", ".join(unknown), ", ".join(WORKLOADS)))
    if args.kills < 2:
        parser.error("--kills must be at least 2")
    return args, set(chosen)


def main(argv=None):
    args, chosen = parse_args(sys.argv[1:] if argv is None else argv)
    work = args.workdir or tempfile.mkdtemp(prefix="tarnwick-kills-")
    os.makedirs(work, exist_ok=True)
    started = time.time()
    results = {"seed": args.seed, "workloads": sorted(chosen), "cpus": os.cpu_count()}
    failed = []
    try:
        if "kills" in chosen:
            kills = {"minbar": args.kills // 2, "ticks": args.kills - args.kills // 2}

            def progress(scenario, tally):
                log("kills, {}: {} of {}".format(scenario.name, tally.counts["kills"],
                                                  kills["minbar" if scenario.command == "update-minbar"
                                                        else "ticks"]))

            tallies = kill_harness.run_all(kills, args.seed, os.path.join(work, "kills"),
                                           parallel=not args.serial, progress=progress)
            text, total = kill_harness.table(tallies)
            print("Killed runs of the command line ({:,} kills, seed {}, {})".format(
                total.counts["kills"], args.seed, "one after the other" if args.serial else "side by side"))
            print(text)
            for name, tally in tallies.items():
                for problem in tally.problems:
                    print("  {}: {}".format(name, problem))
            if total.zeros_broken():
                failed.append("kills: {}".format(total.zeros_broken()))
            results["kills"] = {name: dict(tally.counts, problems=tally.problems) for name, tally in tallies.items()}
            print()
        if "sweep" in chosen:
            if shutil.which("strace") is None:
                raise SystemExit("strace is not installed: ./dev/setup installs it")

            def sweep_progress(scenario, done, points):
                if done % 10 == 0 or done == points:
                    log("sweep, {}: {} of {} crash points".format(scenario.name, done, points))

            sweeps = syscall_sweep.run_sweeps(os.path.join(work, "sweep"), progress=sweep_progress)
            print("An update stopped before each of its file-changing system calls (strace)")
            print(syscall_sweep.table(sweeps))
            for name, tally in sweeps.items():
                for problem in tally.problems:
                    print("  {}: {}".format(name, problem))
                broken = {key: tally.counts[key] for key in syscall_sweep.MUST_BE_ZERO if tally.counts[key]}
                if broken:
                    failed.append("sweep, {}: {}".format(name, broken))
            results["sweep"] = {name: dict(tally.counts, problems=tally.problems) for name, tally in sweeps.items()}
            print()
    finally:
        if not args.workdir:
            shutil.rmtree(work, ignore_errors=True)
    results.update({"failed": failed, "seconds": time.time() - started})
    print("figures that must be 0 and are not: {}".format("; ".join(failed) if failed else "none"))
    print("took {:.0f} s".format(time.time() - started))
    os.makedirs(os.path.dirname(os.path.abspath(args.json)), exist_ok=True)
    with open(args.json, "w") as out:
        json.dump(results, out, indent=1, sort_keys=True)
    print("results: {}".format(os.path.abspath(args.json)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
