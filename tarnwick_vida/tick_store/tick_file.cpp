#include "tarnwick_vida/tick_store/tick_file.hpp"

#include <algorithm>

#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::ticks {

namespace h5 = storage::h5;

namespace {

// Temporary names start with a letter, so they are never read as a date.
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

TickFile::TickFile(std::string path) : path_(std::move(path)), space_(path_) {
  if (!storage::file_exists(path_)) return;
  file_ = h5::h5f_open(path_, true);
  repair();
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
  if (!file_.valid()) return dates;
  for (std::string& name : h5::root_member_names(file_)) {
    if (is_date_name(name)) dates.push_back(std::move(name));
  }
  std::sort(dates.begin(), dates.end());
  return dates;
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

void TickFile::write_day(const std::string& date, const storage::RecordLayout& layout,
                         const std::uint8_t* records, std::size_t rows, storage::CompressionPool& pool) {
  PendingDay day = start_day(date, layout, records, rows, pool);
  finish_day(day);
}

void TickFile::finish_day(PendingDay& day) {
  const std::string& date = day.date;
  const storage::RecordLayout& layout = day.layout;
  const std::size_t rows = day.rows;
  const std::uint64_t chunk_records = day.chunk_records;
  std::vector<std::vector<std::uint8_t>> chunks = day.chunks->finish();
  day.chunks.reset();
  std::uint64_t bytes = 0;
  for (const auto& chunk : chunks) bytes += chunk.size();

  // Room for the whole day before anything is written: a full disk stops it
  // here. close() gives back what was not used.
  step("reserve");
  if (!file_.valid()) file_ = h5::h5f_create_exclusive(path_);
  space_.reserve(file_, bytes);

  const std::string partial = kPartialPrefix + date;
  const std::string replaced = kReplacedPrefix + date;
  if (h5::h5l_exists(file_, partial)) h5::h5l_delete(file_, partial);
  {
    h5::Dataset dataset = storage::create_record_dataset(file_, partial, layout, chunk_records);
    storage::write_chunks(dataset, 0, chunk_records, rows, chunks, [this](const char* name) { step(name); });
    dataset.close();
  }
  step("flush");
  h5::h5f_flush(file_);

  const bool replacing = h5::h5l_exists(file_, date);
  if (replacing) {
    step("move_aside");
    h5::h5l_move(file_, date, replaced);
  }
  try {
    step("move_in");
    h5::h5l_move(file_, partial, date);
  } catch (...) {
    if (replacing) h5::h5l_move(file_, replaced, date);
    throw;
  }
  if (replacing) {
    step("delete_old");
    h5::h5l_delete(file_, replaced);
    // The old day's space is free now: the next day may be written there, so
    // the file must no longer point at it on disk before that.
    h5::h5f_flush(file_);
  }
}

TickFile::~TickFile() { space_.release(file_); }

void TickFile::close() { space_.close(file_); }

}  // namespace tarnwick_vida::ticks
