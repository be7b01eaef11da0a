/*
 * Makes in-place updates of a store file atomic with a rollback journal beside it, and restores
 * the file from a journal that a dead writer left. JournalWriter gathers records in memory:
 * original bytes from protect(), new bytes from keep_new(), and a commit record from
 * note_commit(). sync() writes them to the journal in one write, putting the header in front on
 * the first call, and syncs the journal; revoke_commit() and remove() finish or abandon the
 * update. roll_back() reads records up to the first bad one and writes back either the new or the
 * original bytes, depending on whether a commit record was found. Directory syncs all run in order
 * on one background thread, and every disk step is first reported to the process-wide observer.
 */
#include "tarnwick_vida/storage/journal.hpp"

#include <fcntl.h>
#include <libdeflate.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::storage {

namespace {

constexpr char kMagic[8] = {'T', 'V', 'J', 'O', 'U', 'R', 'N', '2'};
// Original bytes only, written by earlier versions: still rolled back.
constexpr char kMagicFirst[8] = {'T', 'V', 'J', 'O', 'U', 'R', 'N', '1'};
// The header holds the magic at bytes 0-7, the original size at 8-15, the device at 16-23 and the
// inode at 24-31. Bytes 32-43 stay zero, and the CRC-32 of bytes 0-43 sits at 44-47.
constexpr std::size_t kHeaderSize = 48;
// A record header holds the offset as a u64, then kind and length packed in one u32, then the CRC
// as a u32.
constexpr std::size_t kRecordHeaderSize = 16;
// A record holds at most this much, so a damaged length can never ask for
// more memory than this.
constexpr std::uint64_t kMaxRecordBytes = 64u << 20;
// A 28-bit length field can hold up to 268435455, well above kMaxRecordBytes (67108864), so any
// record length leaves the top 4 bits free for the kind.
constexpr std::uint32_t kLengthMask = (1u << 28) - 1;
enum RecordKind : std::uint32_t { kOriginal = 0, kNew = 1, kCommit = 2 };
// The commit record's payload is a single u64: the size the file is cut to before the new bytes go
// in.
constexpr std::size_t kCommitBytes = 8;
// Beyond any store file: a damaged offset never asks for a file this large.
constexpr std::uint64_t kMaxFileSize = std::uint64_t{1} << 62;

// The observer is shared by every thread and may be replaced at any time, so it is read and
// written only under this mutex.
std::mutex observer_mutex;
IoObserver observer;

[[noreturn]] void fail_system(const std::string& what, const std::string& path) {
  // errno is captured first because building the message allocates, and that could change errno
  // before strerror runs.
  const int error = errno;
  throw SystemError(error, what + " " + path + ": " + std::strerror(error), path);
}

// Stores values little-endian: put_u32(at, 0x01020304) writes 04 03 02 01.
void put_u32(std::uint8_t* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
void put_u64(std::uint8_t* at, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* at) {
  std::uint32_t value = 0;
  // Reads from the highest byte down, which undoes put_u32 exactly.
  for (int i = 3; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
std::uint64_t get_u64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | at[i];
  return value;
}
// Passing an earlier CRC as the seed lets one checksum run across two buffers: first the header's
// 12 bytes, then the payload.
std::uint32_t crc32(const void* data, std::size_t size, std::uint32_t crc = 0) {
  return libdeflate_crc32(crc, data, size);
}

void write_all_at(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset,
                  const std::string& path) {
  // pwrite may write less than asked, so the loop continues from where it stopped. EINTR is
  // retried, and any other error throws.
  while (size > 0) {
    const ssize_t done = ::pwrite(fd, data, size, static_cast<off_t>(offset));
    if (done < 0) {
      if (errno == EINTR) continue;
      fail_system("cannot write", path);
    }
    data += done;
    size -= static_cast<std::size_t>(done);
    offset += static_cast<std::uint64_t>(done);
  }
}

/// Reads up to `size` bytes at `offset`; fewer only at the end of the file.
std::size_t read_at(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset,
                    const std::string& path) {
  std::size_t total = 0;
  while (total < size) {
    const ssize_t done = ::pread(fd, data + total, size - total, static_cast<off_t>(offset + total));
    if (done < 0) {
      if (errno == EINTR) continue;
      fail_system("cannot read", path);
    }
    // A zero return means end of file, so a short count is returned and each caller compares it
    // with what it asked for.
    if (done == 0) break;
    total += static_cast<std::size_t>(done);
  }
  return total;
}

// Only the bytes and the size matter, not the times: fdatasync is enough.
void sync_fd(int fd, const std::string& path, IoStep::Kind kind) {
  // The step is reported before the sync, so a test can stop the process just before it.
  observe_io(IoStep{kind, path});
  if (::fdatasync(fd) != 0) fail_system("cannot sync", path);
}

struct Header {
  std::uint64_t original_size = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Set only by decode_header; encode_header always writes the current magic.
  bool first_layout = false;
};

/// Appends one record to `out`; its bytes are filled in by `fill`.
template <typename Fill>
void append_record(std::vector<std::uint8_t>& out, RecordKind kind, std::uint64_t offset, std::size_t length,
                   Fill&& fill) {
  // The record's position is kept as an index, not a pointer, because resize may move the buffer.
  // For example, a 10-byte record grows out by 26 bytes.
  const std::size_t record = out.size();
  out.resize(record + kRecordHeaderSize + length);
  std::uint8_t* header = out.data() + record;
  std::uint8_t* bytes = header + kRecordHeaderSize;
  // The payload is filled first because the CRC in the header covers it.
  fill(bytes);
  put_u64(header, offset);
  // The cast is lossless only for lengths below 2^28; every caller splits its data at
  // kMaxRecordBytes.
  put_u32(header + 8, static_cast<std::uint32_t>(length) | (static_cast<std::uint32_t>(kind) << 28));
  put_u32(header + 12, crc32(bytes, length, crc32(header, 12)));
}

std::vector<std::uint8_t> encode_header(const Header& header) {
  std::vector<std::uint8_t> bytes(kHeaderSize, 0);
  std::memcpy(bytes.data(), kMagic, sizeof kMagic);
  put_u64(bytes.data() + 8, header.original_size);
  put_u64(bytes.data() + 16, header.device);
  put_u64(bytes.data() + 24, header.inode);
  put_u32(bytes.data() + 44, crc32(bytes.data(), 44));
  return bytes;
}

bool decode_header(const std::uint8_t* bytes, Header& header) {
  // The old magic is accepted as well, but it must still pass the same header CRC.
  header.first_layout = std::memcmp(bytes, kMagicFirst, sizeof kMagicFirst) == 0;
  if (!header.first_layout && std::memcmp(bytes, kMagic, sizeof kMagic) != 0) return false;
  if (get_u32(bytes + 44) != crc32(bytes, 44)) return false;
  header.original_size = get_u64(bytes + 8);
  header.device = get_u64(bytes + 16);
  header.inode = get_u64(bytes + 24);
  return true;
}

struct stat stat_fd(int fd, const std::string& path) {
  struct stat info;
  if (::fstat(fd, &info) != 0) fail_system("cannot look at", path);
  return info;
}

}  // namespace

Durability durability_from_environment() {
  const char* value = std::getenv("TARNWICK_VIDA_DURABILITY");
  // An unset or empty variable selects the default of surviving a power cut.
  if (value == nullptr || value[0] == '\0' || std::strcmp(value, "full") == 0) return Durability::power_loss;
  if (std::strcmp(value, "process") == 0) return Durability::killed_process;
  throw InvalidInput(
      std::string("TARNWICK_VIDA_DURABILITY is '") + value +
      "': use 'full' (survive a power cut, the default) or 'process' (survive a killed process)");
}

std::string journal_path(const std::string& file_path) {
  std::string directory, base;
  split_path(file_path, directory, base);
  // For a path that split_path divides into directory d and base b, the journal is d/.b.journal.
  return directory + "/." + base + ".journal";
}

void set_io_observer(IoObserver new_observer) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  observer = std::move(new_observer);
}

void observe_io(const IoStep& step) {
  IoObserver current;
  {
    std::lock_guard<std::mutex> lock(observer_mutex);
    if (!observer) return;
    // The observer is copied and then called with the lock released, so it may call
    // set_io_observer itself without deadlocking on the mutex.
    current = observer;
  }
  current(step);
}

namespace {

/// Syncs `directory`; returns 0 or the errno, with what failed.
int fsync_directory(const std::string& directory, const char*& what) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    what = "cannot open for syncing";
    return errno;
  }
  const int status = ::fsync(fd);
  // errno is saved before close(), which could overwrite it.
  const int error = errno;
  ::close(fd);
  what = "cannot sync";
  return status == 0 ? 0 : error;
}

