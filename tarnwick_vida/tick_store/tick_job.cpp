// _append_h5_tick: brings one instrument's tick file up to date, a trading
// day at a time, from its latest stored day (fetched again) onward.
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tarnwick_vida/bundle/job_files.hpp"
#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/bundle/python_glue.hpp"
#include "tarnwick_vida/outside/client_table.hpp"
#include "tarnwick_vida/outside/engine_calls.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"
#include "tarnwick_vida/tick_store/tick_file.hpp"
#include "tarnwick_vida/tick_store/tick_records.hpp"
#include "tarnwick_vida/tick_store/tick_sessions.hpp"

namespace tarnwick_vida::bundle {

namespace {

using outside::ClientTable;
using outside::IntegerFunction;
using storage::FieldType;

FieldType field_type_of(py::handle dtype, const std::string& field, const std::string& context) {
  const std::string kind = dtype.attr("kind").cast<std::string>();
  const auto size = dtype.attr("itemsize").cast<int>();
  const std::string order = dtype.attr("byteorder").cast<std::string>();
  if (order == ">") {
    throw storage::InvalidInput(context + ": the tick field '" + field + "' is big-endian");
  }
  if (kind == "i") {
    if (size == 1) return FieldType::int8;
    if (size == 2) return FieldType::int16;
    if (size == 4) return FieldType::int32;
    if (size == 8) return FieldType::int64;
  } else if (kind == "u") {
    if (size == 1) return FieldType::uint8;
    if (size == 2) return FieldType::uint16;
    if (size == 4) return FieldType::uint32;
    if (size == 8) return FieldType::uint64;
  } else if (kind == "f") {
    if (size == 4) return FieldType::float32;
    if (size == 8) return FieldType::float64;
  }
  throw storage::InvalidInput(context + ": the tick field '" + field + "' has the type " +
                              py::str(dtype).cast<std::string>() + ", which is not a plain number");
}

/// The record layout that H5TicksLoader.DTYPES declares, offsets included.
storage::RecordLayout tick_layout(py::handle dtypes, const std::string& context) {
  py::object dtype = py::module_::import("numpy").attr("dtype")(dtypes);
  py::object names = dtype.attr("names");
  if (names.is_none()) throw storage::InvalidInput(context + ": H5TicksLoader.DTYPES is not a record type");
  storage::RecordLayout layout;
  py::dict fields = dtype.attr("fields");
  for (py::handle name : names) {
    py::tuple field = fields[name];
    const std::string field_name = name.cast<std::string>();
    layout.add_at(field_name, field_type_of(field[0], field_name, context), field[1].cast<std::size_t>());
  }
  layout.record_size = dtype.attr("itemsize").cast<std::size_t>();
  return layout;
}

/// One trading day's ticks, prepared: the column that fills each record field,
/// and the columns computed here, which those point into.
struct DayColumns {
  storage::RecordLayout layout;
  std::vector<ticks::FieldSource> sources;
  std::vector<std::int64_t> dates, times, zeros;
  // "date" and "time" come from each tick's own timestamp, a chunk of rows at
  // a time, so the first chunks compress while the engine numbers the next.
  const std::int64_t* stamps = nullptr;
  IntegerFunction date_to_number, time_to_number;
  outside::LastCall last_date;

