/*
 * Opens store files and holds flock() locks on them, polling against a deadline because flock()
 * cannot wait for a set time. The constructor retries until its lock is on the file the path still
 * names. lock_for_reading and lock_for_writing add the journal roll-back on top of that. Releasing
 * or destroying the lock closes the descriptor, which drops the lock.
 */
#include "tarnwick_vida/storage/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/journal.hpp"

namespace tarnwick_vida::storage {

namespace {

[[noreturn]] void fail_system(const std::string& what, const std::string& path) {
  // errno is read first, since building the message may change it.
  const int error = errno;
  throw SystemError(error, what + " " + path + ": " + std::strerror(error), path);
}

std::string seconds_text(std::chrono::milliseconds wait) {
  // Truncates to tenths: 1500 ms gives "1.5 s", 1550 ms also "1.5 s", and 60000 ms gives "60 s".
  const auto tenths = wait.count() / 100;
  return std::to_string(tenths / 10) + (tenths % 10 != 0 ? "." + std::to_string(tenths % 10) : "") + " s";
}

/// Polls for the lock: flock() itself cannot wait with a time limit.
void take(int fd, int operation, const std::string& path, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(2);
  while (::flock(fd, operation | LOCK_NB) != 0) {
    // A signal interrupted the call, so it is tried again at once without a pause.
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) fail_system("cannot lock", path);
    // With a zero wait the deadline has already passed, so a single failed attempt throws at once.
    if (std::chrono::steady_clock::now() >= deadline) {
      throw FileBusy(EWOULDBLOCK,
                     "another update is writing " + path + " (waited " + seconds_text(wait) +
                         "); try again when it has finished",
                     path);
    }
    std::this_thread::sleep_for(pause);
    // Pauses 2, 4, 8 and so on up to 64 ms, then stays at 100 ms. A short hold is noticed quickly
    // without spinning on a long one.
    pause = std::min(pause * 2, std::chrono::milliseconds(100));
  }
}

}  // namespace

std::chrono::milliseconds lock_wait_from_environment() {
  const char* value = std::getenv("TARNWICK_VIDA_LOCK_WAIT");
  // Unset or empty means the 60-second default.
  if (value == nullptr || value[0] == '\0') return std::chrono::seconds(60);
  char* end = nullptr;
  const double seconds = std::strtod(value, &end);
  // The whole value must parse, so "2x" fails. The negated comparison also rejects NaN. For
  // example, "2.5" gives 2500 ms.
  if (*end != '\0' || !(seconds >= 0) || seconds > 1e6) {
    throw InvalidInput(std::string("TARNWICK_VIDA_LOCK_WAIT is '") + value + "': give a number of seconds");
  }
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

FileLock::FileLock(const std::string& path, Mode mode, std::chrono::milliseconds wait)
    : path_(path), mode_(mode) {
  const int access = mode == Mode::exclusive ? O_RDWR : O_RDONLY;
  // One deadline covers every reopen in the loop, so a file replaced again and again cannot
  // stretch the total wait past `wait`.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    fd_ = ::open(path.c_str(), access | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) fail_system("cannot open", path);
    try {
      const auto now = std::chrono::steady_clock::now();
      // The remaining time is clamped at zero, so a late retry still makes one attempt before
      // FileBusy.
      take(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH, path,
           std::chrono::duration_cast<std::chrono::milliseconds>(
               std::max(deadline - now, std::chrono::steady_clock::duration::zero())));
    } catch (...) {
      release();
      throw;
    }
    // A file replaced whole (compact, rebuild, repair) or removed while this
    // waited: the lock is on the old file, which nobody reads any more. Lock
    // what the path names now.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) != 0) {
      release();
      fail_system("cannot examine", path);
    }
    if (::lstat(path.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
      return;
    // Drops the stale lock and loops. If the path is gone, the next open fails with the system's
    // error.
    release();
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), mode_(other.mode_) {
  other.fd_ = -1;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    mode_ = other.mode_;
    other.fd_ = -1;
  }
  return *this;
}

FileLock::~FileLock() { release(); }

void FileLock::change(Mode mode, std::chrono::milliseconds wait) {
  if (mode == mode_) return;
  take(fd_, mode == Mode::exclusive ? LOCK_EX : LOCK_SH, path_, wait);
  mode_ = mode;
}

void FileLock::release() noexcept {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

FileLock lock_for_reading(const std::string& path, std::chrono::milliseconds wait, bool* rolled_back) {
  if (rolled_back != nullptr) *rolled_back = false;
  FileLock lock(path, FileLock::Mode::shared, wait);
  // Under a shared lock no writer is at work, so a journal is one a dead
  // writer left: roll it back before anything reads the file.
  if (!journal_exists(path)) return lock;
  lock.release();
  // Write access is tested before the shared lock is traded for an exclusive one, so a caller
  // without it gets this error naming what to do.
  const int writable = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (writable < 0) {
    const int error = errno;
    throw SystemError(
        error,
        "an interrupted update of " + path + " left its journal, and rolling it back needs write access (" +
            std::strerror(error) + "); run an update or verify of this store with write access first",
        path);
  }
  ::close(writable);
  FileLock exclusive = lock_for_writing(path, wait, rolled_back);
  // After the roll-back, converts back to the shared lock the caller asked for, waiting up to the
  // same `wait`.
  exclusive.change(FileLock::Mode::shared, wait);
  return exclusive;
}

FileLock lock_for_writing(const std::string& path, std::chrono::milliseconds wait, bool* rolled_back) {
  FileLock lock(path, FileLock::Mode::exclusive, wait);
  // The roll-back runs under the exclusive lock through this descriptor; its result is what
  // rolled_back reports.
  const bool any = roll_back(path, lock.fd());
  if (rolled_back != nullptr) *rolled_back = any;
  return lock;
}

}  // namespace tarnwick_vida::storage
