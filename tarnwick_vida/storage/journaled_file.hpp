// An update of an existing store file that is atomic: at any instant, a
// killed process or a power cut leaves either the file as it was before the
// update or the file as the update made it, never a mix.
//
// The file is opened through a small HDF5 file driver of our own, a POSIX
// driver that saves the original bytes of every range before HDF5 first
// overwrites it (journal.hpp). The driver also holds back HDF5's writes until
// the commit, so that a whole update costs one sync of the journal and one of
// the file (and one of the directory, for the journal's name).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/hdf5.hpp"
#include "tarnwick_vida/storage/journal.hpp"

namespace tarnwick_vida::storage {

namespace detail {
struct JournalSession;
}

class JournaledUpdate {
 public:
  /// Takes the exclusive lock of `path` (waiting up to `lock_wait` for
  /// another writer or reader), rolls back what an interrupted update left,
  /// and opens the file read-write through the journal.
  JournaledUpdate(const std::string& path, Durability durability, std::chrono::milliseconds lock_wait);
  JournaledUpdate(const JournaledUpdate&) = delete;
  JournaledUpdate& operator=(const JournaledUpdate&) = delete;
  /// Without commit(), the file goes back to what it was before.
  ~JournaledUpdate();

  const h5::File& file() const { return file_; }
  const std::string& path() const { return path_; }
  /// True once HDF5 has changed the file (on disk or pending).
  bool changed() const;

  /// Closes the file, makes it durable and deletes the journal: the update
  /// has happened. An error on the way leaves it undone.
  void commit();

 private:
  std::string path_;
  FileLock lock_;
  std::unique_ptr<detail::JournalSession> session_;
  h5::File file_;
  bool committed_ = false;
};

/// The id of the journaling driver, registered with HDF5 on first use.
hid_t journaling_driver();

}  // namespace tarnwick_vida::storage
