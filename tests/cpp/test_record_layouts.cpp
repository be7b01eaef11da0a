/*
 * Checks that the equity bar, derivative bar and index entry layouts match the stored format. For
 * each one it compares the record size and, in field order, each field's name, NumPy type code and
 * byte offset.
 */
#include <gtest/gtest.h>

#include "tarnwick_vida/minbar_store/record_layouts.hpp"

namespace tarnwick_vida::minbar {
namespace {

struct Expected {
  const char* name;
  const char* format;
  std::size_t offset;
};

// Sizes and field counts are compared first. The count check is an ASSERT, so a mismatch stops the
// test before the loop indexes past either list. Each field's checks are traced by the field's
// name.
void expect_layout(const storage::RecordLayout& layout, std::size_t size, std::vector<Expected> fields) {
  EXPECT_EQ(layout.record_size, size);
  ASSERT_EQ(layout.fields.size(), fields.size());
  for (std::size_t i = 0; i < fields.size(); ++i) {
    SCOPED_TRACE(fields[i].name);
    EXPECT_EQ(layout.fields[i].name, fields[i].name);
    EXPECT_STREQ(storage::numpy_format(layout.fields[i].type), fields[i].format);
    EXPECT_EQ(layout.fields[i].offset, fields[i].offset);
  }
}

TEST(RecordLayouts, MatchTheStoredFormat) {
  // Seven eight-byte fields packed with no padding give 7 × 8 = 56 bytes.
  expect_layout(equity_bar_layout(), 56,
                {{"datetime", "<i8", 0},
                 {"open", "<f8", 8},
                 {"high", "<f8", 16},
                 {"low", "<f8", 24},
                 {"close", "<f8", 32},
                 {"volume", "<f8", 40},
                 {"total_turnover", "<f8", 48}});
  expect_layout(derivative_bar_layout(), 64,
                {{"datetime", "<i8", 0},
                 {"open", "<f8", 8},
                 {"high", "<f8", 16},
                 {"low", "<f8", 24},
                 {"close", "<f8", 32},
                 {"open_interest", "<i8", 40},
                 {"volume", "<f8", 48},
                 {"total_turnover", "<f8", 56}});
  // A four-byte date and a four-byte line number give an eight-byte entry.
  expect_layout(index_entry_layout(), 8, {{"date", "<i4", 0}, {"line_no", "<u4", 4}});
}

}  // namespace
}  // namespace tarnwick_vida::minbar
