"""Batched fetches of the evening update (update-minbar --batch N): the batch
job writes what the single jobs write, with failures kept to their own
instruments, and the pool that batches keeps progress, failures, retries and an
interrupted run's count per instrument."""
import concurrent.futures
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from helpers import SIMULATED_MARKET, assert_same_stores, run_python
from tarnwick_vida import batching

# A store with mixed resume dates: files last updated on three evenings, one
# instrument without a file, and a damaged file, which fails its instrument.
EQUITIES_AT_1220 = ["000001.XSHE", "000002.XSHE", "600000.XSHG", "600001.XSHG"]
FUTURES_AT_1220 = ["IF2501", "CU2502"]
EQUITIES_AT_1227 = ["600002.XSHG", "510050.XSHG"]
NEW = ["600003.XSHG"]
DAMAGED = "000004.XSHE"
IDS = EQUITIES_AT_1220 + FUTURES_AT_1220 + EQUITIES_AT_1227 + NEW + [DAMAGED]


def market(today):
    return dict(SIMULATED_MARKET, VELQUO_HISTORY_START="20241202", VELQUO_TODAY=str(today))


@pytest.fixture(scope="module")
def evening_store(tmp_path_factory):
    """The store before the evening of 2024-12-31, built by the single jobs."""
    store = tmp_path_factory.mktemp("evening") / "store"
    for today, ids in ((20241220, EQUITIES_AT_1220 + FUTURES_AT_1220 + [DAMAGED]), (20241227, EQUITIES_AT_1227)):
        done = run_python("""
            import velquo
            from tarnwick_vida import bundle
            velquo.init()
            for order_book_id in {!r}:
                bundle._append_h5(order_book_id, {!r})
            """.format(ids, str(store)), env=market(today))
        assert done.returncode == 0, done.stderr
    with open(os.path.join(str(store), "equities", DAMAGED + ".h5"), "r+b") as damaged:
        damaged.seek(0)
        damaged.write(b"\0" * 64)  # no HDF5 signature left
    return str(store)


def copy_of(store, tmp_path, name):
    target = str(tmp_path / name)
    shutil.copytree(store, target)
    return target


# ----------------------------------------------- the batch job, in this process

class RecordingClient:
    """The simulated market as the job sees it, recording each price request
    (ids, start date); `broken` ids make every request that names them fail,
    `dropped` ids are left out of tables of several, and `flat` tables of
    several lose their order_book_id level."""

    def __init__(self, broken=(), dropped=(), flat=False):
        import velquo

        self.real = velquo
        self.broken, self.dropped, self.flat = set(broken), set(dropped), flat
        self.requests = []

    def instruments(self, order_book_ids):
        return self.real.instruments(order_book_ids)

    def get_price(self, order_book_ids, **kwargs):
        several = not isinstance(order_book_ids, str)
        self.requests.append((tuple(order_book_ids) if several else order_book_ids, kwargs["start_date"]))
        named = set(order_book_ids) if several else {order_book_ids}
        if named & self.broken:
            raise ConnectionError("the service dropped the request for {}".format(sorted(named & self.broken)))
        table = self.real.get_price(order_book_ids, **kwargs)
        if several and table is not None:
            table = table[~table.index.get_level_values(0).isin(self.dropped)]
            if self.flat:
                table = table.reset_index(level=0, drop=True)
        return table


@pytest.fixture
def evening(monkeypatch, bundle):
    for name, value in market(20241231).items():
        monkeypatch.setenv(name, value)
    import velquo

    velquo.init()

    def with_client(client):
        monkeypatch.setattr(bundle, "velquo", client)
        return client

    return with_client


def assert_same_records(first, second):
    """Both stores hold the same records; their damaged files, which no update
    touches, the same bytes."""
    damaged = [os.path.join(store, "equities", DAMAGED + ".h5") for store in (first, second)]
    if os.path.exists(damaged[0]) or os.path.exists(damaged[1]):
        with open(damaged[0], "rb") as left, open(damaged[1], "rb") as right:
            assert left.read() == right.read()
        for path in damaged:
            os.unlink(path)
    assert_same_stores(first, second)


