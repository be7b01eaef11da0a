/*
 * Turns naive nanosecond timestamps into Python datetimes and calls Python functions on them or on
 * column values, checking each integer result against the function's range. call_per_timestamp
 * runs several functions per row on one shared datetime; call_per_value and call_per_date call one
 * function and reuse the previous answer, kept in a LastCall that lasts across calls, while the
 * value or calendar day repeats. Each failure becomes a ValueError naming the instrument, the row
 * and the value, with any Python error in flight as its cause.
 */
#include "tarnwick_vida/outside/engine_calls.hpp"

#include <datetime.h>

#include <limits>

#include "tarnwick_vida/outside/python_compat.hpp"

namespace tarnwick_vida::outside {

namespace {

constexpr std::int64_t kNanosPerDay = 86'400'000'000'000LL;

struct Civil {
  int year, month, day, hour, minute, second, microsecond;
};

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
void civil_from_days(std::int64_t days, int& year, int& month, int& day) {
  days += 719468;
  // C++ division truncates toward zero, so negative day counts are shifted to round the era down.
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const std::int64_t doe = days - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // The computed year starts in March, so January and February belong to the next calendar year.
  // Worked example: days 0 gives era 4, doe 135080, yoe 369, doy 306, mp 10, day 1, month 1, year
  // 369 + 1600 + 1 = 1970.
  year = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = static_cast<int>(m);
  day = static_cast<int>(d);
}

Civil civil_from_nanoseconds(std::int64_t nanoseconds) {
  std::int64_t days = nanoseconds / kNanosPerDay;
  std::int64_t rest = nanoseconds % kNanosPerDay;
  // Floors toward earlier days: -1 ns gives days -1 and rest 86399999999999, which is 1969-12-31
  // 23:59:59.999999.
  if (rest < 0) {
    rest += kNanosPerDay;
    --days;
  }
  Civil c{};
  civil_from_days(days, c.year, c.month, c.day);
  // Nanoseconds below a microsecond are dropped, as a Python datetime holds only microseconds.
  const std::int64_t micros = rest / 1000;
  c.microsecond = static_cast<int>(micros % 1'000'000);
  const std::int64_t seconds = micros / 1'000'000;
  c.second = static_cast<int>(seconds % 60);
  c.minute = static_cast<int>((seconds / 60) % 60);
  c.hour = static_cast<int>(seconds / 3600);
  return c;
}

PyObject* new_datetime(std::int64_t nanoseconds) {
  // The datetime C API is imported on first use; if the import fails, nullptr is returned with the
  // Python error set.
  if (PyDateTimeAPI == nullptr) {
    PyDateTime_IMPORT;
    if (PyDateTimeAPI == nullptr) return nullptr;
  }
  const Civil c = civil_from_nanoseconds(nanoseconds);
  // Py_None as the tzinfo makes the datetime naive.
  return PyDateTimeAPI->DateTime_FromDateAndTime(c.year, c.month, c.day, c.hour, c.minute, c.second,
                                                 c.microsecond, Py_None, PyDateTimeAPI->DateTimeType);
}

/// Raises ValueError "<instrument>: <what> of row <row> (<value>) ...", with
/// the Python error in flight, if any, as its cause.
[[noreturn]] void raise_conversion_error(const std::string& instrument, const char* what, std::size_t row,
                                         PyObject* value, const IntegerFunction& function,
                                         const std::string& problem) {
  // An interrupt (Ctrl-C) or an exit is not a conversion error: it goes on as it is.
  if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
  std::string shown = "?";
  if (value != nullptr) {
    PyObject* saved_type = nullptr;
    PyObject* saved_value = nullptr;
    PyObject* saved_trace = nullptr;
    // PyObject_Repr must run with no error set, so the error in flight is saved, any error from
    // repr is cleared, and the saved one is restored to serve as the cause.
    PyErr_Fetch(&saved_type, &saved_value, &saved_trace);
    PyObject* text = PyObject_Repr(value);
    if (text != nullptr) {
      const char* utf8 = PyUnicode_AsUTF8(text);
      if (utf8 != nullptr) shown = utf8;
      Py_DECREF(text);
    }
    PyErr_Clear();
    PyErr_Restore(saved_type, saved_value, saved_trace);
  }
  const std::string message = instrument + ": " + what + " " + shown + " of row " + std::to_string(row) +
                              " cannot be converted by " + function.name + problem;
  if (PyErr_Occurred()) {
    // Chains the in-flight error as the ValueError's cause.
    py::raise_from(PyExc_ValueError, message.c_str());
  } else {
    PyErr_SetString(PyExc_ValueError, message.c_str());
  }
  throw py::error_already_set();
}

/// Calls `function` on `argument`; returns the integer result checked against its range.
std::int64_t call_one(const IntegerFunction& function, PyObject* argument, std::size_t row,
                      const std::string& instrument, const char* what) {
  // The slot before the argument lets a bound method prepend self without copying.
  PyObject* slots[2] = {nullptr, argument};
  // The offset flag lets the callee write into slots[0].
  PyObject* result =
      PyObject_Vectorcall(function.function.ptr(), slots + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
  if (result == nullptr) raise_conversion_error(instrument, what, row, argument, function, "");
  // A result that is not an int, or is too large, makes this return -1 with an error set; -1 alone
  // is a valid answer, hence the PyErr_Occurred check.
  const long long value = PyLong_AsLongLong(result);
  Py_DECREF(result);
  if (value == -1 && PyErr_Occurred()) {
    raise_conversion_error(instrument, what, row, argument, function, ": the result is not a 64-bit integer");
  }
  // low and high bound what the target field can hold.
  if (value < function.low || value > function.high) {
    raise_conversion_error(instrument, what, row, argument, function,
                           ": the result " + std::to_string(value) + " does not fit the stored field");
  }
  return value;
}

/// The function's answer for the naive datetime of a nanosecond timestamp.
std::int64_t call_on_timestamp(const IntegerFunction& function, std::int64_t stamp, std::size_t row,
                               const std::string& instrument, const char* what) {
  PyObject* moment = new_datetime(stamp);
  if (moment == nullptr) throw py::error_already_set();
  try {
    const std::int64_t result = call_one(function, moment, row, instrument, what);
    // The datetime is released on both paths, so a raised conversion error does not leak it.
    Py_DECREF(moment);
    return result;
  } catch (...) {
    Py_DECREF(moment);
    throw;
  }
}

}  // namespace

py::object naive_datetime(std::int64_t nanoseconds) {
  PyObject* value = new_datetime(nanoseconds);
  if (value == nullptr) throw py::error_already_set();
  // Steals the new reference, so the returned object owns it.
  return py::reinterpret_steal<py::object>(value);
}

void call_per_timestamp(const std::int64_t* timestamps, std::size_t first, std::size_t count,
                        const std::vector<IntegerFunction>& functions,
                        const std::vector<std::int64_t*>& results, const std::string& instrument,
                        const char* what) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = first + i;
    // One datetime per row serves all the functions; results[f][i] is counted from `first`, not
    // from row 0.
    PyObject* moment = new_datetime(timestamps[row]);
    if (moment == nullptr) throw py::error_already_set();
    try {
      for (std::size_t f = 0; f < functions.size(); ++f) {
        results[f][i] = call_one(functions[f], moment, row, instrument, what);
      }
    } catch (...) {
      Py_DECREF(moment);
      throw;
    }
    Py_DECREF(moment);
  }
}

