"""Fuzzing of store files: real files that the jobs wrote, damaged by seeded
mutations, then met by every operation that opens a store file.

Each mutant gets a directory of its own; one child process runs, in turn, a
full read with h5py (the reference: can HDF5 read it back completely?),
verify, inspect, the reader, an update from a market that has one more day,
and verify again. A crash is a signal (or a sanitizer's report), a hang the
timeout. The judge then checks:
- an update either refused, leaving the file byte for byte as it was, or
  ended with a file that verify accepts and h5py reads completely;
- verify flagged every mutant that h5py cannot read completely;
- nothing changed outside the file's directory, and no stray files in it.

Used by test_store_fuzz.py (a few dozen mutants) and bench/fuzz_store_files.py.
"""
import hashlib
import json
import os
import random
import shlex
import shutil
import subprocess
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
DAYS = [20240102, 20240103, 20240104, 20240105]
NEXT_DAY = 20240108
BAR_ID, TICK_ID = "000001.XSHE", "CU2402"
MINBAR_MUTATIONS = ["bit flips", "zeroed range", "truncation", "swapped chunks", "index out of range",
                    "index out of order", "huge extent"]
TICK_MUTATIONS = ["bit flips", "zeroed range", "truncation", "swapped chunks", "huge extent"]

# The markets, built the same way in the test process and in every child.
MARKETS = """
from helpers import BarMarket, TickMarket, make_bars, make_ticks

def bar_market(days):
    return BarMarket({%(bar)r: "CS"}, {%(bar)r: make_bars(days, per_day=240)})

def tick_market(days):
    return TickMarket({%(tick)r: {day: make_ticks(day, count=400, start_price=68000.0, open_interest=True)
                                   for day in days}})
""" % {"bar": BAR_ID, "tick": TICK_ID}


def _markets():
    scope = {}
    exec(compile(MARKETS, "markets", "exec"), scope)  # noqa: S102 - our own text
    return scope["bar_market"], scope["tick_market"]


def build_seed_files(root):
    """A minute-bar store and a tick store written by the jobs; returns
    {kind: (store, path of the file)}."""
    from tarnwick_vida import bundle

    bar_market, tick_market = _markets()
    saved = bundle.velquo
    try:
        bundle.velquo = bar_market(DAYS)
        bundle._append_h5(BAR_ID, os.path.join(root, "minbar"))
        bundle.velquo = tick_market(DAYS)
        bundle._append_h5_tick(TICK_ID, os.path.join(root, "ticks"))
    finally:
        bundle.velquo = saved
    return {"minbar": (os.path.join(root, "minbar"), os.path.join(root, "minbar", "equities", BAR_ID + ".h5")),
            "ticks": (os.path.join(root, "ticks"), os.path.join(root, "ticks", TICK_ID + ".h5"))}


# ----------------------------------------------------------------------------
# Mutations

def _chunks(path):
    """(offset, size) of every stored chunk of every dataset in the file."""
    import h5py

    found = []
    with h5py.File(path, "r") as h5:
        for name in h5:
            dataset = h5[name]
            if dataset.chunks is None:
                continue
            for i in range(dataset.id.get_num_chunks()):
                info = dataset.id.get_chunk_info(i)
                found.append((info.byte_offset, info.size))
    return found


