// The rollback journal that makes every in-place update of a store file
// atomic, below HDF5.
//
// HDF5 writes its metadata neither atomically nor in a promised order, and
// hands space freed during a write to the next allocation of the same write.
// So before a byte that the file held when the update began is overwritten
// (or cut by a truncate), its original contents are saved in a journal beside
// the file, ".<name>.journal", together with the original size; the journal
// is durable before the overwrite.
//
// The update's last write to the journal also holds the file's new contents
// (every range the update wrote, as it ends up, and the new size) and a
// commit record. From the moment that record is in the journal the update
// stands: whoever finds the journal writes the new contents again. Without
// it, whoever finds the journal puts the saved bytes back and cuts the file
// to its original size. So one sync of the journal (and of its directory,
// for its name) before the file is touched, and one sync of the file before
// the journal is deleted, make the update durable; the deletion needs no
// sync of its own, since a journal that comes back after a power cut only
// writes the same new contents again. An update that writes much (more than
// a megabyte) saves only the original bytes, and commits by deleting the
// journal and syncing its directory.
//
// Journal layout, little-endian: a 48-byte header (magic "TVJOURN2", the
// original size, the file's device and inode, a CRC-32 of the header), then
// records (offset u64, kind in the top 4 bits and length in the low 28 of a
// u32, CRC-32 of offset, kind, length and bytes u32, then the bytes). Kinds:
// 0 original bytes, 1 new bytes, 2 the commit record (offset = the new size,
// 8 bytes: the size the file was cut to before the new bytes go in). Records
// are only relied on once synced, so recovery stops at the first record that
// is short or fails its check. Journals of the first layout ("TVJOURN1",
// original bytes only) are still rolled back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick_vida::storage {

/// What an update survives. `power_loss` (the default) syncs the journal
/// (and, when it is new, its directory) before the first overwrite, and the
/// file before the journal is deleted. `killed_process` skips every sync: a killed process still leaves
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

  /// Notes the new contents of [offset, offset + size), for the commit.
  void keep_new(std::uint64_t offset, const std::uint8_t* data, std::size_t size);

  /// Notes the commit record: once it is written the update stands, with
  /// the new contents noted by keep_new(), cut at `cut_size` first and then
  /// brought to `final_size`. sync() writes it.
  void note_commit(std::uint64_t final_size, std::uint64_t cut_size);

  /// Writes what protect(), keep_new() and note_commit() noted, in one write,
  /// and makes it durable: creates the journal first (exclusively, never
  /// through a symlink). After this the caller may change the file. Call it
  /// before the first change even when nothing needs saving, so that the
  /// original size is on record.
  void sync();

  /// True once the commit record is written (durable after sync()).
  bool committed() const { return commit_at_ != 0; }

  /// Takes the commit record back, durably, when the update cannot finish
  /// after all (the file could not be written): the journal then rolls back.
  void revoke_commit();

  /// Deletes the journal; the caller has made the file durable first. With
  /// the commit record in it, the directory is not synced, since a journal
  /// that comes back only writes the file's new contents again; without, the
  /// deletion is the commit, synced before this returns.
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
  std::uint64_t commit_at_ = 0;                   // where the commit record starts in the journal
  std::size_t commit_pending_ = 0;                // its place in pending_, plus one, until written
};

/// True when `file_path` has a journal beside it.
bool journal_exists(const std::string& file_path);

/// Restores `file_path` from the journal a dead writer left and deletes it;
/// `fd` is the file open read-write under an exclusive lock. With a whole
/// commit record, the update is finished (its new contents written again);
/// without, it is undone. Returns false when there is no journal. A journal
/// whose header does not check, or that belongs to another file (the file
/// was replaced since), changed nothing and is only deleted.
bool roll_back(const std::string& file_path, int fd);

/// Syncs the directory that holds `path`, so that a create, rename or delete
/// there survives a power cut.
void sync_directory_of(const std::string& path);

/// A sync of the directory that holds `path`, started at construction on
/// the process's directory-sync thread while the caller syncs something
/// else; wait() (or the destructor) waits for it and throws its error.
class DirectorySync {
 public:
  explicit DirectorySync(const std::string& path);
  DirectorySync(const DirectorySync&) = delete;
  DirectorySync& operator=(const DirectorySync&) = delete;
  ~DirectorySync();
  void wait();

 private:
  std::string directory_;
  void* owner_ = nullptr;
  std::shared_ptr<void> request_;
};

}  // namespace tarnwick_vida::storage
