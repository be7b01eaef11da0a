"""Stops an update before each of its file-changing system calls in turn, with
strace's fault injection, and checks what the next reader finds: the file as
it was before or as the update makes it, never a mix (bench/kills.py --only
sweep).

strace counts `when=` per system call and per thread, so one combined set of
calls with when=k stops at the k-th call of whichever kind gets there first
and skips the rest. Here the uninterrupted update is traced once; every call
that changes the store (a write, truncate, sync, unlink, rename, mkdir or
creating open on a path in it) is a crash point, addressed by its own kind
and its ordinal among that kind's calls in its thread. Each stopped run is
traced too, and the call it was stopped at must be the crash point aimed at,
argument for argument, or the sweep counts it as missed.
"""
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import textwrap

CHANGING = ("write", "pwrite64", "pwritev", "pwritev2", "ftruncate", "fallocate", "fsync", "fdatasync",
            "sync_file_range", "unlink", "unlinkat", "rename", "renameat", "renameat2", "mkdir", "mkdirat",
            "link", "linkat", "symlink", "symlinkat", "openat", "open", "creat")
# Opens change the store only when they create.
CREATING_OPENS = ("open", "openat")

# One update in one process: velquo's simulated market, one instrument, one
# store. With SWEEP_LAST_DAY_TRADING set, "today" is fetched as if it were
# still trading: its last 100 bars, or the second half of its ticks, are not
# there yet (an earlier update stored the day early).
UPDATE = textwrap.dedent("""
    import os, sys
    import velquo
    from tarnwick_vida import bundle

    velquo.init()
    if os.environ.get("SWEEP_LAST_DAY_TRADING"):
        today = os.environ["VELQUO_TODAY"]
        fetch = velquo.get_price

        def get_price(order_book_id, start_date=None, end_date=None, frequency="1d", **kwargs):
            frame = fetch(order_book_id, start_date, end_date, frequency=frequency, **kwargs)
            if frame is None or str(end_date).replace("-", "")[:8] != today:
                return frame
            if frequency == "1m":
                return frame.iloc[:-100]
            if frequency == "tick":
                return frame.iloc[:len(frame) // 2]
            return frame

        bundle.velquo.get_price = get_price
    operation = {"minbar": bundle._append_h5, "tick": bundle._append_h5_tick}[sys.argv[1]]
    operation(sys.argv[2], sys.argv[3])
    """)


class SweepScenario:
    """An update of one file: from the file `before` holds (none for a new
    file) to what the market gives at `today`."""

    def __init__(self, name, kind, order_book_id, history_start, before_today, today, relative):
        self.name = name
        self.kind = kind
        self.order_book_id = order_book_id
        self.history_start = history_start
        self.before_today = before_today
        self.today = today
        self.relative = relative


SCENARIOS = [
    SweepScenario("minute-bar append", "minbar", "CU2502", 20241125, 20241203, 20241205, "future/CU2502.h5"),
    SweepScenario("tick append", "tick", "000001.XSHE", 20241202, 20241203, 20241205, "000001.XSHE.h5"),
    SweepScenario("new tick file", "tick", "000001.XSHE", 20241202, None, 20241204, "000001.XSHE.h5"),
]

FIGURES = ("crash points", "stopped there", "files broken", "files neither old nor new", "points missed",
           "reruns not ending at the new file", "left old", "left new", "left absent")
MUST_BE_ZERO = ("files broken", "files neither old nor new", "points missed", "reruns not ending at the new file")

Call = collections.namedtuple("Call", "tid name text result ordinal")

_CALL = re.compile(r"^(\d+)\s+([a-z0-9_]+)\((.*)$")
_RESUMED = re.compile(r"^(\d+)\s+<\.\.\. ([a-z0-9_]+) resumed>(.*)$")
# A new file is built under a name with its builder's host and process id in it.
_PARTIAL = re.compile(r"\.partial-(?:[A-Za-z0-9._-]+-)?\d+")
# What a write writes may name the file's inode (a journal's header does),
# which changes when the file before is put back: writes are told apart by
# their file, length and offset.
_WRITES = ("write", "pwrite64", "pwritev", "pwritev2")
_DATA = re.compile(r'"(?:[^"\\]|\\.)*"(?:\.\.\.)?')


