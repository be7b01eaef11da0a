// An instrument's tick file: one dataset per trading date, named "%Y%m%d".
//
// A day is written whole under a temporary name, then swapped in: the old
// dataset is first moved aside, the new one moved to the date's name, and the
// old one deleted. A failure between the moves is rolled back at once, and
// what a killed run leaves is put right when the file is next opened, so the
// date's name always ends up holding the old day or the new one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/chunked_dataset.hpp"
#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/file_space.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"
#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::ticks {

/// True for the names of stored days: eight digits that form a calendar date.
bool is_date_name(const std::string& name);

/// Records a day's dataset is chunked by: about 32 KiB, never more than the day holds.
std::uint64_t tick_chunk_records(std::size_t record_size, std::size_t rows);

class TickFile {
 public:
  /// Opens `path` when it exists and repairs what an interrupted run left;
  /// a missing file is created by the first write_day().
  explicit TickFile(std::string path);
  TickFile(const TickFile&) = delete;
  TickFile& operator=(const TickFile&) = delete;
  /// Closes on every way out, giving back room made for writes that did not come.
  ~TickFile();

  /// The greatest stored date name; names that are not dates are ignored.
  std::optional<std::string> latest_date() const;
  /// Stored date names, ascending.
  std::vector<std::string> dates() const;

  /// A day whose chunks are being compressed, not yet written.
  struct PendingDay {
    std::string date;
    storage::RecordLayout layout;
    std::size_t rows = 0;
    std::uint64_t chunk_records = 0;
    std::unique_ptr<storage::CompressionBatch> chunks;
  };

  /// Starts compressing a day on the pool and returns at once, so the caller
  /// can prepare the next day meanwhile. Touches no file.
  static PendingDay start_day(const std::string& date, const storage::RecordLayout& layout,
                              const std::uint8_t* records, std::size_t rows, storage::CompressionPool& pool);
  /// Stores a started day as the dataset of its date, replacing it.
  void finish_day(PendingDay& day);

  /// Stores `rows` records of `layout` as the dataset `date`, replacing it.
  void write_day(const std::string& date, const storage::RecordLayout& layout, const std::uint8_t* records,
                 std::size_t rows, storage::CompressionPool& pool);

  /// Closes the file and gives back the unused part of the room made for writing.
  void close();

  /// Test seam: called before each write step ("reserve", "set_extent",
  /// "write_chunk", "flush", "move_aside", "move_in", "delete_old").
  void set_write_step_hook(storage::WriteStepHook hook) { hook_ = std::move(hook); }

 private:
  void repair();
  void step(const char* name) const;

  std::string path_;
  storage::h5::File file_;
  storage::WriteStepHook hook_;
  storage::ReservedFile space_;
};

}  // namespace tarnwick_vida::ticks
