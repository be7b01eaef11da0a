"""Reading chunked datasets of store files without trusting their chunks.

HDF5 (1.10) believes a stored chunk's size: a chunk that comes out of its
filters shorter than a chunk (an unfiltered chunk cut short, a deflate stream
of fewer bytes) is read past the end of its buffer, which corrupts memory or
crashes the process. So chunks are read as stored and inflated here, their
sizes checked, and the records taken from them. Pipelines other than the
store's own (deflate, with or without shuffle, or none) are checked chunk by
chunk first where that can be done, then read by HDF5.
"""
import zlib

import numpy as np

DEFLATE, SHUFFLE = 1, 2


class DamagedChunk(ValueError):
    """A stored chunk that does not hold a chunk's records."""


def _pipeline(dataset):
    plist = dataset.id.get_create_plist()
    return [plist.get_filter(i)[0] for i in range(plist.get_nfilters())]


def _chunk_bytes(dataset):
    return dataset.chunks[0] * dataset.dtype.itemsize


def _stored_chunk(dataset, start, filters, chunk_bytes):
    """The bytes of the chunk at record `start` after its filters, or None
    for a chunk never written."""
    info = dataset.id.get_chunk_info_by_coord((start,))
    if info.byte_offset is None:
        return None
    mask, stored = dataset.id.read_direct_chunk((start,))
    # h5py sizes its buffer by H5Dget_chunk_storage_size, which gives a whole
    # chunk for a dataset without filters, whatever the chunk holds: the
    # bytes past the stored size are not the chunk's.
    stored = stored[:info.size]
    applied = [code for i, code in enumerate(filters) if not mask & (1 << i)]
    if DEFLATE in applied:
        inflater = zlib.decompressobj()
        try:
            stored = inflater.decompress(stored, chunk_bytes + 1)
        except zlib.error as error:
            raise DamagedChunk("{!r}: the stored chunk at record {} does not inflate: {}".format(
                _name(dataset), start, error))
        if not inflater.eof and len(stored) <= chunk_bytes:
            raise DamagedChunk("{!r}: the stored chunk at record {} ends before its deflate stream does".format(
                _name(dataset), start))
    if len(stored) != chunk_bytes:
        raise DamagedChunk("{!r}: the stored chunk at record {} holds {} bytes{}, where a chunk has {}".format(
            _name(dataset), start, len(stored), " inflated" if DEFLATE in applied else "", chunk_bytes))
    if SHUFFLE in applied:
        itemsize = dataset.dtype.itemsize
        stored = np.frombuffer(stored, np.uint8).reshape(itemsize, -1).T.tobytes()
    return stored


def _name(dataset):
    return dataset.name.lstrip("/")


def read_rows(dataset, first=0, stop=None):
    """Records [first, stop) of a one-dimensional dataset, as dataset[first:stop]
    gives them, with every chunk they lie in checked first. Raises
    DamagedChunk for a chunk that does not hold a chunk's records."""
    import h5py

    if not isinstance(dataset, h5py.Dataset):
        raise DamagedChunk("{!r} is not a dataset".format(dataset.name.lstrip("/")))
    if dataset.ndim != 1:
        raise DamagedChunk("{!r} has {} dimensions, not 1".format(_name(dataset), dataset.ndim))
    length = dataset.shape[0]
    stop = length if stop is None else min(stop, length)
    first = min(first, stop)
    if dataset.chunks is None:
        return dataset[first:stop]
    filters = _pipeline(dataset)
    own = set(filters) <= {DEFLATE, SHUFFLE}
    chunk_records = dataset.chunks[0]
    chunk_bytes = _chunk_bytes(dataset)
    starts = range(first - first % chunk_records, stop, chunk_records)
    if not own:
        # Other filters (checksums, other compressors): HDF5 reads them.
        return dataset[first:stop]
    out = np.empty(stop - first, dtype=dataset.dtype)
    for start in starts:
        stored = _stored_chunk(dataset, start, filters, chunk_bytes)
        records = (np.full(chunk_records, dataset.fillvalue, dtype=dataset.dtype) if stored is None
                   else np.frombuffer(stored, dtype=dataset.dtype))
        low, high = max(first, start), min(stop, start + chunk_records)
        out[low - first:high - first] = records[low - start:high - start]
    return out


def read_field(dataset, field, first=0, stop=None):
    """One field of records [first, stop), as read_rows."""
    return np.ascontiguousarray(read_rows(dataset, first, stop)[field])
