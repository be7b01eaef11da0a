#include "tarnwick_vida/bundle/jobs.hpp"

namespace tarnwick_vida::bundle {

void append_minute_bars(py::handle, const JobArguments&) {
  PyErr_SetString(PyExc_NotImplementedError, "the minute-bar store is not built yet");
  throw py::error_already_set();
}

}  // namespace tarnwick_vida::bundle
