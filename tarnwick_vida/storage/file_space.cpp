#include "tarnwick_vida/storage/file_space.hpp"

#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::storage {

namespace {

// HDF5 grows its chunk index and object headers as a dataset grows.
constexpr std::uint64_t kMetadataReserve = 256 * 1024;

}  // namespace

void ReservedFile::reserve(const h5::File& file, std::uint64_t chunk_bytes) {
  reserve_space(path_, h5::h5f_get_eoa(file), chunk_bytes + chunk_bytes / 8 + kMetadataReserve);
  reserved_ = true;
}

void ReservedFile::release(h5::File& file) noexcept {
  if (!reserved_ || !file.valid()) {
    file.reset();
    return;
  }
  try {
    const std::uint64_t allocated = h5::h5f_get_eoa(file);
    file.close();
    trim_file(path_, allocated);
  } catch (...) {
    file.reset();  // a file that does not close keeps its room until the next run
  }
  reserved_ = false;
}

void ReservedFile::close(h5::File& file) {
  if (!reserved_ || !file.valid()) {
    file.close();
    return;
  }
  h5::h5f_flush(file);
  const std::uint64_t allocated = h5::h5f_get_eoa(file);
  file.close();
  trim_file(path_, allocated);
  reserved_ = false;
}

}  // namespace tarnwick_vida::storage
