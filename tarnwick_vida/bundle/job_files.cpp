#include "tarnwick_vida/bundle/job_files.hpp"

#include "tarnwick_vida/bundle/python_glue.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::bundle {

namespace {

std::string filesystem_bytes(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

/// What keeps `name` (file-system bytes) from being one plain file name, or
/// nullptr: the rules of storage::check_file_name, checked here first so the
/// message can show the name as given (the core's text cannot hold a NUL).
const char* file_name_problem(const std::string& name) {
  if (name.empty()) return "is empty";
  if (name.find('\0') != std::string::npos) return "contains a NUL character";
  if (name.find('/') != std::string::npos) return "contains a path separator";
  if (name == "." || name == "..") return "names a directory";
  return nullptr;
}

}  // namespace

py::object job_file_name(const JobArguments& job) {
  py::object name = job.file_name;
  const int given = PyObject_IsTrue(name.ptr());
  if (given < 0) throw py::error_already_set();
  if (given == 0) name = py::str("{}.h5").attr("format")(job.order_book_id);
  const std::string bytes = filesystem_bytes(name);
  const std::string what =
      given != 0 ? std::string("file_name") : describe(job.order_book_id) + ": file name";
  if (const char* problem = file_name_problem(bytes)) {
    throw storage::InvalidInput(what + " " + describe(name) + " " + problem +
                                ": the file must lie directly in its directory");
  }
  storage::check_file_name(bytes, what);
  return name;
}

std::string prepare_job_file(py::handle module, py::handle directory, py::handle name) {
  py::object os = global(module, "os");
  os.attr("makedirs")(directory, py::arg("exist_ok") = true);
  return filesystem_bytes(os.attr("path").attr("join")(directory, name));
}

storage::h5::File open_stored(const std::string& path) {
  try {
    return storage::h5::h5f_open(path, false);
  } catch (const storage::Hdf5Error& error) {
    if (!storage::is_regular_file(path)) throw;
    throw storage::damaged_file(path, error.what());
  }
}

std::string describe(py::handle value) {
  py::str text = py::repr(value);
  // A repr of a custom type may hold lone surrogates, which UTF-8 cannot carry.
  PyObject* utf8 = PyUnicode_AsEncodedString(text.ptr(), "utf-8", "backslashreplace");
  if (utf8 == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::bytes>(utf8).cast<std::string>();
}

}  // namespace tarnwick_vida::bundle
