// An instrument's tick file: one dataset per trading date, named "%Y%m%d".
//
// Days are written into a file that is either new (built under a temporary
// name and renamed into place) or updated through a journaled update, so a
// day replaced is simply deleted and written again: the update happens whole
// or not at all. A day fetched again exactly as stored is not written.
// Files of earlier versions may hold a day moved aside under a temporary
// name by a run that was killed; opening such a file for writing puts it back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/chunked_dataset.hpp"
#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"
#include "tarnwick_vida/storage/record_layout.hpp"
#include "tarnwick_vida/tick_store/tick_records.hpp"

namespace tarnwick_vida::ticks {

/// True for the names of stored days: eight digits that form a calendar date.
bool is_date_name(const std::string& name);

/// Records a day's dataset is chunked by: about 32 KiB, never more than the day holds.
std::uint64_t tick_chunk_records(std::size_t record_size, std::size_t rows);

class TickFile {
 public:
  /// The days of the open `file`, which stays open while this lives; `path`
  /// names it in messages. A `writable` file gets leftovers of earlier
  /// versions put right.
  TickFile(const storage::h5::File& file, std::string path, bool writable);
  TickFile(const TickFile&) = delete;
  TickFile& operator=(const TickFile&) = delete;

  /// The greatest stored date name; names that are not dates are ignored.
  std::optional<std::string> latest_date() const;
  /// Stored date names, ascending.
  std::vector<std::string> dates() const;
  /// True when a run of an earlier version left a day under a temporary name.
  bool has_leftovers() const;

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
  /// The same from the day's columns: records are built a chunk at a time
  /// (build_tick_records) and each chunk is compressed as soon as it is built.
  /// `prepare`, when given, fills rows [first, first + count) of the sources
  /// just before their chunk is built. A value that cannot fill its field, or
  /// a failing `prepare`, throws before the day exists.
  static PendingDay start_day(const std::string& date, const storage::RecordLayout& layout,
                              const std::vector<FieldSource>& sources, std::size_t rows,
                              storage::CompressionPool& pool, const std::string& context,
                              const std::function<void(std::size_t first, std::size_t count)>& prepare = {});
  /// Stores a started day as the dataset of its date. A stored day that
  /// differs is replaced; one stored exactly so is left alone. Returns
  /// whether the file changed.
  bool finish_day(PendingDay& day);

  /// Stores `rows` records of `layout` as the dataset `date`, as finish_day().
  bool write_day(const std::string& date, const storage::RecordLayout& layout, const std::uint8_t* records,
                 std::size_t rows, storage::CompressionPool& pool);

  /// Test seam: called before each write step ("delete_old", "set_extent",
  /// "write_chunk").
  void set_write_step_hook(storage::WriteStepHook hook) { hook_ = std::move(hook); }

 private:
  void repair();
  bool stored_as(const PendingDay& day, const std::vector<std::vector<std::uint8_t>>& chunks) const;
  void step(const char* name) const;

  const storage::h5::File& file_;
  std::string path_;
  storage::WriteStepHook hook_;
};

/// Stores days into the tick file at `path` a group at a time. A new file is
/// built under a temporary name and renamed into place when its first group
/// is whole; an existing one is changed through a journaled update, holding
/// its lock only while it writes.
class TickDayWriter {
 public:
  TickDayWriter(std::string path, bool exists);

  /// Adds a started day; stores the group once it has grown large.
  void add(TickFile::PendingDay day);
  /// Stores every day added so far.
  void flush();

 private:
  std::string path_;
  bool exists_;
  std::vector<TickFile::PendingDay> days_;
  std::uint64_t bytes_ = 0;
};

}  // namespace tarnwick_vida::ticks
