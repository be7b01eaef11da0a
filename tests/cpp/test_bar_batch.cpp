/*
 * Tests minute-bar batch building. They cover the storage helper that finds the first out-of-order
 * timestamp and BarBatchBuilder converting columns into EquityBar or DerivativeBar records block
 * by block. They also check the per-date index the builder keeps and its rejection of missing or
 * short columns, dates going back, and values that cannot fill integer fields. SampleColumns gives
 * values that encode their row, so each output record can be traced to its source.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tarnwick_vida/minbar_store/bar_batch.hpp"
#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::minbar {
namespace {

using storage::Column;
using storage::first_unordered_timestamp;
using storage::InvalidInput;

/// Columns of `rows` bars whose values encode their row, for checking placement.
struct SampleColumns {
  // Row i has price 100 + i, volume 100 × i and interest 5000 + i + 0.75, whose fraction shows
  // truncation.
  explicit SampleColumns(std::size_t rows) : prices(rows), volumes(rows), interest(rows) {
    for (std::size_t i = 0; i < rows; ++i) {
      prices[i] = 100.0 + static_cast<double>(i);
      volumes[i] = static_cast<std::int64_t>(i * 100);
      interest[i] = 5000.0 + static_cast<double>(i) + 0.75;
    }
  }
  // One price vector backs all four price columns and turnover; open_interest is present only when
  // asked for.
  BarColumns columns(bool with_interest) const {
    const std::size_t n = prices.size();
    BarColumns c{Column::of(prices.data(), n, "open"),
                 Column::of(prices.data(), n, "high"),
                 Column::of(prices.data(), n, "low"),
                 Column::of(prices.data(), n, "close"),
                 Column::of(volumes.data(), n, "volume"),
                 Column::of(prices.data(), n, "total_turnover"),
                 std::nullopt};
    if (with_interest) c.open_interest = Column::of(interest.data(), n, "open_interest");
    return c;
  }
  std::vector<double> prices;
  std::vector<std::int64_t> volumes;
  std::vector<double> interest;
};

TEST(BarBatch, TimestampOrderCheckFindsTheFirstOffendingRow) {
  struct Case {
    std::vector<std::int64_t> timestamps;
    std::size_t expected;
  };
  // The cases show the result is the first row not strictly above its predecessor (equal counts,
  // so {1, 3, 3} gives 2), or the count when all ascend, which is 0 for none.
  for (const Case& c : std::vector<Case>{{{}, 0}, {{5}, 1}, {{1, 2, 3}, 3}, {{1, 3, 3}, 2}, {{4, 2, 9}, 1}}) {
    EXPECT_EQ(first_unordered_timestamp(c.timestamps.data(), c.timestamps.size()), c.expected);
  }
}

TEST(BarBatch, ConvertsDerivativeRowsInBlocksWithOpenInterestTruncated) {
  const std::size_t rows = 480;
  SampleColumns sample(rows);
  BarBatchBuilder builder(BarKind::derivative, sample.columns(true), rows, "CU2401");
  std::vector<std::int64_t> datetimes(rows);
  std::vector<std::int32_t> dates(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    datetimes[i] = 20240102093100000LL + static_cast<std::int64_t>(i);
    dates[i] = i < 240 ? 20240102 : 20240103;
  }
  std::vector<DerivativeBar> out(rows);
  // Blocks of 100 leave a last block of 80; the per-row arrays and output are offset by `first`
  // while the builder indexes sources by absolute row.
  for (std::size_t first = 0; first < rows; first += 100) {
    const std::size_t count = std::min<std::size_t>(100, rows - first);
    builder.convert(first, count, datetimes.data() + first, dates.data() + first,
                    reinterpret_cast<std::uint8_t*>(out.data() + first));
  }
  for (std::size_t i : {0u, 239u, 240u, 479u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(out[i].datetime, datetimes[i]);
    EXPECT_EQ(out[i].close, 100.0 + static_cast<double>(i));
    // 5000 + i + 0.75 becomes 5000 + i.
    EXPECT_EQ(out[i].open_interest, 5000 + static_cast<std::int64_t>(i)) << "fraction truncated";
    EXPECT_EQ(out[i].volume, static_cast<double>(i * 100));
  }
  // Rows 0 to 239 carry one date and 240 to 479 the next, so the index has one entry per date at
  // its first row.
  ASSERT_EQ(builder.index().size(), 2u);
  EXPECT_EQ(builder.index()[0].date, 20240102);
  EXPECT_EQ(builder.index()[0].line_no, 0u);
  EXPECT_EQ(builder.index()[1].date, 20240103);
  EXPECT_EQ(builder.index()[1].line_no, 240u);
}

TEST(BarBatch, IndexKeepsFirstOccurrenceOnlyAndRejectsDatesGoingBack) {
  SampleColumns sample(5);
  std::vector<std::int64_t> datetimes{1, 2, 3, 4, 5};
  std::vector<EquityBar> out(5);
  {
    // A date seen again after another one gets no second entry.
    BarBatchBuilder builder(BarKind::equity, sample.columns(false), 5, "000001.XSHE");
    // 20240102 seen again at row 2 adds nothing, so 20240104 is the third entry at row 3.
    std::vector<std::int32_t> dates{20240102, 20240103, 20240102, 20240104, 20240104};
    builder.convert(0, 5, datetimes.data(), dates.data(), reinterpret_cast<std::uint8_t*>(out.data()));
    ASSERT_EQ(builder.index().size(), 3u);
    EXPECT_EQ(builder.index()[2].date, 20240104);
    EXPECT_EQ(builder.index()[2].line_no, 3u);
  }
  {
    BarBatchBuilder builder(BarKind::equity, sample.columns(false), 5, "000001.XSHE");
    // Row 2 brings a date earlier than row 0's, so the message names bar 2.
    std::vector<std::int32_t> dates{20240103, 20240103, 20240102, 20240104, 20240104};
    try {
      builder.convert(0, 5, datetimes.data(), dates.data(), reinterpret_cast<std::uint8_t*>(out.data()));
      FAIL() << "a new trading date before an earlier one must be rejected";
    } catch (const InvalidInput& error) {
      EXPECT_NE(std::string(error.what()).find("000001.XSHE"), std::string::npos) << error.what();
      EXPECT_NE(std::string(error.what()).find("bar 2"), std::string::npos) << error.what();
    }
  }
}

TEST(BarBatch, RejectsMissingColumnsAndValuesThatCannotFillIntegerFields) {
  SampleColumns sample(3);
  // A derivative batch needs open interest, which columns(false) leaves out.
  EXPECT_THROW(BarBatchBuilder(BarKind::derivative, sample.columns(false), 3, "IF2403"), InvalidInput);
  BarColumns short_close = sample.columns(false);
  // Two rows where three are declared.
  short_close.close.length = 2;
  EXPECT_THROW(BarBatchBuilder(BarKind::equity, short_close, 3, "IF2403"), InvalidInput);

  std::vector<std::int64_t> datetimes{1, 2, 3};
  std::vector<std::int32_t> dates{20240102, 20240102, 20240102};
  std::vector<DerivativeBar> out(3);
  // 1e19 lies above the int64 maximum of about 9.22e18, and -1e19 lies below the minimum.
  for (double bad : {std::nan(""), std::numeric_limits<double>::infinity(), 1e19, -1e19}) {
    SCOPED_TRACE(bad);
    SampleColumns broken(3);
    broken.interest[1] = bad;
    BarBatchBuilder builder(BarKind::derivative, broken.columns(true), 3, "IF2403");
    EXPECT_THROW(
        builder.convert(0, 3, datetimes.data(), dates.data(), reinterpret_cast<std::uint8_t*>(out.data())),
        InvalidInput);
  }
  // NaN prices are values of a float field, not an error.
  SampleColumns nan_prices(3);
  nan_prices.prices[0] = std::nan("");
  BarBatchBuilder builder(BarKind::equity, nan_prices.columns(false), 3, "000001.XSHE");
  std::vector<EquityBar> equities(3);
  builder.convert(0, 3, datetimes.data(), dates.data(), reinterpret_cast<std::uint8_t*>(equities.data()));
  EXPECT_TRUE(std::isnan(equities[0].open));
}

}  // namespace
}  // namespace tarnwick_vida::minbar
