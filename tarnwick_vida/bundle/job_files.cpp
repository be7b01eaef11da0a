#include "tarnwick_vida/bundle/job_files.hpp"

#include "tarnwick_vida/bundle/python_glue.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::bundle {

namespace {

std::string filesystem_bytes(py::handle path) {
  return py::module_::import("os").attr("fsencode")(path).cast<std::string>();
}

}  // namespace

py::object job_file_name(const JobArguments& job) {
  py::object name = job.file_name;
  const int given = PyObject_IsTrue(name.ptr());
  if (given < 0) throw py::error_already_set();
  if (given == 0) name = py::str("{}.h5").attr("format")(job.order_book_id);
  storage::check_file_name(filesystem_bytes(name), given != 0 ? std::string("file_name")
                                                              : describe(job.order_book_id) + ": file name");
  return name;
}

std::string prepare_job_file(py::handle module, py::handle directory, py::handle name) {
  py::object os = global(module, "os");
  os.attr("makedirs")(directory, py::arg("exist_ok") = true);
  return filesystem_bytes(os.attr("path").attr("join")(directory, name));
}

std::string describe(py::handle value) { return py::str(value).cast<std::string>(); }

}  // namespace tarnwick_vida::bundle
