"""Damaged and hostile files: an update refuses them with one clear message that
names the file, what is wrong and what to do, and leaves them byte for byte as
they were; HDF5 is never called while the GIL is held."""
import os
import textwrap

import h5py
import pytest

from helpers import BarMarket, make_bars, run_python

DAYS = [20240102, 20240103, 20240104, 20240105, 20240108, 20240109]


@pytest.fixture
def market(bundle, monkeypatch):
    client = BarMarket(types={"000001.XSHE": "CS"}, bars={"000001.XSHE": make_bars(DAYS[:4], per_day=600)})
    monkeypatch.setattr(bundle, "velquo", client)
    return client


@pytest.fixture
def stored(bundle, market, tmp_path):
    """A file of four days, and a market that has two more."""
    bundle._append_h5("000001.XSHE", str(tmp_path))
    market.bars["000001.XSHE"] = make_bars(DAYS, per_day=600)
    return tmp_path / "equities" / "000001.XSHE.h5"


def flip_inside_last_chunk(h5):
    dataset = h5["data"]
    last = (dataset.shape[0] - 1) // dataset.chunks[0] * dataset.chunks[0]
    return dataset.id.get_chunk_info_by_coord((last,))


def damage(path, how):
    if how == "huge extent":
        with h5py.File(path, "a") as h5:
            h5["data"].resize(((1 << 61) + 1,))
    elif how == "extent past the chunks":
        with h5py.File(path, "a") as h5:
            h5["data"].resize((h5["data"].shape[0] + 5000,))
    elif how == "index out of order":
        with h5py.File(path, "a") as h5:
            index = h5["index"][()]
            index[1], index[2] = index[2].copy(), index[1].copy()
            h5["index"][...] = index
    elif how == "bits flipped in a chunk it reads":
        with h5py.File(path, "r") as h5:
            info = flip_inside_last_chunk(h5)
        with open(path, "r+b") as raw:
            raw.seek(info.byte_offset + info.size // 2)
            byte = raw.read(1)
            raw.seek(info.byte_offset + info.size // 2)
            raw.write(bytes([byte[0] ^ 0x5A]))
    elif how == "truncated":
        size = os.path.getsize(path)
        with open(path, "r+b") as raw:
            raw.truncate(size - 3000)
    else:
        raise AssertionError(how)


@pytest.mark.parametrize("how, problem", [
    ("huge extent", '"data" claims 2305843009213693953 records'),
    ("extent past the chunks", "was never written"),
    ("index out of order", "index entry 2"),
    ("bits flipped in a chunk it reads", "does not inflate"),
    ("truncated", "truncated file"),
])
def test_an_update_refuses_a_damaged_file_and_leaves_it_as_it_was(bundle, stored, how, problem):
    damage(stored, how)
    before = stored.read_bytes()
    with pytest.raises(OSError) as raised:
        bundle._append_h5("000001.XSHE", str(stored.parent.parent))
    message = str(raised.value)
    assert str(stored) in message and " is damaged: " in message and problem in message, message
    assert "removing the file lets the next update fetch it whole again" in message
    assert stored.read_bytes() == before
    assert sorted(os.listdir(stored.parent)) == ["000001.XSHE.h5"]


def test_a_damaged_tick_file_is_named_and_left_alone(bundle, monkeypatch, tmp_path):
    from helpers import TickMarket, make_ticks

    days = {day: make_ticks(day, count=300) for day in DAYS[:3]}
    monkeypatch.setattr(bundle, "velquo", TickMarket({"000001.XSHE": days}))
    bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    path = tmp_path / "000001.XSHE.h5"
    with open(path, "r+b") as raw:
        raw.truncate(os.path.getsize(path) - 2000)
    before = path.read_bytes()
    with pytest.raises(OSError, match="is damaged: .*truncated file"):
        bundle._append_h5_tick("000001.XSHE", str(tmp_path))
    assert path.read_bytes() == before


def test_hdf5_is_never_called_while_the_gil_is_held(tmp_path):
    """Another thread of the host walks a file with h5py: inside H5Ovisit it
    holds HDF5's lock and waits for the GIL at every object. An update that
    called HDF5 while holding the GIL would wait for that lock for ever."""
    script = textwrap.dedent("""
        import sys, threading
        sys.path.insert(0, {helpers!r})
        import h5py
        import tarnwick_vida.bundle as bundle
        from helpers import BarMarket, TickMarket, make_bars, make_ticks

        with h5py.File({walked!r}, "w") as h5:
            for i in range(300):
                h5.create_group("g{{}}".format(i))
        stop = threading.Event()

        def walk():
            while not stop.is_set():
                with h5py.File({walked!r}, "r") as h5:
                    h5.visititems(lambda name, item: None)

        walker = threading.Thread(target=walk, daemon=True)
        walker.start()
        days = {days!r}
        for last in range(1, len(days) + 1):
            bundle.velquo = BarMarket({{"000001.XSHE": "CS"}}, {{"000001.XSHE": make_bars(days[:last])}})
            bundle._append_h5("000001.XSHE", {store!r})
            try:  # a failing job's way out calls HDF5 too
                bundle.velquo.bars["000001.XSHE"] = make_bars(days[:last]).assign(close="x")
                bundle._append_h5("000001.XSHE", {store!r})
            except Exception:
                pass
            bundle.velquo = TickMarket({{"000001.XSHE": {{d: make_ticks(d, count=200) for d in days[:last]}}}})
            bundle._append_h5_tick("000001.XSHE", {ticks!r})
        stop.set()
        walker.join()
        print("done")
        """).format(helpers=os.path.dirname(__file__), walked=str(tmp_path / "walked.h5"), days=DAYS,
                    store=str(tmp_path / "store"), ticks=str(tmp_path / "ticks"))
    done = run_python(script, timeout=120, cwd=tmp_path)
    assert done.returncode == 0 and done.stdout.strip() == "done", done.stderr
