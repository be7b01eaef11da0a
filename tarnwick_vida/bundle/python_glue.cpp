#include "tarnwick_vida/bundle/python_glue.hpp"

namespace tarnwick_vida::bundle {

namespace {

/// Raises ImportError for `name` missing from `source` as the host's import
/// statement does: "cannot import name 'X' from 'mod' (FILE)", with the
/// module's name and file as the error's `name` and `path`.
[[noreturn]] void raise_cannot_import(py::handle source, py::handle name) {
  PyObject* module_name = PyModule_Check(source.ptr()) ? PyModule_GetNameObject(source.ptr()) : nullptr;
  PyErr_Clear();
  PyObject* file = PyModule_Check(source.ptr()) ? PyModule_GetFilenameObject(source.ptr()) : nullptr;
  PyErr_Clear();
  py::object shown_module = module_name != nullptr ? py::reinterpret_borrow<py::object>(module_name)
                                                   : py::str("<unknown module name>");
  PyObject* message = nullptr;
  if (file == nullptr || !PyUnicode_Check(file)) {
    message = PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.ptr(),
                                   shown_module.ptr());
    Py_CLEAR(file);
  } else {
    // A module still running its own code is most likely imported in a cycle.
    bool initializing = false;
    PyObject* spec = PyObject_GetAttrString(source.ptr(), "__spec__");
    if (spec != nullptr) {
      PyObject* flag = PyObject_GetAttrString(spec, "_initializing");
      initializing = flag != nullptr && PyObject_IsTrue(flag) == 1;
      Py_XDECREF(flag);
      Py_DECREF(spec);
    }
    PyErr_Clear();
    message =
        PyUnicode_FromFormat(initializing ? "cannot import name %R from partially initialized module %R "
                                            "(most likely due to a circular import) (%S)"
                                          : "cannot import name %R from %R (%S)",
                             name.ptr(), shown_module.ptr(), file);
  }
  if (message != nullptr) {
    PyErr_SetImportError(message, module_name, file);
    Py_DECREF(message);
  }
  Py_XDECREF(module_name);
  Py_XDECREF(file);
  throw py::error_already_set();
}

}  // namespace

/// Calls manager.__exit__ with the error in flight, as a `with` statement
/// does; true when __exit__ swallows it.
bool exit_with_error(py::handle manager, py::handle exit, py::error_already_set& error) {
  // An error raised by C code has no traceback yet; the statement passes None.
  py::object trace = error.trace() ? error.trace() : py::none();
  py::object type = error.type() ? error.type() : py::none();
  py::object value = error.value() ? error.value() : py::none();
  try {
    return py::bool_(exit(manager, type, value, trace));
  } catch (py::error_already_set& raised) {
    // An error in __exit__ replaces the one in flight, which becomes its context.
    if (raised.value() && error.value() && !raised.value().is(error.value())) {
      PyException_SetContext(raised.value().ptr(), error.value().inc_ref().ptr());
    }
    throw;
  }
}

py::object global(py::handle module, const char* name) { return module.attr(name); }

py::object import_from(py::handle source, const char* name) {
  py::str attribute(name);
  PyObject* value = PyObject_GetAttr(source.ptr(), attribute.ptr());
  if (value != nullptr) return py::reinterpret_steal<py::object>(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
  PyErr_Clear();
  // A submodule imported in a cycle may be in sys.modules before it is an attribute.
  PyObject* module_name = PyModule_Check(source.ptr()) ? PyModule_GetNameObject(source.ptr()) : nullptr;
  if (module_name == nullptr) {
    PyErr_Clear();
  } else {
    py::object full_name =
        py::reinterpret_steal<py::object>(PyUnicode_FromFormat("%U.%U", module_name, attribute.ptr()));
    Py_DECREF(module_name);
    if (!full_name) throw py::error_already_set();
    PyObject* submodule = PyImport_GetModule(full_name.ptr());
    if (submodule != nullptr) return py::reinterpret_steal<py::object>(submodule);
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  raise_cannot_import(source, attribute);
}

void with_context(py::handle manager, const std::function<void(py::object entered)>& body) {
  // Special methods are looked up on the type, and __exit__ before __enter__.
  py::object manager_type = py::reinterpret_borrow<py::object>(py::type::handle_of(manager));
  py::object exit = manager_type.attr("__exit__");
  py::object entered = manager_type.attr("__enter__")(manager);
  try {
    body(entered);
  } catch (py::error_already_set& error) {
    if (exit_with_error(manager, exit, error)) return;
    throw;
  }
  exit(manager, py::none(), py::none(), py::none());
}

}  // namespace tarnwick_vida::bundle
