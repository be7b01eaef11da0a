"""Fuzzes every operation that opens a store file with damaged files.

    /usr/bin/python3 bench/fuzz_store_files.py                 # 1,000 mutants, seed 1
    /usr/bin/python3 bench/fuzz_store_files.py --mutants 200 --seed 7 --jobs 2
    TARNWICK_VIDA_FUZZ_PYTHON="env LD_PRELOAD='...' python3" /usr/bin/python3 bench/fuzz_store_files.py

Mutants are made by tests/python/store_fuzz.py from files the jobs wrote: bit
flips, zeroed ranges, truncations, swapped chunks, index entries out of range
or out of order, hostile extents. Each runs h5py's full read, verify,
inspect, the reader, an update and verify again in child processes; the
children run under --python (default $TARNWICK_VIDA_FUZZ_PYTHON, else this
interpreter), so a sanitized build is fuzzed by naming the interpreter command
that loads it (a preload of libasan and libstdc++, and a PYTHONPATH that finds
the sanitized extension first). A sanitizer's report counts as a crash.

Prints mutants tried, crashes, hangs, silent damage and writes outside (all
must be 0), the other findings, and a reproducer (seed, mutant, mutation) for
the first few of each. Exits 1 when there is any finding.
"""
import argparse
import collections
import concurrent.futures
import os
import shlex
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "python"))

import store_fuzz  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--mutants", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--first", type=int, default=0, help="number of the first mutant")
    parser.add_argument("--jobs", type=int, default=2, help="mutants run side by side")
    parser.add_argument("--timeout", type=float, default=120.0, help="seconds one child may take (a hang)")
    parser.add_argument("--python", default=None,
                        help="command that runs the children (default $TARNWICK_VIDA_FUZZ_PYTHON or this "
                             "interpreter)")
    parser.add_argument("--keep", help="directory to keep the mutants with findings in")
    args = parser.parse_args()
    python = shlex.split(args.python) if args.python else store_fuzz.python_command()

    workdir = args.keep or tempfile.mkdtemp(prefix="fuzz-store-")
    seed_files = store_fuzz.build_seed_files(os.path.join(workdir, "seeds"))
    counts = collections.Counter()
    by_class = collections.Counter()
    examples = collections.defaultdict(list)
    with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
        futures = {pool.submit(store_fuzz.fuzz_one, seed_files, number, args.seed, workdir, args.timeout,
                               python): number
                   for number in range(args.first, args.first + args.mutants)}
        for future in concurrent.futures.as_completed(futures):
            number = futures[future]
            kind, mutation, done, findings = future.result()
            counts["mutants"] += 1
            for category, detail in findings.items():
                counts[category] += 1
                by_class[category, kind, mutation] += 1
                examples[category, kind, mutation].append(
                    "{}\n    {}".format(store_fuzz.reproducer(args.seed, number, mutation, done),
                                        store_fuzz.as_readable(detail)[:700].replace("\n", "\n    ")))
    print("mutants tried: {}".format(counts["mutants"]))
    for category in ("crashes", "hangs", "silent damage", "writes outside"):
        print("{}: {}".format(category, counts[category]))
    for category in sorted(set(counts) - {"mutants", "crashes", "hangs", "silent damage", "writes outside"}):
        print("{}: {}".format(category, counts[category]))
    if by_class:
        print("\nfindings by mutation class:")
        for (category, kind, mutation), count in sorted(by_class.items()):
            print("  {:16} {:7} {:20} {}".format(category, kind, mutation, count))
        for key, items in sorted(examples.items()):
            print("\n[{}, {} {}] first of {}:".format(key[0], key[1], key[2], len(items)))
            for item in sorted(items)[:2]:
                print("  " + item)
    if not args.keep:
        import shutil

        shutil.rmtree(workdir, ignore_errors=True)
    return 1 if len(counts) > 1 else 0


if __name__ == "__main__":
    sys.exit(main())
