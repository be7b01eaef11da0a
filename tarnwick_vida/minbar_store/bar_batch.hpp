// Turning one fetched batch of minute bars into records and a per-trading-date
// index, with the checks that keep bad data out of the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tarnwick_vida/minbar_store/record_layouts.hpp"
#include "tarnwick_vida/storage/column.hpp"

namespace tarnwick_vida::minbar {

/// The client's bar columns, in the fields' terms. open_interest is needed
/// only for derivatives.
struct BarColumns {
  storage::Column open;
  storage::Column high;
  storage::Column low;
  storage::Column close;
  storage::Column volume;
  storage::Column total_turnover;
  std::optional<storage::Column> open_interest;
};

/// Converts rows of a batch into packed bar records, block by block, and
/// builds the batch's index: one entry per trading date, at its first bar,
/// with rows counted from 0 within the batch.
class BarBatchBuilder {
 public:
  /// Throws InvalidInput when a needed column is missing or has the wrong length.
  BarBatchBuilder(BarKind kind, BarColumns columns, std::size_t rows, std::string instrument);

  BarKind kind() const { return kind_; }
  std::size_t rows() const { return rows_; }
  std::size_t record_size() const { return bar_layout(kind_).record_size; }

  /// Converts rows [first, first + count) into `out` (count records), given
  /// the engine's datetime number and trading date of each of those rows.
  /// Rows must be converted in order.
  void convert(std::size_t first, std::size_t count, const std::int64_t* datetimes, const std::int32_t* dates,
               std::uint8_t* out);

  /// The batch's index so far.
  const std::vector<IndexEntry>& index() const { return index_; }

 private:
  [[noreturn]] void reject(std::size_t row, const std::string& problem) const;

  BarKind kind_;
  BarColumns columns_;
  std::size_t rows_;
  std::string instrument_;
  std::size_t next_row_ = 0;
  std::vector<IndexEntry> index_;
  std::unordered_set<std::int32_t> seen_dates_;
  std::int32_t last_date_ = 0;
};

}  // namespace tarnwick_vida::minbar
