"""Files stay whole and readable whatever happens around an update: other
HDF5 settings, readers during the fetch, a second writer, planted symlinks,
killed runs, reruns that bring nothing new, and compaction."""
import os
import signal
import threading

import h5py
import numpy as np
import pytest

from helpers import BarMarket, TickMarket, bar_records, make_bars, make_ticks, run_python
from tarnwick_vida import store_files

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109]


@pytest.fixture
def market(bundle, monkeypatch):
    client = BarMarket(types={"000001.XSHE": "CS"}, bars={"000001.XSHE": make_bars(DAYS)})
    monkeypatch.setattr(bundle, "velquo", client)
    return client


def read(path):
    with h5py.File(path, "r") as f:
        return f["data"][:], f["index"][:]


def bars_until(market, last_day):
    bars = market.bars["000001.XSHE"]
    return bars[bars["trading_date"].map(lambda d: int(d.strftime("%Y%m%d")) <= last_day)]


@pytest.mark.parametrize("file_options", [
    dict(fs_strategy="fsm", fs_persist=True),
    dict(fs_strategy="page", fs_persist=True, fs_page_size=4096),
    dict(libver="latest"),
    dict(libver=("earliest", "v110"), fs_strategy="aggregate"),
], ids=["persistent-free-space", "paged", "latest", "v110"])
def test_files_made_with_other_hdf5_settings_extend_and_stay_readable(bundle, market, tmp_path, file_options):
    full = market.bars["000001.XSHE"]
    data, index = bar_records(bars_until(market, 20240104), bundle.EQUITIES_DTYPE)
    path = tmp_path / "equities" / "000001.XSHE.h5"
    path.parent.mkdir()
    with h5py.File(path, "w", **file_options) as f:
        f.create_dataset("data", data=data, chunks=True, maxshape=(None,), compression=9, shuffle=False)
        f.create_dataset("index", data=index, maxshape=(None,), compression=9, shuffle=False)
    bundle._append_h5("000001.XSHE", str(tmp_path))
    expected_data, expected_index = bar_records(full, bundle.EQUITIES_DTYPE)
    stored_data, stored_index = read(path)  # opens: the file was not cut short
    assert np.array_equal(stored_data, expected_data)
    assert np.array_equal(stored_index, expected_index)
    assert not os.path.exists(tmp_path / "equities" / ".000001.XSHE.h5.journal")


def test_readers_are_not_locked_out_while_an_update_fetches(bundle, market, tmp_path):
    from tarnwick_vida import read_minbar

    bundle._append_h5("000001.XSHE", str(tmp_path))
    path = tmp_path / "equities" / "000001.XSHE.h5"
    seen = []
    fetch = market.get_price

    def get_price_while_reading(*args, **kwargs):
        # Inside the fetch: HDF5's own lock and ours must both let readers in.
        with h5py.File(path, "r") as f:
            seen.append(len(f["data"]))
        seen.append(len(read_minbar(str(tmp_path), "000001.XSHE")))
        return fetch(*args, **kwargs)

    market.get_price = get_price_while_reading
    bundle._append_h5("000001.XSHE", str(tmp_path))
    assert seen == [len(market.bars["000001.XSHE"])] * 2


def test_an_update_waits_for_a_file_another_holds_and_says_so_when_it_waits_too_long(
        bundle, market, tmp_path, monkeypatch):
    from tarnwick_vida import store_files

    full = market.bars["000001.XSHE"]
    market.bars["000001.XSHE"] = bars_until(market, 20240104)
    bundle._append_h5("000001.XSHE", str(tmp_path))
    market.bars["000001.XSHE"] = full
    path = tmp_path / "equities" / "000001.XSHE.h5"
    before = path.read_bytes()

    monkeypatch.setenv("TARNWICK_VIDA_LOCK_WAIT", "0.3")
    with store_files.writing(str(path)):  # another update is writing the file
        with pytest.raises(BlockingIOError, match="another update is writing .*000001.XSHE.h5"):
            bundle._append_h5("000001.XSHE", str(tmp_path))
    assert path.read_bytes() == before

    monkeypatch.setenv("TARNWICK_VIDA_LOCK_WAIT", "20")
    holder = store_files.writing(str(path))
    threading.Timer(0.3, holder.release).start()
    bundle._append_h5("000001.XSHE", str(tmp_path))  # waits, then writes
    assert len(read(path)[0]) == len(full)


