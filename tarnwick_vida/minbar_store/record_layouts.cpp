/*
 * Builds the field tables of the packed bar and index records, one per record kind, each built
 * once on first use and handed out by reference. bar_layout picks a file's "data" table by its
 * BarKind, and the static asserts tie the tables' field order to the struct offsets.
 */
#include "tarnwick_vida/minbar_store/record_layouts.hpp"

#include <cstddef>

namespace tarnwick_vida::minbar {

using storage::FieldType;
using storage::RecordLayout;

namespace {

RecordLayout make_equity_layout() {
  RecordLayout layout;
  layout.add("datetime", FieldType::int64)
      .add("open", FieldType::float64)
      .add("high", FieldType::float64)
      .add("low", FieldType::float64)
      .add("close", FieldType::float64)
      .add("volume", FieldType::float64)
      .add("total_turnover", FieldType::float64);
  return layout;
}

RecordLayout make_derivative_layout() {
  RecordLayout layout;
  // The equity fields with open_interest added as an int64 between close and volume, which moves
  // volume from byte 40 to byte 48.
  layout.add("datetime", FieldType::int64)
      .add("open", FieldType::float64)
      .add("high", FieldType::float64)
      .add("low", FieldType::float64)
      .add("close", FieldType::float64)
      .add("open_interest", FieldType::int64)
      .add("volume", FieldType::float64)
      .add("total_turnover", FieldType::float64);
  return layout;
}

RecordLayout make_index_layout() {
  RecordLayout layout;
  layout.add("date", FieldType::int32).add("line_no", FieldType::uint32);
  return layout;
}

}  // namespace

// The structs and the field tables describe the same bytes; keep them in step.
static_assert(offsetof(DerivativeBar, open_interest) == 40);
static_assert(offsetof(DerivativeBar, volume) == 48);
// Eight bytes of datetime plus four doubles put the field after close at byte 40 in both bar
// structs.
static_assert(offsetof(EquityBar, volume) == 40);
static_assert(offsetof(IndexEntry, line_no) == 4);

const RecordLayout& equity_bar_layout() {
  // A function-local static is built on the first call, once even across threads; later calls
  // return the same object.
  static const RecordLayout layout = make_equity_layout();
  return layout;
}

const RecordLayout& derivative_bar_layout() {
  static const RecordLayout layout = make_derivative_layout();
  return layout;
}

const RecordLayout& index_entry_layout() {
  static const RecordLayout layout = make_index_layout();
  return layout;
}

const RecordLayout& bar_layout(BarKind kind) {
  // Any kind other than equity gets the derivative table.
  return kind == BarKind::equity ? equity_bar_layout() : derivative_bar_layout();
}

}  // namespace tarnwick_vida::minbar