/// The process's one thread for syncing directories, so that a new journal's
/// directory is synced while the journal itself is: two device flushes in
/// the time of one. Every directory sync of the process goes through it, in
/// order, which also keeps each thread's sync calls in a fixed order.
class DirectorySyncs {
 public:
  struct Request {
    std::string directory;
    bool done = false;
    int error = 0;
    const char* what = "";
  };

  static DirectorySyncs& instance() {
    static std::once_flag registered;
    // In a forked child the pointer is reset, because the child has no worker thread. Its next
    // call then builds a new instance and starts a new thread.
    std::call_once(registered, [] { ::pthread_atfork(nullptr, nullptr, [] { current.store(nullptr); }); });
    // Never destroyed: the thread may still wait when the process exits.
    // After a fork the child has no such thread; it starts its own.
    DirectorySyncs* syncs = current.load();
    if (syncs != nullptr) return *syncs;
    auto* made = new DirectorySyncs();
    // When two threads race here, only one pointer is installed. The loser deletes its own copy
    // and uses the winner's.
    if (current.compare_exchange_strong(syncs, made)) return *made;
    delete made;
    return *syncs;
  }

  std::shared_ptr<Request> start(const std::string& directory) {
    auto request = std::make_shared<Request>();
    request->directory = directory;
    std::unique_lock<std::mutex> lock(mutex_);
    // The worker thread is started lazily, under the lock, on the first request.
    if (!thread_started_) {
      try {
        std::thread(&DirectorySyncs::run, this).detach();
        thread_started_ = true;
      } catch (const std::system_error&) {
        lock.unlock();
        // No thread to be had: sync here.
        request->error = fsync_directory(directory, request->what);
        request->done = true;
        return request;
      }
    }
    // The request is shared with the worker, so it stays alive even if the caller stops waiting.
    queue_.push_back(request);
    wake_.notify_all();
    return request;
  }

