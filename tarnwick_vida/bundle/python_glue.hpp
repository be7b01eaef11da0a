// Small pieces of host semantics that the operations need from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// Reads a module-level name at call time, as a function of the module would,
/// so that rebinding it (a test double, another client) is seen by later calls.
py::object global(py::handle module, const char* name);

/// Calls manager.__exit__ with the error in flight, as a `with` statement
/// does (None for a missing traceback; an error in __exit__ gets the one in
/// flight as its context); true when __exit__ swallows it.
bool exit_with_error(py::handle manager, py::handle exit, py::error_already_set& error);

/// The value `from <source> import <name>` binds, once `source` (a module) is
/// imported: its attribute, else the submodule of that name in sys.modules,
/// else the ImportError the host's own statement raises, text, `name` and
/// `path` included.
py::object import_from(py::handle source, const char* name);

/// Runs `body` inside `manager` with the semantics of a `with` statement:
/// __exit__ sees the error and may swallow it by returning a true value; an
/// error while entering never reaches __exit__.
void with_context(py::handle manager, const std::function<void(py::object entered)>& body);

}  // namespace tarnwick_vida::bundle
