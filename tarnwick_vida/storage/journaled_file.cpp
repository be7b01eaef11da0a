#include "tarnwick_vida/storage/journaled_file.hpp"

#include <H5FDpublic.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <vector>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage {

namespace detail {

/// What the driver and the update share: the locked descriptor, the journal
/// and HDF5's writes not yet applied.
struct JournalSession {
  JournalSession(std::string file_path, int file_fd, std::uint64_t size, Durability mode)
      : path(std::move(file_path)),
        fd(file_fd),
        durability(mode),
        journal(path, file_fd, size, mode),
        physical_size(size),
        logical_eof(size),
        cut_size(size) {}

  struct Change {
    bool truncate = false;
    std::uint64_t offset = 0;  // the new size of a truncate
    std::vector<std::uint8_t> bytes;
  };

  std::string path;
  int fd;
  Durability durability;
  JournalWriter journal;
  std::uint64_t physical_size;  // on disk now
  std::uint64_t logical_eof;    // once the pending changes are applied
  std::uint64_t cut_size;       // the smallest size the file was cut to, or its original size
  std::map<std::uint64_t, std::uint64_t> written;  // start -> end of every range written, disjoint
  std::vector<Change> pending;
  std::uint64_t pending_bytes = 0;
  bool discard = false;  // the update is being abandoned: HDF5's last writes are dropped
  bool closing = false;  // commit() is closing the file: its writes wait for finish()
  bool changed = false;
  int open_files = 0;
  std::string failure;  // the first error the driver met, with its cause
  int failure_errno = 0;

  void read(std::uint64_t address, std::size_t size, std::uint8_t* out) const {
    std::size_t from_disk = 0;
    if (address < physical_size)
      from_disk = static_cast<std::size_t>(std::min<std::uint64_t>(size, physical_size - address));
    std::size_t done = 0;
    while (done < from_disk) {
      const ssize_t got = ::pread(fd, out + done, from_disk - done, static_cast<off_t>(address + done));
      if (got < 0) {
        if (errno == EINTR) continue;
        const int error = errno;
        throw SystemError(error, "cannot read " + path + ": " + std::strerror(error), path);
      }
      if (got == 0) break;
      done += static_cast<std::size_t>(got);
    }
    std::memset(out + done, 0, size - done);
    // Then what HDF5 wrote since, in order.
    const std::uint64_t end = address + size;
    for (const Change& change : pending) {
      if (change.truncate) {
        if (change.offset < end) {
          const std::uint64_t cut = std::max(change.offset, address);
          std::memset(out + (cut - address), 0, static_cast<std::size_t>(end - cut));
        }
        continue;
      }
      const std::uint64_t change_end = change.offset + change.bytes.size();
      const std::uint64_t from = std::max(address, change.offset);
      const std::uint64_t to = std::min(end, change_end);
      if (from < to) {
        std::memcpy(out + (from - address), change.bytes.data() + (from - change.offset),
                    static_cast<std::size_t>(to - from));
      }
    }
  }

  void write(std::uint64_t address, std::size_t size, const std::uint8_t* data) {
    Change change;
    change.offset = address;
    change.bytes.assign(data, data + size);
    pending.push_back(std::move(change));
    pending_bytes += size;
    logical_eof = std::max(logical_eof, address + size);
    note_written(address, address + size);
    // A very large write is applied early, so memory stays bounded.
    if (pending_bytes > kMaxPendingBytes) apply();
  }

  void truncate(std::uint64_t size) {
    Change change;
    change.truncate = true;
    change.offset = size;
    pending.push_back(std::move(change));
    logical_eof = size;
    cut_size = std::min(cut_size, size);
  }

  void note_written(std::uint64_t start, std::uint64_t end) {
    auto it = written.lower_bound(start);
    if (it != written.begin() && std::prev(it)->second >= start) {
      --it;
      start = it->first;
    }
    while (it != written.end() && it->first <= end) {
      end = std::max(end, it->second);
      it = written.erase(it);
    }
    written[start] = end;
  }

  /// Saves what the pending changes overwrite, makes the journal durable,
  /// then changes the file. The update can still be undone.
  void apply() {
    if (discard || pending.empty()) return;
    protect_pending();
    journal.sync();
    changed = true;
    write_pending();
  }