  void wait(const std::shared_ptr<Request>& request) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Every waiter wakes on each notification, and each one checks only its own request.
    done_.wait(lock, [&] { return request->done; });
    if (request->error != 0) {
      // errno is restored so that fail_system reports the worker's error, not the caller's.
      errno = request->error;
      fail_system(request->what, request->directory);
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Requests are served strictly first-in, first-out.
      wake_.wait(lock, [&] { return !queue_.empty(); });
      std::shared_ptr<Request> request = queue_.front();
      queue_.pop_front();
      // The lock is released during the fsync so other threads can queue requests meanwhile.
      lock.unlock();
      const char* what = "";
      const int error = fsync_directory(request->directory, what);
      lock.lock();
      request->error = error;
      request->what = what;
      request->done = true;
      done_.notify_all();
    }
  }

  static inline std::atomic<DirectorySyncs*> current{nullptr};
  std::mutex mutex_;
  std::condition_variable wake_, done_;
  std::deque<std::shared_ptr<Request>> queue_;
  bool thread_started_ = false;
};

}  // namespace

DirectorySync::DirectorySync(const std::string& path) {
  std::string base;
  split_path(path, directory_, base);
  // The step is reported before the sync is queued, as with every other step.
  observe_io(IoStep{IoStep::Kind::sync_directory, directory_});
  DirectorySyncs& syncs = DirectorySyncs::instance();
  // The owner is kept type-erased because the header cannot name the DirectorySyncs class.
  owner_ = &syncs;
  request_ = syncs.start(directory_);
}

DirectorySync::~DirectorySync() {
  if (!request_) return;
  try {
    wait();
  } catch (...) {
    // Only reached when another error is on its way out already.
  }
}

void DirectorySync::wait() {
  if (!request_) return;
  // request_ is emptied before the wait, so a second wait() or the destructor does nothing even if
  // this one throws.
  const auto request = std::static_pointer_cast<DirectorySyncs::Request>(std::move(request_));
  request_.reset();
  static_cast<DirectorySyncs*>(owner_)->wait(request);
}

