// _append_h5: brings one instrument's minute-bar file up to date.
//
// The client's table is taken apart into NumPy columns; the engine's
// conversions are called once per bar (dates once per date) on the job's thread while the core
// compresses finished chunks on its pool; HDF5 is written with the GIL released.
#include <cerrno>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "tarnwick_vida/bundle/job_files.hpp"
#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/bundle/minbar_steps.hpp"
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

/// One fetched batch, converted block by block.
class BarSource {
 public:
  BarSource(py::handle module, py::object frame, BarKind kind, const std::string& instrument)
      : table_(std::move(frame), instrument), kind_(kind) {
    table_.timestamps();  // checks them before any column is taken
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
    outside::call_per_timestamp(stamps, first, count, {convert_dt_to_int_}, {datetimes_.data()},
                                table_.instrument(), "timestamp");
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
};

}  // namespace

py::object fetch_minute_bars(py::handle module, const JobArguments& job, py::handle start_date) {
  py::object frame =
      global(module, "velquo")
          .attr("get_price")(job.order_book_id, py::arg("start_date") = start_date,
                             py::arg("end_date") = job.max_end_date, py::arg("frequency") = "1m",
                             py::arg("adjust_type") = "none", py::arg("expect_df") = true);
  if (frame.is_none() || py::bool_(frame.attr("empty"))) return py::none();
  return frame;
}

void append_minute_bars(py::handle module, const JobArguments& job) {
  py::object instrument = global(module, "velquo").attr("instruments")(job.order_book_id);
  const MinuteBarTarget target = locate_minute_bars(module, job, instrument);
  py::object frame = fetch_minute_bars(module, job, fetch_start(target, job));
  if (frame.is_none()) return;
  write_minute_bars(module, target, std::move(frame));
}

MinuteBarTarget locate_minute_bars(py::handle module, const JobArguments& job, py::handle instrument) {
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
  return MinuteBarTarget{instrument_name, category, h5_file, file_exists, resume_date};
}

py::object fetch_start(const MinuteBarTarget& target, const JobArguments& job) {
  return target.resume_date ? py::object(py::int_(*target.resume_date)) : job.min_start_date;
}

void write_minute_bars(py::handle module, const MinuteBarTarget& target, py::object frame) {
  const std::string& instrument_name = target.instrument_name;
  const Category& category = target.category;
  const std::string& h5_file = target.h5_file;
  const bool file_exists = target.file_exists;
  const std::optional<std::int32_t>& resume_date = target.resume_date;
  const auto lock_wait = storage::lock_wait_from_environment();

  auto source = std::make_unique<BarSource>(module, std::move(frame), category.kind, instrument_name);
  const std::size_t rows = source->rows();
  const std::size_t record_size = source->builder().record_size();
  auto& pool = storage::CompressionPool::shared();

  if (!resume_date) {
    // A new file (or one that cannot be extended) is built whole in memory,
    // compressed as the bars are converted, and renamed into place.
    std::unique_ptr<minbar::MinuteBarWriter> writer;
    {
      py::gil_scoped_release unlocked;
      writer = std::make_unique<minbar::MinuteBarWriter>(h5_file, category.kind, pool, file_exists);
    }
    std::vector<std::uint8_t> records;
    try {
      for (std::size_t first = 0; first < rows; first += kBlockRows) {
        // A long build answers Ctrl-C between blocks.
        if (PyErr_CheckSignals() != 0) throw py::error_already_set();
        const std::size_t count = std::min(kBlockRows, rows - first);
        source->convert(first, count, records);
        writer->add(records.data(), count);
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
    // The client's table is done with: let it go before the file is written.
    const std::vector<minbar::IndexEntry> index = source->builder().index();
    source.reset();
    std::vector<std::uint8_t>().swap(records);
    py::gil_scoped_release unlocked;
    writer->commit(index);
    return;
  }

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
