"""Updates on a Dask distributed cluster: a scheduler and two workers on
127.0.0.1, started once for this module. The cluster's stores must hold what a
one-machine run writes, record for record, whatever happens to the workers."""
import os
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

from helpers import SIMULATED_MARKET
from tarnwick_vida.store_files import open_for_reading

pytest.importorskip("distributed")

# Every process of a run (the command line and the workers) logs each client
# call as "TIME NAME" into TEST_CALL_LOG/PID, with one write on an O_APPEND file.
CALL_LOG = '''
import os
import time

if os.environ.get("TEST_CALL_LOG"):
    import velquo

    def _logged(name, function):
        def call(*args, **kwargs):
            line = "{:.6f} {}\\n".format(time.time(), name).encode()
            path = os.path.join(os.environ["TEST_CALL_LOG"], str(os.getpid()))
            descriptor = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
            try:
                os.write(descriptor, line)
            finally:
                os.close(descriptor)
            return function(*args, **kwargs)
        return call

    for _name in ("all_instruments", "instruments", "get_next_trading_date", "get_trading_dates", "get_price"):
        setattr(velquo, _name, _logged(_name, getattr(velquo, _name)))
'''

START_SECONDS = 90
RUN_SECONDS = 120
# Long enough that a run is still going when a test steps in; the fetch dominates, as in production.
LATENCY_MS = "40"
MINBAR_TAGS = ["000001.XSHE", "IF", "90241200"]


