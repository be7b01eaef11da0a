// Growing a one-dimensional chunked, deflate-compressed dataset of records by
// writing whole chunks directly (H5Dwrite_chunk).
//
// Every chunk is compressed as a full chunk, zero-padded past the last record:
// HDF5 stores edge chunks at full size, and a short edge chunk later breaks an
// ordinary write into it. The partly filled chunk at the end of the kept rows
// is read back, inflated, merged with the new records and written again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"
#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::storage {

/// Called before each write step with its name ("set_extent", "write_chunk",
/// "write_records"); a test throws from it to stop a write midway.
using WriteStepHook = std::function<void(const char* step)>;

/// Replaces the rows of a dataset from `keep` on with new records, then grows it.
///
/// Records are added in order; full chunks are compressed on the pool while
/// more are added. Nothing touches the file until commit(), so an error while
/// adding leaves the dataset as it was.
class ChunkedAppend {
 public:
  /// `max_waiting` raw chunks may wait for the pool at once (0: a few per
  /// thread); a long build that does other work between chunks wants more.
  ChunkedAppend(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t keep,
                CompressionPool& pool, std::size_t max_waiting = 0);
  ChunkedAppend(const ChunkedAppend&) = delete;
  ChunkedAppend& operator=(const ChunkedAppend&) = delete;

  /// Adds `count` packed records of the dataset's layout.
  void add(const void* records, std::size_t count);
  std::uint64_t added() const { return added_; }
  std::uint64_t length_after() const { return keep_ + added_; }

  /// Waits until every chunk is compressed; returns the bytes commit() will
  /// write, so the caller can make room for them first.
  std::uint64_t finish_compression();

  /// Resizes the dataset to keep + added records and writes the new chunks
  /// from the calling thread.
  void commit(const WriteStepHook& hook = {});

 private:
  void read_edge_chunk();
  void flush_full_chunk();

  const h5::Dataset& dataset_;
  const RecordLayout& layout_;
  std::size_t record_size_;
  std::uint64_t keep_;
  std::uint64_t added_ = 0;

  // Direct chunk writes, when the dataset's only filter is deflate.
  bool direct_ = false;
  std::uint64_t chunk_records_ = 0;
  std::uint64_t first_chunk_start_ = 0;  // element offset of the first chunk rewritten
  std::vector<std::uint8_t> current_;    // the chunk being filled
  std::uint64_t current_records_ = 0;
  std::unique_ptr<CompressionBatch> batch_;
  std::vector<std::vector<std::uint8_t>> compressed_;
  bool compressed_all_ = false;

  // Otherwise the records go through HDF5's own pipeline in one write.
  std::vector<std::uint8_t> pending_;
};

/// Starts compressing `rows` packed records as full, zero-padded chunks on
/// the pool, without waiting; finish() on the batch hands them back in order.
std::unique_ptr<CompressionBatch> start_compressing(const void* records, std::size_t rows,
                                                    std::size_t record_size, std::uint64_t chunk_records,
                                                    CompressionPool& pool);

/// Sets the dataset's length, then writes compressed chunks in order from the
/// element offset `first_chunk_start`. Each chunk's memory is released once
/// written, so a large build never holds its chunks twice.
void write_chunks(const h5::Dataset& dataset, std::uint64_t first_chunk_start, std::uint64_t chunk_records,
                  std::uint64_t length, std::vector<std::vector<std::uint8_t>>& chunks,
                  const WriteStepHook& hook = {});

/// Creates an empty one-dimensional dataset of `layout` records: chunked,
/// deflate level 9, no shuffle, unlimited length.
h5::Dataset create_record_dataset(const h5::File& file, const std::string& name, const RecordLayout& layout,
                                  std::uint64_t chunk_records);

/// Opens a dataset and checks that its records have exactly `layout`.
h5::Dataset open_record_dataset(const h5::File& file, const std::string& name, const RecordLayout& layout);

/// The bytes of one chunk of `layout` records, checked: a chunk size read from
/// a file is untrusted, and more than 64 MiB is not a chunk this store wrote
/// or could read. Throws CorruptFile naming the dataset.
std::size_t checked_chunk_bytes(std::uint64_t chunk_records, const RecordLayout& layout,
                                const std::string& name);

/// Throws CorruptFile, naming the dataset, when its extent claims more records
/// than a file of `file_size` bytes can hold even at deflate's greatest ratio,
/// or its chunks are not what a growing dataset of records needs. Every size
/// and offset taken from the dataset afterwards is then bounded.
void check_extent_fits(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t file_size,
                       const std::string& name);

/// Throws CorruptFile, naming the dataset, unless every chunk holding records
/// [first, first + count) was written: the store writes every chunk, so one
/// missing inside the extent is damage, not zeros. Run before allocating for
/// a read whose size came from the file.
void check_chunks_written(const h5::Dataset& dataset, std::uint64_t first, std::uint64_t count,
                          const std::string& name);

/// Reads `count` records from `first` into `out` (packed, `layout`).
void read_records(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t first,
                  std::uint64_t count, void* out);

}  // namespace tarnwick_vida::storage
