// The three record layouts of a minute-bar file.
#pragma once

#include <cstdint>

#include "tarnwick_vida/storage/record_layout.hpp"

namespace tarnwick_vida::minbar {

#pragma pack(push, 1)
/// One minute bar of a stock, fund, index or convertible ("equities").
struct EquityBar {
  std::int64_t datetime;
  double open;
  double high;
  double low;
  double close;
  double volume;
  double total_turnover;
};

/// One minute bar of a future or an option; open interest sits before volume.
struct DerivativeBar {
  std::int64_t datetime;
  double open;
  double high;
  double low;
  double close;
  std::int64_t open_interest;
  double volume;
  double total_turnover;
};

/// One trading date of the index: the date and the row of its first bar in "data".
struct IndexEntry {
  std::int32_t date;
  std::uint32_t line_no;
};
#pragma pack(pop)

static_assert(sizeof(EquityBar) == 56);
static_assert(sizeof(DerivativeBar) == 64);
static_assert(sizeof(IndexEntry) == 8);

/// Which of the two bar layouts a file's "data" uses.
enum class BarKind { equity, derivative };

const storage::RecordLayout& equity_bar_layout();
const storage::RecordLayout& derivative_bar_layout();
const storage::RecordLayout& index_entry_layout();
const storage::RecordLayout& bar_layout(BarKind kind);

}  // namespace tarnwick_vida::minbar
