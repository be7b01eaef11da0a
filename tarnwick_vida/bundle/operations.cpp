// Each operation is a PyCFunction whose self is the module object. Unlike a
// pybind11 function, such an object pickles by name, so a pool worker finds a
// job as `tarnwick_vida.bundle._append_h5`; argument parsing gives the host's
// usual TypeError before any work is done.
#include "tarnwick_vida/bundle/operations.hpp"

#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_vida/bundle/drivers.hpp"
#include "tarnwick_vida/bundle/error_translation.hpp"
#include "tarnwick_vida/bundle/interruption.hpp"
#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/bundle/tag_resolution.hpp"

namespace tarnwick_vida::bundle {

namespace py = pybind11;

namespace {

// Defaults of the two jobs, captured when the operations are defined.
PyObject* g_default_min_start_date = nullptr;
// Both defaults hold strong references, set by define_operations from the module's MIN_START_DATE
// and MAX_END_DATE before any operation object exists; the parsers hand them to jobs when the
// caller leaves those parameters out.
PyObject* g_default_max_end_date = nullptr;

// Returns a new reference to None, the same kind of owned result the other lambdas hand to
// call_translating_errors.
PyObject* none_result() { Py_RETURN_NONE; }

// Both parameters are required; merge_tags' result is released so the new reference passes to the
// caller.
PyObject* merge_tags_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"tags", "with_derivatives", nullptr};
  PyObject* tags = nullptr;
  PyObject* with_derivatives = nullptr;
  // "OO" demands exactly two objects; a missing, extra or unknown argument makes the parser set
  // the host's TypeError, and nullptr returns it before any work.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:_merge_tags", const_cast<char**>(keywords), &tags,
                                   &with_derivatives)) {
    return nullptr;
  }
  return call_translating_errors([&] { return merge_tags(module, tags, with_derivatives).release().ptr(); });
}

/// Parses the five parameters the two jobs share.
bool parse_job_arguments(PyObject* args, PyObject* kwargs, const char* format, JobArguments& out) {
  // The keyword order must match the order of the output pointers below and of the objects in the
  // format string.
  static const char* keywords[] = {"order_book_id",  "path",         "file_name",
                                   "min_start_date", "max_end_date", nullptr};
  PyObject* order_book_id = nullptr;
  PyObject* path = nullptr;
  // The parser leaves optional outputs untouched when they are not given, so these starting values
  // are the defaults: no file name, and the module's date bounds.
  PyObject* file_name = Py_None;
  PyObject* min_start_date = g_default_min_start_date;
  PyObject* max_end_date = g_default_max_end_date;
  // `format` is "OO|OOO:<name>": two required, three optional, and the name after the colon
  // appears in the parser's error messages.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &order_book_id, &path,
                                   &file_name, &min_start_date, &max_end_date)) {
    return false;
  }
  // The parsed pointers are borrowed; taking new references lets the JobArguments own its objects
  // independently of the argument tuple and dict.
  out.order_book_id = py::reinterpret_borrow<py::object>(order_book_id);
  out.path = py::reinterpret_borrow<py::object>(path);
  out.file_name = py::reinterpret_borrow<py::object>(file_name);
  out.min_start_date = py::reinterpret_borrow<py::object>(min_start_date);
  out.max_end_date = py::reinterpret_borrow<py::object>(max_end_date);
  return true;
}

// The RunningJob guard lives exactly as long as the job, including when the job throws.
PyObject* append_h5_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  JobArguments job;
  if (!parse_job_arguments(args, kwargs, "OO|OOO:_append_h5", job)) return nullptr;
  return call_translating_errors([&] {
    RunningJob running;
    append_minute_bars(module, job);
    return none_result();
  });
}

