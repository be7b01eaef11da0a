// File names inside the store, and putting a finished file in place at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick_vida::storage {

/// Throws InvalidInput unless `name` is one plain file name: not empty, not
/// "." or "..", no "/" and no NUL. A name that passes cannot leave its directory.
void check_file_name(const std::string& name, const std::string& what);

/// Splits `path` into its directory ("." when it has none) and its last name.
void split_path(const std::string& path, std::string& directory, std::string& base);

bool file_exists(const std::string& path);

/// True when `path` is a regular file (not a directory, a device...).
bool is_regular_file(const std::string& path);

/// The size of `path` in bytes.
std::uint64_t file_size(const std::string& path);

/// This machine's host name as temporary names carry it: characters other
/// than letters, digits, '.', '-' and '_' become '_'.
std::string host_tag();

/// Who builds a temporary file: the host ("" in names of earlier versions,
/// which carry only the process id) and the process id.
struct TemporaryOwner {
  std::string host;
  long pid = 0;
};

/// The owner named by what follows ".partial-" in a temporary's name
/// ("HOST-PID" or "PID"); none for anything else.
std::optional<TemporaryOwner> temporary_owner(const std::string& suffix);

/// A name for building `final_path` next to it: hidden, ending in this host's
/// name and this process's id (".ID.h5.partial-HOST-PID"), never in ".h5".
std::string temporary_sibling(const std::string& final_path);

/// Removes what temporary_sibling() left of `final_path` in processes of this
/// host that have since died. Files of live processes stay, and so do those
/// of other hosts, which may share the store: their processes cannot be seen.
void remove_stale_temporaries(const std::string& final_path);

/// Makes the finished `temporary` durable, then renames it to `final_path`
/// in one step, so readers see no file or the old one, or the whole new one.
/// With `replace` false, a `final_path` that appeared meanwhile (another
/// update made it) is kept and FileBusy thrown. With `replace` true, an
/// existing file is replaced under its exclusive lock, after rolling back
/// what an interrupted update of it left. Syncs follow the durability setting.
void publish(const std::string& temporary, const std::string& final_path, bool replace);

/// Writes `bytes` as `final_path`: to a temporary sibling first, created
/// exclusively, then published. On failure nothing is left behind.
void write_file_atomically(const std::string& final_path, const std::vector<std::uint8_t>& bytes,
                           bool replace);

/// Bytes that another object owns.
struct ByteRange {
  const std::uint8_t* data;
  std::size_t size;
};
/// The same, with the file's bytes given as ranges written one after another.
void write_file_atomically(const std::string& final_path, const std::vector<ByteRange>& pieces, bool replace);

}  // namespace tarnwick_vida::storage