// Waits right away, so nothing else overlaps this sync.
void sync_directory_of(const std::string& path) { DirectorySync(path).wait(); }

JournalWriter::JournalWriter(std::string file_path, int file_fd, std::uint64_t original_size,
                             Durability durability)
    : file_path_(std::move(file_path)),
      path_(journal_path(file_path_)),
      file_fd_(file_fd),
      original_size_(original_size),
      durability_(durability) {}

JournalWriter::~JournalWriter() {
  if (fd_ >= 0) ::close(fd_);
}

void JournalWriter::protect(std::uint64_t offset, std::uint64_t size) {
  // Bytes at or beyond the original size were not in the original file, so they need no saving;
  // the rollback cut removes them.
  if (offset >= original_size_ || size == 0) return;
  std::uint64_t end = std::min(original_size_, offset + size);
  // Save the gaps between ranges already saved.
  std::uint64_t at = offset;
  // Example with original_size 300, saved_ = {100: 200} and protect(50, 200). The end is 250, so
  // [50,100) is saved, [100,200) is skipped, and [200,250) is saved.
  while (at < end) {
    auto next = saved_.upper_bound(at);
    if (next != saved_.begin() && std::prev(next)->second > at) {
      at = std::prev(next)->second;
      continue;
    }
    const std::uint64_t gap_end = next != saved_.end() && next->first < end ? next->first : end;
    while (at < gap_end) {
      // Records are split at kMaxRecordBytes, the largest length recovery accepts.
      const std::uint64_t length = std::min<std::uint64_t>(gap_end - at, kMaxRecordBytes);
      append_record(pending_, kOriginal, at, static_cast<std::size_t>(length), [&](std::uint8_t* bytes) {
        // The original bytes are read now, before the caller overwrites them. A short read means
        // the file has shrunk under the journal.
        if (read_at(file_fd_, bytes, static_cast<std::size_t>(length), at, file_path_) != length) {
          throw CorruptFile(file_path_ + ": the file is shorter than when it was opened");
        }
      });
      at += length;
    }
  }
  // Record the union as saved, merging neighbours.
  std::uint64_t start = offset;
  auto it = saved_.lower_bound(start);
  if (it != saved_.begin() && std::prev(it)->second >= start) {
    --it;
    start = it->first;
  }
  // The test is <= end, so ranges that only touch are merged too. In the example above, the map
  // ends as {50: 250}.
  while (it != saved_.end() && it->first <= end) {
    end = std::max(end, it->second);
    it = saved_.erase(it);
  }
  saved_[start] = end;
}

void JournalWriter::keep_new(std::uint64_t offset, const std::uint8_t* data, std::size_t size) {
  // Ranges written again are not merged. roll_back applies records in journal order, so the last
  // copy of a byte wins.
  while (size > 0) {
    const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(size, kMaxRecordBytes));
    append_record(pending_, kNew, offset, length,
                  [&](std::uint8_t* bytes) { std::memcpy(bytes, data, length); });
    offset += length;
    data += length;
    size -= length;
  }
}

void JournalWriter::note_commit(std::uint64_t final_size, std::uint64_t cut_size) {
  // This is the commit record's index in pending_ plus one, so zero can mean no commit.
  commit_pending_ = pending_.size() + 1;
  append_record(pending_, kCommit, final_size, kCommitBytes,
                [&](std::uint8_t* bytes) { put_u64(bytes, cut_size); });
}