def parse_trace(lines):
    """The calls of an `strace -f` log in the order they were entered, each
    with its ordinal among the calls of its kind in its thread (from 1)."""
    calls, pending, counts = [], {}, collections.Counter()
    for line in lines:
        line = line.rstrip("\n")
        resumed = _RESUMED.match(line)
        if resumed:
            tid = int(resumed.group(1))
            if tid in pending:
                index = pending.pop(tid)
                calls[index] = calls[index]._replace(result=resumed.group(3).rsplit(" = ", 1)[-1].strip())
            continue
        match = _CALL.match(line)
        if not match:
            continue  # signals, exits
        tid, name, rest = int(match.group(1)), match.group(2), match.group(3)
        counts[(tid, name)] += 1
        if rest.endswith(" <unfinished ...>"):
            text, result = rest[:-len(" <unfinished ...>")], None
            pending[tid] = len(calls)
        else:
            text, _, result = rest.rpartition(" = ")
            text = text[:-1] if text.endswith(")") else text
            result = result.strip()
        text = _PARTIAL.sub(".partial-PID", text)
        if name in _WRITES:
            text = _DATA.sub("DATA", text)
        calls.append(Call(tid, name, "{}({}".format(name, text), result, counts[(tid, name)]))
    return calls


def crash_points(calls, store):
    """The calls that change something under `store`."""
    points = []
    for call in calls:
        if call.name not in CHANGING or store not in call.text:
            continue
        if call.name in CREATING_OPENS and "O_CREAT" not in call.text:
            continue
        points.append(call)
    return points


class SweepTally:
    def __init__(self, scenario):
        self.scenario = scenario
        self.counts = collections.OrderedDict((name, 0) for name in FIGURES)
        self.problems = []

    def add(self, name, value=1):
        self.counts[name] += value

    def problem(self, text):
        if len(self.problems) < 20:
            self.problems.append(text)


