// Small pieces of host semantics that the operations need from C++.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// Reads a module-level name at call time, as a function of the module would,
/// so that rebinding it (a test double, another client) is seen by later calls.
py::object global(py::handle module, const char* name);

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