  void number_rows(std::size_t first, std::size_t count, const std::string& context) {
    // A date's number depends on the date alone: one call per calendar date.
    outside::call_per_date(stamps, first, count, date_to_number, dates.data() + first, context,
                           "tick timestamp", last_date);
    outside::call_per_timestamp(stamps, first, count, {time_to_number}, {times.data() + first}, context,
                                "tick timestamp");
  }
};

/// Fills `day` from the client's table; records are built from it as they are
/// compressed. The loader's layout is read again for every day, as its attributes say.
void day_columns(py::handle module, ClientTable& table, DayColumns& day, const std::string& context) {
  storage::RecordLayout& layout = day.layout;
  py::object loader = global(module, "H5TicksLoader");
  py::list columns(loader.attr("COLUMNS"));
  layout = tick_layout(loader.attr("DTYPES"), context);
  if (py::len(columns) != layout.fields.size()) {
    throw storage::InvalidInput(context + ": H5TicksLoader.COLUMNS has " + std::to_string(py::len(columns)) +
                                " names for " + std::to_string(layout.fields.size()) + " fields of DTYPES");
  }

  const std::size_t rows = table.rows();
  day.stamps = table.timestamps(false);
  std::vector<std::int64_t>&dates = day.dates, &times = day.times;
  dates.resize(rows);
  times.resize(rows);
  day.date_to_number = {global(module, "date_to_number"), "date_to_number",
                        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  day.time_to_number = {global(module, "time_to_number"), "time_to_number",
                        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  // Ticks without open interest (stocks) store 0.
  const bool has_open_interest = table.has_column("open_interest");
  std::vector<std::int64_t>& zeros = day.zeros;
  zeros.assign(has_open_interest ? 0 : rows, 0);

  std::vector<ticks::FieldSource>& sources = day.sources;
  std::vector<std::string> names;
  for (py::handle name : columns) {
    const std::string column = name.cast<std::string>();
    names.push_back(column);
    if (column == "date") {
      sources.push_back({storage::Column::of(dates.data(), rows, "date"), {}});
    } else if (column == "time") {
      sources.push_back({storage::Column::of(times.data(), rows, "time"), {}});
    } else if (column == "open_interest" && !has_open_interest) {
      sources.push_back({storage::Column::of(zeros.data(), rows, "open_interest"), {}});
    } else {
      sources.push_back({table.numeric_column(column), {}});
    }
  }
  for (py::handle entry : loader.attr("FIELDS")) {
    py::tuple triple = py::tuple(py::reinterpret_borrow<py::object>(entry));
    if (py::len(triple) != 3) {
      throw storage::InvalidInput(context +
                                  ": an entry of H5TicksLoader.FIELDS is not a (name, type, scale) triple");
    }
    const std::string column = triple[0].cast<std::string>();
    const double scale = py::float_(triple[2]).cast<double>();
    bool found = false;
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == column) {
        sources[i].scales.push_back(scale);
        found = true;
      }
    }
    if (!found)
      throw storage::InvalidInput(context + ": H5TicksLoader.FIELDS scales '" + column +
                                  "', which H5TicksLoader.COLUMNS does not keep");
  }
}

}  // namespace

void append_ticks(py::handle module, const JobArguments& job) {
  const std::string instrument = describe(job.order_book_id);
  py::object name = job_file_name(job);
  const std::string h5_file = prepare_job_file(module, job.path, name);

  // Where the file stands, read under a shared lock: a writer at work is
  // waited for, and what a killed one left is rolled back first.
  bool exists = false;
  std::optional<std::string> latest;
  // Stored dates: a day's night session follows the date stored before it.
  std::set<std::int64_t> stored_dates;
  auto take_stand = [&](const ticks::TickFile& days) {
    for (const std::string& date : days.dates()) stored_dates.insert(std::stoll(date));
    latest = days.latest_date();
  };
  {
    py::gil_scoped_release unlocked;
    if (storage::file_exists(h5_file)) {
      exists = true;
      const auto wait = storage::lock_wait_from_environment();
      storage::FileLock lock = storage::lock_for_reading(h5_file, wait);
      storage::h5::File file = open_stored(h5_file);
      const bool leftovers = ticks::TickFile(file, h5_file, false).has_leftovers();
      if (!leftovers) take_stand(ticks::TickFile(file, h5_file, false));
      file.close();
      lock.release();
      if (leftovers) {
        // A day an earlier version left moved aside goes back first.
        storage::JournaledUpdate repair(h5_file, storage::durability_from_environment(), wait);
        take_stand(ticks::TickFile(repair.file(), h5_file, true));
        repair.commit();
      }
    }
  }
  // The latest stored day is fetched again and replaced: it may have been
  // stored while it was still trading.
  py::object start_date = latest ? py::object(py::str(*latest)) : job.min_start_date;

  py::object client = global(module, "velquo");
  py::object daily = client.attr("get_price")(job.order_book_id, start_date, job.max_end_date);
  // No daily data in the range: nothing to do.
  if (daily.is_none() || py::bool_(daily.attr("empty"))) return;

  auto& pool = storage::CompressionPool::shared();
  // Each day is compressed on the pool while the next one is fetched and
  // converted; the file is written a group of days at a time.
  ticks::TickDayWriter writer(h5_file, exists);
  try {
    for (py::handle trading_date : daily.attr("index").attr("date")) {
      py::object frame =
          client.attr("get_price")(job.order_book_id, trading_date, trading_date,
                                   py::arg("frequency") = "tick", py::arg("adjust_type") = "none");
      if (frame.is_none() || py::bool_(frame.attr("empty"))) continue;
      const std::string key = trading_date.attr("strftime")("%Y%m%d").cast<std::string>();
      const std::string context = instrument + " " + key;
      ClientTable table(frame, context);
      DayColumns day;
      day_columns(module, table, day, context);
      ticks::TickFile::PendingDay pending = ticks::TickFile::start_day(
          key, day.layout, day.sources, table.rows(), pool, context,
          [&](std::size_t first, std::size_t count) { day.number_rows(first, count, context); });
      // Checked once the whole day is numbered; a day refused here is
      // dropped with its chunks, before anything is written.
      const std::int64_t date = std::stoll(key);
      const auto after = stored_dates.lower_bound(date);
      const std::int64_t previous = after == stored_dates.begin() ? 0 : *std::prev(after);
      ticks::check_ticks_belong(day.dates.data(), day.times.data(), table.rows(), date, previous, context);
      stored_dates.insert(date);
      py::gil_scoped_release unlocked;
      writer.add(std::move(pending));
    }
  } catch (...) {
    // The days before the failing one stay complete: store those in hand.
    // The failure that stopped the run is the one reported.
    {
      py::gil_scoped_release unlocked;
      try {
        writer.flush();
      } catch (...) {
      }
    }
    throw;
  }
  py::gil_scoped_release unlocked;
  writer.flush();
}

}  // namespace tarnwick_vida::bundle
