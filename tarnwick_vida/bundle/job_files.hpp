// Where a job's file goes, decided and checked before anything is made.
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "tarnwick_vida/bundle/jobs.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"

namespace tarnwick_vida::bundle {

namespace py = pybind11;

/// The job's file name: `file_name` when given and non-empty, else the id
/// followed by ".h5". Raises ValueError when it is not one plain file name,
/// so no id or name can put a file outside its directory.
py::object job_file_name(const JobArguments& job);

/// Creates `directory` (and parents) with the module's `os.makedirs`, then
/// returns `directory` joined with `name` as file-system bytes for the core.
std::string prepare_job_file(py::handle module, py::handle directory, py::handle name);

/// Text for messages: repr(value), so a NUL, a control character or a lone
/// surrogate in an id shows as an escape instead of cutting or breaking the text.
std::string describe(py::handle value);

/// Runs `body`; damage it meets in the file at `path` (a chunk that does not
/// inflate, sizes the file cannot hold) is reported as a damaged file, by name.
template <typename Body>
void with_damage_named(const std::string& path, Body&& body) {
  try {
    body();
  } catch (const storage::DamagedFile&) {
    throw;
  } catch (const storage::CorruptFile& error) {
    throw storage::damaged_file(path, error.what());
  }
}

/// Opens a stored file for reading; a regular file HDF5 cannot open is damaged.
storage::h5::File open_stored(const std::string& path);

}  // namespace tarnwick_vida::bundle