def as_shown(outcome, store):
    """An error as (type, text), the store's path left out; None stays None."""
    return None if outcome is None else (type(outcome).__name__, str(outcome).replace(store, "STORE"))


def single_jobs(bundle, store):
    """What the single jobs do to `store`: each id's error as shown, or None."""
    outcomes = {}
    for order_book_id in IDS:
        try:
            bundle._append_h5(order_book_id, store)
            outcomes[order_book_id] = None
        except Exception as error:
            outcomes[order_book_id] = as_shown(error, store)
    return outcomes


def batch_job(bundle, ids, store, **keywords):
    """What the batch job does to `store`, as single_jobs tells it."""
    outcomes = bundle._append_h5_batch(ids, store, **keywords)
    return {i: as_shown(outcome, store) for i, outcome in zip(ids, outcomes)}


def test_a_batch_writes_what_the_single_jobs_write_fetching_each_resume_date_together(
        evening_store, evening, bundle, tmp_path):
    evening(RecordingClient())
    expected = single_jobs(bundle, copy_of(evening_store, tmp_path, "single"))
    assert [i for i, outcome in expected.items() if outcome is not None] == [DAMAGED]

    client = evening(RecordingClient())
    store = copy_of(evening_store, tmp_path, "batched")
    assert batch_job(bundle, IDS, store, batch_size=3) == expected
    assert_same_records(store, str(tmp_path / "single"))
    # One call per resume date and kind of bars, at most 3 ids each (one id
    # left over asks as alone); the new file alone from the history's start
    # (a history comes in slices, each asked for alone); nothing for the
    # damaged one.
    new_file_requests = [request for request in client.requests if request[0] in NEW]
    assert new_file_requests[0] == (NEW[0], bundle.MIN_START_DATE)
    assert sorted((request for request in client.requests if request[0] not in NEW), key=str) == sorted([
        (tuple(EQUITIES_AT_1220[:3]), 20241220), (EQUITIES_AT_1220[3], 20241220),
        (tuple(FUTURES_AT_1220), 20241220), (tuple(EQUITIES_AT_1227), 20241227)], key=str)


@pytest.mark.parametrize("client, alone", [
    # A call that fails is made again one id at a time: only the broken id fails.
    (dict(broken=["600000.XSHG"]), EQUITIES_AT_1220[:3]),
    # An id the table lacks is asked for alone, never taken for up to date.
    (dict(dropped=["000002.XSHE", "CU2502"]), ["000002.XSHE", "CU2502"]),
    # A table without the id level cannot be split: every id of it goes alone.
    (dict(flat=True), EQUITIES_AT_1220[:3] + FUTURES_AT_1220 + EQUITIES_AT_1227),
])
def test_what_a_shared_call_cannot_give_is_fetched_alone(evening_store, evening, bundle, tmp_path, client, alone):
    broken = client.get("broken", [])
    evening(RecordingClient(broken=broken))
    expected = single_jobs(bundle, copy_of(evening_store, tmp_path, "single"))

    recording = evening(RecordingClient(**client))
    store = copy_of(evening_store, tmp_path, "batched")
    outcomes = batch_job(bundle, IDS, store, batch_size=3)
    assert outcomes == expected
    assert sorted(i for i, outcome in outcomes.items() if outcome) == sorted([DAMAGED] + broken)
    assert_same_records(store, str(tmp_path / "single"))
    # Besides the new file and the one id left over from the calls of three.
    fetched_alone = [ids for ids, start in recording.requests if isinstance(ids, str)]
    assert set(NEW) <= set(fetched_alone)  # in slices of its history
    assert sorted(i for i in fetched_alone if i not in NEW) == sorted(alone + [EQUITIES_AT_1220[3]])


