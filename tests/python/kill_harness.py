"""Kills whole update runs of the command line at random moments and checks
that no bar is ever lost: shared by tests/python/test_kill_harness.py and
bench/kills.py.

Each kill is a SIGKILL of the command's process group, so the driver, the
pool's workers, the forkserver and the resource tracker all die at once, as
they do when the machine's operator or the OOM killer stops a run. The run
after each kill is not killed and must exit 0. A round of one scenario is:

1. a kill of an update into an empty store (files being created), the run
   after it, and a record-by-record comparison with a clean build of that day;
2. then, day by day, "today" (VELQUO_TODAY) moves on a trading day and an
   append is killed, followed by the run that completes it;
3. the store then equals, file by file, dataset by dataset and record by
   record, a clean one-step build up to the last day, and `verify` finds
   nothing.

A kill that comes too late (the run had already finished) does not count:
the store is put back as it was before that run and the run is killed again,
earlier.
"""
import collections
import datetime
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import time

import h5py
import numpy as np

MARKET_VARIABLES = ("VELQUO_SEED", "VELQUO_UNIVERSE_SIZE", "VELQUO_HISTORY_START", "VELQUO_TODAY")
FIGURES = ("kills", "files checked", "files unreadable", "bars lost", "bars duplicated", "records different")
# Figures that must stay 0 besides those of the table, with what they mean.
MUST_BE_ZERO = ("files unreadable", "bars lost", "bars duplicated", "records different", "stray files",
                "verify problems", "failed runs")
INFORMATION = ("rounds", "kills while the pool ran", "processes killed", "kills too late, repeated earlier",
               "seconds")


def next_weekdays(day, count):
    current = datetime.date(day // 10000, day // 100 % 100, day % 100)
    days = []
    while len(days) < count:
        current += datetime.timedelta(days=1)
        if current.weekday() < 5:
            days.append(int(current.strftime("%Y%m%d")))
    return days


class Scenario:
    """One command on a small simulated market: the tags, where the history
    starts, the day of the first (created) store and how many days a round
    appends one by one."""

    def __init__(self, name, command, tags, history_start, first_day, append_days):
        self.name = name
        self.command = command
        self.tags = list(tags)
        self.history_start = history_start
        self.first_day = first_day
        self.days = [first_day] + next_weekdays(first_day, append_days)

    def environment(self, today):
        env = {name: value for name, value in os.environ.items() if name not in MARKET_VARIABLES}
        env.update({"VELQUO_SEED": "2024", "VELQUO_UNIVERSE_SIZE": "1",
                    "VELQUO_HISTORY_START": str(self.history_start), "VELQUO_TODAY": str(today)})
        return env

    def argv(self, store):
        return ([sys.executable, "-m", "tarnwick_vida", self.command, store] + self.tags
                + ["--quiet", "--retries", "0", "--concurrency", "2"])


# A stock and a futures contract with a night session; the universe of size 1
# has no holidays in these weeks, so every weekday brings a new day.
SCENARIOS = {
    "minbar": Scenario("minute bars", "update-minbar", ["000001.XSHE", "CU2502"], 20241125, 20241202, 4),
    "ticks": Scenario("ticks", "update-tick", ["000001.XSHE", "CU2502"], 20241202, 20241203, 4),
}


class Tally:
    """What the kills did and what the checks found, for one scenario."""

    def __init__(self):
        self.counts = collections.OrderedDict((name, 0) for name in FIGURES + MUST_BE_ZERO[4:])
        self.counts.update([(name, 0) for name in INFORMATION])
        self.problems = []

    def add(self, name, value=1):
        self.counts[name] += value

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)

    def merge(self, other):
        for name, value in other.counts.items():
            self.counts[name] += value
        self.problems.extend(other.problems[:20 - len(self.problems)])

    def zeros_broken(self):
        return {name: self.counts[name] for name in MUST_BE_ZERO if self.counts[name]}


# ---------------------------------------------------------------------------
# Killing a whole run

def group_members(group, zombies=False):
    """Processes of a process group; zombies only when asked for."""
    members = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/{}/stat".format(entry)) as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
        except OSError:
            continue  # gone meanwhile
        if int(fields[2]) == group and (zombies or fields[0] != "Z"):
            members.append(int(entry))
    return members