void JournalWriter::sync() {
  const bool durable = durability_ == Durability::power_loss;
  bool created_now = false;
  if (fd_ < 0) {
    observe_io(IoStep{IoStep::Kind::create_journal, path_});
    // O_EXCL and O_NOFOLLOW make creation fail when anything already stands at the path, including
    // a symbolic link.
    fd_ = ::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      if (errno == EEXIST) {
        throw FileBusy(EEXIST,
                       "cannot start the journal " + path_ +
                           ": it exists already (another process wrote it, or a symbolic link stands there)",
                       path_);
      }
      fail_system("cannot create the journal", path_);
    }
    // The file's device and inode are recorded so that roll_back can tell a file replaced since.
    const struct stat info = stat_fd(file_fd_, file_path_);
    Header header;
    header.original_size = original_size_;
    header.device = static_cast<std::uint64_t>(info.st_dev);
    header.inode = static_cast<std::uint64_t>(info.st_ino);
    const std::vector<std::uint8_t> bytes = encode_header(header);
    // Records noted before the journal existed already sit in pending_, so the header goes in
    // front of them and the commit index shifts by the header size. For example, index 100 is
    // stored as 101, becomes 149, and gives commit_at_ 148.
    pending_.insert(pending_.begin(), bytes.begin(), bytes.end());
    if (commit_pending_ != 0) commit_pending_ += bytes.size();
    created_now = true;
  }
  if (!pending_.empty()) {
    // Header, saved bytes, new bytes and commit record in one write.
    observe_io(IoStep{IoStep::Kind::write_journal, path_, journal_size_, pending_.data(), pending_.size()});
    write_all_at(fd_, pending_.data(), pending_.size(), journal_size_, path_);
    // A commit record always follows the 48-byte header, so commit_at_ is never zero once it is
    // set.
    if (commit_pending_ != 0) commit_at_ = journal_size_ + commit_pending_ - 1;
    commit_pending_ = 0;
    journal_size_ += pending_.size();
    pending_.clear();
    // The journal's name must survive a power cut too: its directory is
    // synced at the same time as the journal.
    std::optional<DirectorySync> directory;
    // The directory sync is started before fdatasync and waited on after it, so the two device
    // flushes overlap.
    if (created_now && durable) directory.emplace(path_);
    if (durable) sync_fd(fd_, path_, IoStep::Kind::sync_journal);
    if (directory) directory->wait();
  } else if (created_now && durable) {
    sync_directory_of(path_);
  }
}

void JournalWriter::revoke_commit() {
  if (fd_ < 0 || commit_at_ == 0) return;
  // A zeroed record header fails its check: recovery stops before it.
  const std::uint8_t zeros[kRecordHeaderSize] = {};
  observe_io(IoStep{IoStep::Kind::write_journal, path_, commit_at_, zeros, sizeof zeros});
  write_all_at(fd_, zeros, sizeof zeros, commit_at_, path_);
  if (durability_ == Durability::power_loss) sync_fd(fd_, path_, IoStep::Kind::sync_journal);
  commit_at_ = 0;
}

void JournalWriter::remove() {
  if (fd_ < 0) return;
  // This is decided before the unlink, while commit_at_ still says whether a commit record was
  // written.
  const bool sync_after = commit_at_ == 0 && durability_ == Durability::power_loss;
  observe_io(IoStep{IoStep::Kind::remove_journal, path_});
  if (::unlink(path_.c_str()) != 0) fail_system("cannot remove the journal", path_);
  ::close(fd_);
  fd_ = -1;
  // Without a commit record, a journal that came back would undo the file.
  if (sync_after) sync_directory_of(path_);
}

bool journal_exists(const std::string& file_path) {
  struct stat info;
  const std::string path = journal_path(file_path);
  // lstat counts a symbolic link at the journal path as a journal.
  if (::lstat(path.c_str(), &info) == 0) return true;
  if (errno == ENOENT) return false;
  // fail_system never returns, so no return statement is needed after it.
  fail_system("cannot look at", path);
}

