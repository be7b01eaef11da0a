#include "tarnwick_vida/minbar_store/minute_bar_file.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::minbar {

namespace h5 = storage::h5;
using storage::InvalidInput;

std::uint64_t data_chunk_records(BarKind /*kind*/) {
  // 240 bars (13 KiB of stock bars, 15 KiB of derivative bars): one trading
  // day of stock bars (and of options and index futures), chosen for a file
  // that grows for twenty years and is appended to every evening. A complete
  // day then fills one chunk exactly, so an evening append compresses that
  // chunk once and never reads back and compresses again a partly filled one;
  // with the earlier 256-bar chunks the day straddled a boundary and a job
  // compressed two data chunks. Measured on a 20-year stock history (1.19 M
  // bars, libdeflate level 9, one core) against 256 bars: 0.2% smaller and
  // 1.9% fewer instructions; against 585-bar (32 KiB) chunks 256 was 3% larger
  // and 24% faster. Files written with other chunks keep them.
  return 240;
}

MinuteBarFile::MinuteBarFile(const h5::File& file, std::string path, BarKind kind)
    : file_(file), path_(std::move(path)), kind_(kind) {
  open_datasets();
  if (!index_dataset_.valid()) return;
  // Sizes read from the file are untrusted: bounded by the file's real size
  // before anything is allocated from them.
  const std::uint64_t file_size = storage::file_size(path_);
  storage::check_extent_fits(data_, bar_layout(kind_), file_size, "data");
  storage::check_extent_fits(index_dataset_, index_entry_layout(), file_size, "index");
  data_length_ = h5::h5d_get_extent(data_);
  stored_index_length_ = h5::h5d_get_extent(index_dataset_);

  std::vector<IndexEntry> stored(stored_index_length_);
  storage::read_records(index_dataset_, index_entry_layout(), 0, stored.size(), stored.data());
  std::size_t i = 0;
  for (; i < stored.size(); ++i) {
    const IndexEntry& entry = stored[i];
    if (entry.line_no >= data_length_) break;
    if (i == 0 ? entry.line_no != 0
               : entry.date <= stored[i - 1].date || entry.line_no <= stored[i - 1].line_no) {
      break;
    }
    entries_.push_back(entry);
  }
  const auto past_the_bars = [&](const IndexEntry& entry) { return entry.line_no >= data_length_; };
  if (i < stored.size() &&
      !std::all_of(stored.begin() + static_cast<std::ptrdiff_t>(i), stored.end(), past_the_bars)) {
    const IndexEntry& entry = stored[i];
    damage_ = "index entry " + std::to_string(i) + " (date " + std::to_string(entry.date) + ", row " +
              std::to_string(entry.line_no) + ") " +
              (i == 0 ? std::string("does not start at row 0")
                      : "does not follow entry " + std::to_string(i - 1) + " (date " +
                            std::to_string(stored[i - 1].date) + ", row " +
                            std::to_string(stored[i - 1].line_no) + ")");
  }
}

void MinuteBarFile::open_datasets() {
  if (!h5::h5l_exists(file_, "data")) return;
  data_ = storage::open_record_dataset(file_, "data", bar_layout(kind_));
  if (!h5::h5l_exists(file_, "index")) return;
  index_dataset_ = storage::open_record_dataset(file_, "index", index_entry_layout());
}

void MinuteBarFile::close() {
  index_dataset_.close();
  data_.close();
}