void call_per_value(const py::array& values, bool nanoseconds, std::size_t first, std::size_t count,
                    const IntegerFunction& function, std::int64_t* results, const std::string& instrument,
                    const char* what, LastCall& last) {
  if (nanoseconds) {
    const auto* stamps = static_cast<const std::int64_t*>(values.data());
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t row = first + i;
      if (stamps[row] == std::numeric_limits<std::int64_t>::min()) {
        // Clears any stale error so it does not become the cause of this one.
        PyErr_Clear();
        raise_conversion_error(instrument, what, row, nullptr, function, ": the value is missing (NaT)");
      }
      // last.key holds the previous timestamp, so a run of equal timestamps makes one call.
      if (last.valid && last.key == stamps[row]) {
        results[i] = last.result;
        continue;
      }
      results[i] = call_on_timestamp(function, stamps[row], row, instrument, what);
      last.valid = true;
      last.key = stamps[row];
      last.result = results[i];
    }
    return;
  }
  auto* const* items = static_cast<PyObject* const*>(values.data());
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = first + i;
    PyObject* item = items[row];
    if (last.valid) {
      // The same object, or an equal one of exactly the same type: a value the
      // function has already answered for.
      PyObject* previous = last.item.ptr();
      int same = item == previous ? 1 : 0;
      // Equality is tried only between objects of exactly the same type, so 1 and True, which
      // compare equal, are called on separately.
      if (same == 0 && Py_TYPE(item) == Py_TYPE(previous)) {
        same = PyObject_RichCompareBool(item, previous, Py_EQ);
        if (same < 0) {
          // A value that cannot be compared is simply called on.
          if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
          PyErr_Clear();
          same = 0;
        }
      }
      if (same == 1) {
        results[i] = last.result;
        continue;
      }
    }
    results[i] = call_one(function, item, row, instrument, what);
    last.valid = true;
    // Holding a reference keeps the previous item alive for the next comparison, even in a later
    // call.
    last.item = py::reinterpret_borrow<py::object>(item);
    last.result = results[i];
  }
}

void call_per_date(const std::int64_t* timestamps, std::size_t first, std::size_t count,
                   const IntegerFunction& function, std::int64_t* results, const std::string& instrument,
                   const char* what, LastCall& last) {
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = first + i;
    std::int64_t day = timestamps[row] / kNanosPerDay;
    // Floors negative timestamps to the day before, as in civil_from_nanoseconds.
    if (timestamps[row] % kNanosPerDay < 0) --day;
    if (last.valid && last.key == day) {
      results[i] = last.result;
      continue;
    }
    // The function receives the day's first timestamp in full, not midnight, and its answer is
    // reused for the rest of that day.
    results[i] = call_on_timestamp(function, timestamps[row], row, instrument, what);
    last.valid = true;
    last.key = day;
    last.result = results[i];
  }
}

}  // namespace tarnwick_vida::outside
