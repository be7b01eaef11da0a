#include "tarnwick_vida/storage/file_space.hpp"

#include "tarnwick_vida/storage/store_paths.hpp"

namespace tarnwick_vida::storage {

void ReservedFile::reserve(std::uint64_t bytes) {
  reserve_space(path_, bytes);
  reserved_ = true;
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
