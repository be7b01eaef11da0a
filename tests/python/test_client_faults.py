"""The jobs against the simulated market with injected client faults
(VELQUO_FAULTS): an error or a garbled table ends the job with a clear error and
nothing written, a delay changes nothing, a table cut short at its end is
completed by the next clean run, and --retries recovers from transient errors.

What no store can detect: a tick day cut short that is not the last day of
its run stays short, since only the latest stored day is fetched again; and
garbage that looks like sound numbers is stored as it came.
"""
import os
import subprocess
import sys

import h5py
import pytest
import velquo

from helpers import SIMULATED_MARKET

FAULT_VARIABLES = ("VELQUO_FAULTS", "VELQUO_FAULT_RATE", "VELQUO_FAULT_SEED", "VELQUO_FAULT_DELAY_MS",
                   "VELQUO_FAULT_CALLS", "VELQUO_LATENCY_MS")
JOBS = [("_append_h5", "000001.XSHE", "20241223"), ("_append_h5_tick", "000001.XSHE", "20241230"),
        ("_append_h5_tick", "CU2502", "20241231")]


@pytest.fixture
def start_client(monkeypatch):
    """Starts the stand-in client in this process with the simulated market and the
    given VELQUO_* settings; the client as it was comes back afterwards."""
    saved = velquo._market, velquo._faults

    def start(**settings):
        for name in FAULT_VARIABLES:
            monkeypatch.delenv(name, raising=False)
        for name, value in dict(SIMULATED_MARKET, **settings).items():
            monkeypatch.setenv(name, str(value))
        velquo.init()
        return velquo._faults

    yield start
    velquo._market, velquo._faults = saved


def contents(store):
    """{file: {dataset: records}} of every store file."""
    found = {}
    for directory, _, names in os.walk(store):
        for name in names:
            path = os.path.join(directory, name)
            with h5py.File(path, "r") as h5:
                found[os.path.relpath(path, store)] = {key: h5[key][()].tobytes() for key in h5}
    return found


@pytest.fixture(scope="module")
def clean_builds(tmp_path_factory):
    """Each job's store built without faults, in a fresh process."""
    from helpers import run_python

    built = {}
    for job, order_book_id, start in JOBS:
        store = str(tmp_path_factory.mktemp("clean"))
        done = run_python("""
            import velquo
            from tarnwick_vida import bundle
            velquo.init()
            bundle.{}({!r}, {!r})
            """.format(job, order_book_id, store), env=dict(SIMULATED_MARKET, VELQUO_HISTORY_START=start))
        assert done.returncode == 0, done.stderr
        built[job, order_book_id] = contents(store)
    return built


@pytest.mark.parametrize("job, order_book_id, start", JOBS)
@pytest.mark.parametrize("kind, error", [("error", velquo.ServiceUnavailable), ("garbage", ValueError)])
def test_an_error_or_a_garbled_table_fails_the_job_and_writes_nothing(
        bundle, start_client, tmp_path, job, order_book_id, start, kind, error):
    faults = start_client(VELQUO_HISTORY_START=start, VELQUO_FAULTS=kind, VELQUO_FAULT_RATE=1,
                          VELQUO_FAULT_CALLS="get_price")
    with pytest.raises(error) as raised:
        getattr(bundle, job)(order_book_id, str(tmp_path))
    if kind == "garbage":
        assert repr(order_book_id) in str(raised.value)
    assert faults.injected and {k for _, k in faults.injected} == {kind}
    assert contents(str(tmp_path)) == {}


@pytest.mark.parametrize("job, order_book_id, start", JOBS)
def test_delays_change_nothing(bundle, start_client, clean_builds, tmp_path, job, order_book_id, start):
    faults = start_client(VELQUO_HISTORY_START=start, VELQUO_FAULTS="delay", VELQUO_FAULT_RATE=1,
                          VELQUO_FAULT_DELAY_MS=1, VELQUO_LATENCY_MS=1)
    getattr(bundle, job)(order_book_id, str(tmp_path))
    assert len(faults.injected) >= 2
    assert contents(str(tmp_path)) == clean_builds[job, order_book_id]


@pytest.mark.parametrize("job, order_book_id, start", [JOBS[0], JOBS[2]])
def test_a_table_cut_short_is_completed_by_the_next_clean_run(bundle, start_client, clean_builds, tmp_path, job,
                                                              order_book_id, start):
    """The cut hits the last (here: only) table of the run, so it looks like a day
    stored while it was still trading, which the next run fetches again."""
    start_client(VELQUO_HISTORY_START=start, VELQUO_FAULTS="truncate", VELQUO_FAULT_RATE=1,
                 VELQUO_FAULT_CALLS="get_price")
    getattr(bundle, job)(order_book_id, str(tmp_path))
    short = contents(str(tmp_path))
    clean = clean_builds[job, order_book_id]
    assert short.keys() == clean.keys() and short != clean
    start_client(VELQUO_HISTORY_START=start)
    getattr(bundle, job)(order_book_id, str(tmp_path))
    assert contents(str(tmp_path)) == clean


def test_retries_on_the_command_line_recover_from_transient_errors(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_"))}
    env.update(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223")
    ids = ["000001.XSHE", "600000.XSHG", "CU2502"]

    def update(store, retries, **faults):
        return subprocess.run([sys.executable, "-m", "tarnwick_vida", "update-minbar", str(store)] + ids
                              + ["--quiet", "--retries", str(retries), "-j", "2"],
                              capture_output=True, text=True, env=dict(env, **faults), cwd=str(tmp_path),
                              timeout=600)

    clean = update(tmp_path / "clean", 0)
    assert clean.returncode == 0, clean.stderr
    # Every fetch fails: no retry helps, and each job says why.
    failing = update(tmp_path / "failing", 1, VELQUO_FAULTS="error", VELQUO_FAULT_RATE="1",
                     VELQUO_FAULT_CALLS="get_price")
    assert failing.returncode == 1
    for order_book_id in ids:
        assert "failed: {}: ServiceUnavailable: the market data service did not answer get_price".format(
            order_book_id) in failing.stdout + failing.stderr
    # Most fetches fail, each worker drawing its own: the retries get every job through.
    flaky = update(tmp_path / "flaky", 40, VELQUO_FAULTS="error", VELQUO_FAULT_RATE="0.6",
                   VELQUO_FAULT_CALLS="get_price")
    assert flaky.returncode == 0, flaky.stdout + flaky.stderr
    assert flaky.stdout == "" and flaky.stderr == ""
    assert contents(str(tmp_path / "flaky")) == contents(str(tmp_path / "clean"))
