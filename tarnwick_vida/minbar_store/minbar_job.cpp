// _append_h5: brings one instrument's minute-bar file up to date.
//
// The client's table is taken apart into NumPy columns; the engine's
// conversions are called once per bar (dates once per date) on the job's thread while the core
// compresses finished chunks on its pool; HDF5 is written with the GIL released.
// A new file's history comes a year at a time, the next year fetched on a
// thread of its own while the job converts the current one.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "tarnwick_vida/bundle/job_files.hpp"
#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/bundle/python_glue.hpp"
#include "tarnwick_vida/minbar_store/bar_batch.hpp"
#include "tarnwick_vida/minbar_store/minute_bar_file.hpp"
#include "tarnwick_vida/outside/client_table.hpp"
#include "tarnwick_vida/outside/engine_calls.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::bundle {

namespace {

using minbar::BarKind;
using outside::ClientTable;
using outside::IntegerFunction;

constexpr std::size_t kBlockRows = 4096;
// A job that waits this long for the next slice's table is held up by the
// client, not by its own work: the compression queue runs dry in about as long.
constexpr std::chrono::milliseconds kLongWait{20};
// The most years one call of a sliced fetch covers: the table of each is held
// twice over (the one converted, the one fetched meanwhile).
constexpr std::size_t kMaxYears = 2;

struct Category {
  BarKind kind;
  const char* directory;
};

/// The store's place for an instrument type; NotImplementedError without a
/// message for a type that has none.
Category category_of(py::handle module, py::handle type) {
  const int equity = PySequence_Contains(global(module, "EQUITIES_INS_TYPE").ptr(), type.ptr());
  if (equity < 0) throw py::error_already_set();
  if (equity == 1) return {BarKind::equity, "equities"};
  py::object instrument_type = global(module, "INSTRUMENT_TYPE");
  if (type.equal(instrument_type.attr("FUTURE"))) return {BarKind::derivative, "future"};
  if (type.equal(instrument_type.attr("OPTION"))) return {BarKind::derivative, "option"};
  PyErr_SetNone(PyExc_NotImplementedError);
  throw py::error_already_set();
}

/// What a slice of a sliced fetch hands to the next one: the bars of its last
/// trading date, which the next slice fetches again, with what the engine
/// returned for them, so that no value is converted twice.
struct SliceCarry {
  std::vector<std::int64_t> stamps;     // the rows' timestamps (ns)
  std::vector<std::int64_t> datetimes;  // convert_dt_to_int of each
  outside::LastCall date_call;          // the trading date's conversion
  std::int32_t date = 0;                // its index date
};

/// One fetched batch, converted block by block.
class BarSource {
 public:
  /// `carry`: the bars the previous slice held back, which this batch
  /// should start with; `record_datetimes` keeps every row's datetime number
  /// for carry().
  BarSource(py::handle module, py::object frame, BarKind kind, const std::string& instrument,
            SliceCarry* carry = nullptr, bool record_datetimes = false)
      : table_(std::move(frame), instrument), kind_(kind), carry_(carry) {
    const std::int64_t* stamps = table_.timestamps();  // checks them before any column is taken
    if (carry_ != nullptr) {
      last_date_call_ = carry_->date_call;
      while (carried_ < carry_->stamps.size() && carried_ < table_.rows() &&
             stamps[carried_] == carry_->stamps[carried_]) {
        ++carried_;
      }
    }
    if (record_datetimes) all_datetimes_.resize(table_.rows());
    minbar::BarColumns columns{table_.numeric_column("open"),
                               table_.numeric_column("high"),
                               table_.numeric_column("low"),
                               table_.numeric_column("close"),
                               table_.numeric_column("volume"),
                               table_.numeric_column("total_turnover"),
                               std::nullopt};
    if (kind_ == BarKind::derivative) columns.open_interest = table_.numeric_column("open_interest");
    builder_ =
        std::make_unique<minbar::BarBatchBuilder>(kind_, std::move(columns), table_.rows(), instrument);

    convert_dt_to_int_ =
        IntegerFunction{global(module, "convert_dt_to_int"), "convert_dt_to_int",
                        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
    date_to_number_ =
        IntegerFunction{global(module, "date_to_number"), "date_to_number",
                        std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
    // A trading_date column, when there is one, wins over the calendar date.
    has_trading_dates_ = table_.has_column("trading_date");
    if (has_trading_dates_) trading_dates_ = table_.column_for_calls("trading_date", trading_dates_are_ns_);
  }

  std::size_t rows() const { return table_.rows(); }
  const minbar::BarBatchBuilder& builder() const { return *builder_; }

  /// Converts rows [first, first + count) into `records`.
  void convert(std::size_t first, std::size_t count, std::vector<std::uint8_t>& records) {
    datetimes_.resize(count);
    dates_.resize(count);
    dates32_.resize(count);
    const std::int64_t* stamps = table_.timestamps();
    // Rows the previous slice converted already: their numbers come along.
    std::size_t known = 0;
    while (first + known < carried_ && known < count) {
      datetimes_[known] = carry_->datetimes[first + known];
      ++known;
    }
    outside::call_per_timestamp(stamps, first + known, count - known, {convert_dt_to_int_},
                                {datetimes_.data() + known}, table_.instrument(), "timestamp");
    if (!all_datetimes_.empty()) {
      std::copy(datetimes_.begin(), datetimes_.end(),
                all_datetimes_.begin() + static_cast<std::ptrdiff_t>(first));
    }
    // Trading dates repeat for every bar of their day: one call per date.
    if (has_trading_dates_) {
      outside::call_per_value(trading_dates_, trading_dates_are_ns_, first, count, date_to_number_,
                              dates_.data(), table_.instrument(), "trading_date", last_date_call_);
    } else {
      outside::call_per_date(stamps, first, count, date_to_number_, dates_.data(), table_.instrument(),
                             "timestamp", last_date_call_);
    }
    for (std::size_t i = 0; i < count; ++i) dates32_[i] = static_cast<std::int32_t>(dates_[i]);
    records.resize(count * builder_->record_size());
    builder_->convert(first, count, datetimes_.data(), dates32_.data(), records.data());
  }

  std::int32_t first_date() const { return dates32_.front(); }
  /// Leading rows whose timestamps are those the carry holds.
  std::size_t carried_rows() const { return carried_; }
  /// The converted rows from `first` on, for the next slice (needs
  /// `record_datetimes`).
  SliceCarry carry(std::size_t first, std::int32_t date) {
    const std::int64_t* stamps = table_.timestamps();
    const auto from = static_cast<std::ptrdiff_t>(first);
    return SliceCarry{std::vector<std::int64_t>(stamps + first, stamps + table_.rows()),
                      std::vector<std::int64_t>(all_datetimes_.begin() + from, all_datetimes_.end()),
                      last_date_call_, date};
  }
  /// What the client takes as the start date that fetches row `row`'s trading
  /// date again: the trading_date value itself, or the calendar date of the
  /// bar (YYYYMMDD) when the table has none or holds datetimes.
  py::object trading_date_for_client(std::size_t row) {
    std::int64_t nanoseconds = table_.timestamps()[row];
    if (has_trading_dates_) {
      if (!trading_dates_are_ns_) {
        return py::reinterpret_borrow<py::object>(static_cast<PyObject* const*>(trading_dates_.data())[row]);
      }
      nanoseconds = static_cast<const std::int64_t*>(trading_dates_.data())[row];
    }
    py::object moment = outside::naive_datetime(nanoseconds);
    return py::int_(moment.attr("year").cast<int>() * 10000 + moment.attr("month").cast<int>() * 100 +
                    moment.attr("day").cast<int>());
  }

 private:
  ClientTable table_;
  BarKind kind_;
  std::unique_ptr<minbar::BarBatchBuilder> builder_;
  IntegerFunction convert_dt_to_int_;
  IntegerFunction date_to_number_;
  bool has_trading_dates_ = false;
  bool trading_dates_are_ns_ = false;
  py::array trading_dates_;
  outside::LastCall last_date_call_;
  std::vector<std::int64_t> datetimes_;
  std::vector<std::int64_t> dates_;
  std::vector<std::int32_t> dates32_;
  SliceCarry* carry_ = nullptr;
  std::size_t carried_ = 0;
  std::vector<std::int64_t> all_datetimes_;
};

py::object fetch_bars_with(py::handle get_price, py::handle order_book_id, py::handle start_date,
                           py::handle end_date) {
  py::object frame =
      get_price(order_book_id, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                py::arg("frequency") = "1m", py::arg("adjust_type") = "none", py::arg("expect_df") = true);
  if (frame.is_none() || py::bool_(frame.attr("empty"))) return py::none();
  return frame;
}

py::object fetch_bars(py::handle module, const JobArguments& job, py::handle start_date,
                      py::handle end_date) {
  return fetch_bars_with(global(module, "velquo").attr("get_price"), job.order_book_id, start_date, end_date);
}

/// The next slice's table, fetched on a thread of its own while the job
/// converts the current one: a client that waits on the network releases the
/// GIL, so the wait costs the build nothing. The call cannot be cut short, so
/// every way out of its owner waits for it first (at most one call's time,
/// the GIL released meanwhile): no call of this job outlives it, and a stop
/// (Ctrl-C, SIGTERM) is answered once it has returned, at the job's next check.
/// What the call raises is raised by take(), as a call made there would.
class Prefetch {
 public:
  Prefetch(py::handle module, const JobArguments& job, py::object start, py::object end)
      : get_price_(global(module, "velquo").attr("get_price")),
        order_book_id_(job.order_book_id),
        start_(std::move(start)),
        end_(std::move(end)) {
    try {
      thread_ = std::thread([this] {
        py::gil_scoped_acquire locked;
        try {
          frame_ = fetch_bars_with(get_price_, order_book_id_, start_, end_);
        } catch (...) {
          error_ = std::current_exception();
        }
      });
      started_ = true;
    } catch (const std::system_error&) {
      // No thread to spare: take() makes the call itself.
    }
  }
  Prefetch(const Prefetch&) = delete;
  Prefetch& operator=(const Prefetch&) = delete;
  ~Prefetch() { wait(); }

  /// True when this is the call a fetch from `start` to `end` would make.
  bool fetches(py::handle start, py::handle end) const { return start_.equal(start) && end_.equal(end); }

  /// The table (None when there are no bars), or what the call raised.
  py::object take() {
    if (!started_) return fetch_bars_with(get_price_, order_book_id_, start_, end_);
    wait();
    if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    return std::move(frame_);
  }

 private:
  void wait() noexcept {
    if (!thread_.joinable()) return;
    py::gil_scoped_release unlocked;
    thread_.join();
  }

  // Owned here, not by the thread: Python objects are let go with the GIL held.
  py::object get_price_;
  py::object order_book_id_;
  py::object start_;
  py::object end_;
  py::object frame_;
  std::exception_ptr error_;
  bool started_ = false;
  std::thread thread_;
};

struct Slice {
  py::object start;
  py::object end;
};

/// The year of an instrument's "YYYY-MM-DD" date attribute, if it has one.
std::optional<int> year_of(py::handle instrument, const char* name) {
  if (!py::hasattr(instrument, name)) return std::nullopt;
  py::object value = instrument.attr(name);
  if (!py::isinstance<py::str>(value)) return std::nullopt;
  const std::string text = value.cast<std::string>();
  if (text.size() != 10 || text[4] != '-') return std::nullopt;
  int year = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    year = year * 10 + (text[i] - '0');
  }
  return year > 0 ? std::optional<int>(year) : std::nullopt;
}

/// A whole history fetched a calendar year at a time: the client's table of
/// one year is what the job converts while the pool compresses the year
/// before, and no table of twenty years is ever held. The first slice starts
/// where one call would and the last one ends where it would, so the slices
/// cover what one call does; the instrument's listing years and the clock
/// only decide where the cuts fall. Dates other than YYYYMMDD integers, or an
/// instrument without a listing date, get one call.
std::vector<Slice> plan_slices(const JobArguments& job, py::handle instrument) {
  std::vector<Slice> whole{{job.min_start_date, job.max_end_date}};
  if (!PyLong_CheckExact(job.min_start_date.ptr()) || !PyLong_CheckExact(job.max_end_date.ptr()))
    return whole;
  int overflow = 0;
  const long long start = PyLong_AsLongLongAndOverflow(job.min_start_date.ptr(), &overflow);
  if (overflow != 0) return whole;
  const long long end = PyLong_AsLongLongAndOverflow(job.max_end_date.ptr(), &overflow);
  if (overflow != 0 || start < 10000101 || end > 99991231 || end < start) return whole;
  // Without a listing date the history may start anywhere: one call, not a
  // call for every empty year since the start.
  const std::optional<int> listed = year_of(instrument, "listed_date");
  if (!listed) return whole;
  const int first_year = std::max(static_cast<int>(start / 10000), *listed);
  const std::time_t now = std::time(nullptr);
  std::tm today{};
  int last_year = static_cast<int>(end / 10000);
  if (gmtime_r(&now, &today) != nullptr) last_year = std::min(last_year, today.tm_year + 1900);
  const std::optional<int> delisted = year_of(instrument, "de_listed_date");
  if (delisted) last_year = std::min(last_year, *delisted);
  if (last_year <= first_year) return whole;
  std::vector<Slice> slices;
  slices.push_back({job.min_start_date, py::int_(first_year * 10000 + 1231)});
  for (int year = first_year + 1; year < last_year; ++year) {
    slices.push_back({py::int_(year * 10000 + 101), py::int_(year * 10000 + 1231)});
  }
  slices.push_back({py::int_(last_year * 10000 + 101), job.max_end_date});
  return slices;
}

/// Converts `source` block by block into `writer`.
void convert_into(BarSource& source, minbar::MinuteBarWriter& writer) {
  std::vector<std::uint8_t> records;
  for (std::size_t first = 0; first < source.rows(); first += kBlockRows) {
    // A long build answers Ctrl-C between blocks.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const std::size_t count = std::min(kBlockRows, source.rows() - first);
    source.convert(first, count, records);
    writer.add(records.data(), count);
  }
}

/// Builds a new file from slices of the history (plan_slices). Each slice but
/// the last holds back the bars of its last trading date and the next slice
/// starts at that date: a table cut short at its end is then completed by the
/// next slice, as an update completes the last stored day. Returns false when
/// the slices cannot be joined as one call would have returned them (a
/// fetched-again date that starts elsewhere) or a slice fails (its checks, the
/// client): the caller then builds from one call. Writes nothing to the file
/// itself.
bool build_from_slices(py::handle module, const JobArguments& job, BarKind kind,
                       const std::string& instrument_name, const std::vector<Slice>& slices,
                       minbar::MinuteBarWriter& writer, std::vector<minbar::IndexEntry>& index) {
  std::optional<SliceCarry> carry;
  py::object carried_start;
  std::uint64_t base = 0;  // the file row of the current slice's row 0
  std::vector<std::uint8_t> records, held;
  bool rest_in_one = false;
  bool fetched = false;
  // Declared before the loop: every way out waits for the call in flight.
  std::optional<Prefetch> next;
  // Years the current call covers, and the next one: more while the job
  // waits for the client, so a slow network costs few calls, not many.
  std::size_t years = 1;
  std::size_t next_years = 1;
  for (std::size_t k = 0; k < slices.size(); k += years, years = next_years) {
    const bool last = rest_in_one || k + years >= slices.size();
    try {
      py::object start = carry ? carried_start : slices[k].start;
      py::object end = last ? slices.back().end : slices[k + years - 1].end;
      py::object frame;
      if (next && next->fetches(start, end)) {
        const auto asked = std::chrono::steady_clock::now();
        frame = next->take();
        if (std::chrono::steady_clock::now() - asked > kLongWait) next_years = std::min(2 * years, kMaxYears);
      } else {
        next.reset();
        frame = fetch_bars(module, job, start, end);
      }
      next.reset();
      fetched = true;
      if (frame.is_none()) {
        if (carry) return false;  // the held-back date is gone
        // No bars in the first year: the history starts later than the
        // listing says, maybe much later, and a call per empty year would
        // cost more than slicing saves.
        rest_in_one = k == 0;
        continue;
      }
      BarSource source(module, std::move(frame), kind, instrument_name, carry ? &*carry : nullptr, !last);
      if (carry && source.carried_rows() == 0) return false;
      const std::size_t rows = source.rows();
      // The next slice starts at this one's last trading date, which its
      // last row already names: fetch it while this one is converted.
      if (!last) {
        const std::size_t after = k + years + next_years;
        next.emplace(module, job, source.trading_date_for_client(rows - 1),
                     after >= slices.size() ? slices.back().end : slices[after - 1].end);
      }
      const std::size_t record_size = source.builder().record_size();
      // Rows [added, converted) are converted but not yet written: the last
      // date's, which a later slice may bring again.
      std::size_t added = 0;
      held.clear();
      for (std::size_t first = 0; first < rows; first += kBlockRows) {
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        const std::size_t count = std::min(kBlockRows, rows - first);
        source.convert(first, count, records);
        held.insert(held.end(), records.begin(), records.end());
        const auto& entries = source.builder().index();
        if (carry && first == 0 && (entries.empty() || entries.front().date != carry->date)) return false;
        const std::size_t ready = last ? first + count : entries.back().line_no;
        if (ready > added) {
          writer.add(held.data(), ready - added);
          held.erase(held.begin(), held.begin() + static_cast<std::ptrdiff_t>((ready - added) * record_size));
          added = ready;
        }
      }
      const auto& entries = source.builder().index();
      const std::size_t kept_entries = last ? entries.size() : entries.size() - 1;
      for (std::size_t i = 0; i < kept_entries; ++i) {
        const std::uint64_t row = base + entries[i].line_no;
        if (row > std::numeric_limits<std::uint32_t>::max()) return false;  // one call says what is wrong
        index.push_back(minbar::IndexEntry{entries[i].date, static_cast<std::uint32_t>(row)});
      }
      base += added;
      if (last) break;
      {
        carry = source.carry(added, entries.back().date);
        carried_start = source.trading_date_for_client(added);
      }
    } catch (const storage::InvalidInput&) {
      return false;
    } catch (const py::builtin_exception&) {  // the table's own checks (ValueError)
      return false;
    } catch (py::error_already_set& error) {
      // The first call fails the job as one call would have. A later failure
      // (a bad table, a client that did not answer) is left to one call, so
      // that more calls do not make a job fail more often; an interrupt or an
      // exit goes on at once.
      if (!fetched || !error.matches(PyExc_Exception)) throw;
      return false;
    }
  }
  return true;
}

/// A new file (or one that cannot be extended) is built whole in memory,
/// compressed as the bars are converted, and renamed into place.
void build_new_file(py::handle module, const JobArguments& job, py::handle instrument, BarKind kind,
                    const std::string& instrument_name, const std::string& h5_file, bool file_exists) {
  auto& pool = storage::CompressionPool::shared();
  std::unique_ptr<minbar::MinuteBarWriter> writer;
  auto new_writer = [&] {
    py::gil_scoped_release unlocked;
    writer.reset();
    writer = std::make_unique<minbar::MinuteBarWriter>(h5_file, kind, pool, file_exists);
  };
  std::vector<minbar::IndexEntry> index;
  try {
    new_writer();
    const std::vector<Slice> slices = plan_slices(job, instrument);
    bool built =
        slices.size() > 1 && build_from_slices(module, job, kind, instrument_name, slices, *writer, index);
    if (!built) {
      if (slices.size() > 1) new_writer();
      index.clear();
      py::object frame = fetch_bars(module, job, job.min_start_date, job.max_end_date);
      if (!frame.is_none()) {
        auto source = std::make_unique<BarSource>(module, std::move(frame), kind, instrument_name);
        convert_into(*source, *writer);
        index = source->builder().index();
      }
    }
  } catch (...) {
    {
      // Dropping the file built in memory calls HDF5, which must never wait
      // for its lock while this thread holds the GIL.
      py::gil_scoped_release unlocked;
      writer.reset();
    }
    throw;
  }
  py::gil_scoped_release unlocked;
  if (index.empty()) {
    writer.reset();  // no bars: no file
    return;
  }
  writer->commit(index);
}

}  // namespace

void append_minute_bars(py::handle module, const JobArguments& job) {
  py::object instrument = global(module, "velquo").attr("instruments")(job.order_book_id);
  const std::string instrument_name = describe(job.order_book_id);
  if (instrument.is_none()) {
    throw py::value_error(instrument_name + ": the market data service does not know this instrument");
  }
  const Category category = category_of(module, instrument.attr("type"));
  py::object name = job_file_name(job);
  py::object directory = global(module, "os").attr("path").attr("join")(job.path, category.directory);
  const std::string h5_file = prepare_job_file(module, directory, name);

  // Where the file stands, read under a shared lock: a writer at work is
  // waited for, and what a killed one left is rolled back first. An existing
  // file resumes at its last stored trading date, fetched again so a day
  // stored while it was still trading gets completed.
  const auto lock_wait = storage::lock_wait_from_environment();
  bool file_exists = false;
  std::optional<std::int32_t> resume_date;
  {
    py::gil_scoped_release unlocked;
    if (storage::file_exists(h5_file)) {
      file_exists = true;
      storage::FileLock lock = storage::lock_for_reading(h5_file, lock_wait);
      storage::h5::File file = open_stored(h5_file);
      with_damage_named(h5_file, [&] {
        minbar::MinuteBarFile stored(file, h5_file, category.kind);
        if (!stored.damage().empty()) throw storage::damaged_file(h5_file, stored.damage());
        if (stored.extendable()) resume_date = stored.index().back().date;
        stored.close();
      });
      file.close();
    }
  }
  if (!resume_date) {
    build_new_file(module, job, instrument, category.kind, instrument_name, h5_file, file_exists);
    return;
  }
  py::object frame = fetch_bars(module, job, py::int_(*resume_date), job.max_end_date);
  if (frame.is_none()) return;

  auto source = std::make_unique<BarSource>(module, std::move(frame), category.kind, instrument_name);
  const std::size_t rows = source->rows();
  const std::size_t record_size = source->builder().record_size();
  auto& pool = storage::CompressionPool::shared();

  // An append converts every bar first, so the file is locked only while it
  // is written.
  std::vector<std::uint8_t> records(rows * record_size);
  std::vector<std::uint8_t> block;
  std::int32_t first_date = 0;
  for (std::size_t first = 0; first < rows; first += kBlockRows) {
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    const std::size_t count = std::min(kBlockRows, rows - first);
    source->convert(first, count, block);
    if (first == 0) first_date = source->first_date();
    std::copy(block.begin(), block.end(), records.begin() + static_cast<std::ptrdiff_t>(first * record_size));
  }
  const std::vector<minbar::IndexEntry> index = source->builder().index();
  source.reset();

  py::gil_scoped_release unlocked;
  storage::JournaledUpdate update(h5_file, storage::durability_from_environment(), lock_wait);
  with_damage_named(h5_file, [&] {
    minbar::MinuteBarFile file(update.file(), h5_file, category.kind);
    if (!file.extendable() || file.index().back().date != *resume_date) {
      throw storage::FileBusy(EBUSY,
                              h5_file +
                                  " was changed by another update while this one fetched its bars; nothing "
                                  "was written, run the update again",
                              h5_file);
    }
    const minbar::BatchStart start{first_date, records.data(), rows};
    const minbar::AppendPlan plan = minbar::plan_append(file, start, instrument_name);
    minbar::MinuteBarWriter writer(file, plan, pool);
    writer.add(records.data(), rows);
    writer.commit(index);
    file.close();
  });
  update.commit();
}

}  // namespace tarnwick_vida::bundle
