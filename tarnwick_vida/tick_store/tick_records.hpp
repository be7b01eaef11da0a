// Building tick records: the i-th prepared column fills the i-th field of the
// loader's record type, after its scales are applied as float64 products.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/column.hpp"
#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::ticks {

/// The column that fills one field, and the scales it is multiplied by, in order.
struct FieldSource {
  storage::Column column;
  std::vector<double> scales;
};

/// Fills `rows` records of `layout` into `out` (rows × record_size bytes),
/// field i from sources[i]. A scaled value is a float64; a float going into an
/// integer field is truncated toward zero. A value that cannot fill its field
/// (NaN or infinite into an integer, or out of the field's range) throws
/// InvalidInput naming `context`, the column and the row.
void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::uint8_t* out, const std::string& context);

/// The same for rows [first, first + count) of sources that hold `rows` rows:
/// record `first` goes to `out`. Messages name rows as in the whole table.
void build_tick_records(const storage::RecordLayout& layout, const std::vector<FieldSource>& sources,
                        std::size_t rows, std::size_t first, std::size_t count, std::uint8_t* out,
                        const std::string& context);

}  // namespace tarnwick_vida::ticks
