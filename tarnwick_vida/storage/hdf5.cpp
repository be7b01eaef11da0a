/*
 * Thin wrappers over the HDF5 C API. Each negative status becomes an Hdf5Error carrying the
 * messages from HDF5's error stack, and each returned identifier is owned by a handle closed with
 * its matching function. They cover creating, opening and imaging files, links in the root group,
 * and compound record types. They also cover one-dimensional chunked datasets of records, read and
 * written either through HDF5's filter pipeline or as raw chunks that bypass it. Library error
 * printing is switched off per thread before a file is created or opened, since the messages go
 * into the exceptions instead.
 */
#include "tarnwick_vida/storage/hdf5.hpp"

#include <algorithm>
#include <string>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::storage::h5 {

namespace {

// Callback for H5Ewalk2: appends each non-empty description, separated by "; ". Returning 0 lets
// the walk go on.
herr_t collect_error(unsigned /*position*/, const H5E_error2_t* error, void* text_out) {
  auto& text = *static_cast<std::string*>(text_out);
  if (error->desc != nullptr && error->desc[0] != '\0') {
    if (!text.empty()) text += "; ";
    text += error->desc;
  }
  return 0;
}

/// Throws Hdf5Error for `what`, with the messages on HDF5's error stack.
[[noreturn]] void fail(const std::string& what) {
  std::string details;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, &collect_error, &details);
  // The stack is cleared after reading, so the next failure reports only its own messages.
  H5Eclear2(H5E_DEFAULT);
  throw Hdf5Error(details.empty() ? what : what + ": " + details);
}

// HDF5 marks failure with a negative identifier or status; this function and checked_status below
// turn either into an exception.
hid_t checked(hid_t id, const std::string& what) {
  if (id < 0) fail(what);
  return id;
}

void checked_status(herr_t status, const std::string& what) {
  if (status < 0) fail(what);
}

// Every field is stored as HDF5's little-endian predefined type of that width. A value outside the
// enumeration gives an invalid id.
hid_t scalar_type(FieldType type) {
  switch (type) {
    case FieldType::int8:
      return H5T_STD_I8LE;
    case FieldType::int16:
      return H5T_STD_I16LE;
    case FieldType::int32:
      return H5T_STD_I32LE;
    case FieldType::int64:
      return H5T_STD_I64LE;
    case FieldType::uint8:
      return H5T_STD_U8LE;
    case FieldType::uint16:
      return H5T_STD_U16LE;
    case FieldType::uint32:
      return H5T_STD_U32LE;
    case FieldType::uint64:
      return H5T_STD_U64LE;
    case FieldType::float32:
      return H5T_IEEE_F32LE;
    case FieldType::float64:
      return H5T_IEEE_F64LE;
  }
  return H5I_INVALID_HID;
}

Dataspace selection(const Dataset& dataset, std::uint64_t first, std::uint64_t count) {
  Dataspace file_space(checked(H5Dget_space(dataset.id()), "cannot get a dataset's space"), &H5Sclose);
  const hsize_t start[1] = {first};
  const hsize_t length[1] = {count};
  // Selects `count` consecutive records starting at `first`. The null stride and block mean single
  // records one after another, and H5S_SELECT_SET replaces any earlier selection.
  checked_status(H5Sselect_hyperslab(file_space.id(), H5S_SELECT_SET, start, nullptr, length, nullptr),
                 "cannot select records");
  return file_space;
}

}  // namespace