bool roll_back(const std::string& file_path, int fd) {
  const std::string path = journal_path(file_path);
  // O_NOFOLLOW makes opening through a symbolic link fail, and that failure throws.
  const int journal = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (journal < 0) {
    if (errno == ENOENT) return false;
    fail_system("cannot open the journal", path);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{journal};

  const struct stat journal_info = stat_fd(journal, path);
  if (!S_ISREG(journal_info.st_mode)) {
    throw CorruptFile(path + " is not a regular file; it was not written by an update and is left alone");
  }
  std::uint8_t header_bytes[kHeaderSize];
  Header header;
  // A short or unchecked header leaves applies false, so nothing is restored and the journal is
  // only deleted.
  bool applies = read_at(journal, header_bytes, kHeaderSize, 0, path) == kHeaderSize &&
                 decode_header(header_bytes, header);
  if (applies) {
    // A file replaced since (a rebuild renamed over it) is not this journal's.
    const struct stat info = stat_fd(fd, file_path);
    applies = header.device == static_cast<std::uint64_t>(info.st_dev) &&
              header.inode == static_cast<std::uint64_t>(info.st_ino);
  }
  if (applies) {
    // First find the whole records, and whether the commit record is among
    // them; then write either the new bytes or the original ones.
    struct Record {
      std::uint64_t at;  // of its bytes in the journal
      std::uint64_t offset;
      std::uint32_t length;
      std::uint32_t kind;
    };
    std::vector<Record> records;
    std::optional<std::uint64_t> final_size;
    // Without a commit record, the file is cut back to its original size.
    std::uint64_t cut_size = header.original_size;
    const std::uint64_t journal_size = static_cast<std::uint64_t>(journal_info.st_size);
    std::uint64_t at = kHeaderSize;
    std::vector<std::uint8_t> bytes;
    // The scan ends at the commit record; anything after it is not read.
    while (!final_size && at + kRecordHeaderSize <= journal_size) {
      std::uint8_t record[kRecordHeaderSize];
      if (read_at(journal, record, kRecordHeaderSize, at, path) != kRecordHeaderSize) break;
      const std::uint64_t offset = get_u64(record);
      const std::uint32_t kind = get_u32(record + 8) >> 28;
      const std::uint32_t length = get_u32(record + 8) & kLengthMask;
      // The subtraction cannot underflow because the loop condition already keeps at + 16 within
      // journal_size.
      if (length == 0 || length > kMaxRecordBytes || length > journal_size - at - kRecordHeaderSize) break;
      if (kind > kCommit || (header.first_layout && kind != kOriginal)) break;
      // Original bytes must lie inside the original size. The check is written as a subtraction so
      // it cannot overflow.
      if (kind == kOriginal && (offset > header.original_size || length > header.original_size - offset))
        break;
      if (kind == kNew && offset > kMaxFileSize - length) break;
      if (kind == kCommit && (length != kCommitBytes || offset > kMaxFileSize)) break;
      bytes.resize(length);
      if (read_at(journal, bytes.data(), length, at + kRecordHeaderSize, path) != length) break;
      // The CRC is computed the same way as in append_record: over the first 12 header bytes,
      // chained into the payload.
      if (crc32(bytes.data(), length, crc32(record, 12)) != get_u32(record + 12)) break;
      if (kind == kCommit) {
        final_size = offset;
        cut_size = get_u64(bytes.data());
      } else {
        records.push_back(Record{at + kRecordHeaderSize, offset, length, kind});
      }
      at += kRecordHeaderSize + length;
    }
    const std::uint32_t wanted = final_size ? kNew : kOriginal;
    auto cut = [&](std::uint64_t size) {
      observe_io(IoStep{IoStep::Kind::truncate_file, file_path, size});
      if (::ftruncate(fd, static_cast<off_t>(size)) != 0) fail_system("cannot cut", file_path);
    };
    // When committed, the file is cut to the recorded cut size before any new bytes are written.
    if (final_size) cut(cut_size);
    // Records are applied in journal order, so where ranges overlap the later record wins.
    for (const Record& record : records) {
      if (record.kind != wanted) continue;
      bytes.resize(record.length);
      // The journal is read a second time, so a short read here means it changed between the two
      // passes.
      if (read_at(journal, bytes.data(), record.length, record.at, path) != record.length) {
        throw CorruptFile(path + " changed while it was read");
      }
      observe_io(IoStep{IoStep::Kind::write_file, file_path, record.offset, bytes.data(), record.length});
      write_all_at(fd, bytes.data(), record.length, record.offset, file_path);
    }
    // Without a commit, cutting to the original size removes anything the update appended.
    cut(final_size ? *final_size : header.original_size);
    // The file is synced whatever the durability setting, before the journal is removed.
    sync_fd(fd, file_path, IoStep::Kind::sync_file);
  }
  // This is also reached when the header failed or belonged to another file; that journal is
  // removed too.
  observe_io(IoStep{IoStep::Kind::remove_journal, path});
  if (::unlink(path.c_str()) != 0) fail_system("cannot remove the journal", path);
  // The removal is synced so that a journal coming back after a power cut does not repeat a
  // finished rollback.
  sync_directory_of(path);
  return true;
}

}  // namespace tarnwick_vida::storage
