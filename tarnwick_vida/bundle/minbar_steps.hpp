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
  py::object instrument;                    // the client's record of it
};

/// Finds the instrument's file (its directory made) and reads where the file
/// stands under a shared lock. `instrument` is the client's record of it.
MinuteBarTarget locate_minute_bars(py::handle module, const JobArguments& job, py::handle instrument);

/// The single job's fetch and write for a located file: a new file is built
/// from the whole history (fetched in slices), an existing one is fetched from
/// its resume date and appended to.
void update_located_minute_bars(py::handle module, const JobArguments& job, const MinuteBarTarget& target);

/// Appends a table of the instrument's bars, fetched from its resume date, to
/// its existing file (`target` must have a resume date).
void write_minute_bars(py::handle module, const MinuteBarTarget& target, py::object frame);

}  // namespace tarnwick_vida::bundle