def mutate(path, mutation, rng):
    """Damages the file at `path` in place; returns what was done, to reproduce it."""
    import h5py

    with open(path, "rb") as source:
        data = bytearray(source.read())
    if mutation == "bit flips":
        chunks = _chunks(path)
        flips = []
        for _ in range(rng.randint(1, 8)):
            # Half the flips land in stored chunks, half anywhere (metadata too).
            if chunks and rng.random() < 0.5:
                offset, size = rng.choice(chunks)
                position = offset + rng.randrange(size)
            else:
                position = rng.randrange(len(data))
            bit = rng.randrange(8)
            data[position] ^= 1 << bit
            flips.append((position, bit))
        done = "flipped (byte, bit) {}".format(flips)
    elif mutation == "zeroed range":
        start = rng.randrange(len(data))
        length = rng.choice([1, 4, 8, 64, 512, 4096])
        data[start:start + length] = bytes(len(data[start:start + length]))
        done = "zeroed {} bytes from {}".format(length, start)
    elif mutation == "truncation":
        size = rng.randrange(len(data))
        del data[size:]
        done = "cut to {} of {} bytes".format(size, len(data))
    elif mutation == "swapped chunks":
        chunks = _chunks(path)
        if len(chunks) < 2:
            return mutate(path, "bit flips", rng)
        (a, size_a), (b, size_b) = rng.sample(chunks, 2)
        size = min(size_a, size_b)
        data[a:a + size], data[b:b + size] = data[b:b + size], data[a:a + size]
        done = "swapped the first {} bytes of the chunks at {} and {}".format(size, a, b)
    else:
        with h5py.File(path, "r+") as h5:
            if mutation == "huge extent":
                name = rng.choice(sorted(h5))
                extent = rng.choice([2 ** 61 + 1, 2 ** 40, 10 ** 12, 2 ** 32 + 5, h5[name].shape[0] + 1000])
                h5[name].resize((extent,))
                return "extent of {!r} set to {}".format(name, extent)
            index = h5["index"][()]
            i = rng.randrange(len(index))
            if mutation == "index out of range":
                value = rng.choice([len(h5["data"]), len(h5["data"]) + 7, 2 ** 32 - 1, 2 ** 31])
                index["line_no"][i] = value
                done = "entry {} line_no set to {}".format(i, value)
            else:
                j = rng.randrange(len(index))
                how = rng.choice(["swap", "same date", "same line"])
                if how == "swap":
                    index[[i, j]] = index[[j, i]]
                elif how == "same date":
                    index["date"][i] = index["date"][j]
                else:
                    index["line_no"][i] = index["line_no"][j]
                done = "entries {} and {}: {}".format(i, j, how)
            h5["index"][...] = index
        return done
    with open(path, "wb") as target:
        target.write(bytes(data))
    return done