def test_a_failed_lookup_of_several_runs_each_single_job(evening_store, evening, bundle, tmp_path):
    class LookupFails(RecordingClient):
        def instruments(self, order_book_ids):
            if not isinstance(order_book_ids, str):
                raise ConnectionError("lookup dropped")
            return super().instruments(order_book_ids)

    evening(RecordingClient())
    expected = single_jobs(bundle, copy_of(evening_store, tmp_path, "single"))
    client = evening(LookupFails())
    store = copy_of(evening_store, tmp_path, "batched")
    assert batch_job(bundle, IDS, store, batch_size=3) == expected
    assert_same_records(store, str(tmp_path / "single"))
    assert all(isinstance(ids, str) for ids, _ in client.requests)


def test_an_error_that_does_not_pickle_comes_back_as_its_type_and_text(evening_store, evening, bundle, tmp_path):
    class Unpicklable(Exception):
        def __init__(self, code, text):
            super().__init__(text)
            self.code = code

    class Refuses(RecordingClient):
        def get_price(self, order_book_ids, **kwargs):
            if order_book_ids == "600002.XSHG":
                raise Unpicklable(7, "refused by the service")
            return super().get_price(order_book_ids, **kwargs)

    evening(Refuses(broken=["600002.XSHG"]))
    outcomes = bundle._append_h5_batch(EQUITIES_AT_1227, copy_of(evening_store, tmp_path, "store"))
    assert outcomes[1] is None
    assert (type(outcomes[0]), str(outcomes[0])) == (RuntimeError, "Unpicklable: refused by the service")


@pytest.mark.parametrize("arguments, error", [
    ((["000001.XSHE"], "store"), None),
    ((["000001.XSHE"], "store", 20050104, 29991231, 0), "batch_size must be at least 1"),
    (([],), "missing required argument 'path'"),
])
def test_the_batch_job_takes_its_arguments_as_a_job_does(bundle, tmp_path, monkeypatch, arguments, error):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(bundle, "velquo", RecordingClient.__new__(RecordingClient))
    if error is None:
        # Nothing stored and nothing to fetch: a lookup the client does not answer fails its one id.
        monkeypatch.setattr(bundle.velquo, "instruments", lambda ids: [None] * len(ids), raising=False)
        (outcome,) = bundle._append_h5_batch(*arguments)
        assert isinstance(outcome, ValueError) and "does not know this instrument" in str(outcome)
    else:
        with pytest.raises((TypeError, ValueError), match=error):
            bundle._append_h5_batch(*arguments)


# ------------------------------------------ the pool that batches, with threads

class ThreadPool(concurrent.futures.ThreadPoolExecutor):
    """An inner pool whose jobs run in threads of this process."""

    def __init__(self, max_workers=None, initializer=None, initargs=(), quiet=None):
        super().__init__(max_workers=max_workers, initializer=initializer, initargs=initargs)
        self.quiet = quiet


class FakeBundle:
    """Jobs that record what they were given; ids in `broken` fail, and a batch
    with an id in `fatal` fails whole, as a job whose worker died does."""

    def __init__(self, broken=(), fatal=()):
        self.broken, self.fatal = set(broken), set(fatal)
        self.single, self.batches = [], []

    def _append_h5(self, order_book_id, path, **kwargs):
        self.single.append(order_book_id)
        if order_book_id in self.broken:
            raise ConnectionError("unreachable: " + order_book_id)

    def _append_h5_batch(self, order_book_ids, path, batch_size=None, **kwargs):
        self.batches.append((list(order_book_ids), batch_size, kwargs))
        if self.fatal & set(order_book_ids):
            raise concurrent.futures.process.BrokenProcessPool("a worker died")
        return [ConnectionError("unreachable: " + i) if i in self.broken else None for i in order_book_ids]


def store_with_files(root, ids):
    for order_book_id in ids:
        category = "future" if order_book_id.startswith("IF") else "equities"
        os.makedirs(os.path.join(root, category), exist_ok=True)
        open(os.path.join(root, category, order_book_id + ".h5"), "w").close()
    return root


