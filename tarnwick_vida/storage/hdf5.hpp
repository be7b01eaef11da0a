// The one small HDF5 layer of the core: owners for every handle, and thin
// checked wrappers of the C calls the stores make. Nothing else in the core
// calls the HDF5 C API. Every failing call throws Hdf5Error with HDF5's own
// error text, and the library's printing to stderr is switched off.
//
// HDF5 runs one call at a time (the serial build serialises every call behind
// a global lock), so the stores make every call from one thread.
#pragma once

#include <hdf5.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::storage::h5 {

/// Owns one HDF5 identifier and closes it exactly once.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);

  Handle() = default;
  Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : id_(other.id_), closer_(other.closer_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept;
  ~Handle() { reset(); }

  hid_t id() const { return id_; }
  bool valid() const { return id_ >= 0; }
  /// Closes now. Errors are not reported: a destructor must not throw.
  void reset() noexcept;
  /// Closes now and reports a failure, for closes whose result matters (a file).
  void close();

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer closer_ = nullptr;
};

using File = Handle;
using Dataset = Handle;
using Datatype = Handle;
using Dataspace = Handle;
using PropertyList = Handle;

/// Switches off HDF5's automatic error printing for the calling thread.
void silence_library_errors();

// Files -----------------------------------------------------------------
File h5f_create_exclusive(const std::string& path);
/// A new file held in memory only; nothing reaches the disk until the caller
/// writes h5f_get_file_image() out itself.
File h5f_create_in_memory(const std::string& name);
std::vector<std::uint8_t> h5f_get_file_image(const File& file);
/// The bytes h5f_get_file_image() would copy: a few leading bytes copied
/// (the superblock's status flags differ), the rest where the file is.
struct MemoryImage {
  std::vector<std::uint8_t> head;
  const std::uint8_t* rest = nullptr;
  std::size_t rest_size = 0;
};
/// Flushes a file held in memory and shows its image where the in-memory
/// driver keeps it, without copying it: valid until the file is changed or
/// closed. An empty head when the driver's buffer cannot be shown to hold
/// the whole image; h5f_get_file_image() then makes the copy.
MemoryImage h5f_memory_image(const File& file);
File h5f_open(const std::string& path, bool writable);
/// Opens an existing file read-write with the given file access properties.
File h5f_open_with(const std::string& path, const PropertyList& access);
void h5f_flush(const File& file);
/// The end of the space HDF5 has allocated in the file, as a file offset.
std::uint64_t h5f_get_eoa(const File& file);

// Links in the root group ------------------------------------------------
bool h5l_exists(const File& file, const std::string& name);
std::vector<std::string> root_member_names(const File& file);
void h5l_delete(const File& file, const std::string& name);
void h5l_move(const File& file, const std::string& from, const std::string& to);

// Types -------------------------------------------------------------------
/// The compound type of a record layout, little-endian members at their offsets.
Datatype compound_type(const RecordLayout& layout);
bool h5t_equal(const Datatype& a, const Datatype& b);

// Datasets ----------------------------------------------------------------
/// Options for a one-dimensional, chunked, unlimited dataset of records.
struct DatasetOptions {
  std::uint64_t chunk_records = 0;
  unsigned deflate_level = 9;
};

Dataset h5d_create(const File& file, const std::string& name, const Datatype& type, std::uint64_t length,
                   const DatasetOptions& options);
Dataset h5d_open(const File& file, const std::string& name);
Datatype h5d_get_type(const Dataset& dataset);
std::uint64_t h5d_get_extent(const Dataset& dataset);
void h5d_set_extent(const Dataset& dataset, std::uint64_t length);

/// What a dataset's creation properties say about its chunks and filters.
struct ChunkLayout {
  bool chunked = false;
  std::uint64_t chunk_records = 0;
  /// True when the only filter is deflate and every chunk goes through it, so
  /// chunks can be read and written directly as zlib streams.
  bool deflate_only = false;
  /// H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS: edge chunks are stored unfiltered.
  bool partial_chunks_unfiltered = false;
  int deflate_level = -1;
  bool shuffle = false;
  /// Filters of the pipeline, and the place of deflate in it (-1: none).
  int filters = 0;
  int deflate_position = -1;
  /// True when every filter is deflate or shuffle: what comes out of a
  /// stored chunk's filters can then be measured here.
  bool filters_known = true;
  bool unlimited = false;
};
ChunkLayout chunk_layout(const Dataset& dataset);

/// Writes one already compressed chunk. `first_record` is the element offset
/// of the chunk (a multiple of the chunk length) inside the current extent.
void h5d_write_chunk(const Dataset& dataset, std::uint64_t first_record,
                     const std::vector<std::uint8_t>& bytes);

/// True when the chunk at element offset `first_record` was ever written.
bool h5d_chunk_written(const Dataset& dataset, std::uint64_t first_record);

/// Reads one chunk as stored. Returns the filter mask (bit i set: filter i
/// skipped). A chunk that was never written comes back empty.
std::uint32_t h5d_read_chunk(const Dataset& dataset, std::uint64_t first_record,
                             std::vector<std::uint8_t>& bytes);

/// Reads `count` records from `first` through HDF5's own filter pipeline.
void h5d_read_records(const Dataset& dataset, const Datatype& memory_type, std::uint64_t first,
                      std::uint64_t count, void* out);

/// Writes `count` records at `first` through HDF5's own filter pipeline.
void h5d_write_records(const Dataset& dataset, const Datatype& memory_type, std::uint64_t first,
                       std::uint64_t count, const void* records);

}  // namespace tarnwick_vida::storage::h5