class Sweep:
    """Runs the crash points of one scenario in `work`."""

    def __init__(self, scenario, work, python=None):
        self.scenario = scenario
        self.work = work
        self.python = python or sys.executable
        self.store = os.path.join(work, "store")
        self.path = os.path.join(self.store, scenario.relative)

    def environment(self, today, last_day_trading=False):
        env = {name: value for name, value in os.environ.items()
               if not name.startswith("VELQUO_") and name != "SWEEP_LAST_DAY_TRADING"}
        env.update({"VELQUO_SEED": "2024", "VELQUO_UNIVERSE_SIZE": "1",
                    "VELQUO_HISTORY_START": str(self.scenario.history_start), "VELQUO_TODAY": str(today),
                    # The same imports open the same files every run: no bytecode written.
                    "PYTHONDONTWRITEBYTECODE": "1"})
        if last_day_trading:
            env["SWEEP_LAST_DAY_TRADING"] = "1"
        return env

    def update_command(self):
        return [self.python, "-c", UPDATE, self.scenario.kind, self.scenario.order_book_id, self.store]

    def run(self, prefix=()):
        return subprocess.run(list(prefix) + self.update_command(), env=self.environment(self.scenario.today),
                              cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)

    def restore(self):
        shutil.rmtree(self.store, ignore_errors=True)
        os.makedirs(self.store)
        if self.old is not None:
            os.makedirs(os.path.dirname(self.path), exist_ok=True)
            with open(self.path, "wb") as out:
                out.write(self.old)

    def file_bytes(self):
        try:
            with open(self.path, "rb") as source:
                return source.read()
        except FileNotFoundError:
            return None

    def prepare(self):
        """The file before, a traced uninterrupted update, the file after."""
        shutil.rmtree(self.store, ignore_errors=True)
        os.makedirs(self.store)
        self.old = None
        if self.scenario.before_today is not None:
            done = subprocess.run(self.update_command(),
                                  env=self.environment(self.scenario.before_today, last_day_trading=True),
                                  cwd="/", stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=600)
            if done.returncode != 0:
                raise RuntimeError("building the file before failed:\n" + done.stderr)
            self.old = self.file_bytes()
        self.restore()
        log = os.path.join(self.work, "trace.log")
        done = self.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=" + ",".join(CHANGING)])
        if done.returncode != 0:
            raise RuntimeError("the traced update failed:\n" + done.stderr)
        self.new = self.file_bytes()
        if self.new is None or self.new == self.old:
            raise RuntimeError("the update changed nothing: no sweep to run")
        with open(log) as source:
            self.points = crash_points(parse_trace(source), self.store)
        os.remove(log)

    def stop_at(self, point, tally):
        """The update stopped before `point`, then read, then run again."""
        from tarnwick_vida import store_files

        self.restore()
        log = os.path.join(self.work, "stopped.log")
        done = self.run(["strace", "-f", "-qq", "-y", "-o", log, "-e", "trace=" + point.name,
                         "-e", "inject={}:signal=SIGKILL:when={}".format(point.name, point.ordinal)])
        with open(log) as source:
            stopped = [call for call in parse_trace(source) if call.result in ("?", None)]
        os.remove(log)
        where = "{} {}/{}".format(point.text[:120], point.name, point.ordinal)
        if done.returncode != -signal.SIGKILL or len(stopped) != 1 or stopped[0].text != point.text:
            tally.add("points missed")
            tally.problem("{}: not stopped there (exit {}, stopped at {})".format(
                where, done.returncode, [call.text[:120] for call in stopped]))
        else:
            tally.add("stopped there")
        # The next reader rolls back what the stopped update left.
        try:
            if os.path.exists(self.path):
                with store_files.reading(self.path):
                    found = self.file_bytes()
            else:
                found = None
        except Exception as error:  # anything a reader cannot get past
            tally.add("files broken")
            tally.problem("{}: the reader failed: {}".format(where, error))
            found = False
        if found is not False:
            if found == self.old and self.old is not None:
                tally.add("left old")
            elif found == self.new:
                tally.add("left new")
            elif found is None and self.old is None:
                tally.add("left absent")
            else:
                tally.add("files neither old nor new")
                tally.add("files broken", 0 if readable(self.path) else 1)
                tally.problem("{}: the file is neither the one before nor the one after".format(where))
        again = self.run()
        if again.returncode != 0 or self.file_bytes() != self.new or stray_files(self.store, self.path):
            tally.add("reruns not ending at the new file")
            tally.problem("{}: the run after it exited {}{}; stray files {}".format(
                where, again.returncode, "" if self.file_bytes() == self.new else " with another file",
                stray_files(self.store, self.path)))

    def sweep(self, progress=None):
        tally = SweepTally(self.scenario)
        self.prepare()
        tally.add("crash points", len(self.points))
        for number, point in enumerate(self.points):
            self.stop_at(point, tally)
            if progress is not None:
                progress(self.scenario, number + 1, len(self.points))
        shutil.rmtree(self.store, ignore_errors=True)
        return tally


def readable(path):
    import h5py

    try:
        with h5py.File(path, "r") as h5:
            for name in h5:
                h5[name][()]
        return True
    except (OSError, KeyError, ValueError):
        return False


def stray_files(store, path):
    found = []
    for directory, _, names in os.walk(store):
        found.extend(os.path.join(directory, name) for name in names if os.path.join(directory, name) != path)
    return found


def run_sweeps(work, scenarios=None, progress=None):
    results = collections.OrderedDict()
    for number, scenario in enumerate(scenarios or SCENARIOS):
        directory = os.path.join(work, "sweep-{}".format(number))
        os.makedirs(directory, exist_ok=True)
        results[scenario.name] = Sweep(scenario, directory).sweep(progress)
    return results


def table(results):
    lines = ["{:<36}".format("figure") + "".join("{:>20}".format(name) for name in results)]
    for name in FIGURES:
        lines.append("{:<36}".format(name) + "".join("{:>20,}".format(t.counts[name]) for t in results.values())
                     + ("  (must be 0)" if name in MUST_BE_ZERO else ""))
    return "\n".join(lines)
