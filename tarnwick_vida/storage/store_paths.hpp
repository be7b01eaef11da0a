// File names inside the store, and putting a finished file in place at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tarnwick_vida::storage {

/// Throws InvalidInput unless `name` is one plain file name: not empty, not
/// "." or "..", no "/" and no NUL. A name that passes cannot leave its directory.
void check_file_name(const std::string& name, const std::string& what);

bool file_exists(const std::string& path);

/// A name for building `final_path` next to it: hidden, ending in this
/// process's id, and never ending in ".h5".
std::string temporary_sibling(const std::string& final_path);

/// Removes what temporary_sibling() left of `final_path` in processes that
/// have since died. Files of live processes stay.
void remove_stale_temporaries(const std::string& final_path);

/// Makes the finished `temporary` durable, then renames it over `final_path`
/// in one step, so readers see the old file or the whole new one.
void publish(const std::string& temporary, const std::string& final_path);

/// Writes `bytes` as `final_path`: to a temporary sibling first, made durable,
/// then renamed into place. On failure nothing is left behind.
void write_file_atomically(const std::string& final_path, const std::vector<std::uint8_t>& bytes);

/// Makes sure the file system has room for the `bytes` of `path` from
/// `offset` on, by allocating them (already allocated parts are left alone).
/// HDF5 then writes into space that is already there, so a full disk fails
/// here, before the file is touched. The caller gives back what was not used
/// with trim_file().
void reserve_space(const std::string& path, std::uint64_t offset, std::uint64_t bytes);

/// Cuts `path` to `size` bytes if it is longer: the unused part of a reservation.
void trim_file(const std::string& path, std::uint64_t size);

}  // namespace tarnwick_vida::storage