namespace {

/// The datetime of one stored bar (the first field of both bar layouts).
std::int64_t stored_datetime(const h5::Dataset& data, const storage::RecordLayout& layout,
                             std::uint64_t row) {
  std::vector<std::uint8_t> record(layout.record_size);
  storage::read_records(data, layout, row, 1, record.data());
  std::int64_t value;
  std::memcpy(&value, record.data(), sizeof value);
  return value;
}

/// The first row in [low, high) whose bar is at or after `datetime`, or
/// `high`: "data" is in time order, so a binary search over single records
/// finds it reading a handful of chunks.
std::uint64_t first_row_at_or_after(const h5::Dataset& data, const storage::RecordLayout& layout,
                                    std::uint64_t low, std::uint64_t high, std::int64_t datetime) {
  while (low < high) {
    const std::uint64_t middle = low + (high - low) / 2;
    if (stored_datetime(data, layout, middle) < datetime) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

namespace {

/// True when stored row `row` holds exactly the bytes of `record`.
bool stored_record_equals(const h5::Dataset& data, const storage::RecordLayout& layout, std::uint64_t row,
                          const std::uint8_t* record) {
  std::vector<std::uint8_t> stored(layout.record_size);
  storage::read_records(data, layout, row, 1, stored.data());
  return std::memcmp(stored.data(), record, layout.record_size) == 0;
}

}  // namespace

AppendPlan plan_append(MinuteBarFile& file, const BatchStart& batch, const std::string& instrument) {
  const storage::RecordLayout& layout = bar_layout(file.kind_);
  const std::size_t record_size = layout.record_size;
  const IndexEntry last = file.index().back();
  std::int64_t first_datetime = 0;
  std::memcpy(&first_datetime, batch.records, sizeof first_datetime);

  // The stored rows from `first_row` to the end, read once.
  std::uint64_t first_row = 0;
  std::vector<std::uint8_t> stored;
  auto read_from = [&](std::uint64_t row) {
    first_row = row;
    storage::check_chunks_written(file.data_, first_row, file.data_length() - first_row, "data");
    stored.resize((file.data_length() - first_row) * record_size);
    storage::read_records(file.data_, layout, first_row, file.data_length() - first_row, stored.data());
  };
  auto stored_record = [&](std::uint64_t row) { return stored.data() + (row - first_row) * record_size; };
  auto datetime_at = [&](std::uint64_t row) {
    std::int64_t value;
    std::memcpy(&value, stored_record(row), sizeof value);
    return value;
  };

  AppendPlan plan;
  if (batch.first_date == last.date) {
    // The batch starts with the last stored date, fetched again. Its bars
    // resume at the first stored bar at or after the batch's first bar, found
    // by timestamp: the last entry names that row in files of the first-bar
    // rule, but files whose appended entries follow another rule (the
    // previous entry's row + 1, say) name an earlier one.
    std::uint64_t resume = last.line_no;
    const bool entry_is_resume_row =
        stored_datetime(file.data_, layout, last.line_no) >= first_datetime &&
        (last.line_no == 0 || stored_datetime(file.data_, layout, last.line_no - 1) < first_datetime);
    if (!entry_is_resume_row) {
      resume = first_row_at_or_after(file.data_, layout, 0, file.data_length(), first_datetime);
    }
    if (resume > last.line_no &&
        (resume >= file.data_length() || !stored_record_equals(file.data_, layout, resume, batch.records))) {
      // Either the index follows another rule and the date's first bar
      // changed, or the service now leaves out bars it gave before. Which
      // stored rows are that date's cannot be told apart: nothing is cut.
      throw InvalidInput(instrument + ": the service's bars of trading date " + std::to_string(last.date) +
                         " now start at datetime " + std::to_string(first_datetime) +
                         ", after the stored bar that date's index entry names (row " +
                         std::to_string(last.line_no) +
                         ") and not at a stored bar; nothing was written (repair the index if verify names "
                         "another index rule)");
    }
    if (resume < last.line_no) {
      // Under any rule the date's entry names none of the earlier dates' bars;
      // a batch whose first bar lies among them overlaps what is stored.
      throw InvalidInput(instrument + ": the service's bars of trading date " + std::to_string(last.date) +
                         " start at datetime " + std::to_string(first_datetime) +
                         ", not after the stored bars of the dates before it");
    }
    read_from(resume > 0 ? resume - 1 : 0);
    // Bars the file holds exactly as fetched stay; the first difference and
    // everything after it is written again.
    std::uint64_t same = 0;
    while (same < batch.rows && resume + same < file.data_length() &&
           std::memcmp(stored_record(resume + same), batch.records + same * record_size, record_size) == 0) {
      ++same;
    }
    plan.keep_rows = resume + same;
    plan.skip_batch_rows = same;
    plan.row_offset = resume;
    if (resume == last.line_no) {
      plan.keep_entries = file.index().size();
      plan.drop_first_entry = true;
    } else {
      // The stored entry of that date is written again, naming its first bar;
      // the earlier entries stay as they are.
      plan.keep_entries = file.index().size() - 1;
    }
  } else if (batch.first_date > last.date) {
    // Keep the last date's bars: the rows from its first bar on that keep
    // ascending and come before the batch. What follows was never committed.
    read_from(last.line_no > 0 ? last.line_no - 1 : 0);
    std::uint64_t row = last.line_no;
    std::int64_t previous =
        last.line_no > 0 ? datetime_at(last.line_no - 1) : std::numeric_limits<std::int64_t>::min();
    while (row < file.data_length() && datetime_at(row) > previous && datetime_at(row) < first_datetime) {
      previous = datetime_at(row);
      ++row;
    }
    // Rows cut here must be a stopped append's copy of the batch's first bars;
    // anything else is stored data the batch would overwrite.
    const std::uint64_t cut = file.data_length() - row;
    if (cut > 0 && (cut > batch.rows || std::memcmp(stored_record(row), batch.records,
                                                    static_cast<std::size_t>(cut) * record_size) != 0)) {
      throw InvalidInput(instrument + ": the service's bars of trading date " +
                         std::to_string(batch.first_date) + " start at datetime " +
                         std::to_string(first_datetime) + ", among the " + std::to_string(cut) +
                         " stored bars from row " + std::to_string(row) + " on; nothing was written");
    }
    plan.keep_rows = row;
    plan.row_offset = row;
    // A last date left with no bars at all loses its entry too.
    plan.keep_entries = row > last.line_no ? file.index().size() : file.index().size() - 1;
  } else {
    throw InvalidInput(instrument + ": the service's bars start at trading date " +
                       std::to_string(batch.first_date) + ", before the last stored trading date " +
                       std::to_string(last.date));
  }
  const std::uint64_t kept_before_batch = plan.keep_rows - plan.skip_batch_rows;
  if (kept_before_batch > 0 && kept_before_batch > first_row &&
      datetime_at(kept_before_batch - 1) >= first_datetime) {
    throw InvalidInput(instrument + ": the service's bars start at datetime " +
                       std::to_string(first_datetime) + ", not after the stored bar " +
                       std::to_string(datetime_at(kept_before_batch - 1)));
  }
  return plan;
}

namespace {

/// Raw chunks a new file's build lets wait for compression. The job's thread
/// fetches and converts in bursts (a slice of bars at a time, with the GIL),
/// so the pool needs about 0.1 s of work queued to stay busy meanwhile: 2 MiB
/// (156 stock chunks) against the few per thread an append queues.
std::size_t build_queue_chunks(BarKind kind) {
  constexpr std::size_t kQueueBytes = 2u << 20;
  return std::max<std::size_t>(1, kQueueBytes / (data_chunk_records(kind) * bar_layout(kind).record_size));
}

}  // namespace

MinuteBarWriter::MinuteBarWriter(const std::string& final_path, BarKind kind, storage::CompressionPool& pool,
                                 bool replace)
    : kind_(kind), pool_(pool), final_path_(final_path), replace_(replace) {
  // Built in memory and written out whole: a failure leaves no file at all.
  own_file_ = h5::h5f_create_in_memory(final_path_);
  own_data_ = storage::create_record_dataset(own_file_, "data", bar_layout(kind_), data_chunk_records(kind_));
  data_append_ = std::make_unique<storage::ChunkedAppend>(own_data_, bar_layout(kind_), 0, pool_,
                                                          build_queue_chunks(kind_));
}

MinuteBarWriter::MinuteBarWriter(MinuteBarFile& file, const AppendPlan& plan, storage::CompressionPool& pool)
    : kind_(file.kind_), pool_(pool), plan_(plan), existing_(&file) {
  data_append_ =
      std::make_unique<storage::ChunkedAppend>(file.data_, bar_layout(kind_), plan.keep_rows, pool_);
}

MinuteBarWriter::~MinuteBarWriter() { data_append_.reset(); }

void MinuteBarWriter::step(const char* name) const {
  if (hook_) hook_(name);
}

void MinuteBarWriter::add(const void* records, std::size_t count) {
  const auto* bytes = static_cast<const std::uint8_t*>(records);
  if (rows_seen_ < plan_.skip_batch_rows) {
    const std::uint64_t skipped = std::min<std::uint64_t>(count, plan_.skip_batch_rows - rows_seen_);
    rows_seen_ += skipped;
    bytes += skipped * bar_layout(kind_).record_size;
    count -= skipped;
  }
  rows_seen_ += count;
  data_append_->add(bytes, count);
}

void MinuteBarWriter::commit(const std::vector<IndexEntry>& batch_index) {
  std::vector<IndexEntry> entries;
  entries.reserve(batch_index.size());
  for (std::size_t i = plan_.drop_first_entry ? 1 : 0; i < batch_index.size(); ++i) {
    const std::uint64_t row = plan_.row_offset + batch_index[i].line_no;
    if (row > std::numeric_limits<std::uint32_t>::max()) {
      throw InvalidInput("the file would hold more bars than an index entry can locate");
    }
    entries.push_back(IndexEntry{batch_index[i].date, static_cast<std::uint32_t>(row)});
  }
  // A batch the file already holds in full (a day fetched again, nothing
  // after it) leaves the file untouched.
  if (existing_ != nullptr && data_append_->added() == 0 && entries.empty() &&
      plan_.keep_rows == existing_->data_length() && plan_.keep_entries == existing_->stored_index_length()) {
    committed_ = true;
    return;
  }

  auto data_steps = [this](const char* name) { step(std::string("data.").append(name).c_str()); };
  auto index_steps = [this](const char* name) { step(std::string("index.").append(name).c_str()); };

  h5::Dataset created_index;
  const h5::Dataset* index_dataset = nullptr;
  if (existing_ != nullptr) {
    index_dataset = &existing_->index_dataset_;
  } else {
    created_index =
        storage::create_record_dataset(own_file_, "index", index_entry_layout(), kIndexChunkRecords);
    index_dataset = &created_index;
  }
  storage::ChunkedAppend index_append(*index_dataset, index_entry_layout(), plan_.keep_entries, pool_);
  index_append.add(entries.data(), entries.size());

  data_append_->finish_compression();
  index_append.finish_compression();
  data_append_->commit(data_steps);
  data_append_.reset();
  index_append.commit(index_steps);

  if (existing_ == nullptr) {
    created_index.close();
    own_data_.close();
    // Written out from where the in-memory file keeps it: a copy of a
    // twenty-year file would be the build's largest allocation.
    const h5::MemoryImage image = h5::h5f_memory_image(own_file_);
    std::vector<std::uint8_t> copy;
    if (image.head.empty()) copy = h5::h5f_get_file_image(own_file_);
    step("publish");
    if (image.head.empty()) {
      storage::write_file_atomically(final_path_, copy, replace_);
    } else {
      storage::write_file_atomically(
          final_path_, {{image.head.data(), image.head.size()}, {image.rest, image.rest_size}}, replace_);
    }
    own_file_.close();
  }
  committed_ = true;
}

}  // namespace tarnwick_vida::minbar