  /// The last apply: the journal gets the new contents of every range the
  /// update wrote and the commit record in the same write as the saved
  /// bytes, one sync, and then the file is changed. An update that writes
  /// more than kMaxNewBytes saves only the original bytes: writing its new
  /// bytes twice would cost more than the directory sync that then commits
  /// it, after the journal's deletion.
  void finish() {
    if (discard || (!changed && pending.empty())) return;
    protect_pending();
    std::uint64_t new_bytes = 0;
    for (const auto& [start, end] : written) {
      if (start < logical_eof) new_bytes += std::min(end, logical_eof) - start;
    }
    if (new_bytes <= kMaxNewBytes) {
      std::vector<std::uint8_t> bytes;
      for (const auto& [start, end] : written) {
        if (start >= logical_eof) break;
        const std::uint64_t stop = std::min(end, logical_eof);
        bytes.resize(static_cast<std::size_t>(stop - start));
        read(start, bytes.size(), bytes.data());
        journal.keep_new(start, bytes.data(), bytes.size());
      }
      journal.note_commit(logical_eof, cut_size);
    }
    journal.sync();
    changed = true;
    write_pending();
  }

  void protect_pending() {
    for (const Change& change : pending) {
      if (change.truncate) {
        journal.protect(change.offset, std::numeric_limits<std::uint64_t>::max() - change.offset);
      } else {
        journal.protect(change.offset, change.bytes.size());
      }
    }
  }

  void write_pending() {
    for (const Change& change : pending) {
      if (change.truncate) {
        observe_io(IoStep{IoStep::Kind::truncate_file, path, change.offset});
        if (::ftruncate(fd, static_cast<off_t>(change.offset)) != 0) {
          const int error = errno;
          throw SystemError(error, "cannot cut " + path + ": " + std::strerror(error), path);
        }
        continue;
      }
      observe_io(
          IoStep{IoStep::Kind::write_file, path, change.offset, change.bytes.data(), change.bytes.size()});
      const std::uint8_t* data = change.bytes.data();
      std::size_t left = change.bytes.size();
      std::uint64_t at = change.offset;
      while (left > 0) {
        const ssize_t done = ::pwrite(fd, data, left, static_cast<off_t>(at));
        if (done < 0) {
          if (errno == EINTR) continue;
          const int error = errno;
          throw SystemError(error, "cannot write " + path + ": " + std::strerror(error), path);
        }
        data += done;
        left -= static_cast<std::size_t>(done);
        at += static_cast<std::uint64_t>(done);
      }
    }
    pending.clear();
    pending_bytes = 0;
    physical_size = logical_eof;
  }

  void note_failure(const std::exception& error) {
    if (!failure.empty()) return;
    failure = error.what();
    if (const auto* system = dynamic_cast<const SystemError*>(&error)) failure_errno = system->errno_value;
  }

  static constexpr std::uint64_t kMaxPendingBytes = 64u << 20;
  static constexpr std::uint64_t kMaxNewBytes = 1u << 20;
};

}  // namespace detail

