// Field tables of the packed little-endian records that the stores write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#if !defined(__BYTE_ORDER__) || __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the record layouts are little-endian and are written as in-memory bytes"
#endif

namespace tarnwick_vida::storage {

/// The scalar types a record field may have.
enum class FieldType { int8, int16, int32, int64, uint8, uint16, uint32, uint64, float32, float64 };

std::size_t field_size(FieldType type);
bool is_integer(FieldType type);
/// NumPy's spelling of the little-endian type, e.g. "<i8".
const char* numpy_format(FieldType type);

/// One named field of a packed record.
struct FieldSpec {
  std::string name;
  FieldType type;
  std::size_t offset;
};

/// A packed record: its fields in order and its total size in bytes.
struct RecordLayout {
  std::vector<FieldSpec> fields;
  std::size_t record_size = 0;

  /// Appends a field right after the previous one (packed).
  RecordLayout& add(std::string name, FieldType type);
  /// Adds a field at an explicit offset; `record_size` is then set by the caller.
  RecordLayout& add_at(std::string name, FieldType type, std::size_t offset);
};

}  // namespace tarnwick_vida::storage
