// A table the market data client returned, taken apart into NumPy arrays the
// core can read: row timestamps and numeric columns. No per-row Python tuples.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/column.hpp"

namespace tarnwick_vida::outside {

namespace py = pybind11;

/// One client table of one instrument. The arrays it hands out stay alive as
/// long as the table does.
class ClientTable {
 public:
  ClientTable(py::object frame, std::string instrument);

  std::size_t rows() const { return rows_; }
  const std::string& instrument() const { return instrument_; }
  const py::object& frame() const { return frame_; }
  bool has_column(const char* name) const;

  /// The rows' timestamps as naive nanoseconds since 1970: the second level of
  /// a two-level row index, or the row index itself. Throws ValueError when
  /// they are not datetimes, are missing, or go back in time; with
  /// `strictly_ascending`, also when two rows share a timestamp.
  const std::int64_t* timestamps(bool strictly_ascending = true);

  /// A numeric column as float64 or int64 values. Throws ValueError naming the
  /// instrument when the column is missing or is not numeric.
  storage::Column numeric_column(const std::string& name);

  /// A column for per-value calls: datetime64 columns as nanoseconds
  /// (`nanoseconds` set), anything else as an object array.
  py::array column_for_calls(const std::string& name, bool& nanoseconds);

 private:
  py::object frame_;
  std::string instrument_;
  std::size_t rows_ = 0;
  py::module_ numpy_;
  py::array_t<std::int64_t, py::array::c_style | py::array::forcecast> timestamps_;
  bool have_timestamps_ = false;
  std::vector<py::array> kept_;  // arrays whose buffers were lent to the core
};

/// ValueError "<instrument>: <problem>".
[[noreturn]] void raise_value_error(const std::string& instrument, const std::string& problem);

}  // namespace tarnwick_vida::outside
