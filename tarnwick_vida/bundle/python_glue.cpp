#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

py::object global(py::handle module, const char* name) { return module.attr(name); }

void with_context(py::handle manager, const std::function<void(py::object entered)>& body) {
  // Special methods are looked up on the type, and __exit__ before __enter__.
  py::object manager_type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
  py::object exit = manager_type.attr("__exit__");
  py::object entered = manager_type.attr("__enter__")(manager);
  try {
    body(entered);
  } catch (py::error_already_set& error) {
    py::object type = error.type();
    py::object value = error.value();
    // An error raised by a C function called from here has no traceback.
    py::object trace = error.trace() ? error.trace() : py::none();
    if (py::bool_(exit(manager, type, value, trace))) return;
    throw;
  }
  exit(manager, py::none(), py::none(), py::none());
}

}  // namespace tarnwick_vida::bundle
