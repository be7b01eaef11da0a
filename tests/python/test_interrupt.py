"""Ctrl-C and SIGTERM during an update: the command line and a Python host, each
run in processes of its own against the simulated market, slowed down by the
client's latency so that the signal comes while jobs are running."""
import json
import os
import re
import select
import signal
import subprocess
import sys
import textwrap
import time

import pytest
from click.testing import CliRunner

from helpers import SIMULATED_MARKET, assert_same_stores
from tarnwick_vida.cli import _interrupted_line, main

MINBAR = ("update-minbar", ["stock", "IF"], "20241202")
TICK = ("update-tick", ["000001.XSHE", "600000.XSHG", "IF2501", "CU2502", "510050.XSHG", "000300.XSHG"], "20241226")
SUMMARY = re.compile(
    r"interrupted: (\d+) of (\d+) instruments updated, (\d+) not; run the same command again to finish")
PROGRESS = re.compile(r" [1-9]\d*/\d+ \[")  # the pool's progress once a job is done


def _price_delay(milliseconds):
    """Every price request of the simulated client waits this long, as a remote
    service would; other calls (tag resolution, start-up) do not."""
    return {"VELQUO_FAULTS": "delay", "VELQUO_FAULT_RATE": "1", "VELQUO_FAULT_CALLS": "get_price",
            "VELQUO_FAULT_DELAY_MS": str(milliseconds)}


PRICE_DELAY_400 = _price_delay(400)
PRICE_DELAY_20000 = _price_delay(20000)


def market_env(history_start, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("VELQUO_", "TARNWICK_", "TEST_"))}
    env.update(SIMULATED_MARKET, VELQUO_HISTORY_START=history_start)
    env.update(extra)
    return env


def run_cli(args, env, cwd):
    return subprocess.run([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args], capture_output=True,
                          text=True, env=env, cwd=str(cwd), timeout=120)


