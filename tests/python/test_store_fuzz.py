"""Damaged store files, from seeded mutations of files the jobs wrote: no operation
crashes or hangs, none writes outside the file's directory, an update refuses
with the file unchanged or leaves a file that verify accepts, and verify flags
every file that h5py cannot read back completely. A few dozen mutants here;
bench/fuzz_store_files.py runs a thousand."""
import os
import shutil

import h5py
import pytest

import store_fuzz
from tarnwick_vida.inspection import verify_store

SEED = 1
MUTANTS = 24  # every mutation class of both kinds at least twice


@pytest.fixture(scope="module")
def seed_files(tmp_path_factory):
    return store_fuzz.build_seed_files(str(tmp_path_factory.mktemp("seeds")))


# 47 and 57: a day the update rewrote had hidden, behind one file-wide
# "cannot be read", the damage of days it left alone.
@pytest.mark.parametrize("number", list(range(MUTANTS)) + [47, 57])
def test_a_damaged_file_is_met_without_crash_hang_or_silent_damage(seed_files, tmp_path, number):
    kind, mutation, done, findings = store_fuzz.fuzz_one(seed_files, number, SEED, str(tmp_path), timeout=60)
    # HDF5 1.10 reads a stored chunk that inflates short past its buffer: under
    # the sanitizers h5py's own read of such a mutant aborts. That read is the
    # reference, not ours; verify must still flag the file ("verify missed").
    findings.pop("h5py crashes", None)
    assert not findings, "{}\n{}".format(store_fuzz.reproducer(SEED, number, mutation, done),
                                         store_fuzz.as_readable(findings))


@pytest.mark.parametrize("kind, member", [("minbar", "index"), ("minbar", "data"), ("ticks", "20240103")])
def test_verify_names_an_extent_beyond_the_stored_data_without_reading_it(seed_files, tmp_path, kind, member):
    store, path = seed_files[kind]
    copy = tmp_path / "store"
    shutil.copytree(store, str(copy))
    path = str(copy / os.path.relpath(path, store))
    with h5py.File(path, "r+") as h5:
        h5[member].resize((2 ** 61 + 1,))
    problems = verify_store(str(copy), quiet=True).problems
    assert [(p.path, p.message) for p in problems] == [
        (path, "{!r} claims 2305843009213693953 records, but its stored data holds at most {}: its extent is "
               "damaged".format(member, problems[0].message.split("at most ")[1].split(":")[0]))]
