#include "tarnwick_vida/bundle/error_translation.hpp"

#include <pybind11/pybind11.h>

#include <new>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::bundle {

namespace py = pybind11;

PyObject* call_translating_errors(const std::function<PyObject*()>& body) noexcept {
  try {
    return body();
  } catch (py::error_already_set& error) {
    // An error raised by Python code (client, pandas, engine) passes unchanged.
    error.restore();
  } catch (const py::builtin_exception& error) {
    error.set_error();
  } catch (const storage::InvalidInput& error) {
    PyErr_SetString(PyExc_ValueError, error.what());
  } catch (const storage::SystemError& error) {
    PyObject* args = error.path.empty()
                         ? Py_BuildValue("(is)", error.errno_value, error.what())
                         : Py_BuildValue("(iss)", error.errno_value, error.what(), error.path.c_str());
    if (args != nullptr) {
      PyErr_SetObject(PyExc_OSError, args);
      Py_DECREF(args);
    }
  } catch (const storage::Hdf5Error& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const storage::CorruptFile& error) {
    PyErr_SetString(PyExc_OSError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
  }
  return nullptr;
}

}  // namespace tarnwick_vida::bundle
