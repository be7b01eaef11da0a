// Advisory locks on store files, so that an update and the readers of the
// same file never meet halfway through a write.
//
// A writer holds an exclusive lock only while it writes, after its fetch;
// readers hold a shared one while they read. The locks are flock() locks on
// the file itself: they do not depend on HDF5's own file locking, which users
// switch off on network file systems, and they are the kind HDF5's own
// POSIX driver takes, so h5py users who keep HDF5's locking on see them too.
#pragma once

#include <chrono>
#include <string>

namespace tarnwick_vida::storage {

/// How long a writer or a reader waits for a file another process holds:
/// TARNWICK_VIDA_LOCK_WAIT in seconds, 60 when unset.
std::chrono::milliseconds lock_wait_from_environment();

/// An open descriptor of a store file with a lock on it; closing releases it.
class FileLock {
 public:
  enum class Mode { shared, exclusive };

  /// Opens `path` (read-write for an exclusive lock) and waits up to `wait`
  /// for the lock. Throws FileBusy when another process keeps it longer.
  FileLock(const std::string& path, Mode mode, std::chrono::milliseconds wait);
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  ~FileLock();

  int fd() const { return fd_; }
  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

  /// Converts a held lock; waits up to `wait` when taking the exclusive one.
  void change(Mode mode, std::chrono::milliseconds wait);
  void release() noexcept;

 private:
  std::string path_;
  int fd_ = -1;
  Mode mode_ = Mode::shared;
};

/// Takes a shared lock on `path` for reading, first rolling back what an
/// interrupted update left (which needs write access to the file; without it
/// the error says so). `rolled_back`, when given, tells whether there was any.
FileLock lock_for_reading(const std::string& path, std::chrono::milliseconds wait,
                          bool* rolled_back = nullptr);

/// Takes the exclusive lock on `path` and rolls back what an interrupted
/// update left, for a writer that replaces the file whole.
FileLock lock_for_writing(const std::string& path, std::chrono::milliseconds wait,
                          bool* rolled_back = nullptr);

}  // namespace tarnwick_vida::storage
