#include "tarnwick_vida/outside/client_table.hpp"

#include <limits>
#include <type_traits>

#include "tarnwick_vida/outside/engine_calls.hpp"

namespace tarnwick_vida::outside {

namespace {

/// True when `codes` is 0, 1, ..., n - 1.
bool is_row_order(const py::array& codes, std::size_t n) {
  if (static_cast<std::size_t>(codes.size()) != n || codes.ndim() != 1) return false;
  const auto check = [&](auto typed) -> bool {
    using T = std::remove_pointer_t<decltype(typed)>;
    const auto* values = static_cast<const T*>(codes.data());
    const auto stride = codes.strides(0) / static_cast<py::ssize_t>(sizeof(T));
    for (std::size_t i = 0; i < n; ++i) {
      if (static_cast<std::size_t>(values[static_cast<py::ssize_t>(i) * stride]) != i) return false;
    }
    return true;
  };
  switch (codes.itemsize()) {
    case 1:
      return check(static_cast<const std::int8_t*>(nullptr));
    case 2:
      return check(static_cast<const std::int16_t*>(nullptr));
    case 4:
      return check(static_cast<const std::int32_t*>(nullptr));
    case 8:
      return check(static_cast<const std::int64_t*>(nullptr));
    default:
      return false;
  }
}

/// True when the unsigned 64-bit values of `series` all fit an int64.
bool fits_int64(const py::object& series) {
  if (py::len(series) == 0) return true;
  // Compared as Python ints: NumPy may compare a uint64 with an int as floats.
  const py::int_ largest(series.attr("max")());
  const py::int_ limit(std::numeric_limits<std::int64_t>::max());
  const int fits = PyObject_RichCompareBool(largest.ptr(), limit.ptr(), Py_LE);
  if (fits < 0) throw py::error_already_set();
  return fits == 1;
}

}  // namespace

void raise_value_error(const std::string& instrument, const std::string& problem) {
  throw py::value_error(instrument + ": " + problem);
}

ClientTable::ClientTable(py::object frame, std::string instrument)
    : frame_(std::move(frame)), instrument_(std::move(instrument)), numpy_(py::module_::import("numpy")) {
  rows_ = py::len(frame_);
}

bool ClientTable::has_column(const char* name) const {
  const int found = PySequence_Contains(frame_.ptr(), py::str(name).ptr());
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

const std::int64_t* ClientTable::timestamps(bool strictly_ascending) {
  if (have_timestamps_) return timestamps_.data();
  py::object index = frame_.attr("index");
  const int levels = index.attr("nlevels").cast<int>();
  py::object stamps = index;
  if (levels >= 2) {
    // A single instrument's bars usually have one level value per row, in row
    // order; then the level itself serves, without building a copy of it.
    py::object level = index.attr("levels")[py::int_(1)];
    py::array codes = index.attr("codes")[py::int_(1)];
    stamps = is_row_order(codes, py::len(level)) ? level : index.attr("get_level_values")(1);
  }
  const std::string kind = stamps.attr("dtype").attr("kind").cast<std::string>();
  if (kind != "M") {
    raise_value_error(instrument_, "the row timestamps are not datetimes (dtype " +
                                       py::str(stamps.attr("dtype")).cast<std::string>() + ")");
  }
  // Aware timestamps become local wall-clock times, as the exchange shows them.
  if (!py::getattr(stamps, "tz", py::none()).is_none()) stamps = stamps.attr("tz_localize")(py::none());
  py::object values = stamps.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("i8");
  timestamps_ = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>::ensure(values);
  if (!timestamps_) throw py::error_already_set();
  have_timestamps_ = true;
  const std::int64_t* data = timestamps_.data();
  for (std::size_t row = 0; row < rows_; ++row) {
    if (data[row] == std::numeric_limits<std::int64_t>::min()) {
      raise_value_error(instrument_, "row " + std::to_string(row) + " has no timestamp (NaT)");
    }
  }
  // Bars must strictly ascend; ticks may share a timestamp but never go back,
  // or the stored day would read out of time order.
  std::size_t unordered = rows_;
  if (strictly_ascending) {
    unordered = storage::first_unordered_timestamp(data, rows_);
  } else {
    for (std::size_t row = 1; row < rows_ && unordered == rows_; ++row) {
      if (data[row] < data[row - 1]) unordered = row;
    }
  }
  if (unordered < rows_) {
    raise_value_error(instrument_, std::string("the timestamps are not ") +
                                       (strictly_ascending ? "strictly ascending" : "in time order") +
                                       ": row " + std::to_string(unordered) + " (" +
                                       py::str(naive_datetime(data[unordered])).cast<std::string>() + ") " +
                                       (strictly_ascending ? "does not come after" : "comes before") +
                                       " row " + std::to_string(unordered - 1) + " (" +
                                       py::str(naive_datetime(data[unordered - 1])).cast<std::string>() +
                                       ")");
  }
  return data;
}

storage::Column ClientTable::numeric_column(const std::string& name) {
  if (!has_column(name.c_str())) raise_value_error(instrument_, "the table has no '" + name + "' column");
  const py::module_& np = numpy_;
  py::object series = frame_[py::str(name)];
  py::object dtype = series.attr("dtype");
  py::object values = py::none();  // until a conversion applies
  bool integers = false;
  // Dates and durations are not numbers, even when every one is missing.
  const std::string any_kind = py::str(py::getattr(dtype, "kind", py::str("O"))).cast<std::string>();
  if (any_kind == "M" || any_kind == "m") {
    raise_value_error(instrument_, "the '" + name + "' column holds " + py::str(dtype).cast<std::string>() +
                                       " values, not numbers");
  }
  if (py::isinstance(dtype, np.attr("dtype"))) {
    const std::string kind = dtype.attr("kind").cast<std::string>();
    const auto itemsize = dtype.attr("itemsize").cast<std::size_t>();
    // uint64 goes through int64 when every value fits, so large counts stay
    // exact; otherwise through float64, where the values beyond int64 cannot
    // fill any integer field.
    integers = kind == "i" || kind == "b" || (kind == "u" && (itemsize < 8 || fits_int64(series)));
    if (integers) {
      values = series.attr("to_numpy")(py::arg("dtype") = "int64");
    } else if (kind == "f" || kind == "u") {
      values = series.attr("to_numpy")(py::arg("dtype") = "float64");
    }
  }
  if (values.is_none()) {
    // pandas' nullable integer and boolean columns with no value missing stay
    // exact, as NumPy's do.
    const std::string kind = py::str(py::getattr(dtype, "kind", py::str("O"))).cast<std::string>();
    const bool missing = py::bool_(series.attr("isna")().attr("any")());
    if (!missing && (kind == "i" || kind == "b" || (kind == "u" && fits_int64(series)))) {
      values = series.attr("to_numpy")(py::arg("dtype") = "int64");
      integers = true;
    }
  }
  if (values.is_none()) {
    // Object columns and pandas' nullable types: missing values (None, NaN,
    // pd.NA, NaT) become NaN. They are replaced before the conversion, which
    // would take pd.NA and NaT for values that are not numbers.
    try {
      py::object objects =
          series.attr("to_numpy")(py::arg("dtype") = "object", py::arg("na_value") = np.attr("nan"));
      values = np.attr("asarray")(objects, py::arg("dtype") = "float64");
    } catch (py::error_already_set& error) {
      // An int beyond any float (10**400) is an OverflowError.
      if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError) &&
          !error.matches(PyExc_OverflowError)) {
        throw;
      }
      raise_value_error(instrument_, "the '" + name + "' column holds values that are not numbers");
    }
  }
  py::array contiguous = np.attr("ascontiguousarray")(values);
  kept_.push_back(contiguous);
  if (integers) {
    return storage::Column::of(static_cast<const std::int64_t*>(contiguous.data()), rows_, name);
  }
  return storage::Column::of(static_cast<const double*>(contiguous.data()), rows_, name);
}

py::array ClientTable::column_for_calls(const std::string& name, bool& nanoseconds) {
  py::object series = frame_[py::str(name)];
  const std::string kind = series.attr("dtype").attr("kind").cast<std::string>();
  const py::module_& np = numpy_;
  py::object values;
  nanoseconds = kind == "M" && py::getattr(series.attr("dtype"), "tz", py::none()).is_none();
  if (nanoseconds) {
    values = series.attr("to_numpy")(py::arg("dtype") = "datetime64[ns]").attr("view")("i8");
  } else {
    values = series.attr("to_numpy")(py::arg("dtype") = "object");
  }
  py::array contiguous = np.attr("ascontiguousarray")(values);
  kept_.push_back(contiguous);
  return contiguous;
}

}  // namespace tarnwick_vida::outside
