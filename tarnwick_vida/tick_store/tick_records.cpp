#include "tarnwick_vida/tick_store/tick_records.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::ticks {

using storage::FieldType;

namespace {

struct IntegerRange {
  std::int64_t low;
  std::int64_t high;
};

IntegerRange range_of(FieldType type) {
  switch (type) {
    case FieldType::int8:
      return {INT8_MIN, INT8_MAX};
    case FieldType::int16:
      return {INT16_MIN, INT16_MAX};
    case FieldType::int32:
      return {INT32_MIN, INT32_MAX};
    case FieldType::uint8:
      return {0, UINT8_MAX};
    case FieldType::uint16:
      return {0, UINT16_MAX};
    case FieldType::uint32:
      return {0, UINT32_MAX};
    case FieldType::uint64:  // what an int64 holds of it; a negative value would wrap
      return {0, std::numeric_limits<std::int64_t>::max()};
    case FieldType::int64:
    default:
      return {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()};
  }
}

template <typename T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

void put_integer(std::uint8_t* at, FieldType type, std::int64_t value) {
  switch (type) {
    case FieldType::int8:
      put(at, static_cast<std::int8_t>(value));
      break;
    case FieldType::int16:
      put(at, static_cast<std::int16_t>(value));
      break;
    case FieldType::int32:
      put(at, static_cast<std::int32_t>(value));
      break;
    case FieldType::int64:
      put(at, value);
      break;
    case FieldType::uint8:
      put(at, static_cast<std::uint8_t>(value));
      break;
    case FieldType::uint16:
      put(at, static_cast<std::uint16_t>(value));
      break;
    case FieldType::uint32:
      put(at, static_cast<std::uint32_t>(value));
      break;
    case FieldType::uint64:
      put(at, static_cast<std::uint64_t>(value));
      break;
    default:
      break;
  }
}

}  // namespace

void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::uint8_t* out, const std::string& context) {
  build_tick_records(layout, sources, rows, 0, rows, out, context);
}

void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::size_t first, std::size_t count, std::uint8_t* out,
                        const std::string& context) {
  if (first > rows || count > rows - first) {
    throw storage::InvalidInput(context + ": rows " + std::to_string(first) + " to " +
                                std::to_string(first + count) + " lie outside the " + std::to_string(rows) +
                                " rows of the table");
  }
  if (sources.size() != layout.fields.size()) {
    throw storage::InvalidInput(context + ": " + std::to_string(sources.size()) + " columns for " +
                                std::to_string(layout.fields.size()) + " record fields");
  }
  std::memset(out, 0, count * layout.record_size);
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const storage::FieldSpec& field = layout.fields[f];
    const FieldSource& source = sources[f];
    if (source.column.length != rows) {
      throw storage::InvalidInput(context + ": the '" + source.column.name + "' column has the wrong length");
    }
    const bool scaled = !source.scales.empty();
    const bool integer_field = storage::is_integer(field.type);
    const IntegerRange range = range_of(field.type);
    for (std::size_t row = first; row < first + count; ++row) {
      std::uint8_t* at = out + (row - first) * layout.record_size + field.offset;
      if (!scaled && source.column.kind == storage::Column::Kind::int64 && integer_field) {
        const std::int64_t value = static_cast<const std::int64_t*>(source.column.data)[row];
        if (value < range.low || value > range.high) {
          throw storage::InvalidInput(context + ": row " + std::to_string(row) + " of '" +
                                      source.column.name + "' (" + std::to_string(value) +
                                      ") does not fit the field '" + field.name + "'");
        }
        put_integer(at, field.type, value);
        continue;
      }
      double value = source.column.as_double(row);
      for (double scale : source.scales) value *= scale;
      if (!integer_field) {
        if (field.type == FieldType::float32) {
          put(at, static_cast<float>(value));
        } else {
          put(at, value);
        }
        continue;
      }
      const storage::Column scaled_value = storage::Column::of(&value, 1, source.column.name);
      std::int64_t integer = 0;
      if (!scaled_value.as_integer(0, range.low, range.high, integer)) {
        throw storage::InvalidInput(context + ": row " + std::to_string(row) + " of '" + source.column.name +
                                    "' (" + std::to_string(value) + ") cannot fill the integer field '" +
                                    field.name + "'");
      }
      put_integer(at, field.type, integer);
    }
  }
}

}  // namespace tarnwick_vida::ticks