def run_pool(fake, path, ids, batch_size, **keywords):
    """Submits one job per id as the drivers do; the futures, and the error
    that leaving the pool raised (None when none)."""
    pool_class = batching.pool_class(fake, batch_size, inner_class=ThreadPool)
    futures, error = [], None
    try:
        with pool_class(max_workers=2, quiet=False) as pool:
            assert pool._inner.quiet is True  # the inner pool counts batches: its bar stays off
            futures = [pool.submit(fake._append_h5, i, path, **keywords) for i in ids]
            pool.all_submitted()
    except Exception as caught:
        error = caught
    return futures, error


def test_the_pool_batches_existing_files_and_keeps_everything_per_instrument(tmp_path, capsys):
    existing = ["000001.XSHE", "000002.XSHE", "IF2501", "600000.XSHG", "600001.XSHG"]
    path = store_with_files(str(tmp_path), existing)
    fake = FakeBundle(broken=["000002.XSHE", "NEW2"])
    ids = ["000001.XSHE", "NEW1", "000002.XSHE", "IF2501", "600000.XSHG", "NEW2", "600001.XSHG"]
    futures, error = run_pool(fake, path, ids, 2, min_start_date=20240102)
    assert sorted(fake.single) == ["NEW1", "NEW2"]  # new files go alone
    assert fake.batches == [(["000001.XSHE", "000002.XSHE"], 2, {"min_start_date": 20240102}),
                            (["IF2501", "600000.XSHG"], 2, {"min_start_date": 20240102}),
                            (["600001.XSHG"], 2, {"min_start_date": 20240102})]
    assert [future.exception() is None for future in futures] == [True, True, False, True, True, False, True]
    # One failure per instrument, named by its own job's call, as the engine's pool reports it.
    assert [(f.name, f.args, f.kwargs) for f in error.failures] == [
        ("_append_h5", ("000002.XSHE", path), {"min_start_date": 20240102}),
        ("_append_h5", ("NEW2", path), {"min_start_date": 20240102})]
    assert str(error.failures[0].error) == "unreachable: 000002.XSHE"
    summary = capsys.readouterr().err
    assert "7/7" in summary and "failed=2" in summary  # the bar counts instruments
    assert "2 of 7 jobs failed:" in summary
    assert "  _append_h5('000002.XSHE', {!r}, min_start_date=20240102): ConnectionError".format(path) in summary


def test_a_batch_that_fails_whole_fails_each_of_its_instruments(tmp_path, capsys):
    path = store_with_files(str(tmp_path), ["000001.XSHE", "000002.XSHE", "600000.XSHG"])
    fake = FakeBundle(fatal=["000002.XSHE"])
    futures, error = run_pool(fake, path, ["000001.XSHE", "000002.XSHE", "600000.XSHG"], 2)
    assert [type(future.exception()).__name__ for future in futures] == ["BrokenProcessPool"] * 2 + ["NoneType"]
    assert [f.args[0] for f in error.failures] == ["000001.XSHE", "000002.XSHE"]
    # The inner pool's own summary, which names a batch, is not shown.
    assert "_append_h5_batch" not in capsys.readouterr().err


def test_a_stop_cancels_what_the_pool_still_holds(tmp_path):
    path = store_with_files(str(tmp_path), ["000001.XSHE", "000002.XSHE", "600000.XSHG"])
    fake = FakeBundle()
    pool = batching.pool_class(fake, 2, inner_class=ThreadPool)(max_workers=1, quiet=True)
    with pytest.raises(KeyboardInterrupt):
        with pool:
            futures = [pool.submit(fake._append_h5, i, path) for i in ["000001.XSHE", "000002.XSHE", "600000.XSHG"]]
            pool.shutdown(wait=True, cancel_futures=True)  # as a stop does
            raise KeyboardInterrupt
    assert [future.cancelled() for future in futures] == [False, False, True]
    assert fake.batches == [(["000001.XSHE", "000002.XSHE"], 2, {})]


