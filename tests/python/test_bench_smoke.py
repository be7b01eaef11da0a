"""The benchmark suite's pieces at tiny sizes: the baseline writes the same records
as the module, the record check can tell records apart, the client's time is
recorded in pool workers too, and the table prints. No figure is asserted on."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BENCH = os.path.join(ROOT, "bench")
TINY = ["--runs", "1", "--build-history-start", "20241202", "--evening-instruments", "4",
        "--tick-instruments", "2", "--tick-history-days", "5", "--growth-days", "3", "--batching-instruments", "4"]


def run_bench(tmp_path, *args):
    # The measurements run in this interpreter too: the package under test, not
    # whichever copy the system interpreter has installed.
    env = dict(os.environ, TARNWICK_VIDA_BENCH_PYTHON=sys.executable)
    return subprocess.run(
        [sys.executable, os.path.join(BENCH, "run.py")] + list(args),
        cwd=str(tmp_path), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600, env=env,
    )


@pytest.fixture(scope="module")
def tiny_run(tmp_path_factory):
    tmp_path = tmp_path_factory.mktemp("bench")
    results = tmp_path / "results.json"
    done = run_bench(tmp_path, *(TINY + ["--json", str(results), "--workdir", str(tmp_path / "work")]))
    assert done.returncode == 0, done.stdout + done.stderr
    with open(str(results)) as source:
        return done.stdout, json.load(source)


@pytest.mark.slow
def test_the_table_prints_every_workload_figure_and_target(tiny_run):
    table, _ = tiny_run
    for heading in ("1. Full build", "2. Evening update", "3a. Ticks, one day", "3b. Ticks, one instrument's year",
                    "4. Memory"):
        assert heading in table
    for target in (">= 3x", "<= 1.25x", ">= 10x", ">= 5x", "<= 0.5x", "<= 3x", "within 2%"):
        assert target in table
    for figure in ("floor: libdeflate-9, 1 core", "floor: libdeflate-9, all", "floor: zlib-9, 1 core",
                   "overhead per job, client's time taken out", "client time per job", "module peak RSS",
                   "baseline peak RSS", "file size, module", "file size, baseline", "compressed records, zlib-9"):
        assert figure in table
    assert "targets missed:" in table


@pytest.mark.slow
def test_the_batched_evening_writes_the_same_records_with_fewer_client_calls(tiny_run):
    table, results = tiny_run
    assert "6. Evening update over a network: 4 stocks" in table
    for delay in ("0", "20", "200"):
        assert "client delay {} ms per call".format(delay) in table
    checks = results["batching"]["checks"]
    assert sorted(checks) == ["batched vs baseline", "batched vs unbatched"]
    assert all(check["identical"] and check["datasets"] > 0 for check in checks.values())

    def calls(name):
        return [sum(count for count, _ in run["client"]["calls"].values())
                for runs in results["batching"]["runs"].values() for run in runs[name]]

    # 4 instruments on 2 workers: 2 batches of 2, one lookup and one fetch each,
    # instead of a lookup and a fetch per instrument; tag resolution is the same.
    assert [a - b for a, b in zip(calls("unbatched"), calls("batched"))] == [4] * 3


@pytest.mark.slow
def test_the_baseline_writes_the_same_records_as_the_module(tiny_run):
    table, results = tiny_run
    checks = [results["full_build"]["records_check"], results["evening"]["records_check"],
              results["ticks"]["day"]["records_check"], results["ticks"]["year"]["records_check"]]
    for check in checks:
        assert check["identical"], check["mismatches"]
        assert check["datasets"] > 0 and sum(check["records"].values()) > 0
    assert table.count("records identical, module vs baseline") == 4
    assert "RECORD CHECKS FAILED" not in table
    # The evening's measured run really appended the new day, on both sides.
    added = results["evening"]["bars_added"]
    assert added["module"] == added["baseline"] > 0


@pytest.mark.slow
def test_the_client_is_timed_in_the_pool_workers_too(tiny_run):
    _, results = tiny_run
    for impl in ("module", "baseline"):
        run = results["evening"]["runs"][impl][0]
        assert run["client"]["other_processes"] >= 1  # worker processes left their records
        assert run["client"]["calls"]["get_price"][0] >= 4
        assert results["full_build"]["runs"][impl][0]["client"]["this_process_s"] > 0


def write_store(path, records):
    import h5py

    with h5py.File(str(path), "w") as h5:
        h5.create_dataset("data", data=records, chunks=True, compression=9, shuffle=False, maxshape=(None,))


def test_the_record_check_tells_records_apart(tmp_path):
    records = np.zeros(10, dtype=[("datetime", "<i8"), ("close", "<f8")])
    records["datetime"] = np.arange(10)
    write_store(tmp_path / "a.h5", records)
    write_store(tmp_path / "same.h5", records)
    changed = records.copy()
    changed["close"][7] = 1.5
    write_store(tmp_path / "changed.h5", changed)
    retyped = np.zeros(10, dtype=[("datetime", "<i8"), ("close", "<f4")])
    write_store(tmp_path / "retyped.h5", retyped)

    def compare(a, b):
        done = subprocess.run([sys.executable, os.path.join(BENCH, "measure.py"), "compare", str(tmp_path / a),
                               str(tmp_path / b)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=120)
        assert done.returncode == 0, done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])

    assert compare("a.h5", "same.h5")["identical"]
    differing = compare("a.h5", "changed.h5")
    assert not differing["identical"]
    assert "1 of 10 records differ" in differing["mismatches"][0]
    assert not compare("a.h5", "retyped.h5")["identical"]