class Cluster:
    def __init__(self, root):
        self.root = root
        self.calls = root / "calls"
        self.calls.mkdir()
        site = root / "site"
        site.mkdir()
        (site / "sitecustomize.py").write_text(textwrap.dedent(CALL_LOG))
        self.env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_", "DASK_"))}
        self.env.update(SIMULATED_MARKET, VELQUO_HISTORY_START="20241101", VELQUO_LATENCY_MS=LATENCY_MS,
                        PYTHONPATH=str(site), TEST_CALL_LOG=str(self.calls))
        self.scheduler_file = root / "scheduler.json"
        self.processes = []
        self.scheduler = self._start("scheduler", root, "distributed.cli.dask_scheduler", "--host", "127.0.0.1",
                                     "--port", "0", "--no-dashboard", "--scheduler-file", self.scheduler_file)
        self._wait_until(lambda: self.address() is not None, "the scheduler to start")
        self.nannies = [self.start_worker("worker-{}".format(n), root) for n in (1, 2)]
        self.wait_for_workers(2)

    def _start(self, name, cwd, module, *args):
        log = open(str(self.root / (name + ".log")), "w")
        process = subprocess.Popen([sys.executable, "-m", module] + [str(a) for a in args], cwd=str(cwd),
                                   env=self.env, stdout=log, stderr=subprocess.STDOUT)
        log.close()
        self.processes.append(process)
        return process

    def start_worker(self, name, cwd):
        return self._start(name, cwd, "distributed.cli.dask_worker", "--scheduler-file", self.scheduler_file,
                           "--nthreads", "1", "--host", "127.0.0.1", "--no-dashboard", "--name", name)

    def address(self):
        import json

        try:
            with open(str(self.scheduler_file)) as source:
                return json.load(source)["address"]
        except (OSError, ValueError):  # not written yet, or half written
            return None

    def workers(self):
        """The addresses of the workers connected now, as the scheduler sees them."""
        done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
            import sys
            from distributed import Client
            with Client(sys.argv[1], timeout=30) as client:
                print(" ".join(sorted(client.scheduler_info()["workers"])))
            """), self.address()], capture_output=True, text=True, env=self.env, timeout=START_SECONDS)
        assert done.returncode == 0, done.stderr
        return done.stdout.split()

    def wait_for_workers(self, count):
        self._wait_until(lambda: len(self.workers()) == count, "{} workers".format(count))

    def worker_process(self, nanny):
        import psutil

        # The nanny's children: its worker, and multiprocessing's resource tracker.
        (worker,) = [child for child in psutil.Process(nanny.pid).children() if "spawn_main" in " ".join(
            child.cmdline())]
        return worker

    def _wait_until(self, condition, what):
        deadline = time.monotonic() + START_SECONDS
        while not condition():
            assert time.monotonic() < deadline, "waited {} s for {}".format(START_SECONDS, what)
            time.sleep(0.2)

    def stop(self, process):
        if process.poll() is None:
            process.terminate()
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def close(self):
        for process in reversed(self.processes):
            self.stop(process)

    def run_cli(self, args, cwd=None, env=None, **popen):
        return subprocess.run([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args], capture_output=True,
                              text=True, env=dict(self.env, **(env or {})), cwd=str(cwd or self.root),
                              timeout=RUN_SECONDS, **popen)

    def start_cli(self, args, env=None):
        return subprocess.Popen([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env=dict(self.env, **(env or {})), cwd=str(self.root))

    def worker_calls(self, excluding_pid):
        """(time, name, pid) of every client call logged by other processes than `excluding_pid`."""
        calls = []
        for name in os.listdir(str(self.calls)):
            if int(name) == excluding_pid:
                continue
            with open(str(self.calls / name)) as log:
                for line in log:
                    stamp, call = line.split()
                    calls.append((float(stamp), call, int(name)))
        return sorted(calls)

    def clear_calls(self):
        for name in os.listdir(str(self.calls)):
            os.unlink(str(self.calls / name))


@pytest.fixture(scope="module")
def cluster(tmp_path_factory):
    started = Cluster(tmp_path_factory.mktemp("cluster"))
    try:
        yield started
    finally:
        started.close()


def store_records(store):
    """{file: {dataset: records}} of every instrument file under `store`, read as readers do."""
    found = {}
    for directory, _, names in os.walk(str(store)):
        for name in names:
            assert not name.startswith("."), "left in the store: " + os.path.join(directory, name)
            path = os.path.join(directory, name)
            with open_for_reading(path) as h5:
                found[os.path.relpath(path, str(store))] = {key: h5[key][()] for key in h5.keys()}
    return found


def assert_same_records(store, reference):
    mine, theirs = store_records(store), store_records(reference)
    assert sorted(mine) == sorted(theirs)
    assert mine, "no files were written"
    for name in mine:
        assert sorted(mine[name]) == sorted(theirs[name]), name
        for dataset, records in mine[name].items():
            expected = theirs[name][dataset]
            assert records.dtype == expected.dtype and records.shape == expected.shape, (name, dataset)
            assert np.array_equal(records, expected), (name, dataset)


def scheduler_args(cluster):
    return ["--scheduler", cluster.address()]


@pytest.mark.parametrize("command, tags", [
    ("update-minbar", MINBAR_TAGS),
    ("update-tick", ["000001.XSHE"]),
])
def test_a_cluster_update_writes_what_a_local_one_writes(cluster, command, tags):
    work = cluster.root / command
    local = cluster.run_cli([command, work / "local", "-j", "2"] + tags)
    # The address comes from the environment here, as a scheduled job would set it.
    remote = cluster.run_cli([command, work / "cluster"] + tags, env={"TARNWICK_VIDA_SCHEDULER": cluster.address()})
    assert (remote.returncode, local.returncode) == (0, 0), remote.stderr + local.stderr
    assert remote.stdout == local.stdout  # the same announcement
    assert remote.stderr.startswith("done in ") and remote.stderr.count("\n") == 1, remote.stderr
    assert_same_records(work / "cluster", work / "local")


def test_a_cluster_update_fills_in_an_older_store(cluster):
    """The workers' own market runs on to 20241231: an existing store gets what it lacks."""
    work = cluster.root / "older"
    older = cluster.run_cli(["update-minbar", work / "cluster", "-j", "2"] + MINBAR_TAGS,
                            env={"VELQUO_TODAY": "20241213"})
    assert older.returncode == 0, older.stderr
    shutil.copytree(str(work / "cluster"), str(work / "local"))
    remote = cluster.run_cli(["update-minbar", work / "cluster", "-q"] + MINBAR_TAGS + scheduler_args(cluster))
    local = cluster.run_cli(["update-minbar", work / "local", "-q", "-j", "2"] + MINBAR_TAGS)
    assert (remote.returncode, remote.stdout, remote.stderr) == (0, "", "")
    assert local.returncode == 0
    assert_same_records(work / "cluster", work / "local")