Handle& Handle::operator=(Handle&& other) noexcept {
  if (this != &other) {
    // Closes what this handle held before taking the other's id. The other is left invalid, so it
    // closes nothing later.
    reset();
    id_ = other.id_;
    closer_ = other.closer_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void Handle::reset() noexcept {
  if (id_ >= 0 && closer_ != nullptr) {
    closer_(id_);
    // A failed close here is ignored. Its messages are cleared so that a later fail() does not
    // report them under an unrelated error.
    H5Eclear2(H5E_DEFAULT);
  }
  id_ = H5I_INVALID_HID;
}

void Handle::close() {
  if (id_ < 0) return;
  const hid_t id = id_;
  // The id is dropped before closing, so after a failed close a later reset does not close it a
  // second time.
  id_ = H5I_INVALID_HID;
  checked_status(closer_(id), "cannot close an HDF5 object");
}

void silence_library_errors() {
  // The error-printing switch is per thread in a thread-safe HDF5 build.
  thread_local bool silenced = false;
  if (!silenced) {
    // A null function turns off HDF5's automatic printing of errors. The thread_local flag makes
    // this happen once per thread.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    silenced = true;
  }
}

File h5f_create_exclusive(const std::string& path) {
  silence_library_errors();
  // H5F_ACC_EXCL makes creation fail when the path already exists.
  return File(
      checked(H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT), "cannot create " + path),
      &H5Fclose);
}

File h5f_create_in_memory(const std::string& name) {
  silence_library_errors();
  PropertyList access(checked(H5Pcreate(H5P_FILE_ACCESS), "cannot create properties"), &H5Pclose);
  // The core driver keeps the file in memory and grows its buffer 1 MiB at a time. A backing-store
  // flag of 0 means nothing is written to disk.
  checked_status(H5Pset_fapl_core(access.id(), 1 << 20, 0), "cannot select the in-memory driver");
  return File(checked(H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.id()),
                      "cannot create " + name + " in memory"),
              &H5Fclose);
}

std::vector<std::uint8_t> h5f_get_file_image(const File& file) {
  // Flushes first so the image holds everything written so far. The call with a null buffer
  // returns the size, and the second call copies.
  h5f_flush(file);
  const ssize_t size = H5Fget_file_image(file.id(), nullptr, 0);
  if (size < 0) fail("cannot size a file image");
  std::vector<std::uint8_t> image(static_cast<std::size_t>(size));
  if (H5Fget_file_image(file.id(), image.data(), image.size()) < 0) fail("cannot copy a file image");
  return image;
}

MemoryImage h5f_memory_image(const File& file) {
  h5f_flush(file);
  const ssize_t size = H5Fget_file_image(file.id(), nullptr, 0);
  if (size < 0) fail("cannot size a file image");
  PropertyList access(checked(H5Fget_access_plist(file.id()), "cannot read a file's access properties"),
                      &H5Pclose);
  // Any file not on the in-memory driver gets an empty MemoryImage, as does each case below that
  // cannot be read directly.
  if (H5Pget_driver(access.id()) != H5FD_CORE) return {};
  // The image is the file up to its allocated end; the in-memory driver's
  // buffer runs to the driver's end of file, past which the image reads as
  // zeros. H5Fget_filesize gives the greater of the two ends, so only a
  // size beyond the image shows that the buffer holds all of it.
  hsize_t file_size = 0;
  checked_status(H5Fget_filesize(file.id(), &file_size), "cannot size a file");
  if (file_size <= static_cast<hsize_t>(size)) return {};
  // The in-memory driver's handle is the address of its buffer pointer.
  void* handle = nullptr;
  checked_status(H5Fget_vfd_handle(file.id(), H5P_DEFAULT, &handle), "cannot reach a file's memory");
  if (handle == nullptr) return {};
  const auto* memory = *static_cast<const std::uint8_t* const*>(handle);
  if (memory == nullptr) return {};
  // The superblock of an open file says so in its status flags, which a
  // file image has cleared (the file format: version 0 and 1 superblocks
  // keep 4 bytes of flags at offset 20, later ones 1 byte at offset 11).
  constexpr std::size_t kSignatureBytes = 8;
  constexpr std::size_t kHeadBytes = 24;
  if (static_cast<std::size_t>(size) < kHeadBytes) return {};
  MemoryImage image;
  image.head.assign(memory, memory + kHeadBytes);
  // The version byte follows the 8-byte signature. Only the 24-byte head copy is changed: for
  // version 0 its bytes 20 to 23 are zeroed, for version 2 only byte 11. The driver's buffer stays
  // as it is.
  const std::uint8_t version = image.head[kSignatureBytes];
  if (version <= 1) {
    std::fill(image.head.begin() + 20, image.head.begin() + 24, 0);
  } else if (version <= 3) {
    image.head[11] = 0;
  } else {
    return {};  // a superblock this code does not know
  }
  // `rest` points into the driver's buffer rather than a copy, so it stays valid only as long as
  // that buffer does.
  image.rest = memory + kHeadBytes;
  // For example, a 4096-byte image gives 24 head bytes and 4072 rest bytes.
  image.rest_size = static_cast<std::size_t>(size) - kHeadBytes;
  return image;
}

