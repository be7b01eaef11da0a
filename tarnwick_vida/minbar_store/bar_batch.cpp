/*
 * Checks a fetched batch's columns against its row count once, then converts its rows block by
 * block into packed EquityBar or DerivativeBar records copied into the caller's buffer, while
 * building one index entry per trading date at that date's first row. convert must see blocks in
 * order and without gaps. It rejects a new trading date that falls before the last indexed one,
 * and a derivative open_interest that is not a 64-bit integer. Every such failure throws
 * InvalidInput naming the instrument and, where it has one, the row.
 */
#include "tarnwick_vida/minbar_store/bar_batch.hpp"

#include <cstring>
#include <limits>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::minbar {

using storage::Column;
using storage::InvalidInput;

namespace {

/// The fields both bar layouts share, from `row` of the columns.
template <typename Bar>
Bar priced_bar(const BarColumns& columns, std::size_t row, std::int64_t datetime) {
  // Value-initialized, so a field that priced_bar does not set, such as a derivative's
  // open_interest, starts at zero.
  Bar bar{};
  bar.datetime = datetime;
  bar.open = columns.open.as_double(row);
  bar.high = columns.high.as_double(row);
  bar.low = columns.low.as_double(row);
  bar.close = columns.close.as_double(row);
  bar.volume = columns.volume.as_double(row);
  bar.total_turnover = columns.total_turnover.as_double(row);
  return bar;
}

void check_length(const Column& column, std::size_t rows, const std::string& instrument) {
  // A missing column is accepted only for an empty batch. With rows == 0 its length must still be
  // 0.
  if (column.data == nullptr && rows > 0) {
    throw InvalidInput(instrument + ": the bars have no '" + column.name + "' column");
  }
  // For example, a 'close' column with 99 values for 100 bars is rejected here, before any row is
  // converted.
  if (column.length != rows) {
    throw InvalidInput(instrument + ": the '" + column.name + "' column has " +
                       std::to_string(column.length) + " values for " + std::to_string(rows) + " bars");
  }
}

}  // namespace

BarBatchBuilder::BarBatchBuilder(BarKind kind, BarColumns columns, std::size_t rows, std::string instrument)
    : kind_(kind), columns_(std::move(columns)), rows_(rows), instrument_(std::move(instrument)) {
  for (const Column* column : {&columns_.open, &columns_.high, &columns_.low, &columns_.close,
                               &columns_.volume, &columns_.total_turnover}) {
    check_length(*column, rows_, instrument_);
  }
  if (kind_ == BarKind::derivative) {
    if (!columns_.open_interest)
      throw InvalidInput(instrument_ + ": the bars have no 'open_interest' column");
    check_length(*columns_.open_interest, rows_, instrument_);
  }
  // Index rows are stored as uint32 line numbers (see the cast in convert), so a batch larger than
  // that range cannot be indexed.
  if (rows_ > std::numeric_limits<std::uint32_t>::max()) {
    throw InvalidInput(instrument_ + ": too many bars for one batch");
  }
}

void BarBatchBuilder::reject(std::size_t row, const std::string& problem) const {
  throw InvalidInput(instrument_ + ": bar " + std::to_string(row) + " " + problem);
}

void BarBatchBuilder::convert(std::size_t first, std::size_t count, const std::int64_t* datetimes,
                              const std::int32_t* dates, std::uint8_t* out) {
  // After convert(0, 4096), only convert(4096, n) is accepted next. Repeated, skipped or
  // overrunning blocks throw logic_error.
  if (first != next_row_ || first + count > rows_) {
    throw std::logic_error("bar rows must be converted once each, in order");
  }
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t row = first + i;
    const std::int32_t date = dates[i];
    // The first occurrence of each trading date makes its index entry; a date
    // seen again after another one adds nothing.
    if ((index_.empty() || date != last_date_) && seen_dates_.insert(date).second) {
      // Only a date never seen before reaches this test. For example, 7 arriving after an indexed
      // 9 is rejected.
      if (!index_.empty() && date <= index_.back().date) {
        reject(row, "has trading date " + std::to_string(date) + ", before the earlier trading date " +
                        std::to_string(index_.back().date));
      }
      index_.push_back(IndexEntry{date, static_cast<std::uint32_t>(row)});
    }
    last_date_ = date;
    if (kind_ == BarKind::equity) {
      const auto bar = priced_bar<EquityBar>(columns_, row, datetimes[i]);
      std::memcpy(out + i * sizeof bar, &bar, sizeof bar);
    } else {
      auto bar = priced_bar<DerivativeBar>(columns_, row, datetimes[i]);
      std::int64_t open_interest = 0;
      // The full int64 range is allowed, so this fails only for values as_integer cannot
      // represent. The message shows the value read as a double.
      if (!columns_.open_interest->as_integer(row, std::numeric_limits<std::int64_t>::min(),
                                              std::numeric_limits<std::int64_t>::max(), open_interest)) {
        reject(row, "has an open_interest that is not a 64-bit integer (" +
                        std::to_string(columns_.open_interest->as_double(row)) + ")");
      }
      bar.open_interest = open_interest;
      std::memcpy(out + i * sizeof bar, &bar, sizeof bar);
    }
  }
  // next_row_ advances only after the whole block succeeds. After a throw, index_ and seen_dates_
  // may already hold dates from the failed block.
  next_row_ = first + count;
}

}  // namespace tarnwick_vida::minbar