def test_a_failing_job_is_reported_and_retried_as_locally(cluster):
    """A directory where a file belongs fails that job on every round, locally and on the cluster alike."""
    reports = {}
    for where, extra in (("local", ["-j", "2"]), ("cluster", scheduler_args(cluster))):
        store = cluster.root / "failing" / where
        (store / "equities" / "000001.XSHE.h5").mkdir(parents=True)
        done = cluster.run_cli(["update-minbar", store, "000001.XSHE", "IF2412", "--retries", "1"] + extra)
        assert done.returncode == 1
        reports[where] = (done.stdout, done.stderr.replace(str(store), "STORE").splitlines()[:-1],
                          done.stderr.splitlines()[-1])
        assert os.path.isfile(str(store / "future" / "IF2412.h5"))
    assert reports["cluster"][0] == reports["local"][0]
    assert reports["cluster"][1] == reports["local"][1]
    assert reports["cluster"][1][0].startswith("failed: 000001.XSHE: OSError: cannot open STORE/equities/")
    assert reports["cluster"][2] == "1 instrument still failed after 1 retry: 000001.XSHE"


def test_the_pool_summary_is_the_engine_pools_own(cluster):
    """From Python, a failed job ends the update with the engine pool's summary and error."""
    store = cluster.root / "summary"
    (store / "equities" / "000001.XSHE.h5").mkdir(parents=True)
    done = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import re
        import sys
        import velquo
        from tarnwick.data.bundle import JobsFailedError
        from tarnwick_vida import bundle
        from tarnwick_vida.cluster import on_cluster

        velquo.init()
        messages = []
        for where in ("local", "cluster"):
            try:
                if where == "local":
                    bundle.update_minbar(sys.argv[2], ["000001.XSHE", "IF2412"], False, 2)
                else:
                    with on_cluster(sys.argv[1], sys.argv[2]):
                        bundle.update_minbar(sys.argv[2], ["000001.XSHE", "IF2412"], False, 2)
            except JobsFailedError as error:
                # HDF5's details of the failed read differ from process to process.
                messages.append(re.sub(r"\\b(time|file descriptor|buf) = [^,]*", r"\\1 = X", str(error)))
        assert len(messages) == 2, messages
        assert messages[0] == messages[1], messages
        print(messages[1])
        """), cluster.address(), str(store)], capture_output=True, text=True, env=dict(cluster.env, TARNWICK_QUIET="1"),
        cwd=str(cluster.root), timeout=RUN_SECONDS)
    assert done.returncode == 0, done.stderr
    assert "\n1 of 2 jobs failed:\n  _append_h5('000001.XSHE', " in done.stdout


def test_a_worker_killed_mid_run_loses_nothing(cluster):
    """The workers' first update of many files is cut by a kill -9 of one worker;
    Dask runs its job again elsewhere, the journal rolls back what it half wrote."""
    work = cluster.root / "killed"
    tags = ["all"]
    older = cluster.run_cli(["update-minbar", work / "cluster", "-q", "-j", "2"] + tags,
                            env={"VELQUO_TODAY": "20241129"})
    assert older.returncode == 0, older.stderr
    shutil.copytree(str(work / "cluster"), str(work / "local"))
    victim = cluster.worker_process(cluster.nannies[0])
    cluster.clear_calls()
    run = cluster.start_cli(["update-minbar", work / "cluster", "--retries", "0", "-q"] + tags
                            + scheduler_args(cluster))
    # Killed once the workers have fetched for a few jobs: mid-run, likely mid-write.
    while len([c for c in cluster.worker_calls(run.pid) if c[1] == "get_price"]) < 6 and run.poll() is None:
        time.sleep(0.05)
    assert run.poll() is None, "the run ended before a worker could be killed"
    victim.kill()
    out, err = run.communicate(timeout=RUN_SECONDS)
    assert (run.returncode, out, err) == (0, "", "")
    local = cluster.run_cli(["update-minbar", work / "local", "-q", "-j", "2"] + tags)
    assert local.returncode == 0, local.stderr
    assert_same_records(work / "cluster", work / "local")
    cluster.wait_for_workers(2)  # the nanny started a new worker in its place


def test_an_interrupt_starts_no_more_jobs(cluster):
    """Ctrl-C: the jobs not started are dropped, on the workers too, and the
    command ends with one line, as a local run does."""
    store = cluster.root / "interrupted"
    # One job in flight: the run lasts long enough to be interrupted well before its end.
    run = cluster.start_cli(["update-minbar", store, "all", "-j", "1"] + scheduler_args(cluster))
    while run.poll() is None and not any(name.endswith(".h5") for _, _, names in os.walk(str(store))
                                         for name in names):
        time.sleep(0.05)
    assert run.poll() is None, "the run ended before it could be interrupted"
    run.send_signal(signal.SIGINT)
    out, err = run.communicate(timeout=RUN_SECONDS)
    assert run.returncode == 128 + signal.SIGINT, err
    assert "Traceback" not in err
    assert err.strip().startswith("interrupted: "), err
    assert len([line for line in err.splitlines() if line.strip()]) == 1, err  # one summary line
    written = {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
               for d, _, names in os.walk(str(store)) for n in names}
    selected = int(out.split()[1])
    assert 0 < len(written) < selected
    time.sleep(2)  # long enough for a job that a worker might still start to write its file
    assert written == {os.path.join(d, n): os.stat(os.path.join(d, n)).st_mtime_ns
                       for d, _, names in os.walk(str(store)) for n in names}
    assert cluster.run_cli(["verify", store, "-q"]).returncode == 0


def test_the_call_rate_holds_across_workers(cluster):
    """The same load with and without the limit: unlimited, the workers exceed
    the rate; limited, no second holds more calls than the rate allows."""
    rate = 8
    peaks = {}
    for limited in (False, True):
        cluster.clear_calls()
        store = cluster.root / "rate" / str(limited)
        limit = ["--calls-per-second", str(rate)] if limited else []
        run = cluster.start_cli(["update-minbar", store, "IF", "000001.XSHE", "000002.XSHE", "-q"] + limit
                                + scheduler_args(cluster))
        out, err = run.communicate(timeout=RUN_SECONDS)
        assert (run.returncode, err) == (0, ""), err
        calls = cluster.worker_calls(run.pid)
        assert len({pid for _, _, pid in calls}) == 2, "both workers made calls"
        times = np.array([stamp for stamp, _, _ in calls])
        # The most calls in any window of one second, [t, t + 1) from each call's time t.
        peaks[limited] = int((np.searchsorted(times, times + 1.0, side="left") - np.arange(len(times))).max())
    assert peaks[False] > rate + 1, peaks
    # Calls are spaced 1/rate apart: a window of one second holds at most rate + 1.
    assert peaks[True] <= rate + 1, peaks


def test_a_worker_that_cannot_see_the_store_stops_the_run_before_any_job(cluster):
    """A third worker whose store path leads elsewhere: /proc/self/cwd is each
    process's own working directory, as a local folder stands where a mount
    should be on a badly set-up node."""
    elsewhere = cluster.root / "elsewhere"
    elsewhere.mkdir()
    stranger = cluster.start_worker("stranger", elsewhere)
    try:
        cluster.wait_for_workers(3)
        with open(str(cluster.root / "stranger.log")) as log:
            address = next(line.split("Start worker at:")[1].split()[0] for line in log
                           if "Start worker at:" in line)
        store = "/proc/self/cwd/unshared"
        done = cluster.run_cli(["update-minbar", store, "000001.XSHE"] + scheduler_args(cluster))
        assert done.returncode == 2
        (line,) = done.stderr.splitlines()
        assert line.startswith("error: worker {} on ".format(address)), line
        assert "cannot see the store: {}/.tarnwick_vida-probe-".format(store) in line
        assert line.endswith(": No such file or directory; the store must be the same directory on every worker")
        assert "开始更新" not in done.stdout
        assert os.listdir(str(cluster.root / "unshared")) == [], "no job ran and the probe is gone"
    finally:
        cluster.stop(stranger)
        cluster.wait_for_workers(2)


def test_the_readme_example_runs_on_the_cluster(cluster):
    import re

    readme = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "README.md")
    with open(readme, encoding="utf-8") as source:
        blocks = re.findall(r"```python\n(.*?)```", source.read(), re.S)
    (example,) = [block for block in blocks if "on_cluster(" in block]
    store = str(cluster.root / "readme")
    script = cluster.root / "readme_example.py"
    script.write_text(example.replace("tcp://10.0.0.5:8786", cluster.address()).replace("/data/store", store),
                      encoding="utf-8")
    done = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, cwd=str(cluster.root),
                          env=dict(cluster.env, TARNWICK_QUIET="1"), timeout=RUN_SECONDS)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("开始更新 43 只标的的分钟线数据")
    assert cluster.run_cli(["verify", store]).stdout == "checked 43 files in {}: no problems\n".format(store)