File h5f_open(const std::string& path, bool writable) {
  silence_library_errors();
  return File(checked(H5Fopen(path.c_str(), writable ? H5F_ACC_RDWR : H5F_ACC_RDONLY, H5P_DEFAULT),
                      "cannot open " + path),
              &H5Fclose);
}

File h5f_open_with(const std::string& path, const PropertyList& access) {
  silence_library_errors();
  // The file is always opened read-write; the caller's access properties choose the driver and its
  // settings.
  return File(checked(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.id()), "cannot open " + path), &H5Fclose);
}

void h5f_flush(const File& file) {
  // Local scope flushes this file only, not files mounted on it.
  checked_status(H5Fflush(file.id(), H5F_SCOPE_LOCAL), "cannot flush a file");
}

std::uint64_t h5f_get_eoa(const File& file) {
  haddr_t eoa = 0;
  checked_status(H5Fget_eoa(file.id(), &eoa), "cannot read the end of a file's allocated space");
  return eoa;
}

bool h5l_exists(const File& file, const std::string& name) {
  const htri_t exists = H5Lexists(file.id(), name.c_str(), H5P_DEFAULT);
  if (exists < 0) fail("cannot look up " + name);
  return exists > 0;
}

std::vector<std::string> root_member_names(const File& file) {
  // Walks the root group's links by index, in increasing name order.
  H5G_info_t info;
  checked_status(H5Gget_info(file.id(), &info), "cannot read the root group");
  std::vector<std::string> names;
  names.reserve(info.nlinks);
  for (hsize_t i = 0; i < info.nlinks; ++i) {
    // The call with a null buffer returns the name's length without its terminator. The second
    // call passes length + 1 so the terminator fits in the string's storage.
    const ssize_t length =
        H5Lget_name_by_idx(file.id(), ".", H5_INDEX_NAME, H5_ITER_INC, i, nullptr, 0, H5P_DEFAULT);
    if (length < 0) fail("cannot read a root member's name");
    std::string name(static_cast<std::size_t>(length), '\0');
    if (H5Lget_name_by_idx(file.id(), ".", H5_INDEX_NAME, H5_ITER_INC, i, name.data(), name.size() + 1,
                           H5P_DEFAULT) < 0) {
      fail("cannot read a root member's name");
    }
    names.push_back(std::move(name));
  }
  return names;
}

void h5l_delete(const File& file, const std::string& name) {
  checked_status(H5Ldelete(file.id(), name.c_str(), H5P_DEFAULT), "cannot delete " + name);
}

void h5l_move(const File& file, const std::string& from, const std::string& to) {
  checked_status(H5Lmove(file.id(), from.c_str(), file.id(), to.c_str(), H5P_DEFAULT, H5P_DEFAULT),
                 "cannot rename " + from + " to " + to);
}

Datatype compound_type(const RecordLayout& layout) {
  // The compound is record_size bytes wide and each field sits at its layout offset, so one type
  // describes both the stored records and the records in memory.
  Datatype type(checked(H5Tcreate(H5T_COMPOUND, layout.record_size), "cannot create a compound type"),
                &H5Tclose);
  for (const auto& field : layout.fields) {
    checked_status(H5Tinsert(type.id(), field.name.c_str(), field.offset, scalar_type(field.type)),
                   "cannot add the field " + field.name);
  }
  return type;
}

bool h5t_equal(const Datatype& a, const Datatype& b) {
  const htri_t equal = H5Tequal(a.id(), b.id());
  if (equal < 0) fail("cannot compare two types");
  return equal > 0;
}

