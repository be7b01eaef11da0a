#include "tarnwick_vida/storage/chunked_dataset.hpp"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {

namespace {

constexpr std::uint32_t kDeflateSkipped = 1u;  // filter 0 of a deflate-only pipeline
constexpr std::uint64_t kMaxChunkBytes = 64u << 20;
// Deflate inflates at most about 1032:1; a little more for HDF5's own bytes.
constexpr std::uint64_t kMaxInflation = 1100;

/// Fills `chunk` (sized to a whole chunk) with the records of the stored chunk
/// at element offset `start` of a deflate-only dataset; a chunk never written
/// reads as zeros, the fill value.
void load_chunk(const h5::Dataset& dataset, std::uint64_t start, std::vector<std::uint8_t>& chunk,
                ZlibDecompressor& decompressor) {
  std::vector<std::uint8_t> stored;
  const std::uint32_t mask = h5::h5d_read_chunk(dataset, start, stored);
  if (stored.empty()) {
    std::fill(chunk.begin(), chunk.end(), 0);
  } else if (mask & kDeflateSkipped) {
    if (stored.size() != chunk.size()) throw CorruptFile("a stored chunk has the wrong size");
    chunk.swap(stored);
  } else {
    decompressor.decompress(stored, chunk.data(), chunk.size());
  }
}

/// HDF5 (1.10) believes a stored chunk's size: one that comes out of its
/// filters shorter than a chunk is read past the end of its buffer. Before
/// HDF5's own pipeline reads the chunks that hold records [first, end), each
/// is measured here; one that does not hold a whole chunk is CorruptFile.
/// Pipelines with filters other than deflate and shuffle cannot be measured
/// and are left to HDF5.
void check_stored_chunks(const h5::Dataset& dataset, const h5::ChunkLayout& chunks, std::size_t chunk_bytes,
                         std::uint64_t first, std::uint64_t end) {
  if (!chunks.chunked || !chunks.filters_known || first >= end) return;
  std::vector<std::uint8_t> stored;
  std::vector<std::uint8_t> inflated;
  ZlibDecompressor decompressor;
  const std::uint64_t extent = h5::h5d_get_extent(dataset);
  for (std::uint64_t start = first - first % chunks.chunk_records; start < end;
       start += chunks.chunk_records) {
    const std::uint32_t mask = h5::h5d_read_chunk(dataset, start, stored);
    if (stored.empty()) continue;  // never written: HDF5 gives the fill value
    // An edge chunk under H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS is stored as
    // it is, whatever its filter mask says.
    const bool edge_unfiltered = chunks.partial_chunks_unfiltered && extent - start < chunks.chunk_records;
    const bool inflates =
        chunks.deflate_position >= 0 && (mask & (1u << chunks.deflate_position)) == 0 && !edge_unfiltered;
    if (inflates) {
      inflated.resize(chunk_bytes);
      decompressor.decompress(stored, inflated.data(), chunk_bytes);  // throws unless exactly a chunk
    } else if (stored.size() != chunk_bytes) {
      // Unfiltered, or shuffled only: a chunk's bytes as they are.
      throw CorruptFile("the stored chunk at record " + std::to_string(start) + " holds " +
                        std::to_string(stored.size()) + " bytes, where a chunk has " +
                        std::to_string(chunk_bytes));
    }
  }
}

}  // namespace

ChunkedAppend::ChunkedAppend(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t keep,
                             CompressionPool& pool, std::size_t max_waiting)
    : dataset_(dataset), layout_(layout), record_size_(layout.record_size), keep_(keep) {
  const std::uint64_t extent = h5::h5d_get_extent(dataset_);
  if (keep_ > extent) {
    throw CorruptFile("cannot keep " + std::to_string(keep_) + " rows of a dataset of " +
                      std::to_string(extent));
  }
  const h5::ChunkLayout chunks = h5::chunk_layout(dataset_);
  if (!chunks.chunked || !chunks.unlimited) {
    throw CorruptFile("the dataset cannot grow: it is not chunked with an unlimited length");
  }
  direct_ = chunks.deflate_only;
  if (!direct_) return;
  chunk_records_ = chunks.chunk_records;
  checked_chunk_bytes(chunk_records_, layout_, "a dataset");
  first_chunk_start_ = keep_ - keep_ % chunk_records_;
  current_.assign(chunk_records_ * record_size_, 0);
  batch_ = std::make_unique<CompressionBatch>(pool, max_waiting);
  read_edge_chunk();
}

void ChunkedAppend::read_edge_chunk() {
  current_records_ = keep_ - first_chunk_start_;
  if (current_records_ == 0) return;
  ZlibDecompressor decompressor;
  load_chunk(dataset_, first_chunk_start_, current_, decompressor);
  // Rows past `keep` are replaced: they must not survive as stale bytes.
  std::fill(current_.begin() + static_cast<std::ptrdiff_t>(current_records_ * record_size_), current_.end(),
            0);
}