def test_batches_are_in_place_only_while_asked_for(bundle):
    engine_pool = bundle.ProgressedProcessPoolExecutor
    with batching.batches_in_place(bundle, 1):
        assert bundle.ProgressedProcessPoolExecutor is engine_pool
    with batching.batches_in_place(bundle, 4):
        assert bundle.ProgressedProcessPoolExecutor.inner_class is engine_pool
        assert bundle.ProgressedProcessPoolExecutor.batch_size == 4
    assert bundle.ProgressedProcessPoolExecutor is engine_pool


# ----------------------------------------------- the command line, real pools

# Runs in every process of a run: price requests naming an id of TEST_BROKEN
# fail, and each request leaves one mark per id it names in TEST_CALLS.
BROKEN_CLIENT = '''
import os

if os.environ.get("TEST_CALLS"):
    import velquo

    _real_get_price = velquo.get_price

    def get_price(order_book_ids, *args, **kwargs):
        if kwargs.get("frequency") == "1m":
            named = [order_book_ids] if isinstance(order_book_ids, str) else list(order_book_ids)
            for order_book_id in named:
                with open(os.path.join(os.environ["TEST_CALLS"], order_book_id), "a") as calls:
                    calls.write("x")
            broken = set(named) & set(os.environ.get("TEST_BROKEN", "").split())
            if broken:
                raise ConnectionError("service unreachable for " + " ".join(sorted(broken)))
        return _real_get_price(order_book_ids, *args, **kwargs)

    velquo.get_price = get_price
'''