def make_mutant(seed_files, number, seed, directory):
    """Mutant `number` of the run with `seed`, under `directory`; returns
    (kind, mutation, what was done, store, file)."""
    rng = random.Random("{}-{}".format(seed, number))
    kind = "minbar" if number % 2 == 0 else "ticks"
    mutations = MINBAR_MUTATIONS if kind == "minbar" else TICK_MUTATIONS
    mutation = mutations[(number // 2) % len(mutations)]
    store, path = seed_files[kind]
    target_store = os.path.join(directory, "store")
    shutil.copytree(store, target_store)
    target = os.path.join(target_store, os.path.relpath(path, store))
    done = mutate(target, mutation, rng)
    return kind, mutation, done, target_store, target


# ----------------------------------------------------------------------------
# The child: every operation on one mutant

CHILD = MARKETS + """
import json, sys, traceback
import h5py

def report(**fields):
    log.write(json.dumps(fields) + "\\n")
    log.flush()

def full_read(path):
    with h5py.File(path, "r", locking=False) as h5:
        def visit(name, item):
            if isinstance(item, h5py.Dataset):
                item[()]
        h5.visititems(visit)

def stored_days(path):
    # A digest of each stored tick day's extent, type and raw chunks, as
    # stored (nothing inflated), or the error that stops them being read.
    import hashlib
    digests = {{}}
    with h5py.File(path, "r", locking=False) as h5:
        for name in h5:
            try:
                day = h5[name]
                digest = hashlib.sha256(repr((day.shape, day.dtype.descr)).encode())
                for i in range(day.id.get_num_chunks()):
                    info = day.id.get_chunk_info(i)
                    digest.update(day.id.read_direct_chunk(info.chunk_offset)[1])
                digests[name] = digest.hexdigest()
            except Exception as error:  # noqa
                digests[name] = "error: {{}}".format(type(error).__name__)
    return digests

def attempt(op, action):
    report(op=op, state="begin")
    try:
        result = action()
    except Exception as error:  # noqa
        report(op=op, state="error", error="{{}}: {{}}".format(type(error).__name__, error)[:400])
        return None
    report(op=op, state="done", result=result)
    return result

kind, store, path, skip = sys.argv[1], sys.argv[2], sys.argv[3], set(sys.argv[5:])
log = open(sys.argv[4], "a")
from tarnwick_vida import bundle, inspection, reader

def problems_of_file():
    return [p.message for p in inspection.verify_store(store, quiet=True).problems if p.path == path]

def read():
    if kind == "minbar":
        return len(reader.read_minbar(store, {bar!r}))
    return len(reader.read_ticks(store, {tick!r}, {last_day}))

def update():
    if kind == "minbar":
        bundle.velquo = bar_market({days} + [{next_day}])
        bundle._append_h5({bar!r}, store)
    else:
        bundle.velquo = tick_market({days} + [{next_day}])
        bundle._append_h5_tick({tick!r}, store)

days = (lambda: stored_days(path)) if kind == "ticks" else (lambda: None)
for op, action in (("h5py", lambda: full_read(path)), ("verify", problems_of_file),
                   ("h5py days", days), ("inspect", lambda: str(inspection.inspect_store(store, quiet=True))[:0]),
                   ("read", read), ("update", update), ("h5py after", lambda: full_read(path)),
                   ("verify after", problems_of_file), ("h5py days after", days)):
    if op not in skip:
        attempt(op, action)
""".format(bar=BAR_ID, tick=TICK_ID, days=DAYS, next_day=NEXT_DAY, last_day=DAYS[-1])

OPERATIONS = ["h5py", "verify", "h5py days", "inspect", "read", "update", "h5py after", "verify after",
              "h5py days after"]
SANITIZER_REPORTS = ("ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "ERROR: UndefinedBehavior")


def _tree(root):
    """Every path under `root` with a digest of its bytes (None for a directory)."""
    found = {}
    for directory, names, files in os.walk(root):
        for name in names:
            found[os.path.relpath(os.path.join(directory, name), root)] = None
        for name in files:
            path = os.path.join(directory, name)
            with open(path, "rb") as source:
                found[os.path.relpath(path, root)] = hashlib.sha256(source.read()).hexdigest()
    return found


def python_command():
    """The command that runs the children: $TARNWICK_VIDA_FUZZ_PYTHON (split as
    a shell would), else this interpreter."""
    configured = os.environ.get("TARNWICK_VIDA_FUZZ_PYTHON")
    return shlex.split(configured) if configured else [sys.executable]


def run_operations(kind, store, path, workdir, timeout, python=None):
    """Runs the operations on a mutant in child processes, starting a new child
    after one that crashed or hung. Returns {op: (state, detail)} with state
    "done", "error", "crash" or "hang"."""
    script = os.path.join(workdir, "child.py")
    with open(script, "w") as target:
        target.write(CHILD)
    log = os.path.join(workdir, "operations.log")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([HERE, os.environ.get("PYTHONPATH", "")]),
               TARNWICK_VIDA_LOCK_WAIT="2", TARNWICK_VIDA_DURABILITY="process")
    env.setdefault("ASAN_OPTIONS", "detect_leaks=0")
    results = {}
    while len(results) < len(OPERATIONS):
        command = (python or python_command()) + [script, kind, store, path, log] + list(results)
        try:
            done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env,
                                  timeout=timeout, cwd="/")
            failure = None
            if done.returncode < 0:
                failure = ("crash", "signal {}: {}".format(-done.returncode, done.stderr.strip()[-800:]))
            elif any(mark in done.stderr for mark in SANITIZER_REPORTS):
                failure = ("crash", done.stderr.strip()[-1500:])
            elif done.returncode != 0:
                failure = ("crash", "exit {}: {}".format(done.returncode, done.stderr.strip()[-800:]))
        except subprocess.TimeoutExpired:
            failure = ("hang", "no end after {} s".format(timeout))
        begun = None
        with open(log) as lines:
            for line in lines:
                entry = json.loads(line)
                if entry["state"] == "begin":
                    begun = entry["op"]
                    continue
                begun = None
                results[entry["op"]] = (entry["state"], entry.get("error", entry.get("result")))
        if failure:
            # The operation that began and never ended is the one that failed.
            results[begun or next(op for op in OPERATIONS if op not in results)] = failure
        os.remove(log)
    return results


def _days_changed(results):
    """Tick days before the last stored one, which an update never fetches
    again, whose stored bytes it changed. Damage there that verify words the
    same way before and after, or cannot see at all, is still caught."""
    (state, before), (state_after, after) = results.get("h5py days", ("?", None)), results.get(
        "h5py days after", ("?", None))
    if state != "done" or state_after != "done" or before is None:
        return []
    dates = sorted(name for name in before if _is_date_name(name))
    return [name for name in dates[:-1]
            if not before[name].startswith("error") and after.get(name) != before[name]]


def _is_date_name(name):
    from tarnwick_vida.inspection import _is_date_name as is_date_name

    return is_date_name(name)


def judge(path, tree, before, results):
    """The findings of one mutant: {category: detail}. `tree` holds the store;
    `before` is its contents before any operation."""
    findings = {}
    for op, (state, detail) in results.items():
        if state in ("crash", "hang"):
            # h5py alone, the reference, crashing is HDF5's fault, not ours.
            category = "h5py crashes" if op.startswith("h5py") else state + ("es" if state == "crash" else "s")
            findings[category] = "{}: {}".format(op, detail)
    after = _tree(tree)
    own_directory = os.path.relpath(os.path.dirname(path), tree)
    outside = sorted(name for name in set(before) | set(after)
                     if before.get(name) != after.get(name) and os.path.dirname(name) != own_directory
                     and name != own_directory)
    if outside:
        findings["writes outside"] = outside
    file_name = os.path.relpath(path, tree)
    strays = sorted(name for name in set(after) - set(before) if os.path.dirname(name) == own_directory)
    if strays:
        findings["silent damage"] = "files left beside the store file: {}".format(strays)
    update_state, update_detail = results.get("update", ("?", None))
    if update_state == "error" and after.get(file_name) != before.get(file_name):
        findings["silent damage"] = "the update failed ({}) but changed the file".format(update_detail)
    if update_state == "done":
        # An update checks what it reads and writes; damage in parts of the
        # file it never reads stays as it was, for verify to report. It must
        # add none: verify finds nothing new, and a file h5py read before it
        # still reads.
        problems = results.get("verify after", ("?", None))
        readable = results.get("h5py after", ("?", None))
        earlier = results.get("verify", ("?", None))
        known = set(earlier[1] or []) if earlier[0] == "done" else set()
        added = sorted(set(problems[1] or []) - known) if problems[0] == "done" else None
        if added is None or added:
            findings["silent damage"] = "the update ended without error, then verify: {}".format(
                problems[1] if added is None else added)
        elif readable[0] != "done" and results.get("h5py", ("?", None))[0] == "done":
            findings["silent damage"] = "the update ended without error but h5py cannot read the file: {}".format(
                readable[1])
        changed = _days_changed(results)
        if changed:
            findings["silent damage"] = "the update changed the stored chunks of days before the last: {}".format(
                changed)
    h5py_state, h5py_detail = results.get("h5py", ("?", None))
    verified = results.get("verify", ("?", None))
    if h5py_state != "done" and not (verified[0] == "done" and verified[1]):
        findings["verify missed"] = "h5py cannot read it ({}) but verify {}".format(
            h5py_detail, "found no problem" if verified[0] == "done" else "ended: {}".format(verified[1]))
    return findings


def fuzz_one(seed_files, number, seed, workdir, timeout, python=None):
    """Makes, runs and judges one mutant; returns (kind, mutation, done, findings)."""
    tree = os.path.join(workdir, "mutant-{}".format(number), "tree")
    harness = os.path.join(workdir, "mutant-{}".format(number), "harness")
    os.makedirs(tree)
    os.makedirs(harness)
    kind, mutation, done, store, path = make_mutant(seed_files, number, seed, tree)
    before = _tree(tree)
    results = run_operations(kind, store, path, harness, timeout, python)
    findings = judge(path, tree, before, results)
    if not findings:
        shutil.rmtree(os.path.dirname(tree))
    return kind, mutation, done, findings


def reproducer(seed, number, mutation, done):
    return textwrap.dedent("""\
        seed {seed}, mutant {number} ({mutation}): {done}
          again: bench/fuzz_store_files.py --seed {seed} --first {number} --mutants 1 --keep DIR""").format(
        seed=seed, number=number, mutation=mutation, done=done)


def as_readable(value):
    """Findings as text, for messages."""
    return json.dumps(value, indent=1, default=str) if not isinstance(value, str) else value