class Reaper:
    """Makes this process the reaper of the orphans of what it kills.

    A killed driver's workers and forkserver are re-parented to the nearest
    reaper; where that is a container's PID 1 that never reaps, they stay
    zombies, and a zombie's PID still answers kill(pid, 0) as if it ran.
    Reaping them here, as a system's init does, keeps every run after a kill
    on the footing of a normal machine."""

    PR_SET_CHILD_SUBREAPER = 36

    def __init__(self):
        self.active = False

    def __enter__(self):
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        self.prctl = libc.prctl
        self.active = self.prctl(self.PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
        return self

    def __exit__(self, *exc_info):
        if self.active:
            self.prctl(self.PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)
        self.active = False


def wait_until_gone(group, reaper, timeout=30.0):
    """Waits until no process of the group runs; reaps the orphaned ones."""
    deadline = time.monotonic() + timeout
    while True:
        left = group_members(group, zombies=reaper.active)
        for pid in left:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass  # not re-parented to us yet
        if not left:
            return
        if time.monotonic() > deadline:
            raise RuntimeError("processes of group {} outlived SIGKILL: {}".format(group, left))
        time.sleep(0.005)


def run_killed(argv, env, delay, reaper):
    """Starts argv in a session of its own and SIGKILLs its whole process group
    `delay` seconds later, unless it has finished by then. Returns (exit status,
    processes killed, seconds run)."""
    started = time.monotonic()
    process = subprocess.Popen(argv, env=env, cwd="/", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    try:
        finished = process.wait(timeout=delay)
    except subprocess.TimeoutExpired:
        finished = None
    members = 0
    if finished is None:
        members = len(group_members(process.pid))
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    process.wait()
    elapsed = time.monotonic() - started
    # Workers that outlive the driver by a moment still hold their files.
    wait_until_gone(process.pid, reaper)
    return process.returncode, members, elapsed


def run_whole(argv, env, reaper):
    """Runs argv to its end, in a session of its own like the killed runs, and
    waits until its pool's processes are gone too. Returns (completed process,
    seconds)."""
    started = time.monotonic()
    process = subprocess.Popen(argv, env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               text=True, start_new_session=True)
    out, err = process.communicate(timeout=600)
    elapsed = time.monotonic() - started
    wait_until_gone(process.pid, reaper)
    return subprocess.CompletedProcess(argv, process.returncode, out, err), elapsed


# ---------------------------------------------------------------------------
# Comparing a store with a reference, record by record

def store_files(root):
    found = set()
    for directory, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(directory, name), root))
    return found


def record_keys(records):
    """The key that places a record: a bar's time, a tick's date and time, an
    index entry's date."""
    names = records.dtype.names or ()
    if "datetime" in names:
        return records["datetime"].astype(np.int64)
    if "time" in names and "date" in names:
        return records["date"].astype(np.int64) * 1000000000 + records["time"].astype(np.int64)
    if "date" in names:
        return records["date"].astype(np.int64)
    return np.arange(len(records))


def compare_records(stored, expected):
    """(lost, duplicated, different) records of `stored` against `expected`.

    Records are matched by their key: a key missing or stored fewer times is
    lost, one stored more times is duplicated; records under a right key with
    other values, records under keys that should not be there and records out
    of order are different."""
    if stored.dtype == expected.dtype and stored.shape == expected.shape and \
            stored.tobytes() == expected.tobytes():
        return 0, 0, 0
    if stored.dtype != expected.dtype:
        return 0, 0, max(len(stored), len(expected))
    have = collections.Counter(record_keys(stored).tolist())
    want = collections.Counter(record_keys(expected).tolist())
    lost = sum(max(0, count - have[key]) for key, count in want.items())
    duplicated = sum(max(0, count - want[key]) for key, count in have.items() if key in want)
    unexpected = sum(count for key, count in have.items() if key not in want)
    stored_rows = collections.Counter(row.tobytes() for row in stored)
    missing_rows = sum(max(0, count - stored_rows[row])
                       for row, count in collections.Counter(row.tobytes() for row in expected).items())
    different = max(0, missing_rows - lost) + unexpected
    if lost == duplicated == different == 0:  # the same records in another order
        different = int(np.count_nonzero(stored != expected))
    return lost, duplicated, different