// The batch takes no file_name, since several files cannot share one name.
PyObject* append_h5_batch_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"order_book_ids", "path",       "min_start_date",
                                   "max_end_date",   "batch_size", nullptr};
  PyObject* order_book_ids = nullptr;
  PyObject* path = nullptr;
  PyObject* min_start_date = g_default_min_start_date;
  PyObject* max_end_date = g_default_max_end_date;
  PyObject* batch_size = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|OOO:_append_h5_batch", const_cast<char**>(keywords),
                                   &order_book_ids, &path, &min_start_date, &max_end_date, &batch_size)) {
    return nullptr;
  }
  return call_translating_errors([&] {
    RunningJob running;
    py::list ids(py::reinterpret_borrow<py::object>(order_book_ids));
    // Without batch_size, every instrument that resumes from the same date shares one call; an
    // empty list still gets 1 so the grouping loop's step is never zero. For example, 5 ids give
    // calls of 5, while batch_size=2 gives calls of 2, 2 and 1 within each group.
    std::size_t per_call = py::len(ids) == 0 ? 1 : py::len(ids);
    if (batch_size != Py_None) {
      const long long given = py::reinterpret_borrow<py::int_>(batch_size).cast<long long>();
      // Zero and negative sizes are refused before any lookup or fetch.
      if (given < 1) throw py::value_error("batch_size must be at least 1");
      per_call = static_cast<std::size_t>(given);
    }
    // The id is filled in per member and file_name stays None, so job_file_name names each file
    // "<id>.h5".
    JobArguments shared{py::none(), py::reinterpret_borrow<py::object>(path), py::none(),
                        py::reinterpret_borrow<py::object>(min_start_date),
                        py::reinterpret_borrow<py::object>(max_end_date)};
    // The list of outcomes, one per id in order, is released to the caller as a new reference.
    return append_minute_bars_batch(module, ids, shared, per_call).release().ptr();
  });
}

PyObject* append_h5_tick_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  JobArguments job;
  if (!parse_job_arguments(args, kwargs, "OO|OOO:_append_h5_tick", job)) return nullptr;
  return call_translating_errors([&] {
    RunningJob running;
    append_ticks(module, job);
    return none_result();
  });
}

// METH_NOARGS: Python passes no arguments, so the second parameter is always null.
PyObject* init_velquo_entry(PyObject* module, PyObject* /*unused*/) {
  return call_translating_errors([&] {
    init_velquo_with_warnings_catch(module);
    return none_result();
  });
}

using Driver = void (*)(py::handle, py::handle, py::handle, py::handle, py::handle);

// All four parameters are required; `format` carries the operation's own name for the parser's
// messages.
PyObject* run_driver(Driver driver, const char* format, PyObject* module, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "tags", "with_derivatives", "concurrency", nullptr};
  PyObject* path = nullptr;
  PyObject* tags = nullptr;
  PyObject* with_derivatives = nullptr;
  PyObject* concurrency = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &path, &tags,
                                   &with_derivatives, &concurrency)) {
    return nullptr;
  }
  return call_translating_errors([&] {
    driver(module, path, tags, with_derivatives, concurrency);
    return none_result();
  });
}

PyObject* update_minbar_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  return run_driver(&update_minbar, "OOOO:update_minbar", module, args, kwargs);
}

PyObject* update_tick_entry(PyObject* module, PyObject* args, PyObject* kwargs) {
  return run_driver(&update_tick, "OOOO:update_tick", module, args, kwargs);
}

// The text before "--" is the signature that inspect.signature() reads; the
// text after it is exactly the operation's __doc__ (None when empty).
std::string job_signature(const char* name, PyObject* min_default, PyObject* max_default, const char* doc) {
  // The defaults' reprs go into the signature text, so with the module's bounds it reads
  // min_start_date=20050104, max_end_date=29991231.
  py::str min_text = py::repr(min_default);
  py::str max_text = py::repr(max_default);
  return std::string(name) +
         "($module, /, order_book_id, path, file_name=None, min_start_date=" + min_text.cast<std::string>() +
         ", max_end_date=" + max_text.cast<std::string>() + ")\n--\n\n" + doc;
}

// The cast goes through void(*)(), the generic function pointer type, so no direct cast between
// mismatched signatures is written; METH_KEYWORDS makes Python call the entry with all three
// arguments.
PyCFunction as_function(PyObject* (*entry)(PyObject*, PyObject*, PyObject*)) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry));
}

}  // namespace

