/*
 * Fills packed binary records one field at a time: for each field of the layout, the source column
 * paired with it by index is converted to the field's type and written at the field's offset in
 * every record, stepping by record_size. build_tick_records checks the row window, the column
 * count and each column's length, zeroes the output, then hands each field to FieldFill. FieldFill
 * chooses the element type once per field. Integer fields take a fast exact path for unscaled
 * int64 columns and otherwise convert the float64 product through the column's own rule. A value
 * that cannot fit throws InvalidInput naming context, column and row.
 */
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

// Inclusive bounds of each integer field type, so uint8 gives [0, 255] and both 256 and -1 are
// rejected; int64 and every type not listed get the whole int64 range.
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

// memcpy stores the value without needing `at` to be aligned for T, since a field sits at an
// arbitrary byte offset inside a record.
template <typename T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

/// One field of rows [first, first + count), its type dispatched once, not per
/// value: a day of ticks is millions of values.
struct FieldFill {
  // References only: FieldFill is built and run within one expression, so everything it refers to
  // outlives it.
  const storage::FieldSpec& field;
  const FieldSource& source;
  std::size_t first;
  std::size_t count;
  std::size_t record_size;
  std::uint8_t* out;  // record `first`
  const std::string& context;

  /// The source's value of `row` times its scales, in order, as float64 products.
  double scaled(std::size_t row) const {
    // Scales multiply in the order given, so value 12345 with scales {0.01} yields 123.45.
    double value = source.column.as_double(row);
    for (double scale : source.scales) value *= scale;
    return value;
  }

  template <typename Out>
  void integers() const {
    const IntegerRange range = range_of(field.type);
    std::uint8_t* at = out + field.offset;
    // Only unscaled int64 columns take this path; their values are compared exactly as int64 and
    // never pass through a double, which cannot hold every integer above 2^53.
    if (source.scales.empty() && source.column.kind == storage::Column::Kind::int64) {
      const auto* values = static_cast<const std::int64_t*>(source.column.data);
      // Columns are indexed by absolute table row, while `at` starts at record `first` and
      // advances one record per row.
      for (std::size_t row = first; row < first + count; ++row, at += record_size) {
        const std::int64_t value = values[row];
        // For example, 40000 going into an int16 field exceeds 32767 and throws.
        if (value < range.low || value > range.high) {
          throw storage::InvalidInput(context + ": row " + std::to_string(row) + " of '" +
                                      source.column.name + "' (" + std::to_string(value) +
                                      ") does not fit the field '" + field.name + "'");
        }
        put(at, static_cast<Out>(value));
      }
      return;
    }
    // The column's own rule for a float going into an integer field.
    double value = 0;
    const storage::Column scaled_value = storage::Column::of(&value, 1, source.column.name);
    for (std::size_t row = first; row < first + count; ++row, at += record_size) {
      value = scaled(row);
      std::int64_t integer = 0;
      // A false return, for a product outside [range.low, range.high] or one as_integer cannot
      // convert, throws mid-build and leaves `out` partly written.
      if (!scaled_value.as_integer(0, range.low, range.high, integer)) {
        throw storage::InvalidInput(context + ": row " + std::to_string(row) + " of '" + source.column.name +
                                    "' (" + std::to_string(value) + ") cannot fill the integer field '" +
                                    field.name + "'");
      }
      // The integer already lies within the field's range, so this cast keeps its value.
      put(at, static_cast<Out>(integer));
    }
  }

  template <typename Out>
  void floats() const {
    std::uint8_t* at = out + field.offset;
    for (std::size_t row = first; row < first + count; ++row, at += record_size) {
      // No range or NaN check here: a NaN or infinite product is stored as it is.
      put(at, static_cast<Out>(scaled(row)));
    }
  }

  // Every FieldType not listed, float64 included, is written as a double.
  void run() const {
    switch (field.type) {
      case FieldType::int8:
        return integers<std::int8_t>();
      case FieldType::int16:
        return integers<std::int16_t>();
      case FieldType::int32:
        return integers<std::int32_t>();
      case FieldType::int64:
        return integers<std::int64_t>();
      case FieldType::uint8:
        return integers<std::uint8_t>();
      case FieldType::uint16:
        return integers<std::uint16_t>();
      case FieldType::uint32:
        return integers<std::uint32_t>();
      case FieldType::uint64:
        return integers<std::uint64_t>();
      case FieldType::float32:
        return floats<float>();
      default:
        return floats<double>();
    }
  }
};

}  // namespace

void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::uint8_t* out, const std::string& context) {
  build_tick_records(layout, sources, rows, 0, rows, out, context);
}

void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::size_t first, std::size_t count, std::uint8_t* out,
                        const std::string& context) {
  // The comparison is written as count > rows - first so first + count cannot overflow; first is
  // tested first, so the subtraction cannot wrap. With rows 10, first 8 and count 3, 3 > 2 throws.
  if (first > rows || count > rows - first) {
    throw storage::InvalidInput(context + ": rows " + std::to_string(first) + " to " +
                                std::to_string(first + count) + " lie outside the " + std::to_string(rows) +
                                " rows of the table");
  }
  // Fields and sources pair by index, so their counts must match.
  if (sources.size() != layout.fields.size()) {
    throw storage::InvalidInput(context + ": " + std::to_string(sources.size()) + " columns for " +
                                std::to_string(layout.fields.size()) + " record fields");
  }
  // Zeroing first leaves any bytes that no field covers at zero; `out` must hold count ×
  // record_size bytes.
  std::memset(out, 0, count * layout.record_size);
  for (std::size_t f = 0; f < sources.size(); ++f) {
    const storage::FieldSpec& field = layout.fields[f];
    const FieldSource& source = sources[f];
    // Checked per field, so a later column of the wrong length throws after earlier fields have
    // been written.
    if (source.column.length != rows) {
      throw storage::InvalidInput(context + ": the '" + source.column.name + "' column has the wrong length");
    }
    FieldFill{field, source, first, count, layout.record_size, out, context}.run();
  }
}

}  // namespace tarnwick_vida::ticks
