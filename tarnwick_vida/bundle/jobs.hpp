// The two per-instrument jobs that the drivers hand to the pool.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// The parameters both jobs take, after defaults have been applied.
struct JobArguments {
  py::object order_book_id;
  py::object path;
  py::object file_name;
  py::object min_start_date;
  py::object max_end_date;
};

/// _append_h5: brings one instrument's minute-bar file up to date.
void append_minute_bars(py::handle module, const JobArguments& job);

/// _append_h5_tick: brings one instrument's tick file up to date.
void append_ticks(py::handle module, const JobArguments& job);

}  // namespace tarnwick_vida::bundle