def cli_env(today, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_", "TEST_"))}
    env.update(market(today), **extra)
    return env


def run_cli(args, env, cwd):
    return subprocess.run([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args], capture_output=True,
                          text=True, env=env, cwd=str(cwd), timeout=180)


def test_the_command_line_with_batches_reports_and_retries_as_without(evening_store, tmp_path):
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(textwrap.dedent(BROKEN_CLIENT))
    runs = {}
    for batch in (1, 4):
        calls = tmp_path / "calls-{}".format(batch)
        calls.mkdir()
        store = copy_of(evening_store, tmp_path, "store-{}".format(batch))
        done = run_cli(["update-minbar", store] + IDS + ["-j", "2", "--batch", batch],
                       cli_env(20241231, PYTHONPATH=str(site), TEST_CALLS=str(calls), TEST_BROKEN="600001.XSHG"),
                       tmp_path)
        assert done.returncode == 1, done.stderr
        # A new file's history comes in slices, alike in both runs: the
        # counts below are of the existing files' calls.
        runs[batch] = done, {name: os.path.getsize(calls / name) for name in os.listdir(calls)
                             if name not in NEW}, store
    (alone, alone_calls, alone_store), (batched, batched_calls, batched_store) = runs[1], runs[4]
    # The same lines: each failed instrument once per round, the retries, the last line.
    assert batched.stderr.replace(batched_store, "STORE") == alone.stderr.replace(alone_store, "STORE")
    assert "failed: 600001.XSHG: ConnectionError: service unreachable for 600001.XSHG" in batched.stderr
    assert batched.stderr.splitlines()[-1] == "2 instruments still failed after 2 retries: 000004.XSHE 600001.XSHG"
    assert batched.stdout == alone.stdout
    assert_same_records(batched_store, alone_store)
    assert alone_calls["600001.XSHG"] == 3
    # Which ids share a call depends on the order of submission. The broken
    # id's shared call (if it had one) failed, and each id of it was asked
    # again alone; the broken id alone again in each retry.
    shared_its_call = {i for i, count in batched_calls.items() if count == 2}
    assert shared_its_call <= set(EQUITIES_AT_1220) - {"600001.XSHG"}
    assert batched_calls["600001.XSHG"] == (4 if shared_its_call else 3)
    assert set(batched_calls.values()) <= {1, 2, batched_calls["600001.XSHG"]}


# Runs the update from a host with batches in place and prints what the
# interruption said was updated.
INTERRUPTED_HOST = '''
import json, sys

import velquo
from tarnwick_vida import bundle
from tarnwick_vida.batching import batches_in_place

velquo.init()
try:
    with batches_in_place(bundle, 2):
        bundle.update_minbar(sys.argv[1], sys.argv[2:], False, 2)
except KeyboardInterrupt as interruption:
    print(json.dumps({"updated": interruption.instruments_updated,
                      "not_updated": interruption.instruments_not_updated}))
'''
INTERRUPTED_LINE = re.compile(r"interrupted: (\d+) of (\d+) instruments updated, (\d+) not; run the same command "
                              r"again to finish")


def files_of(store, ids):
    return {i: os.path.join(store, "future" if i[:2] in ("IF", "CU") else "equities", i + ".h5") for i in ids}


def last_stored_dates(store, ids):
    import h5py

    found = {}
    for order_book_id, path in files_of(store, ids).items():
        with h5py.File(path, "r") as h5:
            found[order_book_id] = int(h5["index"][-1]["date"])
    return found


def wait_for_a_write(process, paths, changed_since):
    """Returns once some file has been written, with the update still running."""
    deadline = time.monotonic() + 60
    while all(os.stat(path).st_mtime_ns == changed_since[path] for path in paths):
        assert process.poll() is None and time.monotonic() < deadline, "nothing was written"
        time.sleep(0.02)
    assert process.poll() is None, "the update ended before the signal"


@pytest.mark.parametrize("runner, number, new, jobs, batch", [
    ("host", signal.SIGINT, [], 2, 2),  # Ctrl-C at a terminal
    ("command", signal.SIGINT, [], 2, 2),
    ("command", signal.SIGTERM, [], 2, 2),  # a service manager stopping every process
    # The worker that built the new file is idle when the signal comes: were it
    # to end, the pool would break and fail the batches still reporting.
    ("command", signal.SIGTERM, NEW, 3, 4),
])
def test_an_interrupted_batched_update_says_truly_what_it_updated(evening_store, tmp_path, runner, number, new,
                                                                  jobs, batch):
    ids = EQUITIES_AT_1220 + FUTURES_AT_1220 + EQUITIES_AT_1227
    store = copy_of(evening_store, tmp_path, "store")
    before = last_stored_dates(store, ids)
    paths = list(files_of(store, ids).values())
    changed_since = {path: os.stat(path).st_mtime_ns for path in paths}
    # Each client call takes a second: once a batch has written, the others are still fetching.
    env = cli_env(20241231, TARNWICK_QUIET="1", VELQUO_LATENCY_MS="1000")
    command = ([sys.executable, "-c", INTERRUPTED_HOST, store] + new + ids if runner == "host" else
               [sys.executable, "-m", "tarnwick_vida", "update-minbar", store] + new + ids +
               ["-j", jobs, "--batch", batch])
    process = subprocess.Popen([str(a) for a in command], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, cwd=str(tmp_path), start_new_session=True, env=env)
    try:
        wait_for_a_write(process, paths, changed_since)
        os.killpg(process.pid, number)  # every process of the run, as a terminal or a service manager does
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
    after = last_stored_dates(store, ids)
    updated = {i for i in ids if after[i] == 20241231}
    assert updated and updated != set(ids)
    assert {i: after[i] for i in ids if i not in updated} == {i: before[i] for i in ids if i not in updated}
    # A new file appears whole, once built, or not at all.
    updated |= {i for i in new if os.path.exists(files_of(store, [i])[i])}
    ids = new + ids
    if runner == "host":
        report = json.loads(out.splitlines()[-1])
        assert (set(report["updated"]), sorted(report["updated"] + report["not_updated"])) == (updated, sorted(ids))
    else:
        assert process.returncode == 128 + number, err
        line = INTERRUPTED_LINE.fullmatch(err.strip().splitlines()[-1])
        assert line and [int(n) for n in line.groups()] == [len(updated), len(ids), len(ids) - len(updated)], err
