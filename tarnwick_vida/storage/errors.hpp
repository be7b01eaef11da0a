// Error types of the core. The binding layer maps each to a Python exception.
#pragma once

#include <stdexcept>
#include <string>

namespace tarnwick_vida::storage {

/// Input that cannot be stored: a bad name, bad values from the data source.
struct InvalidInput : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};

/// A failure reported by the HDF5 library, with its own error text.
struct Hdf5Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A failed operating-system call (rename, unlink, stat), with its errno.
struct SystemError : std::runtime_error {
  SystemError(int error_number, const std::string& what, std::string path_arg)
      : std::runtime_error(what), errno_value(error_number), path(std::move(path_arg)) {}
  int errno_value;
  std::string path;
};

/// A file that another process is writing: its lock was not given up in time,
/// or the file changed while this process was fetching.
struct FileBusy : SystemError {
  using SystemError::SystemError;
};

/// Memory the core could not get, saying what it was for.
struct OutOfMemory : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A stored file whose contents break the format's rules in a way the store
/// cannot repair on its own.
struct CorruptFile : std::runtime_error {
  using std::runtime_error::runtime_error;
};

/// A store file an update found damaged and left unchanged; the message says
/// what to do.
struct DamagedFile : CorruptFile {
  using CorruptFile::CorruptFile;
};

/// The error for a file an update will not touch: names it, the problem, and
/// what to do.
inline DamagedFile damaged_file(const std::string& path, const std::string& problem) {
  return DamagedFile(
      path + " is damaged: " + problem +
      ". The update left it unchanged; verify on the store tells what else is wrong, and removing "
      "the file lets the next update fetch it whole again");
}

}  // namespace tarnwick_vida::storage