def compare_store(store, reference, tally, context):
    """Adds to the tally what differs between the store and the reference."""
    have, want = store_files(store), store_files(reference)
    for stray in sorted(have - want):
        tally.add("stray files")
        tally.problem("{}: stray file {}".format(context, stray))
    for relative in sorted(want):
        tally.add("files checked")
        with h5py.File(os.path.join(reference, relative), "r") as source:
            expected = {name: source[name][()] for name in source}
        bar_datasets = [name for name in expected if name != "index"]
        if relative not in have:
            tally.add("bars lost", sum(len(expected[name]) for name in bar_datasets))
            tally.problem("{}: {} is missing".format(context, relative))
            continue
        try:
            with h5py.File(os.path.join(store, relative), "r") as h5:
                stored = {name: h5[name][()] for name in h5}
        except (OSError, KeyError, ValueError) as error:
            tally.add("files unreadable")
            tally.add("bars lost", sum(len(expected[name]) for name in bar_datasets))
            tally.problem("{}: {} unreadable: {}".format(context, relative, error))
            continue
        for name in sorted(set(expected) | set(stored)):
            if name not in stored:
                lost, duplicated, different = len(expected[name]), 0, 0
            elif name not in expected:
                lost, duplicated, different = 0, 0, len(stored[name])
            else:
                lost, duplicated, different = compare_records(stored[name], expected[name])
            if name == "index":  # index entries are not bars
                lost, duplicated, different = 0, 0, lost + duplicated + different
            for figure, value in (("bars lost", lost), ("bars duplicated", duplicated),
                                  ("records different", different)):
                if value:
                    tally.add(figure, value)
                    tally.problem("{}: {} {}: {} {}".format(context, relative, name, value, figure))


def verify_store(store, env, tally, context):
    done = subprocess.run([sys.executable, "-m", "tarnwick_vida", "verify", store, "--json", "--quiet"],
                          env=env, cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=600)
    try:
        problems = json.loads(done.stdout)["problems"]
    except ValueError:
        problems = ["verify printed no report (exit {}): {}".format(done.returncode, done.stderr.strip())]
    if done.returncode != 0 and not problems:
        problems = ["verify exited {}".format(done.returncode)]
    for problem in problems:
        tally.add("verify problems")
        tally.problem("{}: verify: {}".format(context, problem))


# ---------------------------------------------------------------------------
# Rounds

class Runner:
    """Runs the rounds of one scenario in a work directory of its own."""

    def __init__(self, scenario, work, rng, reaper):
        self.scenario = scenario
        self.work = work
        self.rng = rng
        self.reaper = reaper
        self.references = {}
        self.expected_seconds = {}

    def build(self, store, today):
        done, seconds = run_whole(self.scenario.argv(store), self.scenario.environment(today), self.reaper)
        if done.returncode != 0:
            raise RuntimeError("a clean run of {} failed ({}):\n{}".format(
                self.scenario.command, done.returncode, done.stderr))
        return seconds

    def prepare(self):
        """Clean builds of the first day and of the last, and how long an
        uninterrupted create and append take (the range of the kills' delays)."""
        days = self.scenario.days
        first = os.path.join(self.work, "reference-{}".format(days[0]))
        self.expected_seconds["create"] = self.build(first, days[0])
        appended = os.path.join(self.work, "appended")
        shutil.copytree(first, appended)
        self.expected_seconds["append"] = self.build(appended, days[1])
        shutil.rmtree(appended)
        last = os.path.join(self.work, "reference-{}".format(days[-1]))
        self.build(last, days[-1])
        self.references = {days[0]: first, days[-1]: last}

    def complete(self, store, today, tally, context):
        done, _ = run_whole(self.scenario.argv(store), self.scenario.environment(today), self.reaper)
        if done.returncode != 0:
            tally.add("failed runs")
            tally.problem("{}: a run exited {}: {}".format(context, done.returncode, done.stderr.strip()[-2000:]))

    def kill_and_rerun(self, store, today, phase, tally, context):
        """One counted kill of a run on `store`, then the run that completes it."""
        env = self.scenario.environment(today)
        before = os.path.join(self.work, "before")
        shutil.rmtree(before, ignore_errors=True)
        if os.path.exists(store):
            shutil.copytree(store, before)
        limit = self.expected_seconds[phase]
        while True:
            delay = self.rng.uniform(0.0, limit)
            returncode, members, elapsed = run_killed(self.scenario.argv(store), env, delay, self.reaper)
            if returncode == -signal.SIGKILL:
                tally.add("kills")
                tally.add("processes killed", members)
                if members > 1:
                    tally.add("kills while the pool ran")
                break
            if returncode != 0:
                tally.add("failed runs")
                tally.problem("{}: a run exited {} before the kill".format(context, returncode))
            # Finished before the kill: put the store back and kill earlier.
            tally.add("kills too late, repeated earlier")
            limit = min(limit, elapsed) * 0.9
            self.expected_seconds[phase] = limit
            shutil.rmtree(store, ignore_errors=True)
            if os.path.exists(before):
                shutil.copytree(before, store)
        self.complete(store, today, tally, context)

    def round(self, number, kills, tally):
        """A round of at most `kills` kills: the create, then appends day by day."""
        days = self.scenario.days
        store = os.path.join(self.work, "store")
        shutil.rmtree(store, ignore_errors=True)
        context = "{} round {}".format(self.scenario.name, number)
        self.kill_and_rerun(store, days[0], "create", tally, context + " create")
        compare_store(store, self.references[days[0]], tally, context + " create")
        done = 1
        for today in days[1:]:
            if done < kills:
                self.kill_and_rerun(store, today, "append", tally, "{} {}".format(context, today))
                done += 1
            else:  # the last round ran out of kills: the days left come whole
                self.complete(store, today, tally, "{} {}".format(context, today))
        compare_store(store, self.references[days[-1]], tally, context)
        verify_store(store, self.scenario.environment(days[-1]), tally, context)
        tally.add("rounds")


