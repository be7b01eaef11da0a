#include "tarnwick_vida/bundle/error_translation.hpp"

#include <pybind11/pybind11.h>

#include <cstring>
#include <new>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::bundle {

namespace py = pybind11;

namespace {

/// The text of a C++ error as a Python str. Bytes that are not UTF-8 (a file
/// name in another encoding) show as \xNN escapes: a decoding error here would
/// replace the error being reported.
PyObject* message_text(const char* text) {
  return PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "backslashreplace");
}

void set_error(PyObject* type, const char* text) {
  PyObject* message = message_text(text);
  if (message == nullptr) return;  // MemoryError is set
  PyErr_SetObject(type, message);
  Py_DECREF(message);
}

/// OSError(errno, message[, filename]); the file name decodes as os.fsdecode
/// does, so it compares equal to the path the caller gave.
void set_os_error(const storage::SystemError& error) {
  PyObject* message = message_text(error.what());
  if (message == nullptr) return;
  PyObject* args = nullptr;
  if (error.path.empty()) {
    args = Py_BuildValue("(iN)", error.errno_value, message);
  } else {
    PyObject* path =
        PyUnicode_DecodeFSDefaultAndSize(error.path.data(), static_cast<Py_ssize_t>(error.path.size()));
    if (path == nullptr) {
      Py_DECREF(message);
      return;
    }
    args = Py_BuildValue("(iNN)", error.errno_value, message, path);
  }
  if (args == nullptr) return;
  PyErr_SetObject(PyExc_OSError, args);
  Py_DECREF(args);
}

}  // namespace

PyObject* call_translating_errors(const std::function<PyObject*()>& body) noexcept {
  try {
    return body();
  } catch (py::error_already_set& error) {
    // An error raised by Python code (client, pandas, engine) passes unchanged.
    error.restore();
  } catch (const py::builtin_exception& error) {
    // pybind11 sets these with PyErr_SetString, which drops a text that is not
    // UTF-8; it serves here only to name the type.
    error.set_error();
    PyObject* type = nullptr;
    PyObject* value = nullptr;
    PyObject* trace = nullptr;
    PyErr_Fetch(&type, &value, &trace);
    Py_XDECREF(value);
    Py_XDECREF(trace);
    set_error(type != nullptr ? type : PyExc_RuntimeError, error.what());
    Py_XDECREF(type);
  } catch (const storage::InvalidInput& error) {
    set_error(PyExc_ValueError, error.what());
  } catch (const storage::SystemError& error) {
    set_os_error(error);
  } catch (const storage::Hdf5Error& error) {
    set_error(PyExc_OSError, error.what());
  } catch (const storage::CorruptFile& error) {
    set_error(PyExc_OSError, error.what());
  } catch (const storage::OutOfMemory& error) {
    set_error(PyExc_MemoryError, error.what());
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    set_error(PyExc_RuntimeError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_RuntimeError, "unknown C++ error");
  }
  return nullptr;
}

}  // namespace tarnwick_vida::bundle