@pytest.mark.parametrize("locking", ["TRUE", "FALSE"])
def test_overlapping_updates_of_one_store_never_corrupt_it(tmp_path, locking):
    """Several processes update the same files at once, with HDF5's own file
    locking on and off: every file ends whole and equal to a one-step build."""
    code = """
        import sys
        sys.path.insert(0, {helpers!r})
        import tarnwick_vida.bundle as bundle
        from helpers import BarMarket, make_bars
        days = {days!r}
        bars = make_bars(days, per_day=600)
        bundle.velquo = BarMarket({{"000001.XSHE": "CS"}}, {{"000001.XSHE": bars}})
        for last in range(2, len(days) + 1):
            chosen = bars[bars["trading_date"].map(lambda d: int(d.strftime("%Y%m%d")) <= days[last - 1])]
            bundle.velquo.bars["000001.XSHE"] = chosen
            bundle._append_h5("000001.XSHE", {store!r})
        """
    helpers_dir = os.path.dirname(__file__)
    env = {"HDF5_USE_FILE_LOCKING": locking}
    store = str(tmp_path / "store")
    import subprocess
    import sys
    import textwrap
    script = textwrap.dedent(code.format(helpers=helpers_dir, days=DAYS, store=store))
    # Run outside the source tree (as run_python does): from its root, `-c` would
    # import the sources' tarnwick_vida, whose bundle/ folder holds no extension.
    processes = [subprocess.Popen([sys.executable, "-c", script], env=dict(os.environ, **env), cwd=str(tmp_path),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(4)]
    outputs = [p.communicate(timeout=120) for p in processes]
    for process, (_, err) in zip(processes, outputs):
        # A run may find the file created or changed under it by another; it
        # then says so and writes nothing.
        assert process.returncode == 0 or ("another update" in err and err.count("\n") <= 4), err
    reference = str(tmp_path / "reference")
    done = run_python(script.replace(store, reference), env=env)
    assert done.returncode == 0, done.stderr
    stored, reference_records = read(os.path.join(store, "equities", "000001.XSHE.h5")), read(
        os.path.join(reference, "equities", "000001.XSHE.h5"))
    assert np.array_equal(stored[0], reference_records[0]) and np.array_equal(stored[1], reference_records[1])


def test_planted_symlinks_are_never_followed(bundle, market, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_text("precious")
    directory = tmp_path / "store" / "equities"
    directory.mkdir(parents=True)
    # The temporary name a new file is built under, for this very process.
    partial = store_files.partial_path(str(directory / "000001.XSHE.h5"))
    assert os.path.basename(partial) == ".000001.XSHE.h5.partial-{}-{}".format(store_files.host_tag(), os.getpid())
    os.symlink(str(outside), partial)
    with pytest.raises(OSError):
        bundle._append_h5("000001.XSHE", str(tmp_path / "store"))
    assert outside.read_text() == "precious"
    assert not (directory / "000001.XSHE.h5").exists()
    # The journal an append keeps beside the file.
    os.unlink(partial)
    bundle._append_h5("000001.XSHE", str(tmp_path / "store"))
    before = (directory / "000001.XSHE.h5").read_bytes()
    (directory / ".000001.XSHE.h5.journal").symlink_to(outside)
    with pytest.raises(OSError, match="journal"):
        bundle._append_h5("000001.XSHE", str(tmp_path / "store"))
    assert outside.read_text() == "precious"
    assert (directory / "000001.XSHE.h5").read_bytes() == before


@pytest.fixture
def ticks(bundle, monkeypatch):
    days = [20240102, 20240103, 20240104, 20240105]
    client = TickMarket({"000001.XSHE": {day: make_ticks(day, count=400) for day in days}})
    monkeypatch.setattr(bundle, "velquo", client)
    return client


def test_a_tick_rerun_that_brings_nothing_new_leaves_the_file_as_it_is(bundle, ticks, tmp_path):
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    before = path.read_bytes()
    for _ in range(3):
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert path.read_bytes() == before


def test_a_new_tick_file_appears_only_whole(bundle, ticks, tmp_path):
    """A run that fails partway leaves the days before the failure in a whole
    file; one killed partway leaves no file at all, and the next run builds it."""
    fetch = ticks.get_price

    def failing_on_the_third_day(*args, **kwargs):
        if kwargs.get("frequency") == "tick" and str(args[1]).startswith("2024-01-04"):
            raise RuntimeError("the service went away")
        return fetch(*args, **kwargs)

    ticks.get_price = failing_on_the_third_day
    with pytest.raises(RuntimeError, match="went away"):
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    with h5py.File(tmp_path / "000001.XSHE.h5", "r") as f:
        assert sorted(f) == ["20240102", "20240103"]

    ticks.get_price = fetch
    os.remove(tmp_path / "000001.XSHE.h5")
    script = """
        import os, sys
        sys.path.insert(0, {helpers!r})
        import tarnwick_vida.bundle as bundle
        from helpers import TickMarket, make_ticks
        days = {{day: make_ticks(day, count=400) for day in (20240102, 20240103, 20240104, 20240105)}}
        market = TickMarket({{"000001.XSHE": days}})
        fetch = market.get_price
        def get_price(*args, **kwargs):
            if kwargs.get("frequency") == "tick" and str(args[1]).startswith("2024-01-04"):
                os.kill(os.getpid(), 9)
            return fetch(*args, **kwargs)
        market.get_price = get_price
        bundle.velquo = market
        bundle._append_h5_tick("000001.XSHE", {store!r})
        """.format(helpers=os.path.dirname(__file__), store=str(tmp_path))
    killed = run_python(script)
    assert killed.returncode == -signal.SIGKILL
    assert os.listdir(tmp_path) == []
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    with h5py.File(tmp_path / "000001.XSHE.h5", "r") as f:
        assert sorted(f) == ["20240102", "20240103", "20240104", "20240105"]


def test_compact_gives_back_freed_space_and_keeps_every_record(bundle, ticks, tmp_path):
    from tarnwick_vida.compaction import compact_store

    store = tmp_path / "ticks"
    bundle._append_h5_tick("000001.XSHE", str(store))
    path = store / "000001.XSHE.h5"
    # Space freed inside the file, as rewrites by other tools or by earlier
    # versions leave it: HDF5 does not remember it once the file is closed.
    with h5py.File(path, "a") as f:
        for name in ("20240102", "20240103"):
            f.create_dataset("scratch-" + name, data=f[name][()], chunks=True, compression=9)
        f.create_dataset("20240108", data=f["20240105"][()], chunks=True, compression=9)
    with h5py.File(path, "a") as f:
        for name in ("scratch-20240102", "scratch-20240103"):
            del f[name]
    with h5py.File(path, "r") as f:
        before = {name: f[name][()] for name in f}
    grown = path.stat().st_size
    (done,) = compact_store(str(store))
    assert done.before == grown and done.after < grown * 0.8
    assert path.stat().st_size == done.after
    with h5py.File(path, "r") as f:
        assert sorted(f) == sorted(before)
        for name, records in before.items():
            assert np.array_equal(f[name][()], records)
            assert f[name].compression == "gzip" and f[name].compression_opts == 9
    assert sorted(os.listdir(store)) == ["000001.XSHE.h5"]
    with pytest.raises(KeyError, match="NOPE"):
        compact_store(str(store), ["NOPE"])


def test_compact_on_the_command_line(bundle, ticks, tmp_path):
    from click.testing import CliRunner

    from tarnwick_vida.cli import main

    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    result = CliRunner().invoke(main, ["compact", str(tmp_path), "--quiet"])
    assert result.exit_code == 0, result.output
    assert result.output.startswith("compacted 1 file: ")
    result = CliRunner().invoke(main, ["compact", str(tmp_path), "NOPE"])
    assert result.exit_code == 2 and "NOPE" in result.output


def test_a_kill_at_any_moment_leaves_the_old_or_the_new_file(tmp_path):
    """The update is stopped before its k-th file-changing system call, for
    every k, by strace's fault injection; the next reader rolls back what it
    left, and the file is byte for byte the one before or the one after."""
    import shutil
    import subprocess
    import sys
    import textwrap

    if shutil.which("strace") is None:
        pytest.skip("strace is not installed")
    store = tmp_path / "store"
    script = textwrap.dedent("""
        import sys
        sys.path.insert(0, {helpers!r})
        import tarnwick_vida.bundle as bundle
        from helpers import BarMarket, make_bars
        days = {days!r}
        bars = make_bars(days, per_day=600)
        last = int(sys.argv[1])
        chosen = bars[bars["trading_date"].map(lambda d: int(d.strftime("%Y%m%d")) <= days[last - 1])]
        if last == len(days):
            chosen = chosen.copy()
            chosen["close"] += 0.5  # the last stored day changes from its first bar on
        bundle.velquo = BarMarket({{"000001.XSHE": "CS"}}, {{"000001.XSHE": chosen}})
        bundle._append_h5("000001.XSHE", {store!r})
        """).format(helpers=os.path.dirname(__file__), days=DAYS, store=str(store))
    path = store / "equities" / "000001.XSHE.h5"

    def run(last, inject=None):
        command = [sys.executable, "-c", script, str(last)]
        if inject is not None:
            command = ["strace", "-f", "-qq", "-o", "/dev/null", "-e",
                       "trace=pwrite64,write,ftruncate,fsync,fdatasync,unlink,rename,renameat2",
                       "-e", "inject=pwrite64,ftruncate,fsync,fdatasync,unlink,rename,renameat2:signal=SIGKILL:when={}"
                       .format(inject)] + command
        return subprocess.run(command, capture_output=True, text=True, timeout=120, cwd=str(tmp_path))

    assert run(len(DAYS) - 1).returncode == 0
    old = path.read_bytes()
    assert run(len(DAYS)).returncode == 0
    new = path.read_bytes()
    assert old != new
    for k in range(1, 200):
        path.write_bytes(old)  # same inode: a journal left names it
        done = run(len(DAYS), inject=k)
        with store_files.reading(str(path)):
            after = path.read_bytes()
        assert after in (old, new), "stopped at call {}".format(k)
        if done.returncode == 0:
            assert after == new
            break
    else:
        pytest.fail("the update never finished")
    assert k > 5


def test_a_reader_without_write_access_says_an_interrupted_update_needs_rolling_back(tmp_path):
    """A journal left by a killed update, and a reader that may not write the
    file: it refuses clearly instead of reading a mix of old and new bytes."""
    import shutil
    import subprocess
    import sys
    import tempfile
    import textwrap

    if shutil.which("strace") is None or shutil.which("setpriv") is None or os.getuid() != 0:
        pytest.skip("needs strace, setpriv and root to run a reader as another user")
    root = tempfile.mkdtemp(prefix="tarnwick-readonly-")
    try:
        os.chmod(root, 0o755)
        store = os.path.join(root, "store")
        script = textwrap.dedent("""
            import sys
            sys.path.insert(0, {helpers!r})
            import tarnwick_vida.bundle as bundle
            from helpers import BarMarket, make_bars
            bars = make_bars({days!r}, per_day=600)
            if sys.argv[1] == "first":
                bars = bars.iloc[:-1200]
            bundle.velquo = BarMarket({{"000001.XSHE": "CS"}}, {{"000001.XSHE": bars}})
            bundle._append_h5("000001.XSHE", {store!r})
            """).format(helpers=os.path.dirname(__file__), days=DAYS, store=store)
        assert subprocess.run([sys.executable, "-c", script, "first"], cwd=root).returncode == 0
        path = os.path.join(store, "equities", "000001.XSHE.h5")
        with open(path, "rb") as stored:
            before = stored.read()
        journal = os.path.join(store, "equities", ".000001.XSHE.h5.journal")
        for k in range(1, 50):  # stop before a write of the file, once the journal exists
            subprocess.run(["strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=pwrite64",
                            "-e", "inject=pwrite64:signal=SIGKILL:when={}".format(k),
                            sys.executable, "-c", script, "second"], cwd=root, capture_output=True)
            if os.path.exists(journal):
                break
        assert os.path.exists(journal)
        for directory, _, names in os.walk(root):
            os.chmod(directory, 0o755)
            for name in names:
                os.chmod(os.path.join(directory, name), 0o644)
        reader = subprocess.run(
            ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", sys.executable, "-c",
             "from tarnwick_vida import read_minbar; read_minbar({!r}, '000001.XSHE')".format(store)],
            cwd=root, capture_output=True, text=True)
        assert reader.returncode == 1
        assert "an interrupted update" in reader.stderr and "needs write access" in reader.stderr, reader.stderr
        # With write access, the reader rolls it back: the file is as it was.
        from tarnwick_vida import read_minbar
        read_minbar(store, "000001.XSHE")
        assert not os.path.exists(journal)
        with open(path, "rb") as stored:
            assert stored.read() == before
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_compact_leaves_a_file_that_would_not_shrink(bundle, ticks, tmp_path):
    from tarnwick_vida.compaction import compact_file

    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    before = path.read_bytes()
    inode = path.stat().st_ino
    done = compact_file(str(path))
    assert done.after <= done.before
    if done.after == done.before:
        assert path.read_bytes() == before and path.stat().st_ino == inode
    assert sorted(os.listdir(tmp_path)) == ["000001.XSHE.h5"]
