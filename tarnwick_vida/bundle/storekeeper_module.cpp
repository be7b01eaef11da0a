// tarnwick_vida._storekeeper: the store files' locks and rollback journals,
// for the Python tools (readers, inspect, verify, compact), so that they
// never read a file while an update writes it and never meet what a killed
// update left.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "tarnwick_vida/bundle/error_translation.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journal.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace py = pybind11;

namespace tarnwick_vida::bundle {
namespace {

using storage::FileLock;

// None falls back to the environment's wait. The !(x >= 0) test also rejects NaN. Seconds are
// truncated to whole milliseconds: 1.5 gives 1500 ms and 0.0004 gives 0 ms.
std::chrono::milliseconds wait_of(std::optional<double> seconds) {
  if (!seconds) return storage::lock_wait_from_environment();
  if (!(*seconds >= 0)) throw py::value_error("wait must be a number of seconds, not negative");
  return std::chrono::milliseconds(static_cast<long long>(*seconds * 1000));
}

/// A held lock, usable as a context manager.
class HeldLock {
 public:
  // The lock lives behind a unique_ptr so that release() can drop it early while the object stays
  // alive for Python.
  HeldLock(FileLock lock, bool rolled_back)
      : lock_(std::make_unique<FileLock>(std::move(lock))), rolled_back_(rolled_back) {}
  bool rolled_back() const { return rolled_back_; }
  bool held() const { return lock_ != nullptr; }
  // Resetting makes held false. A second release, or the one __exit__ makes after an explicit
  // release, finds a null pointer and does nothing.
  void release() { lock_.reset(); }

 private:
  std::unique_ptr<FileLock> lock_;
  bool rolled_back_;
};

}  // namespace
}  // namespace tarnwick_vida::bundle

PYBIND11_MODULE(_storekeeper, module) {
  using namespace tarnwick_vida;
  using bundle::HeldLock;
  module.doc() = "Locks and rollback journals of the store's files.";
  // Any C++ exception leaving this module's functions is rethrown inside call_translating_errors,
  // so the Python error raised is the one that function chooses.
  py::register_exception_translator([](std::exception_ptr error) {
    if (!error) return;
    bundle::call_translating_errors([&]() -> PyObject* { std::rethrow_exception(error); });
  });

  py::class_<HeldLock>(module, "HeldLock", "A lock on a store file; leaving the with block releases it.")
      .def_property_readonly("rolled_back", &HeldLock::rolled_back,
                             "True when an interrupted update was rolled back before the lock was given.")
      .def_property_readonly("held", &HeldLock::held)
      .def("release", &HeldLock::release)
      .def(
          "__enter__", [](HeldLock& self) -> HeldLock& { return self; }, py::return_value_policy::reference)
      .def("__exit__", [](HeldLock& self, py::args) {
        // Returning false means an exception raised inside the with block is never swallowed; it
        // still propagates after the lock is released.
        self.release();
        return false;
      });

  module.def(
      "reading",
      [](const std::string& path, std::optional<double> wait) {
        // Filled in through the pointer by lock_for_reading when it rolls back an interrupted
        // update.
        bool rolled_back = false;
        storage::FileLock lock = [&] {
          // The GIL is released for the whole wait, up to the full timeout, so other Python
          // threads keep running while the lock is contended.
          py::gil_scoped_release unlocked;
          return storage::lock_for_reading(path, bundle::wait_of(wait), &rolled_back);
        }();
        return HeldLock(std::move(lock), rolled_back);
      },
      py::arg("path"), py::arg("wait") = py::none(),
      "A shared lock on the store file `path`, for reading it: waits for an update that is writing it, and "
      "first rolls back what an interrupted update left. `wait` in seconds; TARNWICK_VIDA_LOCK_WAIT or 60 "
      "when none.");
  module.def(
      "writing",
      [](const std::string& path, std::optional<double> wait) {
        bool rolled_back = false;
        // Same pattern as reading, with the exclusive lock: the GIL is released while waiting, and
        // rolled_back reports a rollback done before the lock was granted.
        storage::FileLock lock = [&] {
          py::gil_scoped_release unlocked;
          return storage::lock_for_writing(path, bundle::wait_of(wait), &rolled_back);
        }();
        return HeldLock(std::move(lock), rolled_back);
      },
      py::arg("path"), py::arg("wait") = py::none(),
      "The exclusive lock on the store file `path`, for replacing it whole; rolls back what an interrupted "
      "update left first.");
  module.def("host_tag", &storage::host_tag,
             "This host's name as the hidden names of files being built carry it.");
  module.def("temporary_sibling", &storage::temporary_sibling, py::arg("path"),
             "The hidden name under which this process builds a new `path`: .ID.h5.partial-HOST-PID.");
  module.def("journal_path", &storage::journal_path, py::arg("path"),
             "The journal an update of `path` keeps beside it while it writes.");
  module.def(
      "sync_directory",
      [](const std::string& path) {
        // Syncing the directory can block on the disk, so it runs without the GIL.
        py::gil_scoped_release unlocked;
        storage::sync_directory_of(path);
      },
      py::arg("path"), "Makes a create, rename or delete of `path` in its directory durable.");
  module.def(
      "durable", [] { return storage::durability_from_environment() == storage::Durability::power_loss; },
      "True unless TARNWICK_VIDA_DURABILITY=process: updates then survive a power cut, not only a kill.");
}
