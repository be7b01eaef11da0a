// The steps of a minute-bar job, apart, so that a job of several instruments
// can fetch their bars together and still write each file exactly as the job
// of one instrument does.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/minbar_store/bar_batch.hpp"

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// Where an instrument's bars are stored.
struct Category {
  minbar::BarKind kind;
  const char* directory;
};

/// An instrument's file and where it stands, read before its bars are fetched.
struct MinuteBarTarget {
  std::string instrument_name;  // the id as messages show it
  Category category;
  std::string h5_file;
  bool file_exists = false;
  std::optional<std::int32_t> resume_date;  // none: the file is built anew
};

/// Finds the instrument's file (its directory made) and reads where the file
/// stands under a shared lock. `instrument` is the client's record of it.
MinuteBarTarget locate_minute_bars(py::handle module, const JobArguments& job, py::handle instrument);

/// Where the fetch starts: the resume date, or the job's `min_start_date`.
py::object fetch_start(const MinuteBarTarget& target, const JobArguments& job);

/// One instrument's bars from `start_date` to the job's `max_end_date`; None
/// when the client has none.
py::object fetch_minute_bars(py::handle module, const JobArguments& job, py::handle start_date);

/// Builds the file anew or appends to it from a table of the instrument's bars.
void write_minute_bars(py::handle module, const MinuteBarTarget& target, py::object frame);

}  // namespace tarnwick_vida::bundle