void ChunkedAppend::add(const void* records, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(records);
  added_ += count;
  if (!direct_) {
    pending_.insert(pending_.end(), bytes, bytes + count * record_size_);
    return;
  }
  while (count > 0) {
    const std::uint64_t room = chunk_records_ - current_records_;
    const std::uint64_t take = std::min<std::uint64_t>(room, count);
    std::memcpy(current_.data() + current_records_ * record_size_, bytes, take * record_size_);
    current_records_ += take;
    bytes += take * record_size_;
    count -= take;
    if (current_records_ == chunk_records_) flush_full_chunk();
  }
}

void ChunkedAppend::flush_full_chunk() {
  std::vector<std::uint8_t> full(chunk_records_ * record_size_, 0);
  full.swap(current_);
  batch_->submit(std::move(full));
  current_records_ = 0;
}

std::uint64_t ChunkedAppend::finish_compression() {
  if (!direct_) return pending_.size();
  if (!compressed_all_) {
    // The last, partly filled chunk: padded with zeros, as a full chunk.
    if (current_records_ > 0) flush_full_chunk();
    compressed_ = batch_->finish();
    compressed_all_ = true;
  }
  std::uint64_t bytes = 0;
  for (const auto& chunk : compressed_) bytes += chunk.size();
  return bytes;
}

void ChunkedAppend::commit(const WriteStepHook& hook) {
  const std::uint64_t length = length_after();
  if (!direct_) {
    // HDF5 reads the stored chunks the new records land in, to write them
    // again: the one of the first new record, and any stored after it.
    const h5::ChunkLayout chunks = h5::chunk_layout(dataset_);
    const std::uint64_t extent = h5::h5d_get_extent(dataset_);
    check_stored_chunks(dataset_, chunks, checked_chunk_bytes(chunks.chunk_records, layout_, "a dataset"),
                        keep_, std::max(keep_ + 1, std::min(extent, keep_ + added_)));
    if (hook) hook("set_extent");
    h5::h5d_set_extent(dataset_, length);
    if (hook) hook("write_records");
    h5::Datatype memory_type = h5::compound_type(layout_);
    h5::h5d_write_records(dataset_, memory_type, keep_, added_, pending_.data());
    return;
  }
  finish_compression();
  write_chunks(dataset_, first_chunk_start_, chunk_records_, length, compressed_, hook);
  compressed_.clear();
}

std::unique_ptr<CompressionBatch> start_compressing(const void* records, std::size_t rows,
                                                    std::size_t record_size, std::uint64_t chunk_records,
                                                    CompressionPool& pool) {
  // Every chunk may wait: the caller holds all of the records anyway.
  const std::size_t chunks = (rows + chunk_records - 1) / chunk_records;
  auto batch = std::make_unique<CompressionBatch>(pool, chunks + 1);
  const auto* bytes = static_cast<const std::uint8_t*>(records);
  for (std::size_t first = 0; first < rows; first += chunk_records) {
    const std::size_t count = std::min<std::size_t>(chunk_records, rows - first);
    std::vector<std::uint8_t> chunk(chunk_records * record_size, 0);
    std::memcpy(chunk.data(), bytes + first * record_size, count * record_size);
    batch->submit(std::move(chunk));
  }
  return batch;
}

void write_chunks(const h5::Dataset& dataset, std::uint64_t first_chunk_start, std::uint64_t chunk_records,
                  std::uint64_t length, std::vector<std::vector<std::uint8_t>>& chunks,
                  const WriteStepHook& hook) {
  if (hook) hook("set_extent");
  h5::h5d_set_extent(dataset, length);
  // The chunks were allocated by the pool's threads, in heaps that nothing
  // else here reuses: what a large write frees goes back to the system as it
  // goes, or the heaps and the file they are written to add up.
  constexpr std::size_t kTrimBytes = 4u << 20;
  std::size_t freed = 0;
  auto write = [&](std::size_t i) {
    if (hook) hook("write_chunk");
    h5::h5d_write_chunk(dataset, first_chunk_start + i * chunk_records, chunks[i]);
    freed += chunks[i].size();
    std::vector<std::uint8_t>().swap(chunks[i]);
    if (freed >= kTrimBytes) {
      malloc_trim(0);
      freed = 0;
    }
  };
  for (std::size_t i = 0; i < chunks.size(); ++i) write(i);
}

h5::Dataset create_record_dataset(const h5::File& file, const std::string& name, const RecordLayout& layout,
                                  std::uint64_t chunk_records) {
  h5::Datatype type = h5::compound_type(layout);
  h5::DatasetOptions options;
  options.chunk_records = chunk_records;
  options.deflate_level = CompressionPool::kLevel;
  return h5::h5d_create(file, name, type, 0, options);
}

