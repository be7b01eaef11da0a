// The rollback journal that makes every in-place update of a store file
// atomic, below HDF5.
//
// HDF5 writes its metadata neither atomically nor in a promised order, and
// hands space freed during a write to the next allocation of the same write.
// So before a byte that the file held when the update began is overwritten
// (or cut by a truncate), its original contents are saved in a journal beside
// the file, ".<name>.journal", together with the original size; the journal
// is durable before the overwrite. The update commits by making the file
// durable and then deleting the journal. Whoever finds a journal left behind
// by a dead writer puts the saved bytes back and cuts the file to its
// original size: the file is then exactly what it was before that update.
//
// Journal layout, little-endian: a 48-byte header (magic "TVJOURN1", the
// original size, the file's device and inode, a CRC-32 of the header), then
// records (offset u64, length u32, CRC-32 of offset, length and bytes u32,
// the original bytes). Records are only relied on once synced, so recovery
// stops at the first record that is short or fails its check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tarnwick_vida::storage {

/// What an update survives. `power_loss` (the default) syncs the journal
/// before the first overwrite, the file before the commit and the directory
/// after it. `killed_process` skips every sync: a killed process still leaves
/// a whole file, a power cut may not. TARNWICK_VIDA_DURABILITY=process picks
/// the second.
enum class Durability { power_loss, killed_process };
Durability durability_from_environment();

/// The journal of the store file `file_path`: ".<name>.journal" beside it.
std::string journal_path(const std::string& file_path);

/// One step the journaling code makes on the disk. Tests observe every step
/// before it is made, to stop the process there or to replay the steps as a
/// power cut would have left them.
struct IoStep {
  enum class Kind {
    create_journal,
    write_journal,
    sync_journal,
    write_file,
    truncate_file,
    sync_file,
    remove_journal,
    sync_directory,
    rename_file,
  };
  Kind kind;
  std::string path;          // the file the step acts on
  std::uint64_t offset = 0;  // for writes; the new size for a truncate
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
};
using IoObserver = std::function<void(const IoStep&)>;
/// Test seam, for the whole process. Pass {} to remove it.
void set_io_observer(IoObserver observer);
void observe_io(const IoStep& step);

/// Saves original ranges of a file being updated in place.
class JournalWriter {
 public:
  JournalWriter(std::string file_path, int file_fd, std::uint64_t original_size, Durability durability);
  JournalWriter(const JournalWriter&) = delete;
  JournalWriter& operator=(const JournalWriter&) = delete;
  ~JournalWriter();

  std::uint64_t original_size() const { return original_size_; }
  bool created() const { return fd_ >= 0; }

  /// Notes the original bytes of [offset, offset + size) that lie inside the
  /// original file and are not saved yet. They are read now: the caller has
  /// not overwritten them.
  void protect(std::uint64_t offset, std::uint64_t size);

  /// Writes what protect() noted and makes it durable: creates the journal
  /// first (exclusively, never through a symlink). After this the caller may
  /// change the file. Call it before the first change even when nothing needs
  /// saving, so that the original size is on record.
  void sync();

  /// The commit point: deletes the journal, then syncs the directory.
  void remove();

 private:
  std::string file_path_;
  std::string path_;
  int file_fd_;
  std::uint64_t original_size_;
  Durability durability_;
  int fd_ = -1;
  std::uint64_t journal_size_ = 0;
  std::map<std::uint64_t, std::uint64_t> saved_;  // start -> end, disjoint
  std::vector<std::uint8_t> pending_;             // records not written yet
};

/// True when `file_path` has a journal beside it.
bool journal_exists(const std::string& file_path);

/// Restores `file_path` from the journal a dead writer left and deletes it;
/// `fd` is the file open read-write under an exclusive lock. Returns false
/// when there is no journal. A journal whose header does not check, or that
/// belongs to another file (the file was replaced since), changed nothing
/// and is only deleted.
bool roll_back(const std::string& file_path, int fd);

/// Syncs the directory that holds `path`, so that a create, rename or delete
/// there survives a power cut.
void sync_directory_of(const std::string& path);

}  // namespace tarnwick_vida::storage
