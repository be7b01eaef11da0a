"""Chunks read as stored: records as HDF5 gives them, and a chunk shorter than
a chunk refused by every reader of the store before HDF5 would read past its
end (HDF5 1.10 trusts a stored chunk's size)."""
import glob
import os
import shutil
import zlib

import h5py
import numpy as np
import pytest

from tarnwick_vida import read_minbar, read_ticks
from tarnwick_vida.chunks import DamagedChunk, read_field, read_rows
from tarnwick_vida.inspection import inspect_store, verify_store


def real_files(real_store):
    return sorted(glob.glob(os.path.join(real_store.minbar, "*", "*.h5"))[:3]
                  + glob.glob(os.path.join(real_store.ticks, "*.h5")))


def test_records_read_as_stored_are_those_hdf5_reads(real_store):
    compared = 0
    for path in real_files(real_store):
        with h5py.File(path, "r") as h5:
            for name in h5:
                dataset = h5[name]
                length, chunk = dataset.shape[0], dataset.chunks[0]
                # Whole, within one chunk, across chunk borders, at the end, empty.
                for first, stop in [(0, None), (1, 2), (chunk - 1, chunk + 1), (length - 3, length + 5),
                                    (5, 5)]:
                    expected = dataset[first:stop]
                    got = read_rows(dataset, first, stop)
                    assert got.dtype == expected.dtype and got.tobytes() == expected.tobytes(), (path, name)
                    compared += 1
                field = dataset.dtype.names[0]
                assert np.array_equal(read_field(dataset, field), dataset.fields(field)[()])
    assert compared > 40


def test_other_pipelines_and_chunks_never_written(tmp_path):
    records = np.zeros(250, dtype=[("a", "<i8"), ("b", "<f4")])
    records["a"], records["b"] = np.arange(250), np.arange(250) / 4
    with h5py.File(tmp_path / "x.h5", "w") as h5:
        h5.create_dataset("shuffled", data=records, chunks=(64,), compression=4, shuffle=True)
        h5.create_dataset("plain", data=records, chunks=(64,))
        h5.create_dataset("contiguous", data=records)
        h5.create_dataset("fletcher", data=records, chunks=(64,), fletcher32=True)
        sparse = h5.create_dataset("sparse", shape=(250,), dtype=records.dtype, chunks=(64,), compression=9,
                                   fillvalue=np.array((7, 1.5), dtype=records.dtype))
        sparse[200:] = records[200:]
        for name in h5:
            assert read_rows(h5[name], 10, 230).tobytes() == h5[name][10:230].tobytes(), name


def cut_first_chunk(path, name, compressed):
    """Stores ten records as the first chunk of `name`, where a chunk holds
    more: a deflate stream, or the records themselves in a dataset without
    filters (as a zeroed filter message leaves one)."""
    with h5py.File(path, "a") as h5:
        dataset = h5[name]
        ten = dataset[:10].tobytes()
        if compressed:
            dataset.id.write_direct_chunk((0,), zlib.compress(ten))
            return
        records, chunk = dataset[()], dataset.chunks[0]
        del h5[name]
        # HDF5 records the size of a chunk of a dataset without filters when it is first written.
        plain = h5.create_dataset(name, shape=records.shape, dtype=records.dtype, chunks=(chunk,), maxshape=(None,))
        plain.id.write_direct_chunk((0,), ten)
        plain[chunk:] = records[chunk:]


@pytest.mark.parametrize("compressed", [True, False], ids=["deflate", "no-filter"])
def test_a_short_chunk_is_refused_by_every_reader(tmp_path, real_store, compressed):
    minbar, ticks = tmp_path / "minbar", tmp_path / "ticks"
    shutil.copytree(real_store.minbar, str(minbar))
    shutil.copytree(real_store.ticks, str(ticks))
    bar_file = minbar / "equities" / "000001.XSHE.h5"
    tick_file = ticks / "000001.XSHE.h5"
    with h5py.File(tick_file, "r") as h5:
        days = sorted(h5)
    cut_first_chunk(bar_file, "data", compressed)
    cut_first_chunk(tick_file, days[1], compressed)

    problems = {p.path: p.message for p in verify_store(str(minbar)).problems + verify_store(str(ticks)).problems}
    expected = "the stored chunk at record 0 holds"
    assert problems[str(bar_file)].startswith("'data': " + expected), problems
    assert problems[str(tick_file)].startswith("'{}': {}".format(days[1], expected)), problems
    # The other days of the tick file are still checked, and sound.
    assert len([p for p in verify_store(str(ticks)).problems if p.path == str(tick_file)]) == 1
    with pytest.raises(DamagedChunk, match="{} is damaged: 'data': the stored chunk".format(bar_file)):
        read_minbar(str(minbar), "000001.XSHE")
    with pytest.raises(DamagedChunk, match="{} is damaged: '{}'".format(tick_file, days[1])):
        read_ticks(str(ticks), "000001.XSHE", days[0], days[-1])
    with pytest.raises(DamagedChunk):
        read_ticks(str(ticks), "000001.XSHE", days[1])
    assert len(read_ticks(str(ticks), "000001.XSHE", days[0])) > 0
    assert inspect_store(str(minbar))["unreadable"] == []