def run_scenario(scenario, kills, seed, work, reaper, progress=None):
    """`kills` counted kills of one scenario, in rounds; returns its Tally."""
    started = time.monotonic()
    os.makedirs(work, exist_ok=True)
    runner = Runner(scenario, work, random.Random(seed), reaper)
    runner.prepare()
    tally = Tally()
    number = 0
    while tally.counts["kills"] < kills:
        number += 1
        runner.round(number, kills - tally.counts["kills"], tally)
        if progress is not None:
            progress(scenario, tally)
    tally.counts["seconds"] = time.monotonic() - started
    return tally


def run_all(kills, seed, work, parallel=True, progress=None):
    """`kills` kills of every scenario ({name: count}); returns {name: Tally}.

    With `parallel`, the scenarios run side by side, one thread each: every
    run mostly waits for its processes, and the two cores stay busy."""
    import threading

    results, errors = {}, []
    with Reaper() as reaper:
        def one(offset, name):
            try:
                results[name] = run_scenario(SCENARIOS[name], kills[name], seed + offset,
                                             os.path.join(work, name), reaper, progress)
            except BaseException as error:  # re-raised below, in the caller's thread
                errors.append(error)

        jobs = [(offset, name) for offset, name in enumerate(sorted(kills))]
        if parallel:
            threads = [threading.Thread(target=one, args=job) for job in jobs]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
        else:
            for job in jobs:
                one(*job)
    if errors:
        raise errors[0]
    return collections.OrderedDict((name, results[name]) for name in sorted(kills))


def table(results):
    """The figures as a small text table, one column per scenario and a total."""
    total = Tally()
    for tally in results.values():
        total.merge(tally)
    columns = list(results) + ["total"]
    tallies = list(results.values()) + [total]
    names = list(FIGURES) + list(MUST_BE_ZERO[4:]) + list(INFORMATION)
    lines = ["{:<34}".format("figure") + "".join("{:>12}".format(c) for c in columns)]
    for name in names:
        cells = []
        for column, tally in zip(columns, tallies):
            value = tally.counts[name]
            if name == "seconds":  # side by side, the scenarios' seconds do not add up
                cells.append("{:>12}".format("-") if column == "total" else "{:>12.1f}".format(value))
            else:
                cells.append("{:>12,}".format(value))
        must = "  (must be 0)" if name in MUST_BE_ZERO else ""
        lines.append("{:<34}".format(name) + "".join(cells) + must)
    return "\n".join(lines), total
