"""Opening the store's files from Python as the updates expect.

An update changes a file in place through a rollback journal and holds the
file's lock while it writes. Everything here takes the lock first, so a
reader never sees a half-written file, and rolls back what an update that was
killed left, so a reader never sees that either.
"""
import contextlib
import os


def _storekeeper():
    from tarnwick_vida import _storekeeper

    return _storekeeper


@contextlib.contextmanager
def open_for_reading(path):
    """The h5py file at `path`, read under its shared lock."""
    import h5py

    with _storekeeper().reading(os.fsencode(path)):
        with h5py.File(path, "r") as h5:
            yield h5


def host_tag():
    """This host's name as the hidden names of files being built carry it."""
    return _storekeeper().host_tag()


def partial_path(path):
    """The hidden name under which this process builds a new `path`
    (.ID.h5.partial-HOST-PID): updates of other hosts sharing the store leave it
    alone, and those of this host remove it once this process is gone."""
    return os.fsdecode(_storekeeper().temporary_sibling(os.fsencode(path)))


def journal_path(path):
    return os.fsdecode(_storekeeper().journal_path(os.fsencode(path)))


def writing(path, wait=None):
    """The exclusive lock of `path`, after rolling back an interrupted update."""
    return _storekeeper().writing(os.fsencode(path), wait)


def reading(path, wait=None):
    """The shared lock of `path`, after rolling back an interrupted update."""
    return _storekeeper().reading(os.fsencode(path), wait)


def sync_file(path):
    """Makes the bytes of the file at `path` durable."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def sync_directory(path):
    _storekeeper().sync_directory(os.fsencode(path))


def durable():
    return _storekeeper().durable()