Dataset h5d_create(const File& file, const std::string& name, const Datatype& type, std::uint64_t length,
                   const DatasetOptions& options) {
  const hsize_t current[1] = {length};
  const hsize_t maximum[1] = {H5S_UNLIMITED};
  // The maximum extent is unlimited so h5d_set_extent can grow the dataset later. A starting
  // length of zero records is accepted.
  Dataspace space(checked(H5Screate_simple(1, current, maximum), "cannot create a dataspace"), &H5Sclose);
  PropertyList creation(checked(H5Pcreate(H5P_DATASET_CREATE), "cannot create properties"), &H5Pclose);
  const hsize_t chunk[1] = {options.chunk_records};
  // Chunking is required for an unlimited maximum. Each chunk holds chunk_records records and
  // passes through deflate at deflate_level.
  checked_status(H5Pset_chunk(creation.id(), 1, chunk), "cannot set the chunk size");
  checked_status(H5Pset_deflate(creation.id(), options.deflate_level), "cannot set deflate");
  // No creation and modification times, as h5py writes datasets: the same
  // records give the same file, byte for byte.
  checked_status(H5Pset_obj_track_times(creation.id(), false), "cannot switch off object times");
  return Dataset(checked(H5Dcreate2(file.id(), name.c_str(), type.id(), space.id(), H5P_DEFAULT,
                                    creation.id(), H5P_DEFAULT),
                         "cannot create the dataset " + name),
                 &H5Dclose);
}

Dataset h5d_open(const File& file, const std::string& name) {
  return Dataset(checked(H5Dopen2(file.id(), name.c_str(), H5P_DEFAULT), "cannot open the dataset " + name),
                 &H5Dclose);
}

Datatype h5d_get_type(const Dataset& dataset) {
  return Datatype(checked(H5Dget_type(dataset.id()), "cannot read a dataset's type"), &H5Tclose);
}

std::uint64_t h5d_get_extent(const Dataset& dataset) {
  Dataspace space(checked(H5Dget_space(dataset.id()), "cannot get a dataset's space"), &H5Sclose);
  const int rank = H5Sget_simple_extent_ndims(space.id());
  // A negative rank means HDF5 failed; any rank other than 1 means a dataset of the wrong shape.
  if (rank != 1) {
    if (rank < 0) fail("cannot read a dataset's rank");
    throw Hdf5Error("expected a one-dimensional dataset, found rank " + std::to_string(rank));
  }
  hsize_t current[1] = {0};
  checked_status(H5Sget_simple_extent_dims(space.id(), current, nullptr), "cannot read a dataset's length");
  return current[0];
}

void h5d_set_extent(const Dataset& dataset, std::uint64_t length) {
  const hsize_t size[1] = {length};
  checked_status(H5Dset_extent(dataset.id(), size), "cannot resize a dataset");
}

ChunkLayout chunk_layout(const Dataset& dataset) {
  ChunkLayout result;
  PropertyList creation(checked(H5Dget_create_plist(dataset.id()), "cannot read creation properties"),
                        &H5Pclose);
  // For a contiguous or compact dataset, chunked stays false and chunk_records keeps its default.
  const H5D_layout_t layout = H5Pget_layout(creation.id());
  if (layout < 0) fail("cannot read a dataset's layout");
  result.chunked = layout == H5D_CHUNKED;
  if (result.chunked) {
    hsize_t chunk[1] = {0};
    if (H5Pget_chunk(creation.id(), 1, chunk) < 0) fail("cannot read the chunk size");
    result.chunk_records = chunk[0];
  }
  const int filters = H5Pget_nfilters(creation.id());
  if (filters < 0) fail("cannot read a dataset's filters");
  int deflates = 0;
  for (int i = 0; i < filters; ++i) {
    unsigned flags = 0;
    std::size_t values = 1;
    unsigned value[1] = {0};
    unsigned config = 0;
    const H5Z_filter_t filter =
        H5Pget_filter2(creation.id(), static_cast<unsigned>(i), &flags, &values, value, 0, nullptr, &config);
    if (filter < 0) fail("cannot read a filter");
    if (filter == H5Z_FILTER_DEFLATE) {
      ++deflates;
      result.deflate_level = values > 0 ? static_cast<int>(value[0]) : -1;
      // With several deflate entries, the last one's level and position remain.
      result.deflate_position = i;
    } else if (filter == H5Z_FILTER_SHUFFLE) {
      result.shuffle = true;
    } else {
      // Any filter besides deflate and shuffle, such as Fletcher-32, clears filters_known.
      result.filters_known = false;
    }
  }
  result.filters = filters;
  // Files made elsewhere may store edge chunks unfiltered: those go through
  // HDF5's own pipeline, which knows the option.
  unsigned options = 0;
  if (result.chunked && H5Pget_chunk_opts(creation.id(), &options) < 0) fail("cannot read chunk options");
  result.partial_chunks_unfiltered = (options & H5D_CHUNK_DONT_FILTER_PARTIAL_CHUNKS) != 0;
  // For example, deflate alone on a chunked dataset gives deflate_only true. Shuffle followed by
  // deflate counts 2 filters and gives false.
  result.deflate_only = result.chunked && filters == 1 && deflates == 1 && !result.partial_chunks_unfiltered;

  Dataspace space(checked(H5Dget_space(dataset.id()), "cannot get a dataset's space"), &H5Sclose);
  hsize_t maximum[1] = {0};
  if (H5Sget_simple_extent_dims(space.id(), nullptr, maximum) < 0) fail("cannot read a dataset's maximum");
  // Only the maximum is asked for; the dataset can grow only when it is unlimited.
  result.unlimited = maximum[0] == H5S_UNLIMITED;
  return result;
}