// Returns 0, or -1 with a Python error set. It reads MIN_START_DATE and MAX_END_DATE from the
// module, so load must bind them first.
int define_operations(PyObject* module) {
  try {
    PyObject* min_start_date = PyObject_GetAttrString(module, "MIN_START_DATE");
    if (min_start_date == nullptr) return -1;
    PyObject* max_end_date = PyObject_GetAttrString(module, "MAX_END_DATE");
    if (max_end_date == nullptr) {
      Py_DECREF(min_start_date);
      return -1;
    }
    // Py_XSETREF drops any default held from an earlier call, such as one made by an import whose
    // load failed and was retried.
    Py_XSETREF(g_default_min_start_date, min_start_date);
    Py_XSETREF(g_default_max_end_date, max_end_date);

    // The definitions and their texts must outlive every function object.
    static std::string append_h5_doc;
    static std::string append_h5_tick_doc;
    static std::string append_h5_batch_doc;
    append_h5_doc = job_signature("_append_h5", min_start_date, max_end_date, "");
    append_h5_tick_doc = job_signature("_append_h5_tick", min_start_date, max_end_date, "更新tick级h5文件");
    append_h5_batch_doc = "_append_h5_batch($module, /, order_book_ids, path, min_start_date=" +
                          py::repr(min_start_date).cast<std::string>() +
                          ", max_end_date=" + py::repr(max_end_date).cast<std::string>() +
                          ", batch_size=None)\n--\n\n"
                          "Bring several instruments' minute-bar files up to date as _append_h5 does, "
                          "fetching those that resume "
                          "from the same date together, at most batch_size per client call. Returns one "
                          "outcome per id: None, or "
                          "the error its own job would have raised.";

    // Indices 1, 2 and 6 below depend on this order; moving an entry gives a doc string to the
    // wrong function.
    static PyMethodDef definitions[] = {
        {"_merge_tags", as_function(merge_tags_entry), METH_VARARGS | METH_KEYWORDS,
         "_merge_tags($module, /, tags, with_derivatives)\n--\n\n"},
        {"_append_h5", as_function(append_h5_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"_append_h5_tick", as_function(append_h5_tick_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
        {"init_velquo_with_warnings_catch", init_velquo_entry, METH_NOARGS,
         "init_velquo_with_warnings_catch($module, /)\n--\n\n"},
        {"update_minbar", as_function(update_minbar_entry), METH_VARARGS | METH_KEYWORDS,
         "update_minbar($module, /, path, tags, with_derivatives, concurrency)\n--\n\n"
         "Bring the minute-bar files of the instruments that the tags select up to date."},
        {"update_tick", as_function(update_tick_entry), METH_VARARGS | METH_KEYWORDS,
         "update_tick($module, /, path, tags, with_derivatives, concurrency)\n--\n\n"
         "Bring the tick files of the instruments that the tags select up to date."},
        // The command line's batches of minute-bar jobs; after the six, whose order is fixed.
        {"_append_h5_batch", as_function(append_h5_batch_entry), METH_VARARGS | METH_KEYWORDS, nullptr},
    };
    // These three texts hold the defaults' reprs, known only now, so they are filled in at run
    // time rather than in the initializer.
    definitions[1].ml_doc = append_h5_doc.c_str();
    definitions[2].ml_doc = append_h5_tick_doc.c_str();
    definitions[6].ml_doc = append_h5_batch_doc.c_str();

    // Each function gets this name as its __module__ and the module as its self, which lets pickle
    // find it by name.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (module_name == nullptr) return -1;
    for (PyMethodDef& definition : definitions) {
      PyObject* function = PyCFunction_NewEx(&definition, module, module_name);
      // PyModule_AddObject takes the reference only on success, so a failed add releases the
      // function here; functions added before it stay on the module.
      if (function == nullptr || PyModule_AddObject(module, definition.ml_name, function) < 0) {
        Py_XDECREF(function);
        Py_DECREF(module_name);
        return -1;
      }
    }
    Py_DECREF(module_name);
    return 0;
  } catch (py::error_already_set& error) {
    error.restore();
    return -1;
  }
}

}  // namespace tarnwick_vida::bundle