namespace {

using detail::JournalSession;

struct DriverConfig {
  JournalSession* session;
};

struct DriverFile {
  H5FD_t pub;  // first: HDF5 sees only this part
  JournalSession* session;
  haddr_t eoa;
};

constexpr haddr_t kMaxAddress = (static_cast<haddr_t>(1) << 62) - 1;

/// A write that fails is not reported to HDF5: a file whose close fails is
/// left half torn down inside the library, which then crashes when it cleans
/// up at exit. The update remembers the failure, drops what follows, and
/// rolls the file back instead of committing it.
herr_t abandon(JournalSession* session, const std::exception& error) {
  session->note_failure(error);
  session->discard = true;
  return 0;
}

herr_t report(JournalSession* session, const std::exception& error, hid_t minor) {
  if (session != nullptr) session->note_failure(error);
  H5Epush2(H5E_DEFAULT, __FILE__, "journaling driver", __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s",
           error.what());
  return -1;
}

herr_t report_text(const char* text, hid_t minor) {
  H5Epush2(H5E_DEFAULT, __FILE__, "journaling driver", __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text);
  return -1;
}

DriverFile* as_file(H5FD_t* file) { return reinterpret_cast<DriverFile*>(file); }
const DriverFile* as_file(const H5FD_t* file) { return reinterpret_cast<const DriverFile*>(file); }

H5FD_t* driver_open(const char* /*name*/, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  const auto* config = static_cast<const DriverConfig*>(H5Pget_driver_info(fapl));
  if (config == nullptr || config->session == nullptr) {
    report_text("the journaling driver opens only files of a journaled update", H5E_CANTOPENFILE);
    return nullptr;
  }
  if ((flags & (H5F_ACC_CREAT | H5F_ACC_TRUNC | H5F_ACC_EXCL)) != 0 || (flags & H5F_ACC_RDWR) == 0) {
    report_text("the journaling driver only opens existing files for writing", H5E_CANTOPENFILE);
    return nullptr;
  }
  if (maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > kMaxAddress) {
    report_text("bad maximum address", H5E_BADVALUE);
    return nullptr;
  }
  auto* file = new (std::nothrow) DriverFile{};
  if (file == nullptr) {
    report_text("out of memory", H5E_CANTALLOC);
    return nullptr;
  }
  file->session = config->session;
  ++file->session->open_files;
  return &file->pub;
}

herr_t driver_close(H5FD_t* handle) {
  DriverFile* file = as_file(handle);
  JournalSession* session = file->session;
  herr_t status = 0;
  try {
    if (!session->closing) session->apply();
  } catch (const std::exception& error) {
    status = abandon(session, error);
  }
  --session->open_files;
  delete file;
  return status;
}

int driver_cmp(const H5FD_t* a, const H5FD_t* b) {
  const JournalSession* left = as_file(a)->session;
  const JournalSession* right = as_file(b)->session;
  return left < right ? -1 : (left > right ? 1 : 0);
}

herr_t driver_query(const H5FD_t* /*file*/, unsigned long* flags) {
  // What the default POSIX driver offers, so HDF5 lays files out the same way.
  *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
           H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  return 0;
}

haddr_t driver_get_eoa(const H5FD_t* file, H5FD_mem_t /*type*/) { return as_file(file)->eoa; }

herr_t driver_set_eoa(H5FD_t* file, H5FD_mem_t /*type*/, haddr_t address) {
  if (address > kMaxAddress) return report_text("address overflow", H5E_OVERFLOW);
  as_file(file)->eoa = address;
  return 0;
}

haddr_t driver_get_eof(const H5FD_t* file, H5FD_mem_t /*type*/) {
  return as_file(file)->session->logical_eof;
}

herr_t driver_get_handle(H5FD_t* file, hid_t /*fapl*/, void** handle) {
  *handle = &as_file(file)->session->fd;
  return 0;
}

bool out_of_range(const DriverFile* file, haddr_t address, std::size_t size) {
  return address == HADDR_UNDEF || address > kMaxAddress || size > kMaxAddress - address ||
         address + size > file->eoa;
}

herr_t driver_read(H5FD_t* handle, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t address, std::size_t size,
                   void* buffer) {
  DriverFile* file = as_file(handle);
  if (out_of_range(file, address, size))
    return report_text("addr overflow: read past the allocated end", H5E_OVERFLOW);
  try {
    file->session->read(address, size, static_cast<std::uint8_t*>(buffer));
    return 0;
  } catch (const std::exception& error) {
    return report(file->session, error, H5E_READERROR);
  }
}

herr_t driver_write(H5FD_t* handle, H5FD_mem_t /*type*/, hid_t /*dxpl*/, haddr_t address, std::size_t size,
                    const void* buffer) {
  DriverFile* file = as_file(handle);
  if (out_of_range(file, address, size))
    return report_text("addr overflow: write past the allocated end", H5E_OVERFLOW);
  JournalSession* session = file->session;
  if (session->discard) return 0;  // being rolled back: the write would be undone anyway
  try {
    session->write(address, size, static_cast<const std::uint8_t*>(buffer));
    return 0;
  } catch (const std::exception& error) {
    return abandon(session, error);
  }
}

herr_t driver_flush(H5FD_t* /*file*/, hid_t /*dxpl*/, hbool_t /*closing*/) {
  // Nothing is applied before the commit (unless the writes held back grow
  // too large): HDF5 flushes the superblock as it opens a file for writing,
  // and applying that would cost a journal sync of its own. No other process
  // reads the file while the update holds its lock, and reads here see the
  // writes held back.
  return 0;
}

herr_t driver_truncate(H5FD_t* handle, hid_t /*dxpl*/, hbool_t /*closing*/) {
  // As the POSIX driver does: the file ends where HDF5's allocation ends.
  DriverFile* file = as_file(handle);
  if (file->eoa != file->session->logical_eof && !file->session->discard) file->session->truncate(file->eoa);
  return 0;
}

herr_t driver_lock(H5FD_t* /*file*/, hbool_t /*rw*/) {
  return 0;  // the update holds the file's lock already
}

herr_t driver_unlock(H5FD_t* /*file*/) { return 0; }

H5FD_class_t make_class() {
  H5FD_class_t cls;
  std::memset(&cls, 0, sizeof cls);
  cls.name = "tarnwick_vida_journal";
  cls.maxaddr = kMaxAddress;
  cls.fc_degree = H5F_CLOSE_STRONG;
  cls.fapl_size = sizeof(DriverConfig);
  cls.open = driver_open;
  cls.close = driver_close;
  cls.cmp = driver_cmp;
  cls.query = driver_query;
  cls.get_eoa = driver_get_eoa;
  cls.set_eoa = driver_set_eoa;
  cls.get_eof = driver_get_eof;
  cls.get_handle = driver_get_handle;
  cls.read = driver_read;
  cls.write = driver_write;
  cls.flush = driver_flush;
  cls.truncate = driver_truncate;
  cls.lock = driver_lock;
  cls.unlock = driver_unlock;
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::memcpy(cls.fl_map, map, sizeof map);
  return cls;
}

std::uint64_t file_size(int fd, const std::string& path) {
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    const int error = errno;
    throw SystemError(error, "cannot look at " + path + ": " + std::strerror(error), path);
  }
  return static_cast<std::uint64_t>(info.st_size);
}

}  // namespace

