// Calling the engine's conversion functions once per bar or tick.
//
// They are outside functions and must be called, not re-implemented. To keep
// the per-call cost low each row gets one plain datetime.datetime (cheaper to
// make than a pandas Timestamp, and what both are underneath), shared by every
// function called for that row, and the calls go through vectorcall.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick_vida::outside {

namespace py = pybind11;

/// An outside function that maps one value to one integer.
struct IntegerFunction {
  py::object function;
  std::string name;  // for error messages, e.g. "convert_dt_to_int"
  std::int64_t low;  // the range its result must fit
  std::int64_t high;
};

/// For rows [first, first + count) of `timestamps` (naive ns since 1970),
/// calls each function on the row's datetime and stores the results in
/// `results[f][row - first]`.
void call_per_timestamp(const std::int64_t* timestamps, std::size_t first, std::size_t count,
                        const std::vector<IntegerFunction>& functions,
                        const std::vector<std::int64_t*>& results, const std::string& instrument,
                        const char* what);

/// The last value a function was called on and what it returned, so that a
/// run of repeated values costs one call. It spans the blocks of one table.
struct LastCall {
  bool valid = false;
  std::int64_t key = 0;  // nanoseconds, or a calendar day since 1970
  py::object item;       // an object column's value
  std::int64_t result = 0;
};

/// The same for the values of a column (`nanoseconds` true: datetime64 values
/// as ns; otherwise an object array whose items are passed as they are). The
/// function is called once per run of equal values (a trading date repeats for
/// every bar of its day); each run gets what the function returned for it.
void call_per_value(const py::array& values, bool nanoseconds, std::size_t first, std::size_t count,
                    const IntegerFunction& function, std::int64_t* results, const std::string& instrument,
                    const char* what, LastCall& last);

/// Calls a date function once per run of rows on the same calendar date, on
/// the datetime of the run's first row, and gives every row of the run that
/// result: a date's number depends on the date alone, whatever the time.
void call_per_date(const std::int64_t* timestamps, std::size_t first, std::size_t count,
                   const IntegerFunction& function, std::int64_t* results, const std::string& instrument,
                   const char* what, LastCall& last);

/// datetime.datetime for naive nanoseconds since 1970 (microsecond precision).
py::object naive_datetime(std::int64_t nanoseconds);

}  // namespace tarnwick_vida::outside
