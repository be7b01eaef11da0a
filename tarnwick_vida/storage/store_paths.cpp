/*
 * Writes whole files by putting their bytes in a hidden sibling named after the final file, this
 * host and this process, then renaming it into place. The rename either replaces or refuses an
 * existing file, and a sync comes first when the environment asks for power-loss durability.
 * Before a temporary is created, leftovers whose owner on this host has ended are deleted.
 * Replacing an existing file first takes its exclusive lock and runs roll_back on it.
 */
#include "tarnwick_vida/storage/store_paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>  // rename; renameat2 comes with _GNU_SOURCE
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journal.hpp"

namespace tarnwick_vida::storage {

namespace {

constexpr const char* kPartialMarker = ".partial-";

// errno is read before building strings that could change it; callers that make other calls in
// between save errno and restore it first.
[[noreturn]] void fail_system(const std::string& what, const std::string& path) {
  const int error = errno;
  throw SystemError(error, what + ": " + std::strerror(error), path);
}

// Only the bytes and the size matter, not the times: fdatasync is enough.
void sync_file_data(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) fail_system("cannot open for syncing", path);
  const int status = ::fdatasync(fd);
  const int error = errno;
  ::close(fd);
  if (status != 0) {
    errno = error;
    fail_system("cannot sync", path);
  }
}

/// A process that has ended but was not reaped yet holds no file: it counts as
/// gone. (A worker killed with its pool's fork server passes to init, which in
/// some containers never reaps it.)
bool process_zombie(long pid) {
  std::FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (stat == nullptr) return false;  // no /proc: take kill()'s word
  char line[512] = {};
  const std::size_t length = std::fread(line, 1, sizeof(line) - 1, stat);
  std::fclose(stat);
  // "pid (command) state ...": the command may hold spaces and parentheses.
  const char* close = std::strrchr(line, ')');
  // strrchr finds the last ')', so a command such as 'a) b' is skipped whole; the state letter
  // sits two characters later, after a space. A short or failed read gives false.
  return close != nullptr && close + 2 < line + length && close[2] == 'Z';
}

bool process_alive(long pid) {
  if (pid <= 0) return false;
  // Signal 0 only tests existence; EPERM means the process exists under another user, so it counts
  // as alive.
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return !process_zombie(pid);
}

/// A whole decimal number, or -1.
long parse_pid(const std::string& text) {
  // At most 18 digits keeps the value below 10^18, so it fits a 64-bit long; signs, spaces and
  // empty text give -1.
  if (text.empty() || text.size() > 18 || text.find_first_not_of("0123456789") != std::string::npos)
    return -1;
  return std::strtol(text.c_str(), nullptr, 10);
}

}  // namespace

void check_file_name(const std::string& name, const std::string& what) {
  const char* problem = nullptr;
  if (name.empty()) {
    problem = "is empty";
  } else if (name.find('\0') != std::string::npos) {
    problem = "contains a NUL character";
  } else if (name.find('/') != std::string::npos) {
    problem = "contains a path separator";
  } else if (name == "." || name == "..") {
    problem = "names a directory";
  }
  if (problem != nullptr) {
    std::string shown = name;
    for (char& c : shown) {
      if (c == '\0') c = '?';
    }
    throw InvalidInput(what + " '" + shown + "' " + problem +
                       ": the file must lie directly in its directory");
  }
}

void split_path(const std::string& path, std::string& directory, std::string& base) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    directory = ".";
    base = path;
  } else {
    // '/x' gives directory '/' and base 'x'; 'a/b/' gives directory 'a/b' and an empty base.
    directory = slash == 0 ? "/" : path.substr(0, slash);
    base = path.substr(slash + 1);
  }
}

bool file_exists(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  fail_system("cannot look at", path);
}

