#include "tarnwick_vida/tick_store/tick_file.hpp"

#include <unistd.h>

#include <algorithm>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::ticks {

namespace h5 = storage::h5;

namespace {

// Names earlier versions used while swapping a day in. They start with a
// letter, so they are never read as a date.
const std::string kPartialPrefix = "partial-";
const std::string kReplacedPrefix = "replaced-";

bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

bool is_date_name(const std::string& name) {
  if (name.size() != 8 ||
      !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // A real calendar date: "20241399" or "99999999" must not move the resume point.
  const int year = std::stoi(name.substr(0, 4));
  const int month = std::stoi(name.substr(4, 2));
  const int day = std::stoi(name.substr(6, 2));
  if (year < 1 || month < 1 || month > 12 || day < 1) return false;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

std::uint64_t tick_chunk_records(std::size_t record_size, std::size_t rows) {
  // Level-9 deflate slows as chunks grow; measured on a year of stock ticks
  // (140-byte records), 32 KiB chunks compress 27% faster than 64 KiB ones for
  // 4% more size, and 9% less size than 16 KiB ones.
  const std::uint64_t target =
      std::max<std::uint64_t>(1, (32 * 1024) / std::max<std::size_t>(1, record_size));
  return std::max<std::uint64_t>(1, std::min<std::uint64_t>(target, rows));
}

TickFile::TickFile(const h5::File& file, std::string path, bool writable)
    : file_(file), path_(std::move(path)) {
  if (writable) repair();
}

void TickFile::repair() {
  const std::vector<std::string> names = h5::root_member_names(file_);
  for (const std::string& name : names) {
    if (!starts_with(name, kReplacedPrefix)) continue;
    const std::string date = name.substr(kReplacedPrefix.size());
    // Stopped between the moves: the old day goes back. After them: it goes.
    if (h5::h5l_exists(file_, date)) {
      h5::h5l_delete(file_, name);
    } else {
      h5::h5l_move(file_, name, date);
    }
  }
  for (const std::string& name : names) {
    if (starts_with(name, kPartialPrefix)) h5::h5l_delete(file_, name);
  }
}

std::vector<std::string> TickFile::dates() const {
  std::vector<std::string> dates;
  for (std::string& name : h5::root_member_names(file_)) {
    if (is_date_name(name)) dates.push_back(std::move(name));
  }
  std::sort(dates.begin(), dates.end());
  return dates;
}

bool TickFile::has_leftovers() const {
  for (const std::string& name : h5::root_member_names(file_)) {
    if (starts_with(name, kReplacedPrefix) || starts_with(name, kPartialPrefix)) return true;
  }
  return false;
}

std::optional<std::string> TickFile::latest_date() const {
  std::vector<std::string> stored = dates();
  if (stored.empty()) return std::nullopt;
  return stored.back();
}

void TickFile::step(const char* name) const {
  if (hook_) hook_(name);
}

TickFile::PendingDay TickFile::start_day(const std::string& date, const storage::RecordLayout& layout,
                                         const std::uint8_t* records, std::size_t rows,
                                         storage::CompressionPool& pool) {
  PendingDay day;
  day.date = date;
  day.layout = layout;
  day.rows = rows;
  day.chunk_records = tick_chunk_records(layout.record_size, rows);
  day.chunks = storage::start_compressing(records, rows, layout.record_size, day.chunk_records, pool);
  return day;
}

TickFile::PendingDay TickFile::start_day(const std::string& date, const storage::RecordLayout& layout,
                                         const std::vector<FieldSource>& sources, std::size_t rows,
                                         storage::CompressionPool& pool, const std::string& context,
                                         const std::function<void(std::size_t, std::size_t)>& prepare) {
  PendingDay day;
  day.date = date;
  day.layout = layout;
  day.rows = rows;
  day.chunk_records = tick_chunk_records(layout.record_size, rows);
  // Every chunk may wait: the day's columns are in hand anyway, and the
  // records go straight into the chunks, never into one buffer of the day.
  const std::size_t chunk_count = (rows + day.chunk_records - 1) / day.chunk_records;
  day.chunks = std::make_unique<storage::CompressionBatch>(pool, chunk_count + 1);
  for (std::size_t first = 0; first < rows; first += day.chunk_records) {
    const std::size_t count = std::min<std::size_t>(day.chunk_records, rows - first);
    // Zeros past the last record, as HDF5 pads an edge chunk.
    std::vector<std::uint8_t> chunk(day.chunk_records * layout.record_size, 0);
    if (prepare) prepare(first, count);
    build_tick_records(layout, sources, rows, first, count, chunk.data(), context);
    day.chunks->submit(std::move(chunk));
  }
  return day;
}

bool TickFile::write_day(const std::string& date, const storage::RecordLayout& layout,
                         const std::uint8_t* records, std::size_t rows, storage::CompressionPool& pool) {
  PendingDay day = start_day(date, layout, records, rows, pool);
  return finish_day(day);
}

bool TickFile::stored_as(const PendingDay& day, const std::vector<std::vector<std::uint8_t>>& chunks) const {
  // Chunks are compressed the same way every time, so the same records give
  // the same stored bytes. Anything else (another writer's chunks, damage)
  // counts as different, and the day is written again.
  try {
    h5::Dataset stored = h5::h5d_open(file_, day.date);
    if (h5::h5d_get_extent(stored) != day.rows) return false;
    const h5::ChunkLayout layout = h5::chunk_layout(stored);
    if (!layout.deflate_only || layout.chunk_records != day.chunk_records) return false;
    h5::Datatype type = h5::h5d_get_type(stored);
    if (!h5::h5t_equal(type, h5::compound_type(day.layout))) return false;
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      if (h5::h5d_read_chunk(stored, i * day.chunk_records, bytes) != 0 || bytes != chunks[i]) return false;
    }
    return true;
  } catch (const storage::Hdf5Error&) {
    return false;
  }
}

bool TickFile::finish_day(PendingDay& day) {
  if (h5::h5l_exists(file_, day.date)) {
    std::vector<std::vector<std::uint8_t>> chunks = day.chunks->finish();
    day.chunks.reset();
    if (stored_as(day, chunks)) return false;
    // Deleted first, so the new day can reuse the old one's space.
    step("delete_old");
    h5::h5l_delete(file_, day.date);
    h5::Dataset dataset = storage::create_record_dataset(file_, day.date, day.layout, day.chunk_records);
    storage::write_chunks(dataset, 0, day.chunk_records, day.rows, chunks,
                          [this](const char* name) { step(name); });
    dataset.close();
    return true;
  }
  // A new day: its dataset is made, and its first chunks written, while the
  // pool still compresses the last ones.
  h5::Dataset dataset = storage::create_record_dataset(file_, day.date, day.layout, day.chunk_records);
  step("set_extent");
  h5::h5d_set_extent(dataset, day.rows);
  for (std::uint64_t start = 0; day.chunks->remaining() != 0; start += day.chunk_records) {
    std::vector<std::uint8_t> chunk = day.chunks->next();
    step("write_chunk");
    h5::h5d_write_chunk(dataset, start, chunk);
  }
  day.chunks.reset();
  dataset.close();
  return true;
}

TickDayWriter::TickDayWriter(std::string path, bool exists) : path_(std::move(path)), exists_(exists) {}

void TickDayWriter::add(TickFile::PendingDay day) {
  // Records in hand, before compression: bounds the memory a long catch-up
  // holds, and how much one update of the file writes.
  constexpr std::uint64_t kGroupBytes = 64u << 20;
  bytes_ += static_cast<std::uint64_t>(day.rows) * day.layout.record_size;
  days_.push_back(std::move(day));
  if (bytes_ >= kGroupBytes) flush();
}

void TickDayWriter::flush() {
  if (days_.empty()) return;
  if (exists_) {
    storage::JournaledUpdate update(path_, storage::durability_from_environment(),
                                    storage::lock_wait_from_environment());
    {
      TickFile file(update.file(), path_, true);
      for (TickFile::PendingDay& day : days_) file.finish_day(day);
    }
    update.commit();
  } else {
    storage::remove_stale_temporaries(path_);
    const std::string temporary = storage::temporary_sibling(path_);
    h5::File file = h5::h5f_create_exclusive(temporary);
    try {
      {
        TickFile days(file, temporary, false);
        for (TickFile::PendingDay& day : days_) days.finish_day(day);
      }
      file.close();
      storage::publish(temporary, path_, false);
    } catch (...) {
      file.reset();
      ::unlink(temporary.c_str());
      throw;
    }
    exists_ = true;
  }
  days_.clear();
  bytes_ = 0;
}

}  // namespace tarnwick_vida::ticks
