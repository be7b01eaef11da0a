/*
 * Describes fixed-size scalar fields of packed little-endian records. field_size and numpy_format
 * map each FieldType to its byte width and NumPy spelling. RecordLayout builds a field table
 * either by packing fields back to back or by placing them at given offsets.
 */
#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::storage {

std::size_t field_size(FieldType type) {
  switch (type) {
    case FieldType::int8:
    case FieldType::uint8:
      return 1;
    case FieldType::int16:
    case FieldType::uint16:
      return 2;
    case FieldType::int32:
    case FieldType::uint32:
    case FieldType::float32:
      return 4;
    case FieldType::int64:
    case FieldType::uint64:
    case FieldType::float64:
      return 8;
  }
  // Reached only for a value outside the enumerators; a zero width then adds nothing to
  // record_size in add().
  return 0;
}

bool is_integer(FieldType type) { return type != FieldType::float32 && type != FieldType::float64; }

const char* numpy_format(FieldType type) {
  switch (type) {
    case FieldType::int8:
      return "<i1";
    case FieldType::int16:
      return "<i2";
    case FieldType::int32:
      return "<i4";
    case FieldType::int64:
      return "<i8";
    case FieldType::uint8:
      return "<u1";
    case FieldType::uint16:
      return "<u2";
    case FieldType::uint32:
      return "<u4";
    case FieldType::uint64:
      return "<u8";
    case FieldType::float32:
      return "<f4";
    case FieldType::float64:
      return "<f8";
  }
  return "";
}

// The new field starts at the current record_size, which then grows by its width: int32 then
// float64 gives offsets 0 and 4 and a record_size of 12.
RecordLayout& RecordLayout::add(std::string name, FieldType type) {
  fields.push_back(FieldSpec{std::move(name), type, record_size});
  record_size += field_size(type);
  return *this;
}

// record_size is left untouched, so a later add() packs its field after the last add(), not after
// this one.
RecordLayout& RecordLayout::add_at(std::string name, FieldType type, std::size_t offset) {
  fields.push_back(FieldSpec{std::move(name), type, offset});
  return *this;
}

}  // namespace tarnwick_vida::storage
