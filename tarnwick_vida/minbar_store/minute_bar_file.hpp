// An instrument's minute-bar file: "data" (bar records) and "index" (one
// entry per trading date: the date and the row of its first bar in "data").
//
// An append changes the file in place through a journaled update
// (storage/journaled_file.hpp), so it happens whole or not at all. Files
// written before the journal existed may still hold rows after the last
// entry's date that no entry covers (an append killed between "data" and
// "index"); the next append cuts them before it writes.
// A new file is built in memory, written under a temporary name next to its
// final one and renamed into place when it is whole.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_vida/minbar_store/record_layouts.hpp"
#include "tarnwick_vida/storage/chunked_dataset.hpp"
#include "tarnwick_vida/storage/compression_pool.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"

namespace tarnwick_vida::minbar {

/// Chunk length of "data" in new files, in records.
std::uint64_t data_chunk_records(BarKind kind);
/// Chunk length of "index" in new files, in entries.
constexpr std::uint64_t kIndexChunkRecords = 512;

/// Which stored rows and entries an append keeps, and where the batch goes.
struct AppendPlan {
  std::uint64_t keep_rows = 0;     // rows of "data" kept
  std::uint64_t keep_entries = 0;  // entries of "index" kept
  // Leading batch rows that the file already holds exactly as they are: they
  // are kept, not written again.
  std::uint64_t skip_batch_rows = 0;
  // The file row of the batch's row 0.
  std::uint64_t row_offset = 0;
  // The batch's first entry is the stored last entry (the batch starts with
  // the last stored trading date).
  bool drop_first_entry = false;
};

/// The first rows of a fetched batch, converted to records.
struct BatchStart {
  std::int32_t first_date = 0;
  const std::uint8_t* records = nullptr;
  std::size_t rows = 0;
};

/// The datasets of an open minute-bar file, with its usable index read.
class MinuteBarFile {
 public:
  /// `file` stays open while this lives; `path` names it in messages.
  MinuteBarFile(const storage::h5::File& file, std::string path, BarKind kind);
  MinuteBarFile(const MinuteBarFile&) = delete;
  MinuteBarFile& operator=(const MinuteBarFile&) = delete;

  /// True when the file has both datasets and an index that locates at least
  /// one trading date. A file that is not extendable is rebuilt from the start.
  bool extendable() const { return !entries_.empty(); }
  /// The entries that form a consistent prefix of the stored index: dates and
  /// rows strictly ascending, the first at row 0, every row inside "data".
  const std::vector<IndexEntry>& index() const { return entries_; }
  /// What is wrong with the stored index beyond that prefix, when something
  /// is: entries out of order or before row 0. Entries past the bars at its
  /// end are not damage: earlier versions left them when stopped mid-append.
  const std::string& damage() const { return damage_; }
  std::uint64_t data_length() const { return data_length_; }
  std::uint64_t stored_index_length() const { return stored_index_length_; }
  const std::string& path() const { return path_; }

  /// Closes the datasets, reporting a failure.
  void close();

 private:
  friend class MinuteBarWriter;
  void open_datasets();
  friend AppendPlan plan_append(MinuteBarFile& file, const BatchStart& batch, const std::string& instrument);

  const storage::h5::File& file_;
  std::string path_;
  BarKind kind_;
  storage::h5::Dataset data_;
  storage::h5::Dataset index_dataset_;
  std::vector<IndexEntry> entries_;
  std::uint64_t data_length_ = 0;
  std::uint64_t stored_index_length_ = 0;
  std::string damage_;
};

/// Works out where a batch goes in `file`:
/// - a batch that starts with the last stored trading date replaces that
///   date's bars, except for the leading ones the file already holds as they
///   are (a complete day fetched again is not written again). Its bars resume
///   at the first stored bar at or after the batch's first one, found by
///   timestamp, so files whose appended entries follow another line_no rule
///   are extended too: the entries from that date on name first bars, the
///   earlier ones stay as they are;
/// - otherwise the last date's bars stay, and any rows after them that no
///   entry covers (left by an interrupted append) are cut.
/// Throws InvalidInput for a batch that starts before the stored bars end.
AppendPlan plan_append(MinuteBarFile& file, const BatchStart& batch, const std::string& instrument);

/// Writes one batch of bars and its index, to a new file or to an existing one.
class MinuteBarWriter {
 public:
  /// Builds a new file for `final_path` in memory; commit() puts it in place,
  /// over an existing file only when `replace` (a file that cannot be extended).
  MinuteBarWriter(const std::string& final_path, BarKind kind, storage::CompressionPool& pool,
                  bool replace = false);
  /// Appends to `file` after the rows and entries that `plan` keeps.
  MinuteBarWriter(MinuteBarFile& file, const AppendPlan& plan, storage::CompressionPool& pool);
  MinuteBarWriter(const MinuteBarWriter&) = delete;
  MinuteBarWriter& operator=(const MinuteBarWriter&) = delete;
  ~MinuteBarWriter();

  /// Adds the batch's packed bar records, in order; they are compressed as
  /// they come. The plan's leading rows that the file already holds are
  /// passed over.
  void add(const void* records, std::size_t count);
  /// Writes "data", then the index entries (rows counted within the batch);
  /// a new file is then moved into place. An append is done once its
  /// journaled update commits.
  void commit(const std::vector<IndexEntry>& batch_index);

  /// Test seam: called before each write step ("data.set_extent",
  /// "data.write_chunk", "index.set_extent", "index.write_chunk", "publish").
  void set_write_step_hook(storage::WriteStepHook hook) { hook_ = std::move(hook); }

 private:
  void step(const char* name) const;

  BarKind kind_;
  storage::CompressionPool& pool_;
  AppendPlan plan_;
  std::uint64_t rows_seen_ = 0;
  // A new file, built in memory.
  std::string final_path_;
  bool replace_ = false;
  storage::h5::File own_file_;
  storage::h5::Dataset own_data_;
  // An append.
  MinuteBarFile* existing_ = nullptr;

  std::unique_ptr<storage::ChunkedAppend> data_append_;
  storage::WriteStepHook hook_;
  bool committed_ = false;
};

}  // namespace tarnwick_vida::minbar