void h5d_write_chunk(const Dataset& dataset, std::uint64_t first_record,
                     const std::vector<std::uint8_t>& bytes) {
  const hsize_t offset[1] = {first_record};
  // A filter mask of 0 tells HDF5 that every filter in the pipeline was applied. The bytes must
  // already be the filtered chunk, for example one zlib stream for a deflate_only dataset.
  // first_record must be the first record of a chunk.
  checked_status(H5Dwrite_chunk(dataset.id(), H5P_DEFAULT, 0, offset, bytes.size(), bytes.data()),
                 "cannot write a chunk");
}

bool h5d_chunk_written(const Dataset& dataset, std::uint64_t first_record) {
  const hsize_t offset[1] = {first_record};
  unsigned mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t stored = 0;
  checked_status(H5Dget_chunk_info_by_coord(dataset.id(), offset, &mask, &address, &stored),
                 "cannot look up a chunk");
  // A chunk never allocated has an undefined address; its mask and size are not used here.
  return address != HADDR_UNDEF;
}

std::uint32_t h5d_read_chunk(const Dataset& dataset, std::uint64_t first_record,
                             std::vector<std::uint8_t>& bytes) {
  const hsize_t offset[1] = {first_record};
  unsigned stored_mask = 0;
  haddr_t address = HADDR_UNDEF;
  hsize_t stored = 0;
  checked_status(H5Dget_chunk_info_by_coord(dataset.id(), offset, &stored_mask, &address, &stored),
                 "cannot look up a chunk");
  if (address == HADDR_UNDEF) {  // inside the extent, but never written
    bytes.clear();
    return 0;
  }
  // Sized to the stored, filtered size, not the chunk's raw size. The returned mask has a bit set
  // for each filter skipped on this chunk, so 0 means all were applied.
  bytes.resize(stored);
  std::uint32_t filter_mask = 0;
  checked_status(H5Dread_chunk(dataset.id(), H5P_DEFAULT, offset, &filter_mask, bytes.data()),
                 "cannot read a chunk");
  return filter_mask;
}

void h5d_read_records(const Dataset& dataset, const Datatype& memory_type, std::uint64_t first,
                      std::uint64_t count, void* out) {
  // Zero records read nothing and build no dataspaces.
  if (count == 0) return;
  Dataspace file_space = selection(dataset, first, count);
  const hsize_t length[1] = {count};
  // The memory side is one plain run of `count` records, so `out` must hold `count` times the
  // memory type's size.
  Dataspace memory_space(checked(H5Screate_simple(1, length, nullptr), "cannot create a dataspace"),
                         &H5Sclose);
  checked_status(
      H5Dread(dataset.id(), memory_type.id(), memory_space.id(), file_space.id(), H5P_DEFAULT, out),
      "cannot read records");
}

void h5d_write_records(const Dataset& dataset, const Datatype& memory_type, std::uint64_t first,
                       std::uint64_t count, const void* records) {
  if (count == 0) return;
  Dataspace file_space = selection(dataset, first, count);
  const hsize_t length[1] = {count};
  // As in the read, `records` must hold `count` consecutive records laid out as the memory type
  // describes.
  Dataspace memory_space(checked(H5Screate_simple(1, length, nullptr), "cannot create a dataspace"),
                         &H5Sclose);
  checked_status(
      H5Dwrite(dataset.id(), memory_type.id(), memory_space.id(), file_space.id(), H5P_DEFAULT, records),
      "cannot write records");
}

}  // namespace tarnwick_vida::storage::h5