def live_processes(group):
    """(pid, command line) of the processes of a process group that have not ended."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            with open("/proc/{}/cmdline".format(entry), "rb") as cmdline:
                command = cmdline.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:  # ended meanwhile
            continue
        state, process_group = fields[0], int(fields[2])
        if process_group == group and state not in "ZX":
            found.append((int(entry), command))
    return found


def assert_no_process_left(group):
    # The helpers (fork server, resource tracker) end when they see the
    # command's end; give them a moment, then insist.
    deadline = time.monotonic() + 10
    while live_processes(group) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert live_processes(group) == []


class TerminalRun:
    """The command line with stderr on a terminal, so that the pool shows its
    progress, in a session of its own: its process group is what a terminal's
    Ctrl-C reaches."""

    def __init__(self, args, env, cwd):
        master, slave = os.openpty()
        self.stdout = open(str(cwd / "stdout.txt"), "w+")
        self.process = subprocess.Popen([sys.executable, "-m", "tarnwick_vida"] + [str(a) for a in args],
                                        stdout=self.stdout, stderr=slave, env=env, cwd=str(cwd),
                                        start_new_session=True)
        os.close(slave)
        self.master = master
        self.seen = b""

    @property
    def terminal(self):
        return self.seen.decode(errors="replace")

    def _read(self, wait):
        """Reads what is there; False once every process holding the terminal has gone."""
        ready, _, _ = select.select([self.master], [], [], wait)
        if not ready:
            return True
        try:
            chunk = os.read(self.master, 65536)
        except OSError:  # EIO: the last holder has closed it
            return False
        self.seen += chunk
        return bool(chunk)

    def wait_for_progress(self):
        deadline = time.monotonic() + 60
        while not PROGRESS.search(self.terminal):
            assert self._read(0.05) and time.monotonic() < deadline, "no progress shown:\n" + self.terminal
        assert self.process.poll() is None, "the update ended before it could be interrupted"

    def signal(self, number, whole_group):
        if whole_group:
            os.killpg(self.process.pid, number)
        else:
            self.process.send_signal(number)

    def finish(self):
        """Waits for the end; (exit status, stdout, the terminal's text)."""
        deadline = time.monotonic() + 60
        while self._read(0.1):
            assert time.monotonic() < deadline, "the terminal stays open:\n" + self.terminal
        status = self.process.wait(timeout=60)
        self.stdout.seek(0)
        return status, self.stdout.read(), self.terminal

    def close(self):
        """Ends what a failed test left running, and closes the files."""
        if self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        os.close(self.master)
        self.stdout.close()


@pytest.fixture
def terminal():
    """Starts TerminalRuns, closed after the test however it ends."""
    runs = []

    def start(args, env, cwd):
        runs.append(TerminalRun(args, env, cwd))
        return runs[-1]

    yield start
    for run in runs:
        run.close()


def assert_interrupted_cleanly(run, expected_status, total):
    """Exit status, the one summary line last on the terminal, no traceback, and
    no process of the run left; returns how many instruments were updated."""
    status, out, terminal = run.finish()
    assert status == expected_status, terminal
    assert out.startswith("开始更新 {} 只标的".format(total))
    for word in ("Traceback", "Error", "Exception", "Aborted"):
        assert word not in terminal, terminal
    last_line = re.split(r"[\r\n]+", terminal.strip())[-1]
    summary = SUMMARY.fullmatch(last_line)
    assert summary and len(SUMMARY.findall(terminal)) == 1, terminal
    updated, of, not_updated = (int(n) for n in summary.groups())
    assert (of, updated + not_updated) == (total, total)
    assert not_updated > 0, "the signal came before the end"
    assert_no_process_left(run.process.pid)
    return updated


@pytest.fixture(scope="module")
def reference(tmp_path_factory):
    """Stores built in one uninterrupted run, to compare with."""
    root = tmp_path_factory.mktemp("reference")
    stores = {}
    for command, tags, history_start in (MINBAR, TICK):
        store = root / command
        done = run_cli([command, store] + tags + ["-j", "2", "-q"], market_env(history_start), root)
        assert done.returncode == 0, done.stderr
        stores[command] = store
    return stores


def selected(tags, history_start, cwd):
    """The ids the tags select."""
    done = run_cli(["select"] + tags, market_env(history_start), cwd)
    assert done.returncode == 0, done.stderr
    return sorted(done.stdout.split(": ")[1].split())


@pytest.mark.parametrize("what, number, whole_group, status", [
    (MINBAR, signal.SIGINT, True, 130),    # Ctrl-C at a terminal: every process of the run gets it
    (MINBAR, signal.SIGINT, False, 130),   # kill -INT: the command alone
    (MINBAR, signal.SIGTERM, False, 143),  # kill, a scheduler's stop
    (MINBAR, signal.SIGTERM, True, 143),   # a service manager stopping them all
    (TICK, signal.SIGINT, True, 130),
])
def test_an_interrupted_update_stops_cleanly_and_a_rerun_completes_it(reference, terminal, tmp_path, what,
                                                                      number, whole_group, status):
    command, tags, history_start = what
    total = len(selected(tags, history_start, tmp_path))
    store = tmp_path / "store"
    run = terminal([command, store] + tags + ["-j", "2"],
                      market_env(history_start, **PRICE_DELAY_400), tmp_path)
    run.wait_for_progress()
    run.signal(number, whole_group)
    updated = assert_interrupted_cleanly(run, status, total)
    assert updated >= 1
    # What the interrupted jobs left is sound, and the same command finishes it.
    verified = run_cli(["verify", store, "-q"], market_env(history_start), tmp_path)
    assert (verified.returncode, verified.stdout) == (0, "")
    rerun = run_cli([command, store] + tags + ["-j", "2", "-q"], market_env(history_start), tmp_path)
    assert (rerun.returncode, rerun.stderr) == (0, "")
    assert_same_stores(str(store), str(reference[command]))


# Runs in every process of a run: in pool workers, a price fetch leaves a file
# in TEST_FETCHING as it begins and, given TEST_STUBBORN_SECONDS, holds SIGINT
# and the driver's stop request back for that long before fetching, as a call
# into a library that does not look at signals would.
FETCH_HOOK = '''
import os

if os.environ.get("TEST_FETCHING"):
    import multiprocessing
    import signal
    import time

    import velquo

    _real_get_price = velquo.get_price

    def get_price(*args, **kwargs):
        if multiprocessing.parent_process() is not None and kwargs.get("frequency") == "1m":
            open(os.path.join(os.environ["TEST_FETCHING"], str(os.getpid())), "w").close()
            stubborn = float(os.environ.get("TEST_STUBBORN_SECONDS", "0"))
            if stubborn:
                previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGURG})
                try:
                    time.sleep(stubborn)
                finally:
                    signal.pthread_sigmask(signal.SIG_SETMASK, previous)
        return _real_get_price(*args, **kwargs)

    velquo.get_price = get_price
'''


@pytest.fixture
def fetch_hook(tmp_path):
    """(environment of a run with the hook, a test that a worker is fetching now)"""
    site = tmp_path / "site"
    site.mkdir()
    (site / "sitecustomize.py").write_text(textwrap.dedent(FETCH_HOOK))
    fetching = tmp_path / "fetching"
    fetching.mkdir()

    def env(history_start, **extra):
        return market_env(history_start, PYTHONPATH=str(site), TEST_FETCHING=str(fetching), **extra)

    return env, lambda: bool(os.listdir(fetching))


def wait_until_fetching(process, fetching):
    deadline = time.monotonic() + 60
    while not fetching():
        assert process.poll() is None and time.monotonic() < deadline, "no job began"
        time.sleep(0.02)


@pytest.mark.parametrize("stubborn_seconds", [
    1.5,  # the running jobs stop once their fetch returns, within the grace period
    30,   # they do not stop in time: their workers are killed
])
def test_a_second_ctrl_c_while_stopping_changes_nothing(reference, fetch_hook, terminal, tmp_path,
                                                       stubborn_seconds):
    env, fetching = fetch_hook
    command, tags, history_start = MINBAR
    total = len(selected(tags, history_start, tmp_path))
    store = tmp_path / "store"
    run = terminal([command, store] + tags + ["-j", "2"],
                      env(history_start, TEST_STUBBORN_SECONDS=str(stubborn_seconds)), tmp_path)
    wait_until_fetching(run.process, fetching)
    run.signal(signal.SIGINT, True)
    time.sleep(0.3)
    assert run.process.poll() is None, "still stopping when the second Ctrl-C comes"
    run.signal(signal.SIGINT, True)
    assert_interrupted_cleanly(run, 130, total)
    rerun = run_cli([command, store] + tags + ["-j", "2", "-q"], market_env(history_start), tmp_path)
    assert (rerun.returncode, rerun.stderr) == (0, "")
    assert_same_stores(str(store), str(reference[command]))


HOST = '''
import json, multiprocessing, os, sys

import velquo
from tarnwick_vida import bundle

submitted = []


class StandInPool(bundle.ProgressedProcessPoolExecutor):
    def submit(self, *args, **kwargs):
        submitted.append(super().submit(*args, **kwargs))
        return submitted[-1]


class PoolWithoutTable:
    """A pool that keeps its workers to itself, as another engine's might."""

    def __init__(self, **kwargs):
        self._inner = StandInPool(**kwargs)

    def __enter__(self):
        self._inner.__enter__()
        return self

    def __exit__(self, *exc_info):
        return self._inner.__exit__(*exc_info)

    def submit(self, *args, **kwargs):
        return self._inner.submit(*args, **kwargs)

    def shutdown(self, wait=True, *, cancel_futures=False):
        self._inner.shutdown(wait=wait, cancel_futures=cancel_futures)


def outcome(future):
    if future.cancelled():
        return "cancelled"
    error = future.exception()
    return "done" if error is None else type(error).__name__


def descendants():
    """Live processes under this one: (pid, parent pid)."""
    parents = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] not in "ZX":
            parents[int(entry)] = int(fields[1])
    found, frontier = [], [os.getpid()]
    while frontier:
        parent = frontier.pop()
        children = [pid for pid, ppid in parents.items() if ppid == parent]
        found += [(pid, parent) for pid in children]
        frontier += children
    return found


bundle.ProgressedProcessPoolExecutor = PoolWithoutTable if sys.argv[2] == "without-table" else StandInPool
velquo.init()
try:
    bundle.update_minbar(sys.argv[1], ["stock", "IF"], False, 2)
except KeyboardInterrupt as interruption:
    print(json.dumps({"updated": interruption.instruments_updated,
                      "not_updated": interruption.instruments_not_updated,
                      "outcomes": sorted({outcome(future) for future in submitted}),
                      "pool_children": multiprocessing.active_children() != [],
                      "descendants": descendants(), "host": os.getpid()}))
'''


@pytest.mark.parametrize("pool", ["stand-in", "without-table"])
def test_a_host_gets_keyboard_interrupt_once_the_pool_is_down(fetch_hook, tmp_path, pool):
    env, fetching = fetch_hook
    command, tags, history_start = MINBAR
    ids = selected(tags, history_start, tmp_path)
    # Jobs that would take 20 s: only a stop request ends them soon.
    host = subprocess.Popen([sys.executable, "-c", HOST, str(tmp_path / "store"), pool], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, cwd=str(tmp_path), start_new_session=True,
                            env=env(history_start, TARNWICK_QUIET="1", **PRICE_DELAY_20000))
    try:
        wait_until_fetching(host, fetching)
        host.send_signal(signal.SIGINT)
        out, err = host.communicate(timeout=60)
    finally:
        if host.poll() is None:  # the test failed: end what is left
            os.killpg(host.pid, signal.SIGKILL)
            host.communicate()
    assert (host.returncode, err) == (0, ""), err
    report = json.loads(out.splitlines()[-1])
    assert (report["updated"], sorted(report["not_updated"])) == ([], ids)
    # The running jobs were asked to stop and did (their workers were not
    # killed, which would break the pool); the others never started.
    assert report["outcomes"] == ["KeyboardInterrupt", "cancelled"]
    # Only the host's own helpers are left (the fork server, the resource
    # tracker), for its next pool: no worker under them.
    assert not report["pool_children"]
    assert all(parent == report["host"] for _, parent in report["descendants"]), report["descendants"]
    assert len(report["descendants"]) <= 2
    assert_no_process_left(host.pid)


def interruption(updated=None, not_updated=None):
    error = KeyboardInterrupt()
    if updated is not None:
        error.instruments_updated, error.instruments_not_updated = updated, not_updated
    return error


@pytest.mark.parametrize("error, retried, selected_count, line", [
    (interruption(), [], None, "interrupted before any instrument was updated; run the same command again"),
    (interruption(["A"], ["B", "C"]), [], None,
     "interrupted: 1 of 3 instruments updated, 2 not; run the same command again to finish"),
    # A retry round: its own ids only (an option's id also brings its
    # underlying, updated in the first round), out of all the tags select.
    (interruption([], ["B", "UNDERLYING"]), ["B", "C"], 10,
     "interrupted: 9 of 10 instruments updated, 1 not; run the same command again to finish"),
    (interruption(), ["B", "C"], 10,  # before the round's pool started
     "interrupted: 8 of 10 instruments updated, 2 not; run the same command again to finish"),
    (interruption(["C"], ["B"]), ["B", "C"], None,  # the client cannot say what the tags select
     "interrupted: 1 instrument not updated; run the same command again to finish"),
])
def test_the_interrupted_line_counts_what_the_whole_command_did(error, retried, selected_count, line):
    assert _interrupted_line(error, retried, lambda: selected_count) == line


def test_an_update_that_was_not_interrupted_gives_the_signal_handlers_back(tmp_path, monkeypatch):
    for name, value in dict(SIMULATED_MARKET, VELQUO_HISTORY_START="20241223").items():
        monkeypatch.setenv(name, value)
    before = signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)
    # It gets as far as asking the client about the tags.
    result = CliRunner(mix_stderr=False, env={"TARNWICK_QUIET": None}).invoke(
        main, ["update-minbar", str(tmp_path / "store"), "NOPE"])
    assert (result.exit_code, result.stderr.split(":")[0]) == (2, "error")
    assert (signal.getsignal(signal.SIGINT), signal.getsignal(signal.SIGTERM)) == before
