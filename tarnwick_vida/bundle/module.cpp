// Entry point of tarnwick_vida.bundle and its load sequence.
//
// Loading binds the outside components, builds the record layouts, TAG_MAP,
// EQUITIES_INS_TYPE and the date bounds, then defines the six operations, in
// that order. Any failing step fails the import with its own error and leaves
// no module behind. The module lives once per process: a repeated import gets
// the same object, and an import from a second interpreter is refused.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "tarnwick_vida/bundle/operations.hpp"
#include "tarnwick_vida/bundle/python_glue.hpp"
#include "tarnwick_vida/minbar_store/record_layouts.hpp"
#include "tarnwick_vida/outside/python_compat.hpp"

namespace py = pybind11;

namespace tarnwick_vida::bundle {
namespace {

PyObject* g_module = nullptr;  // strong reference, for the life of the process
bool g_loaded = false;
std::int64_t g_interpreter_id = -1;

/// `from <module_name> import <name>`, bound under `name`.
void bind_from(py::module_& module, const char* module_name, const char* name) {
  py::tuple fromlist = py::make_tuple(name);
  PyObject* imported =
      PyImport_ImportModuleLevel(module_name, PyModule_GetDict(module.ptr()), nullptr, fromlist.ptr(), 0);
  if (imported == nullptr) throw py::error_already_set();
  py::object source = py::reinterpret_steal<py::object>(imported);
  module.attr(name) = import_from(source, name);
}

/// `import <module_name> [as alias]`.
void bind_module(py::module_& module, const char* module_name, const char* alias) {
  module.attr(alias) = py::module_::import(module_name);
}

py::object numpy_dtype(py::module_& module, const storage::RecordLayout& layout) {
  py::list fields;
  for (const auto& field : layout.fields) {
    fields.append(py::make_tuple(field.name, storage::numpy_format(field.type)));
  }
  return module.attr("np").attr("dtype")(fields);
}

/// A tuple of INSTRUMENT_TYPE members, read by name in the order given.
py::tuple members(py::module_& module, std::initializer_list<const char*> names) {
  py::object instrument_type = module.attr("INSTRUMENT_TYPE");
  py::list values;
  for (const char* name : names) values.append(instrument_type.attr(name));
  return py::tuple(values);
}

void load(py::module_ module) {
  bind_module(module, "os", "os");
  bind_from(module, "itertools", "chain");
  bind_from(module, "reprlib", "repr");
  bind_from(module, "typing", "List");
  bind_from(module, "typing", "Optional");
  bind_module(module, "click", "click");
  bind_module(module, "h5py", "h5py");
  bind_module(module, "numpy", "np");
  bind_module(module, "velquo", "velquo");
  bind_from(module, "tarnwick.const", "INSTRUMENT_TYPE");
  bind_from(module, "tarnwick.data.bundle", "ProgressedProcessPoolExecutor");
  bind_from(module, "tarnwick.utils.datetime_func", "convert_dt_to_int");
  bind_from(module, "tarnwick_mod_osmerine_data.data_sources.data_store", "date_to_number");
  bind_from(module, "tarnwick_mod_osmerine_data.data_sources.data_store", "time_to_number");
  bind_from(module, "tarnwick_mod_osmerine_data.data_sources.data_store", "H5TicksLoader");

  module.attr("EQUITIES_DTYPE") = numpy_dtype(module, minbar::equity_bar_layout());
  module.attr("DERIVATIVES_DTYPE") = numpy_dtype(module, minbar::derivative_bar_layout());
  module.attr("INDEX_DTYPE") = numpy_dtype(module, minbar::index_entry_layout());

  py::object tag_map = py::module_::import("collections").attr("OrderedDict")();
  tag_map["stock"] = members(module, {"CS"});
  tag_map["futures"] = members(module, {"FUTURE"});
  tag_map["fund"] = members(module, {"ETF", "LOF", "INDX"});
  tag_map["index"] = members(module, {"INDX"});
  tag_map["option"] = members(module, {"OPTION"});
  tag_map["convertible"] = members(module, {"CONVERTIBLE"});
  module.attr("TAG_MAP") = tag_map;

  module.attr("EQUITIES_INS_TYPE") = py::list(members(module, {"CS", "ETF", "LOF", "INDX", "CONVERTIBLE"}));

  module.attr("MIN_START_DATE") = py::int_(20050104);
  module.attr("MAX_END_DATE") = py::int_(29991231);

  if (define_operations(module.ptr()) < 0) throw py::error_already_set();
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) {
  PyInterpreterState* interpreter = PyInterpreterState_Get();
  const std::int64_t interpreter_id = PyInterpreterState_GetID(interpreter);
  if (interpreter_id == -1) return nullptr;
  if (g_interpreter_id == -1) {
    g_interpreter_id = interpreter_id;
  } else if (g_interpreter_id != interpreter_id) {
    PyErr_SetString(PyExc_ImportError,
                    "Interpreter change detected - this module can only be loaded into one interpreter per "
                    "process.");
    return nullptr;
  }
  if (g_module != nullptr) {
    Py_INCREF(g_module);
    return g_module;
  }
  PyObject* name = PyObject_GetAttrString(spec, "name");
  if (name == nullptr) return nullptr;
  PyObject* module = PyModule_NewObject(name);
  Py_DECREF(name);
  if (module == nullptr) return nullptr;
  Py_INCREF(module);
  g_module = module;
  return module;
}

int exec_module(PyObject* module) {
  if (g_loaded) return 0;
  try {
    load(py::reinterpret_borrow<py::module_>(module));
  } catch (py::error_already_set& error) {
    error.restore();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_ImportError, error.what());
  }
  if (PyErr_Occurred()) {
    // A failed load leaves nothing behind; the next import starts afresh.
    Py_CLEAR(g_module);
    return -1;
  }
  g_loaded = true;
  return 0;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec_module)},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    "bundle",
    "Keeps a local HDF5 store of minute bars and ticks up to date from the market data service.",
    0,
    nullptr,
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tarnwick_vida::bundle

extern "C" PYBIND11_EXPORT PyObject* PyInit_bundle() {
  return PyModuleDef_Init(&tarnwick_vida::bundle::g_definition);
}
