"""Rewriting store files whole, to give back space that rewrites freed.

HDF5 does not keep a file's free space between opens, so space freed when an
update rewrites a chunk or replaces a tick day, and not reused in the same
update, stays in the file. Compacting copies each dataset, chunks as stored,
into a new file beside the old one, then renames it into place under the
file's lock: readers see the old file or the new one, never a mix.
"""
import os
from typing import List, NamedTuple, Optional

from tarnwick_vida import store_files
from tarnwick_vida.inspection import scan


class Compacted(NamedTuple):
    path: str
    before: int
    after: int


def compact_file(path):
    """Rewrites `path` whole when that makes it smaller; returns its sizes
    before and after."""
    import h5py

    # The name of an interrupted build: cleaned up as such by updates and verify.
    temporary = store_files.partial_path(os.path.abspath(path))
    with store_files.writing(path):
        before = os.path.getsize(path)
        fd = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o644)
        os.close(fd)
        try:
            # This process holds the file's lock: HDF5's own lock would refuse it.
            with h5py.File(path, "r", locking=False) as source, h5py.File(temporary, "w") as target:
                for key, value in source.attrs.items():
                    target.attrs[key] = value
                for member in source:
                    source.copy(source[member], target, name=member)
            if os.path.getsize(temporary) >= before:
                # Nothing to give back: h5py's copy lays a file out a little
                # less tightly than the store writes it.
                os.unlink(temporary)
                return Compacted(path, before, before)
            if store_files.durable():
                store_files.sync_file(temporary)
            os.replace(temporary, path)
        except BaseException:
            if os.path.lexists(temporary):
                os.unlink(temporary)
            raise
        if store_files.durable():
            store_files.sync_directory(path)
    return Compacted(path, before, os.path.getsize(path))


def compact_store(store, order_book_ids=None, quiet=False):
    # type: (str, Optional[List[str]], bool) -> List[Compacted]
    """Compacts every instrument file of `store`, or only those of the ids given.

    An id that has no file in the store is a KeyError naming it, raised before
    any file is touched.
    """
    from tarnwick_vida.inspection import _progress

    found = scan(store)
    files = found.candidates
    if order_book_ids:
        by_id = {}
        for candidate in files:
            by_id.setdefault(os.path.basename(candidate.path)[:-len(".h5")], []).append(candidate)
        missing = [i for i in order_book_ids if i not in by_id]
        if missing:
            raise KeyError("no file in {} for {}".format(found.store, ", ".join(missing)))
        files = [c for i in order_book_ids for c in by_id[i]]
    return [compact_file(candidate.path) for candidate in _progress(files, quiet, "compact")]
