"""Fuzzes the jobs with hostile client tables, at a large budget.

    /usr/bin/python3 bench/fuzz_tables.py                  # 2,000 tables, half bars, half ticks
    /usr/bin/python3 bench/fuzz_tables.py --tables 20000 --seed 7
    /usr/bin/python3 bench/fuzz_tables.py --python "env LD_PRELOAD=... /usr/bin/python3"

The tables come from the strategies of tests/python/table_fuzz.py, judged by
its oracle. They run in child processes, a chunk of tables each, so a crash
(a signal) or a hang (a table that takes longer than --timeout) is counted and
the run goes on with the next chunk. Prints the tables tried, crashes, hangs
and silent damage (all three must be 0), then every other finding. Exits 1
when there is any finding.
"""
import argparse
import collections
import faulthandler
import os
import shlex
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.join(os.path.dirname(HERE), "tests", "python")


def child(kind, tables, seed, timeout, progress):
    """Runs `tables` examples in this process, one line per table in `progress`."""
    sys.path.insert(0, TESTS)
    from hypothesis import HealthCheck, given, settings
    from hypothesis import seed as hypothesis_seed

    import table_fuzz

    workdir = tempfile.mkdtemp(prefix="fuzz-tables-")
    log = open(progress, "a", buffering=1)
    strategy = table_fuzz.bar_cases() if kind == "bars" else table_fuzz.tick_cases()

    @hypothesis_seed(seed)
    @settings(max_examples=tables, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(strategy)
    def run(case):
        log.write("begin\n")
        # A watchdog thread that needs no GIL: a table that hangs the job ends
        # the process with "Timeout" on stderr.
        faulthandler.dump_traceback_later(timeout, exit=True)
        try:
            if kind == "bars":
                ending, problem = table_fuzz.check_bar_table(case[0], case[1], case[2], workdir)
            else:
                ending, problem = table_fuzz.check_tick_table(case[0], case[1], case[2], case[3], workdir)
        finally:
            faulthandler.cancel_dump_traceback_later()
        if problem:
            log.write("problem\t{}\t{}\n".format(problem.replace("\n", " "), repr(case).replace("\n", "\\n")))
        else:
            log.write("ending\t{}\n".format(ending))

    run()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", type=int, default=2000, help="tables to try, half bars and half ticks")
    parser.add_argument("--chunk", type=int, default=200, help="tables per child process")
    parser.add_argument("--seed", type=int, default=1, help="seed of the first chunk; chunk k uses seed + k")
    parser.add_argument("--timeout", type=float, default=60.0, help="seconds a single table may take")
    parser.add_argument("--python", default=os.environ.get("TARNWICK_VIDA_FUZZ_PYTHON", sys.executable),
                        help="command that runs the children (default $TARNWICK_VIDA_FUZZ_PYTHON or this "
                             "interpreter), e.g. \"env LD_PRELOAD='libasan.so.8 libstdc++.so.6' python3\"")
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        kind, tables, seed, timeout, progress = args.child
        child(kind, int(tables), int(seed), float(timeout), progress)
        return 0

    counts = collections.Counter()
    findings = collections.defaultdict(list)
    endings = collections.Counter()
    remaining = {"bars": args.tables - args.tables // 2, "ticks": args.tables // 2}
    chunk_seed = args.seed
    with tempfile.TemporaryDirectory(prefix="fuzz-tables-") as scratch:
        while any(remaining.values()):
            for kind in ("bars", "ticks"):
                tables = min(args.chunk, remaining[kind])
                if tables == 0:
                    continue
                progress = os.path.join(scratch, "{}-{}.log".format(kind, chunk_seed))
                command = shlex.split(args.python) + [os.path.abspath(__file__), "--child", kind, str(tables),
                                                      str(chunk_seed), str(args.timeout), progress]
                done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                begun, finished = 0, 0
                if os.path.exists(progress):
                    with open(progress) as lines:
                        for line in lines:
                            fields = line.rstrip("\n").split("\t")
                            if fields[0] == "begin":
                                begun += 1
                                continue
                            finished += 1
                            if fields[0] == "ending":
                                endings[kind, fields[1]] += 1
                            else:
                                category = fields[1].split(":")[0]
                                findings[category].append("{} (seed {}): {}\n    {}".format(
                                    kind, chunk_seed, fields[1], fields[2][:600]))
                counts["tables"] += begun
                if done.returncode != 0:
                    cause = "crashes" if done.returncode < 0 else (
                        "hangs" if "Timeout" in done.stderr else "child failures")
                    counts[cause] += 1
                    findings[cause].append("{} chunk with seed {} after {} tables: exit {}\n    {}".format(
                        kind, chunk_seed, finished, done.returncode, done.stderr.strip()[-1500:]))
                    print("{} chunk seed {}: {} (exit {})".format(kind, chunk_seed, cause, done.returncode),
                          file=sys.stderr)
                # A chunk that stopped early still counts as a chunk done: the
                # next one starts afresh with its own seed.
                remaining[kind] -= tables
            chunk_seed += 1

    silent = len(findings.get("silent damage", []))
    print("tables tried: {}".format(counts["tables"]))
    print("crashes: {}".format(counts["crashes"]))
    print("hangs: {}".format(counts["hangs"]))
    print("silent damage: {}".format(silent))
    for kind in ("bars", "ticks"):
        shown = ", ".join("{} {}".format(endings[kind, e], e) for e in ("right file", "refused", "nothing to store"))
        print("{}: {}".format(kind, shown))
    others = {k: v for k, v in findings.items() if k not in ("silent damage", "crashes", "hangs")}
    for category, items in sorted(others.items()):
        print("{}: {}".format(category, len(items)))
    for category, items in sorted(findings.items()):
        for item in items[:5]:
            print("\n[{}] {}".format(category, item))
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main())
