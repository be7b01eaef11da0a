/*
 * Tests how tick records are packed from typed columns and how a TickFile stores days in an HDF5
 * file. The first group calls build_tick_records and checks scaling, truncation and integer range
 * limits. It also checks errors that name the day, field and row, and that building in row ranges
 * yields the same bytes as the whole table. The second group writes days through a JournaledUpdate
 * and injects failures at each write step, checking byte-for-byte rollback. It also covers which
 * names count as dates, chunk equality between the column and record paths, unchanged days being
 * skipped, space reuse, and the return of a moved-aside day.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "tarnwick_vida/tick_store/tick_file.hpp"
#include "tarnwick_vida/tick_store/tick_records.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::ticks {
namespace {

using storage::Column;
using storage::FieldType;
using storage::InvalidInput;
using storage::RecordLayout;

#pragma pack(push, 1)
// Packing to one byte keeps the struct at 24 bytes, matching tick_layout's offsets, so a
// vector<Tick> can serve as the raw output buffer.
struct Tick {
  std::int32_t date;
  std::int32_t time;
  std::int32_t last;  // price × 10000
  float ratio;
  std::int64_t volume;
};
#pragma pack(pop)

// The field order must follow Tick's member order, since fields are filled by position.
RecordLayout tick_layout() {
  RecordLayout layout;
  layout.add("date", FieldType::int32)
      .add("time", FieldType::int32)
      .add("last", FieldType::int32)
      .add("ratio", FieldType::float32)
      .add("volume", FieldType::int64);
  return layout;
}

// There are three rows per column. last is a double scaled by 10000 into an int32 field, and the
// integer columns are int64 even where their field is int32.
struct TickColumns {
  std::vector<std::int64_t> date{20240102, 20240102, 20240102};
  std::vector<std::int64_t> time{93000000, 93003000, 93006000};
  std::vector<double> last{10.12345678, -3.99999, 0.00009};
  std::vector<double> ratio{0.5, 1.25, -2.0};
  std::vector<std::int64_t> volume{100, 200, 300};

  // Each source pairs a column with its list of scales; an empty list stores the value unscaled.
  std::vector<FieldSource> sources() const {
    return {{Column::of(date.data(), 3, "date"), {}},
            {Column::of(time.data(), 3, "time"), {}},
            {Column::of(last.data(), 3, "last"), {10000.0}},
            {Column::of(ratio.data(), 3, "ratio"), {}},
            {Column::of(volume.data(), 3, "volume"), {}}};
  }
};

// All rows are built at once, and error messages must quote the label passed last.
std::vector<Tick> build(const std::vector<FieldSource>& sources, std::size_t rows) {
  std::vector<Tick> out(rows);
  build_tick_records(tick_layout(), sources, rows, reinterpret_cast<std::uint8_t*>(out.data()),
                     "IF2403 20240102");
  return out;
}

TEST(TickRecords, FieldsFilledByPositionWithScalesTruncatedTowardZero) {
  TickColumns columns;
  const std::vector<Tick> ticks = build(columns.sources(), 3);
  EXPECT_EQ(ticks[0].date, 20240102);
  EXPECT_EQ(ticks[1].time, 93003000);
  EXPECT_EQ(ticks[0].last, 101234) << "10.12345678 × 10000 truncated, not rounded";
  EXPECT_EQ(ticks[1].last, -39999) << "negative values truncate toward zero";
  // 0.00009 × 10000 is 0.9, which truncates to 0.
  EXPECT_EQ(ticks[2].last, 0);
  EXPECT_FLOAT_EQ(ticks[1].ratio, 1.25f);
  EXPECT_EQ(ticks[2].volume, 300);
}

TEST(TickRecords, RepeatedScalesApplyInOrderAsFloatProducts) {
  TickColumns columns;
  auto sources = columns.sources();
  sources[4].scales = {0.5, 3.0};  // an integer column, scaled twice
  const std::vector<Tick> ticks = build(sources, 3);
  // The products are 100 × 0.5 × 3.0 = 150 and 300 × 0.5 × 3.0 = 450, computed in double before
  // truncation.
  EXPECT_EQ(ticks[0].volume, 150);
  EXPECT_EQ(ticks[2].volume, 450);
}

TEST(TickRecords, ValuesThatCannotFillTheirFieldAreErrorsNamingTheDay) {
  struct Case {
    const char* name;
    std::size_t field;
    double value;
  };
  for (const Case& c : {Case{"NaN into an integer", 2, std::nan("")}, Case{"infinity", 2, INFINITY},
                        Case{"too large for int32 once scaled", 2, 300000.0}}) {
    SCOPED_TRACE(c.name);
    TickColumns columns;
    // The bad value sits in row 1, so the message must name that row as well as the day label and
    // the quoted field.
    columns.last[1] = c.value;
    try {
      build(columns.sources(), 3);
      FAIL() << "expected an error";
    } catch (const InvalidInput& error) {
      const std::string text = error.what();
      EXPECT_NE(text.find("IF2403 20240102"), std::string::npos) << text;
      EXPECT_NE(text.find("'last'"), std::string::npos) << text;
      EXPECT_NE(text.find("row 1"), std::string::npos) << text;
    }
  }
  TickColumns columns;
  columns.date[0] = 1LL << 40;  // an integer column that overflows an int32 field
  EXPECT_THROW(build(columns.sources(), 3), InvalidInput);
  auto short_sources = TickColumns().sources();
  // Four sources for a five-field layout are rejected too.
  short_sources.pop_back();
  EXPECT_THROW(build(short_sources, 3), InvalidInput);
}

TEST(TickRecords, RowsBuiltInRangesAreTheRowsOfTheWholeTable) {
  TickColumns columns;
  const std::vector<Tick> whole = build(columns.sources(), 3);
  // Every split of the three rows into ranges, as the chunks of a day cut them.
  for (const std::vector<std::size_t>& cuts :
       {std::vector<std::size_t>{0, 3}, {0, 1, 3}, {0, 2, 3}, {0, 1, 2, 3}, {0, 0, 3}}) {
    std::vector<Tick> pieces(3);
    for (std::size_t i = 0; i + 1 < cuts.size(); ++i) {
      // The range overload still takes the full row count and whole-table sources, while the
      // output pointer is moved to the range's first record.
      build_tick_records(tick_layout(), columns.sources(), 3, cuts[i], cuts[i + 1] - cuts[i],
                         reinterpret_cast<std::uint8_t*>(pieces.data() + cuts[i]), "IF2403 20240102");
    }
    EXPECT_EQ(std::memcmp(pieces.data(), whole.data(), sizeof(Tick) * 3), 0) << "split after " << cuts[1];
  }
}

TEST(TickRecords, ARangeNamesRowsAsTheWholeTableDoesAndMustLieInsideIt) {
  TickColumns columns;
  columns.last[2] = std::nan("");
  Tick tick{};
  auto* out = reinterpret_cast<std::uint8_t*>(&tick);
  try {
    // The range starts at row 2 with one row, and the error names row 2, the row's index in the
    // whole table, not row 0 of the range.
    build_tick_records(tick_layout(), columns.sources(), 3, 2, 1, out, "IF2403 20240102");
    FAIL() << "expected an error";
  } catch (const InvalidInput& error) {
    EXPECT_NE(std::string(error.what()).find("row 2 of 'last'"), std::string::npos) << error.what();
  }
  // Each range either ends past row 3 or starts beyond it. {4, 0} is rejected even though it holds
  // no rows.
  for (const auto& range : {std::pair<std::size_t, std::size_t>{3, 1}, {2, 2}, {4, 0}}) {
    EXPECT_THROW(build_tick_records(tick_layout(), TickColumns().sources(), 3, range.first, range.second, out,
                                    "IF2403 20240102"),
                 InvalidInput)
        << range.first << "+" << range.second;
  }
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// The integer stored in a one-field record of `type`.
std::int64_t stored_integer(const std::vector<std::uint8_t>& record, FieldType type) {
  // Copies the record's first bytes into a value of the argument's type, then widens that value to
  // int64.
  const auto read = [&](auto typed) {
    std::memcpy(&typed, record.data(), sizeof typed);
    return static_cast<std::int64_t>(typed);
  };
  switch (type) {
    case FieldType::int8:
      return read(std::int8_t{});
    case FieldType::int16:
      return read(std::int16_t{});
    case FieldType::int32:
      return read(std::int32_t{});
    case FieldType::uint8:
      return read(std::uint8_t{});
    case FieldType::uint16:
      return read(std::uint16_t{});
    case FieldType::uint32:
      return read(std::uint32_t{});
    // Kept apart so that a stored value above INT64_MAX is reported before the cast wraps it.
    case FieldType::uint64: {
      std::uint64_t value = 0;
      std::memcpy(&value, record.data(), sizeof value);
      // A wrapped negative shows up here as a value beyond int64.
      EXPECT_LE(value, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()));
      return static_cast<std::int64_t>(value);
    }
    // int64 and any other type are read as eight bytes.
    default:
      return read(std::int64_t{});
  }
}

TEST(TickRecords, EveryIntegerWidthTakesItsRangeAndRejectsWhatLiesOutside) {
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  struct Width {
    FieldType type;
    std::int64_t low;
    std::int64_t high;
  };
  // uint64's high end is INT64_MAX because the integer source fed here is int64_t.
  for (const Width& width :
       {Width{FieldType::int8, INT8_MIN, INT8_MAX}, Width{FieldType::int16, INT16_MIN, INT16_MAX},
        Width{FieldType::int32, INT32_MIN, INT32_MAX}, Width{FieldType::int64, kMin, kMax},
        Width{FieldType::uint8, 0, UINT8_MAX}, Width{FieldType::uint16, 0, UINT16_MAX},
        Width{FieldType::uint32, 0, UINT32_MAX}, Width{FieldType::uint64, 0, kMax}}) {
    SCOPED_TRACE(storage::numpy_format(width.type));
    RecordLayout layout;
    layout.add("volume", width.type);
    std::vector<std::uint8_t> record(layout.record_size);
    const auto fill = [&](const Column& column) {
      build_tick_records(layout, {{column, {}}}, 1, record.data(), "IF2403 20240102");
    };
    // Both fillers build a one-row, one-field record from a one-element column named like the
    // field.
    const auto fill_integer = [&](std::int64_t value) { fill(Column::of(&value, 1, "volume")); };
    const auto fill_double = [&](double value) { fill(Column::of(&value, 1, "volume")); };

    for (std::int64_t value : {width.low, width.high, std::int64_t{0}}) {
      fill_integer(value);
      EXPECT_EQ(stored_integer(record, width.type), value);
    }
    fill_double(-0.9);  // truncates toward zero, into every width
    EXPECT_EQ(stored_integer(record, width.type), 0);

    std::vector<std::int64_t> bad_integers;
    // int64 has no integer outside its range, so only the narrower widths get integer cases, with
    // kMin and kMax as the far extremes.
    if (width.low != kMin) bad_integers = {width.low - 1, kMin};
    if (width.high != kMax) bad_integers.insert(bad_integers.end(), {width.high + 1, kMax});
    // Beyond 2^53 a double cannot say low - 1; ±1e19 lies outside every width.
    const double below = width.low > -(1LL << 53) ? static_cast<double>(width.low) - 1.0 : -1e19;
    // For example, for uint32 above is 4294967296.0, and for uint64 below is -1.0 and above is
    // 1e19.
    const double above = width.high < (1LL << 53) ? static_cast<double>(width.high) + 1.0 : 1e19;
    const std::vector<double> bad_doubles{below, above, std::nan(""), INFINITY, -INFINITY};

    // A call that does not throw is reported with the value it stored; a throw must name both the
    // day label and the field.
    const auto expect_rejected = [&](const std::function<void()>& attempt, const std::string& shown) {
      try {
        attempt();
        ADD_FAILURE() << shown << " was stored as " << stored_integer(record, width.type);
      } catch (const InvalidInput& error) {
        const std::string text = error.what();
        EXPECT_NE(text.find("IF2403 20240102"), std::string::npos) << text;
        EXPECT_NE(text.find("field 'volume'"), std::string::npos) << text;
      }
    };
    for (std::int64_t value : bad_integers) {
      expect_rejected([&] { fill_integer(value); }, std::to_string(value));
    }
    for (double value : bad_doubles) {
      expect_rejected([&] { fill_double(value); }, std::to_string(value));
    }
  }
}

/// Thrown by the injected failures.
struct Injected : std::runtime_error {
  Injected() : std::runtime_error("injected failure") {}
};

// Each test works on IF2403.h5 in a fresh directory and shares one CompressionPool built with 2
// across its writes.
class TickFileTest : public testing::ScratchDirectory {
 protected:
  std::string file_path() const { return path("IF2403.h5"); }

  /// Stores a day as the update job does, through a journaled update; returns
  /// whether the file changed.
  bool write(const std::string& date, std::int64_t volume, std::size_t rows = 3,
             const storage::WriteStepHook& hook = {}) {
    // The first write creates an empty file, and later writes open the existing one through the
    // update.
    if (!std::filesystem::exists(file_path())) storage::h5::h5f_create_exclusive(file_path()).close();
    storage::JournaledUpdate update(file_path(), storage::Durability::power_loss, std::chrono::seconds(5));
    bool changed = false;
    {
      TickFile file(update.file(), file_path(), true);
      if (hook) file.set_write_step_hook(hook);
      std::vector<Tick> ticks(rows, Tick{20240102, 93000000, 1, 0.5f, volume});
      // Every row is the same tick with the given volume, so stored_volume shows which write a day
      // came from.
      changed = file.write_day(date, tick_layout(), reinterpret_cast<const std::uint8_t*>(ticks.data()), rows,
                               pool_);
    }
    update.commit();
    return changed;
  }

  std::vector<std::string> stored_dates() {
    storage::h5::File file = storage::h5::h5f_open(file_path(), false);
    return TickFile(file, file_path(), false).dates();
  }

  /// The volume stored in the first tick of `date`, or -1 when the day is missing.
  std::int64_t stored_volume(const std::string& date) {
    namespace h5 = storage::h5;
    h5::File file = h5::h5f_open(file_path(), false);
    if (!h5::h5l_exists(file, date)) return -1;
    h5::Dataset dataset = storage::open_record_dataset(file, date, tick_layout());
    std::vector<Tick> ticks(h5::h5d_get_extent(dataset));
    storage::read_records(dataset, tick_layout(), 0, ticks.size(), ticks.data());
    return ticks.at(0).volume;
  }

  storage::CompressionPool pool_{2};
};

// Only eight digits forming a real calendar date pass. 20240229 and 20000229 are leap days, while
// 20240230 and 19000229 are not.
TEST(TickFileNames, OnlyCalendarDatesAreDateNames) {
  for (const char* name : {"20240102", "20240229", "20000229", "19991231"})
    EXPECT_TRUE(is_date_name(name)) << name;
  for (const char* name : {"2024010", "202401021", "2024-01-0", "99999999", "20241399", "20240230",
                           "19000229", "20240100", "00000101", "partial-20240102"}) {
    EXPECT_FALSE(is_date_name(name)) << name;
  }
}

TEST_F(TickFileTest, LatestDateIgnoresNamesThatAreNotDates) {
  storage::h5::h5f_create_exclusive(file_path()).close();
  {
    storage::h5::File empty = storage::h5::h5f_open(file_path(), false);
    EXPECT_FALSE(TickFile(empty, file_path(), false).latest_date().has_value());
  }
  write("20240102", 1);
  write("20240105", 2);
  write("2024010", 3);     // seven digits
  write("zz", 4);          // sorts after every date as text
  write("2024-01-09", 5);  // a date, but not an eight-digit name
  write("20241399", 6);    // eight digits, but no date
  storage::h5::File file = storage::h5::h5f_open(file_path(), false);
  TickFile days(file, file_path(), false);
  // The non-date names are stored but ignored, so 20240105 is the latest day even though zz sorts
  // after it as text.
  EXPECT_EQ(days.latest_date().value(), "20240105");
  EXPECT_EQ(days.dates(), (std::vector<std::string>{"20240102", "20240105"}));
}

TEST_F(TickFileTest, ADayThatFailsAtAnyStepLeavesTheFileAsItWas) {
  // Each pass throws at the target-th hook call. The loop ends at the first target that no step
  // reaches, which is 4 when there are four steps.
  for (int target = 0;; ++target) {
    SCOPED_TRACE(target);
    // The file is rebuilt from nothing on every pass, so each interruption starts from the same
    // bytes.
    std::filesystem::remove(file_path());
    write("20240102", 1);
    write("20240103", 7);
    const std::string before = contents(file_path());
    int seen = 0;
    bool interrupted = false;
    try {
      // Two chunks, so both write steps run.
      write("20240103", 8, 2000, [&](const char*) {
        if (seen++ == target) throw Injected();
      });
    } catch (const Injected&) {
      interrupted = true;
    }
    EXPECT_EQ(stored_volume("20240102"), 1);
    EXPECT_EQ(stored_dates(), (std::vector<std::string>{"20240102", "20240103"}));
    if (interrupted) {
      // Day 20240103 must then still hold its old volume of 7.
      EXPECT_EQ(contents(file_path()), before) << "rolled back byte for byte";
      EXPECT_EQ(stored_volume("20240103"), 7);
    } else {
      EXPECT_EQ(stored_volume("20240103"), 8);
      EXPECT_EQ(target, 4) << "delete_old, set_extent, two chunks";
      break;
    }
  }
}

TEST_F(TickFileTest, ANewDayThatFailsAtAnyStepLeavesTheFileAsItWas) {
  // A new day's chunks are written as the pool hands them back: a failure
  // between two of them still leaves nothing of the day.
  for (int target = 0;; ++target) {
    SCOPED_TRACE(target);
    std::filesystem::remove(file_path());
    write("20240102", 1);
    const std::string before = contents(file_path());
    int seen = 0;
    bool interrupted = false;
    try {
      // 3000 rows make chunks of 1365, 1365 and 270.
      write("20240103", 8, 3000, [&](const char*) {
        if (seen++ == target) throw Injected();
      });
    } catch (const Injected&) {
      interrupted = true;
    }
    if (interrupted) {
      EXPECT_EQ(contents(file_path()), before) << "rolled back byte for byte";
      EXPECT_EQ(stored_dates(), (std::vector<std::string>{"20240102"}));
    } else {
      EXPECT_EQ(stored_volume("20240103"), 8);
      EXPECT_EQ(target, 4) << "set_extent, three chunks";
      break;
    }
  }
}

TEST_F(TickFileTest, ADayBuiltFromColumnsStoresTheChunksItsRecordsWould) {
  // Three chunks of 1,365 ticks, the last one partly filled.
  constexpr std::size_t kRows = 3000;
  std::vector<std::int64_t> date(kRows, 20240102), time(kRows), volume(kRows);
  std::vector<double> last(kRows), ratio(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    last[i] = 10.0 + 0.01 * static_cast<double>(i % 97);
    ratio[i] = 0.25 * static_cast<double>(i % 5);
    volume[i] = static_cast<std::int64_t>(i * i % 1000);
  }
  const std::vector<FieldSource> sources{{Column::of(date.data(), kRows, "date"), {}},
                                         {Column::of(time.data(), kRows, "time"), {}},
                                         {Column::of(last.data(), kRows, "last"), {10000.0}},
                                         {Column::of(ratio.data(), kRows, "ratio"), {}},
                                         {Column::of(volume.data(), kRows, "volume"), {}}};
  std::vector<Tick> records;
  // The time column is filled chunk by chunk, as the job numbers the ticks.
  const auto number_rows = [&time](std::size_t first, std::size_t count) {
    for (std::size_t i = first; i < first + count; ++i)
      time[i] = 93000000 + 3000 * static_cast<std::int64_t>(i);
  };
  std::vector<std::pair<std::size_t, std::size_t>> prepared;
  // start_day calls prepare once per chunk with its first row and count, and that chunk's rows are
  // read only afterwards.
  const auto prepare = [&](std::size_t first, std::size_t count) {
    prepared.emplace_back(first, count);
    number_rows(first, count);
  };
  namespace h5 = storage::h5;
  {
    h5::File file = h5::h5f_create_exclusive(file_path());
    TickFile days(file, file_path(), false);
    TickFile::PendingDay from_columns =
        TickFile::start_day("20240103", tick_layout(), sources, kRows, pool_, "IF2403 20240103", prepare);
    // All three calls have happened by the time start_day returns: 1365 + 1365 + 270 = 3000.
    EXPECT_EQ(prepared,
              (std::vector<std::pair<std::size_t, std::size_t>>{{0, 1365}, {1365, 1365}, {2730, 270}}));
    // The records are built only after prepare has numbered every row, so both days see the same
    // time values.
    records = build(sources, kRows);
    TickFile::PendingDay from_records = TickFile::start_day(
        "20240102", tick_layout(), reinterpret_cast<const std::uint8_t*>(records.data()), kRows, pool_);
    // Both pending days are finished into the same file, and each returns true because it adds a
    // new day.
    EXPECT_TRUE(days.finish_day(from_columns));
    EXPECT_TRUE(days.finish_day(from_records));
  }
  h5::File file = h5::h5f_open(file_path(), false);
  h5::Dataset a = storage::open_record_dataset(file, "20240102", tick_layout());
  h5::Dataset b = storage::open_record_dataset(file, "20240103", tick_layout());
  ASSERT_EQ(h5::h5d_get_extent(b), kRows);
  std::vector<std::uint8_t> chunk_a, chunk_b;
  std::size_t chunks = 0;
  // Raw chunks are compared, so the stored chunk bytes must match and not only the decoded
  // records.
  for (std::uint64_t start = 0; start < kRows; start += 1365, ++chunks) {
    h5::h5d_read_chunk(a, start, chunk_a);
    h5::h5d_read_chunk(b, start, chunk_b);
    EXPECT_EQ(chunk_a, chunk_b) << "chunk at record " << start;
  }
  EXPECT_EQ(chunks, 3u);
  std::vector<Tick> back(kRows);
  storage::read_records(b, tick_layout(), 0, kRows, back.data());
  EXPECT_EQ(std::memcmp(back.data(), records.data(), sizeof(Tick) * kRows), 0);
}

TEST_F(TickFileTest, ADayFetchedAgainUnchangedIsNotWrittenAndAChangedOneReusesItsSpace) {
  // Nine days of 3000 ticks, 20240201 to 20240209, each with a volume equal to its day number.
  for (int day = 1; day <= 9; ++day) write("2024020" + std::to_string(day), day, 3000);
  const std::string before = contents(file_path());
  // The latest day, fetched again as stored: nothing is written at all.
  EXPECT_FALSE(write("20240209", 9, 3000));
  EXPECT_EQ(contents(file_path()), before);
  // No journal is left behind when nothing changed.
  EXPECT_FALSE(storage::journal_exists(file_path()));
  // Replaced again and again with days of the same size: the old day's space
  // is reused, so the file does not grow with every run.
  for (int run = 0; run < 20; ++run) EXPECT_TRUE(write("20240209", 100 + run, 3000));
  // The last run stores 100 + 19 = 119.
  EXPECT_EQ(stored_volume("20240209"), 119);
  // Twenty replacements must grow the file by less than an eighth of its size.
  EXPECT_LT(std::filesystem::file_size(file_path()), before.size() + before.size() / 8);
}

TEST_F(TickFileTest, ADayAnEarlierVersionLeftMovedAsideIsPutBack) {
  write("20240103", 7);
  write("partial-20240103", 8);  // a replacement that was complete
  {
    namespace h5 = storage::h5;
    h5::File raw = h5::h5f_open(file_path(), true);
    // Renaming the stored day leaves replaced-20240103 next to partial-20240103, which TickFile
    // reports as leftovers.
    h5::h5l_move(raw, "20240103", "replaced-20240103");
  }
  {
    storage::h5::File file = storage::h5::h5f_open(file_path(), false);
    EXPECT_TRUE(TickFile(file, file_path(), false).has_leftovers());
  }
  {
    storage::JournaledUpdate update(file_path(), storage::Durability::power_loss, std::chrono::seconds(5));
    // Opening with true inside a JournaledUpdate resolves the leftovers before latest_date is
    // read.
    EXPECT_EQ(TickFile(update.file(), file_path(), true).latest_date().value(), "20240103");
    update.commit();
  }
  // The day that comes back is the one moved aside, with volume 7, not the partial copy with 8.
  EXPECT_EQ(stored_volume("20240103"), 7) << "the old day is back";
  EXPECT_EQ(stored_dates(), (std::vector<std::string>{"20240103"}));
}

}  // namespace
}  // namespace tarnwick_vida::ticks
