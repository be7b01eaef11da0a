// Room made in a file before HDF5 writes to it, so that a full disk stops a
// write before the file is touched rather than halfway through it.
#pragma once

#include <cstdint>
#include <string>

#include "tarnwick_vida/storage/hdf5.hpp"

namespace tarnwick_vida::storage {

/// An open HDF5 file and the room made at its end for the writes to come.
class ReservedFile {
 public:
  explicit ReservedFile(std::string path) : path_(std::move(path)) {}

  const std::string& path() const { return path_; }

  /// Makes sure there is room on disk past the end of HDF5's allocated space
  /// in `file` for `chunk_bytes` of compressed chunks and for HDF5's own
  /// bookkeeping of them (room made earlier and not used yet counts); throws
  /// SystemError (ENOSPC, EFBIG...) when the file system has no room.
  void reserve(const h5::File& file, std::uint64_t chunk_bytes);

  /// Closes `file` and gives back what the writes did not use. HDF5 notes a
  /// file's size when it opens it, so it does not trim room made afterwards;
  /// once flushed, closing allocates nothing more, and what lies past the
  /// allocated end is unused room.
  void close(h5::File& file);

  /// The same on a way out after a failure: never throws, and gives the room
  /// back when the file still closes.
  void release(h5::File& file) noexcept;

 private:
  std::string path_;
  bool reserved_ = false;
};

}  // namespace tarnwick_vida::storage