bool is_regular_file(const std::string& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::uint64_t file_size(const std::string& path) {
  struct stat info;
  if (::stat(path.c_str(), &info) != 0) fail_system("cannot look at", path);
  return static_cast<std::uint64_t>(info.st_size);
}

std::string host_tag() {
  char name[256] = {};
  // On failure the name is empty and the tag falls back to 'localhost'; offering 255 bytes keeps a
  // terminating zero.
  if (::gethostname(name, sizeof(name) - 1) != 0) name[0] = '\0';
  std::string tag;
  for (const char* c = name; *c != '\0' && tag.size() < 64; ++c) {
    const bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') ||
                       *c == '.' || *c == '-' || *c == '_';
    // Other characters become '_' and at most 64 are kept, so the tag stays a plain file-name
    // fragment.
    tag += plain ? *c : '_';
  }
  return tag.empty() ? "localhost" : tag;
}

std::optional<TemporaryOwner> temporary_owner(const std::string& suffix) {
  // "HOST-PID", or "PID" as earlier versions named them. A host may hold
  // dashes itself: the process id is what follows the last one.
  const std::size_t dash = suffix.rfind('-');
  // 'node-1-42' gives host 'node-1' and pid 42; '42' gives an empty host and pid 42; '-42' is
  // rejected for its empty host.
  const std::string host = dash == std::string::npos ? std::string() : suffix.substr(0, dash);
  const long pid = parse_pid(dash == std::string::npos ? suffix : suffix.substr(dash + 1));
  if (pid < 0 || (dash != std::string::npos && host.empty())) return std::nullopt;
  return TemporaryOwner{host, pid};
}

std::string temporary_sibling(const std::string& final_path) {
  std::string directory, base;
  split_path(final_path, directory, base);
  // For '/d/store.h5' on host 'h' as process 7 this is '/d/.store.h5.partial-h-7', whose suffix
  // remove_stale_temporaries parses back.
  return directory + "/." + base + kPartialMarker + host_tag() + "-" + std::to_string(::getpid());
}

void remove_stale_temporaries(const std::string& final_path) {
  std::string directory, base;
  split_path(final_path, directory, base);
  const std::string prefix = "." + base + kPartialMarker;
  const std::string this_host = host_tag();
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::optional<TemporaryOwner> owner = temporary_owner(name.substr(prefix.size()));
    if (!owner) continue;
    // On a shared store another node's process ids mean nothing here: its
    // files are left to it. A name without a host is an earlier version's,
    // written where updates ran alone.
    if (!owner->host.empty() && owner->host != this_host) continue;
    // A live owner may still be writing its temporary, so only files of ended processes go; unlink
    // errors are ignored.
    if (process_alive(owner->pid)) continue;
    ::unlink((directory + "/" + name).c_str());
  }
  ::closedir(listing);
}

void publish(const std::string& temporary, const std::string& final_path, bool replace) {
  const bool durable = durability_from_environment() == Durability::power_loss;
  // The temporary's bytes are durable before the rename, so a power cut cannot leave the final
  // name on unwritten data.
  if (durable) sync_file_data(temporary, O_RDONLY);
  observe_io(IoStep{IoStep::Kind::rename_file, final_path});
  if (replace) {
    std::optional<FileLock> lock;
    if (file_exists(final_path)) {
      // The lock waits out other users of the existing file, and roll_back with its descriptor
      // handles an interrupted journaled update before the file is replaced.
      lock.emplace(final_path, FileLock::Mode::exclusive, lock_wait_from_environment());
      roll_back(final_path, lock->fd());
    }
    if (std::rename(temporary.c_str(), final_path.c_str()) != 0)
      fail_system("cannot move into place", final_path);
  } else if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final_path.c_str(), RENAME_NOREPLACE) != 0) {
    // The final path appeared after the caller checked; it is reported as FileBusy instead of
    // being overwritten.
    if (errno == EEXIST) {
      throw FileBusy(EEXIST,
                     "another update created " + final_path + " meanwhile; this run's copy was not used",
                     final_path);
    }
    fail_system("cannot move into place", final_path);
  }
  if (durable) sync_directory_of(final_path);
}

void write_file_atomically(const std::string& final_path, const std::vector<std::uint8_t>& bytes,
                           bool replace) {
  write_file_atomically(final_path, {ByteRange{bytes.data(), bytes.size()}}, replace);
}

void write_file_atomically(const std::string& final_path, const std::vector<ByteRange>& pieces,
                           bool replace) {
  // Temporaries of ended processes go first, so repeated crashes do not pile up copies.
  remove_stale_temporaries(final_path);
  const std::string temporary = temporary_sibling(final_path);
  // O_EXCL and O_NOFOLLOW refuse an existing file or a symbolic link at the temporary path.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail_system("cannot create", temporary);
  for (const ByteRange& piece : pieces) {
    std::size_t written = 0;
    while (written < piece.size) {
      const ssize_t result = ::write(fd, piece.data + written, piece.size - written);
      if (result < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        ::close(fd);
        ::unlink(temporary.c_str());
        errno = error;
        fail_system("cannot write", final_path);
      }
      written += static_cast<std::size_t>(result);
    }
  }
  // close can report a deferred write error, so its failure also deletes the temporary.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    fail_system("cannot write", final_path);
  }
  try {
    // Any failure in publish, including a lost race, deletes the temporary and rethrows.
    publish(temporary, final_path, replace);
  } catch (...) {
    ::unlink(temporary.c_str());
    throw;
  }
}

}  // namespace tarnwick_vida::storage
