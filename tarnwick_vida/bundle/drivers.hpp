// The two public updates and the start-up routine of their pool's workers.
#pragma once

#include <pybind11/pybind11.h>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// update_minbar(path, tags, with_derivatives, concurrency)
void update_minbar(py::handle module, py::handle path, py::handle tags, py::handle with_derivatives,
                   py::handle concurrency);

/// update_tick(path, tags, with_derivatives, concurrency)
void update_tick(py::handle module, py::handle path, py::handle tags, py::handle with_derivatives,
                 py::handle concurrency);

/// init_velquo_with_warnings_catch(): starts the client in a pool worker,
/// keeping the warnings it raises while starting off the console; first, it
/// makes the worker take SIGINT as a request to stop (interruption.hpp).
void init_velquo_with_warnings_catch(py::handle module);

}  // namespace tarnwick_vida::bundle
