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

/// _append_h5_batch: brings several instruments' minute-bar files up to date,
/// those that resume from the same date fetched in calls of at most
/// `batch_size`, each file written as _append_h5 writes it. Returns one outcome
/// per id, in order: None, or the error that the id's own job would have raised
/// (after a stop request, the KeyboardInterrupt for each id not done).
py::list append_minute_bars_batch(py::handle module, const py::list& order_book_ids,
                                  const JobArguments& shared, std::size_t batch_size);

/// _append_h5_tick: brings one instrument's tick file up to date.
void append_ticks(py::handle module, const JobArguments& job);

}  // namespace tarnwick_vida::bundle