hid_t journaling_driver() {
  static const H5FD_class_t cls = make_class();
  static std::mutex mutex;
  static hid_t id = H5I_INVALID_HID;
  std::lock_guard<std::mutex> lock(mutex);
  if (id < 0 || H5Iis_valid(id) <= 0) {
    id = H5FDregister(&cls);
    if (id < 0) throw Hdf5Error("cannot register the journaling file driver");
  }
  return id;
}

JournaledUpdate::JournaledUpdate(const std::string& path, Durability durability,
                                 std::chrono::milliseconds lock_wait)
    : path_(path), lock_(path, FileLock::Mode::exclusive, lock_wait) {
  roll_back(path_, lock_.fd());
  session_ =
      std::make_unique<detail::JournalSession>(path_, lock_.fd(), file_size(lock_.fd(), path_), durability);
  h5::silence_library_errors();
  h5::PropertyList access(H5Pcreate(H5P_FILE_ACCESS), &H5Pclose);
  const DriverConfig config{session_.get()};
  if (!access.valid() || H5Pset_driver(access.id(), journaling_driver(), &config) < 0 ||
      H5Pset_fclose_degree(access.id(), H5F_CLOSE_STRONG) < 0) {
    throw Hdf5Error("cannot set up the journaling driver for " + path_);
  }
  file_ = h5::h5f_open_with(path_, access);
}

bool JournaledUpdate::changed() const { return session_->changed || !session_->pending.empty(); }

void JournaledUpdate::commit() {
  // HDF5's writes of the close wait for finish(): one journal write and one
  // sync for the whole close.
  session_->closing = true;
  file_.close();
  if (!session_->failure.empty()) throw SystemError(session_->failure_errno, session_->failure, path_);
  if (session_->open_files > 0) throw Hdf5Error("HDF5 kept " + path_ + " open after closing it");
  session_->finish();
  if (session_->journal.created()) {
    // The file must be durable before its journal goes: a journal that comes
    // back writes the new contents again, but a lost one restores nothing.
    if (session_->durability == Durability::power_loss) {
      observe_io(IoStep{IoStep::Kind::sync_file, path_});
      if (::fdatasync(lock_.fd()) != 0) {
        const int error = errno;
        throw SystemError(error, "cannot sync " + path_ + ": " + std::strerror(error), path_);
      }
    }
    session_->journal.remove();
  }
  committed_ = true;
  lock_.release();
}

JournaledUpdate::~JournaledUpdate() {
  if (committed_ || !session_) return;
  session_->discard = true;
  file_.reset();
  if (session_->open_files > 0) {
    // HDF5 kept the file open; the driver may still call into the session.
    (void)session_.release();
    return;
  }
  try {
    // The commit record is in the journal but the file could not be finished
    // (a write or its sync failed): take the record back, so that the file is
    // restored rather than finished by whoever opens it next.
    session_->journal.revoke_commit();
    roll_back(path_, lock_.fd());
  } catch (...) {
    // The journal stays; whoever opens the file next rolls it back.
  }
}

}  // namespace tarnwick_vida::storage