h5::Dataset open_record_dataset(const h5::File& file, const std::string& name, const RecordLayout& layout) {
  h5::Dataset dataset = h5::h5d_open(file, name);
  h5::Datatype stored = h5::h5d_get_type(dataset);
  h5::Datatype expected = h5::compound_type(layout);
  if (!h5::h5t_equal(stored, expected)) {
    throw CorruptFile("the dataset \"" + name + "\" does not hold records of the expected layout");
  }
  return dataset;
}

std::size_t checked_chunk_bytes(std::uint64_t chunk_records, const RecordLayout& layout,
                                const std::string& name) {
  std::uint64_t bytes = 0;
  if (chunk_records == 0 || __builtin_mul_overflow(chunk_records, layout.record_size, &bytes) ||
      bytes > kMaxChunkBytes) {
    throw CorruptFile("\"" + name + "\" has chunks of " + std::to_string(chunk_records) + " records of " +
                      std::to_string(layout.record_size) + " bytes, which is not a chunk size of this store");
  }
  return static_cast<std::size_t>(bytes);
}

void check_extent_fits(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t file_size,
                       const std::string& name) {
  const h5::ChunkLayout chunks = h5::chunk_layout(dataset);
  if (!chunks.chunked) throw CorruptFile("\"" + name + "\" is not chunked, so it cannot grow");
  const std::uint64_t chunk_bytes = checked_chunk_bytes(chunks.chunk_records, layout, name);
  const std::uint64_t extent = h5::h5d_get_extent(dataset);
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(extent, layout.record_size, &bytes) ||
      bytes / kMaxInflation > file_size + chunk_bytes) {
    throw CorruptFile("\"" + name + "\" claims " + std::to_string(extent) + " records of " +
                      std::to_string(layout.record_size) + " bytes, more than a file of " +
                      std::to_string(file_size) + " bytes can hold");
  }
}

void check_chunks_written(const h5::Dataset& dataset, std::uint64_t first, std::uint64_t count,
                          const std::string& name) {
  if (count == 0) return;
  const h5::ChunkLayout chunks = h5::chunk_layout(dataset);
  if (!chunks.chunked || chunks.chunk_records == 0) return;
  const std::uint64_t extent = h5::h5d_get_extent(dataset);
  if (count > extent || first > extent - count) {
    throw CorruptFile("records " + std::to_string(first) + " to " + std::to_string(first + count) +
                      " lie past the end of \"" + name + "\"");
  }
  for (std::uint64_t start = first - first % chunks.chunk_records; start < first + count;
       start += chunks.chunk_records) {
    if (!h5::h5d_chunk_written(dataset, start)) {
      throw CorruptFile("the chunk of \"" + name + "\" at record " + std::to_string(start) +
                        " lies inside its extent but was never written");
    }
  }
}

void read_records(const h5::Dataset& dataset, const RecordLayout& layout, std::uint64_t first,
                  std::uint64_t count, void* out) {
  if (count == 0) return;
  const h5::ChunkLayout chunks = h5::chunk_layout(dataset);
  if (!chunks.deflate_only) {
    if (chunks.chunked) {
      check_stored_chunks(dataset, chunks, checked_chunk_bytes(chunks.chunk_records, layout, "a dataset"),
                          first, first + count);
    }
    h5::Datatype memory_type = h5::compound_type(layout);
    h5::h5d_read_records(dataset, memory_type, first, count, out);
    return;
  }
  // The records' layout was checked when the dataset was opened, so whole
  // chunks can be read as stored and inflated here: faster than HDF5's own
  // pipeline, which inflates with zlib and converts every record.
  const std::size_t record_size = layout.record_size;
  const std::uint64_t chunk_records = chunks.chunk_records;
  auto* target = static_cast<std::uint8_t*>(out);
  std::vector<std::uint8_t> chunk(checked_chunk_bytes(chunk_records, layout, "a dataset"));
  ZlibDecompressor decompressor;
  const std::uint64_t extent = h5::h5d_get_extent(dataset);
  if (count > extent || first > extent - count) {
    throw CorruptFile("records " + std::to_string(first) + " to " + std::to_string(first + count) +
                      " lie past the end of a dataset of " + std::to_string(extent));
  }
  const std::uint64_t end = first + count;
  for (std::uint64_t start = first - first % chunk_records; start < end; start += chunk_records) {
    load_chunk(dataset, start, chunk, decompressor);
    const std::uint64_t from = std::max(first, start);
    const std::uint64_t to = std::min(end, start + chunk_records);
    std::memcpy(target + (from - first) * record_size, chunk.data() + (from - start) * record_size,
                (to - from) * record_size);
  }
}

}  // namespace tarnwick_vida::storage
