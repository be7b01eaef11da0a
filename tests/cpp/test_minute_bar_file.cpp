// Creating and extending minute-bar files, and what an interrupted write leaves.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarnwick_vida/minbar_store/minute_bar_file.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::minbar {
namespace {

namespace h5 = storage::h5;
using testing::date_of;
using testing::equity_bars;

std::vector<IndexEntry> batch_index(const std::vector<EquityBar>& bars) {
  std::vector<IndexEntry> index;
  for (std::size_t row = 0; row < bars.size(); ++row) {
    if (index.empty() || index.back().date != date_of(bars[row])) {
      index.push_back(IndexEntry{date_of(bars[row]), static_cast<std::uint32_t>(row)});
    }
  }
  return index;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

BatchStart start_of(const std::vector<EquityBar>& bars) {
  return BatchStart{date_of(bars.front()), reinterpret_cast<const std::uint8_t*>(bars.data()), bars.size()};
}

struct StoredFile {
  std::vector<EquityBar> data;
  std::vector<IndexEntry> index;
};

StoredFile read_file(const std::string& path) {
  h5::File file = h5::h5f_open(path, false);
  h5::Dataset data = storage::open_record_dataset(file, "data", equity_bar_layout());
  h5::Dataset index = storage::open_record_dataset(file, "index", index_entry_layout());
  StoredFile stored;
  stored.data.resize(h5::h5d_get_extent(data));
  stored.index.resize(h5::h5d_get_extent(index));
  storage::read_records(data, equity_bar_layout(), 0, stored.data.size(), stored.data.data());
  storage::read_records(index, index_entry_layout(), 0, stored.index.size(), stored.index.data());
  return stored;
}

/// A minute-bar file open for reading.
struct Opened {
  Opened(const std::string& path, BarKind kind) : file(h5::h5f_open(path, false)), bars(file, path, kind) {}
  h5::File file;
  MinuteBarFile bars;
};

/// Thrown by the injected failures.
struct Injected : std::runtime_error {
  Injected() : std::runtime_error("injected failure") {}
};

/// A hook that throws at the `target`-th write step; counts the steps it saw.
struct FailAt {
  explicit FailAt(int target_step) : target(target_step) {}
  int target;
  int seen = 0;
  std::vector<std::string> names;
  void operator()(const char* step) {
    names.emplace_back(step);
    if (seen++ == target) throw Injected();
  }
};

class MinuteBarFileTest : public testing::ScratchDirectory {
 protected:
  std::string file_path() const { return path("000001.XSHE.h5"); }

  void create(const std::vector<EquityBar>& bars, const storage::WriteStepHook& hook = {}) {
    MinuteBarWriter writer(file_path(), BarKind::equity, pool_);
    if (hook) writer.set_write_step_hook(hook);
    writer.add(bars.data(), bars.size());
    writer.commit(batch_index(bars));
  }

  void append(const std::vector<EquityBar>& bars, const storage::WriteStepHook& hook = {}) {
    append_to(file_path(), bars, pool_, hook);
  }

  /// An append as the update job makes it: through a journaled update.
  static void append_to(const std::string& path, const std::vector<EquityBar>& bars,
                        storage::CompressionPool& pool, const storage::WriteStepHook& hook = {}) {
    storage::JournaledUpdate update(path, storage::Durability::power_loss, std::chrono::seconds(5));
    {
      MinuteBarFile file(update.file(), path, BarKind::equity);
      ASSERT_TRUE(file.extendable());
      const AppendPlan plan = plan_append(file, start_of(bars), "000001.XSHE");
      MinuteBarWriter writer(file, plan, pool);
      if (hook) writer.set_write_step_hook(hook);
      writer.add(bars.data(), bars.size());
      writer.commit(batch_index(bars));
      file.close();
    }
    update.commit();
  }

  /// Every entry locates the first bar of its date, and the bars ascend.
  static void expect_consistent(const StoredFile& stored) {
    ASSERT_FALSE(stored.index.empty());
    for (std::size_t i = 0; i < stored.index.size(); ++i) {
      const IndexEntry& entry = stored.index[i];
      ASSERT_LT(entry.line_no, stored.data.size());
      EXPECT_EQ(date_of(stored.data[entry.line_no]), entry.date) << "entry " << i;
      if (entry.line_no > 0) {
        EXPECT_NE(date_of(stored.data[entry.line_no - 1]), entry.date);
      }
      const std::size_t end = i + 1 < stored.index.size() ? stored.index[i + 1].line_no : stored.data.size();
      for (std::size_t row = entry.line_no; row < end; ++row) {
        ASSERT_EQ(date_of(stored.data[row]), entry.date) << "row " << row << " is covered by no entry";
      }
    }
    for (std::size_t row = 1; row < stored.data.size(); ++row) {
      ASSERT_GT(stored.data[row].datetime, stored.data[row - 1].datetime) << "row " << row;
    }
  }

  static void expect_equal(const StoredFile& actual, const std::vector<EquityBar>& bars) {
    ASSERT_EQ(actual.data.size(), bars.size());
    for (std::size_t i = 0; i < bars.size(); ++i) {
      ASSERT_EQ(actual.data[i].datetime, bars[i].datetime) << i;
      ASSERT_EQ(actual.data[i].close, bars[i].close) << i;
    }
    const auto expected_index = batch_index(bars);
    ASSERT_EQ(actual.index.size(), expected_index.size());
    for (std::size_t i = 0; i < expected_index.size(); ++i) {
      EXPECT_EQ(actual.index[i].date, expected_index[i].date);
      EXPECT_EQ(actual.index[i].line_no, expected_index[i].line_no);
    }
  }

  bool only_the_file_in_directory() const {
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory_)) {
      (void)entry;
      ++entries;
    }
    return entries == 1;
  }

  storage::CompressionPool pool_{2};
};

TEST_F(MinuteBarFileTest, CreatesAWholeFileWithFirstBarIndex) {
  const auto bars = equity_bars(3, 240);
  create(bars);
  const StoredFile stored = read_file(file_path());
  expect_equal(stored, bars);
  EXPECT_EQ(stored.index[1].line_no, 240u);
  EXPECT_TRUE(only_the_file_in_directory()) << "no temporary file is left";
}

TEST_F(MinuteBarFileTest, ExtendingAddsDatesWithRowsOfTheWholeFile) {
  auto all = equity_bars(5, 240);
  create(std::vector<EquityBar>(all.begin(), all.begin() + 480));
  // Fetched from the last stored date: it comes again, then two new dates.
  append(std::vector<EquityBar>(all.begin() + 240, all.begin() + 960));
  append(std::vector<EquityBar>(all.begin() + 720, all.end()));
  const StoredFile stored = read_file(file_path());
  expect_equal(stored, all);
  expect_consistent(stored);
}

TEST_F(MinuteBarFileTest, TheLastStoredDayIsCompletedByALaterRun) {
  auto all = equity_bars(3, 240);
  // A run during trading hours stored only part of the third day.
  create(std::vector<EquityBar>(all.begin(), all.begin() + 480 + 100));
  append(std::vector<EquityBar>(all.begin() + 480, all.end()));
  expect_equal(read_file(file_path()), all);
}

TEST_F(MinuteBarFileTest, BarsAlreadyStoredAreKeptNotWrittenAgain) {
  const auto all = equity_bars(4, 240);
  create(std::vector<EquityBar>(all.begin(), all.begin() + 720));
  {
    // The last day fetched again and unchanged, then one new day.
    Opened opened(file_path(), BarKind::equity);
    const std::vector<EquityBar> batch(all.begin() + 480, all.end());
    const AppendPlan plan = plan_append(opened.bars, start_of(batch), "000001.XSHE");
    EXPECT_EQ(plan.skip_batch_rows, 240u);
    EXPECT_EQ(plan.keep_rows, 720u);
    EXPECT_EQ(plan.keep_entries, 3u);
  }
  append(std::vector<EquityBar>(all.begin() + 480, all.end()));
  expect_equal(read_file(file_path()), all);
  // Nothing new at all: no write step runs and the bytes stay the same.
  const std::string before = contents(file_path());
  int steps = 0;
  append(std::vector<EquityBar>(all.begin() + 720, all.end()), [&](const char*) { ++steps; });
  EXPECT_EQ(steps, 0);
  EXPECT_EQ(contents(file_path()), before);
}

TEST_F(MinuteBarFileTest, ABatchWithoutTheLastDateKeepsItsBars) {
  auto all = equity_bars(3, 240);
  create(std::vector<EquityBar>(all.begin(), all.begin() + 480));
  append(std::vector<EquityBar>(all.begin() + 480, all.end()));
  expect_equal(read_file(file_path()), all);
}

TEST_F(MinuteBarFileTest, ABatchStartingBeforeTheLastStoredDateIsRejected) {
  auto all = equity_bars(3, 240);
  create(std::vector<EquityBar>(all.begin() + 240, all.end()));
  Opened opened(file_path(), BarKind::equity);
  MinuteBarFile& file = opened.bars;
  EXPECT_THROW(plan_append(file, start_of(all), "000001.XSHE"), storage::InvalidInput);
  // The same date, but a first bar that is not after the stored one before it.
  std::vector<EquityBar> overlapping(all.begin() + 480, all.end());
  overlapping.front().datetime = all[300].datetime;
  EXPECT_THROW(plan_append(file, start_of(overlapping), "000001.XSHE"), storage::InvalidInput);
}

TEST_F(MinuteBarFileTest, AFailedCreationLeavesNothingUnderTheFinalName) {
  const auto bars = equity_bars(2, 700);
  for (int target = 0;; ++target) {
    SCOPED_TRACE(target);
    FailAt hook(target);
    try {
      create(bars, std::ref(hook));
    } catch (const Injected&) {
      EXPECT_FALSE(std::filesystem::exists(file_path()));
      EXPECT_TRUE(std::filesystem::is_empty(directory_)) << "the temporary file is removed";
      continue;
    }
    EXPECT_EQ(hook.names.back(), "publish");
    break;
  }
}

TEST_F(MinuteBarFileTest, AnEveningAppendOfADayCompressesOneDataChunk) {
  // A new file's chunk holds one trading day of stock bars, so a complete day
  // appended after complete days (the last one fetched again) is one new chunk
  // and no partly filled chunk is read back and written again.
  const auto all = equity_bars(5, 240);
  create(std::vector<EquityBar>(all.begin(), all.begin() + 4 * 240));
  FailAt steps(-1);
  append(std::vector<EquityBar>(all.begin() + 3 * 240, all.end()), std::ref(steps));
  EXPECT_EQ(std::count(steps.names.begin(), steps.names.end(), "data.write_chunk"), 1);
  const StoredFile stored = read_file(file_path());
  expect_equal(stored, all);
  expect_consistent(stored);
}

TEST_F(MinuteBarFileTest, AnAppendThatFailsAtAnyStepLeavesTheFileAsItWas) {
  // Days of 230 bars in chunks of 240: the appended batch starts inside a
  // partly filled chunk and spans several chunks and steps.
  constexpr int kDay = 230;
  const auto all = equity_bars(12, kDay);
  const std::vector<EquityBar> first(all.begin(), all.begin() + 4 * kDay);
  const std::vector<EquityBar> second(all.begin() + 3 * kDay, all.begin() + 9 * kDay);
  const std::vector<EquityBar> third(all.begin() + 8 * kDay, all.end());
  for (int target = 0;; ++target) {
    SCOPED_TRACE(target);
    std::filesystem::remove(file_path());
    create(first);
    const std::string before = contents(file_path());
    FailAt hook(target);
    bool interrupted = false;
    try {
      append(second, std::ref(hook));
    } catch (const Injected&) {
      interrupted = true;
    }
    if (interrupted) {
      EXPECT_EQ(contents(file_path()), before) << "rolled back byte for byte";
      EXPECT_FALSE(storage::journal_exists(file_path()));
      append(second);
    }
    append(third);
    const StoredFile stored = read_file(file_path());
    expect_equal(stored, all);
    expect_consistent(stored);
    if (!interrupted) {
      EXPECT_EQ(target, static_cast<int>(hook.names.size()));
      EXPECT_GE(std::count(hook.names.begin(), hook.names.end(), "data.write_chunk"), 3);
      EXPECT_EQ(hook.names.back(), "index.write_chunk");
      break;
    }
  }
}

TEST_F(MinuteBarFileTest, RowsAnEarlierVersionLeftUncommittedAreCut) {
  // Before appends were journaled, a run stopped between "data" and "index"
  // left rows that no entry covers. Such files still extend correctly.
  const auto all = equity_bars(8, 240);
  const std::vector<EquityBar> first(all.begin(), all.begin() + 3 * 240);
  const std::vector<EquityBar> second(all.begin() + 3 * 240, all.begin() + 6 * 240);
  const std::vector<EquityBar> rest(all.begin() + 3 * 240, all.end());
  for (const char* stop_at : {"index.set_extent", "index.write_chunk"}) {
    SCOPED_TRACE(stop_at);
    std::filesystem::remove(file_path());
    create(first);
    {
      // Written without the journal, as those versions did.
      h5::File plain = h5::h5f_open(file_path(), true);
      MinuteBarFile file(plain, file_path(), BarKind::equity);
      const AppendPlan plan = plan_append(file, start_of(second), "000001.XSHE");
      MinuteBarWriter writer(file, plan, pool_);
      writer.set_write_step_hook([stop_at](const char* step) {
        if (std::string(step) == stop_at) throw Injected();
      });
      writer.add(second.data(), second.size());
      EXPECT_THROW(writer.commit(batch_index(second)), Injected);
    }
    // The next batch again starts after the last stored date: the rows of the
    // uncommitted append are cut, the third date's bars stay.
    append(rest);
    const StoredFile stored = read_file(file_path());
    expect_equal(stored, all);
    expect_consistent(stored);
  }
}

TEST_F(MinuteBarFileTest, AProcessKilledAtAnyDiskStepLeavesTheOldOrTheNewFile) {
  // The refetched last day (600 bars, three chunks) differs from its first
  // bar on, so several chunks holding committed bars are rewritten and their
  // old places freed; the file grows past 64 chunks, which splits HDF5's
  // chunk index. A kill runs no destructor and flushes nothing.
  const auto all = equity_bars(28, 600);
  const std::vector<EquityBar> first(all.begin(), all.begin() + 27 * 600);
  std::vector<EquityBar> second(all.begin() + 26 * 600, all.end());
  for (EquityBar& bar : second) bar.close += 0.5;
  create(first);
  const std::string old_bytes = contents(file_path());
  const std::string copy = path("reference.h5");
  std::filesystem::copy_file(file_path(), copy);
  append_to(copy, second, pool_);
  const std::string new_bytes = contents(copy);
  std::filesystem::remove(copy);
  ASSERT_NE(old_bytes, new_bytes);

  int steps = 0;
  for (int target = 0;; ++target) {
    SCOPED_TRACE(target);
    {
      std::ofstream out(file_path(), std::ios::binary | std::ios::trunc);  // same inode
      out << old_bytes;
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The parent's compression threads do not exist here: a pool of our own.
      storage::CompressionPool pool(2);
      int seen = 0;
      storage::set_io_observer([&](const storage::IoStep&) {
        if (seen++ == target) ::_exit(3);
      });
      append_to(file_path(), second, pool);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    const bool killed = WEXITSTATUS(status) == 3;
    ASSERT_TRUE(killed || WEXITSTATUS(status) == 0);
    // Whoever opens the file next rolls back what the kill left.
    { storage::FileLock lock = storage::lock_for_reading(file_path(), std::chrono::seconds(5)); }
    const std::string after = contents(file_path());
    EXPECT_TRUE(after == old_bytes || after == new_bytes);
    if (!killed) {
      EXPECT_EQ(after, new_bytes);
      steps = target;
      break;
    }
  }
  // Journal, write, sync, commit: each was a place to stop.
  EXPECT_GE(steps, 8);
}

/// Replaces the whole index of `path` by `entries`.
void write_index(const std::string& path, const std::vector<IndexEntry>& entries,
                 storage::CompressionPool& pool) {
  h5::File file = h5::h5f_open(path, true);
  h5::Dataset index = storage::open_record_dataset(file, "index", index_entry_layout());
  storage::ChunkedAppend writer(index, index_entry_layout(), 0, pool);
  writer.add(entries.data(), entries.size());
  writer.commit();
}

// Entries appended under the rule "the previous entry's line_no + 1": created
// with days 0-1, then day 2 appended, then days 3-4 (the last day only
// `last_day_bars` long, stored while it was trading).
std::vector<IndexEntry> other_rule_index(const std::vector<EquityBar>& all) {
  return {{date_of(all[0]), 0},
          {date_of(all[240]), 240},
          {date_of(all[480]), 241},
          {date_of(all[720]), 242},
          {date_of(all[960]), 482}};
}

class OtherIndexRuleTest : public MinuteBarFileTest, public ::testing::WithParamInterface<int> {};

TEST_P(OtherIndexRuleTest, IsExtendedFromTheRowFoundByTimestamp) {
  const int last_day_bars = GetParam();
  const auto all = equity_bars(7, 240);
  create(std::vector<EquityBar>(all.begin(), all.begin() + 960 + last_day_bars));
  write_index(file_path(), other_rule_index(all), pool_);
  // Fetched from the last stored date: day 4 again, then days 5 and 6.
  append(std::vector<EquityBar>(all.begin() + 960, all.end()));
  const StoredFile stored = read_file(file_path());
  ASSERT_EQ(stored.data.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(stored.data[i].datetime, all[i].datetime) << i;
    ASSERT_EQ(stored.data[i].close, all[i].close) << i;
  }
  // The earlier entries stay as they were; the refetched date's entry and the
  // new ones name their first bars.
  std::vector<IndexEntry> expected = other_rule_index(all);
  expected.back().line_no = 960;
  expected.push_back({date_of(all[1200]), 1200});
  expected.push_back({date_of(all[1440]), 1440});
  ASSERT_EQ(stored.index.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(stored.index[i].date, expected[i].date) << i;
    EXPECT_EQ(stored.index[i].line_no, expected[i].line_no) << i;
  }
}

INSTANTIATE_TEST_SUITE_P(LastDay, OtherIndexRuleTest, ::testing::Values(240, 100, 1));

TEST_F(MinuteBarFileTest, ABatchOverlappingEarlierDatesOfAnOtherRuleFileIsRejected) {
  const auto all = equity_bars(5, 240);
  create(all);
  write_index(file_path(), other_rule_index(all), pool_);
  const std::string before = contents(file_path());
  {
    Opened opened(file_path(), BarKind::equity);
    // Dated as the last stored date, but starting among day 1's bars, which
    // lie before the row the last entry names.
    std::vector<EquityBar> batch(all.begin() + 960, all.end());
    batch.front().datetime = all[230].datetime;
    EXPECT_THROW(plan_append(opened.bars, start_of(batch), "000001.XSHE"), storage::InvalidInput);
  }
  EXPECT_EQ(contents(file_path()), before);
}

TEST_F(MinuteBarFileTest, IndexEntriesPastTheBarsAreNotUsed) {
  const auto bars = equity_bars(3, 240);
  create(bars);
  {
    // Simulate a torn index write: one entry appended beyond the data.
    h5::File file = h5::h5f_open(file_path(), true);
    h5::Dataset index = storage::open_record_dataset(file, "index", index_entry_layout());
    storage::ChunkedAppend writer(index, index_entry_layout(), 3, pool_);
    const IndexEntry beyond{20240110, 9999};
    writer.add(&beyond, 1);
    writer.commit();
  }
  Opened opened(file_path(), BarKind::equity);
  MinuteBarFile& file = opened.bars;
  EXPECT_EQ(file.stored_index_length(), 4u);
  ASSERT_EQ(file.index().size(), 3u);
  EXPECT_EQ(file.index().back().date, 20240104);
}

TEST_F(MinuteBarFileTest, AFileWithDataButNoIndexIsNotExtendable) {
  {
    h5::File file = h5::h5f_create_exclusive(file_path());
    storage::create_record_dataset(file, "data", equity_bar_layout(), 100);
  }
  {
    Opened opened(file_path(), BarKind::equity);
    EXPECT_FALSE(opened.bars.extendable());
  }
  // Rebuilt from the start, in place of the broken file.
  const auto bars = equity_bars(2, 240);
  MinuteBarWriter writer(file_path(), BarKind::equity, pool_, true);
  writer.add(bars.data(), bars.size());
  writer.commit(batch_index(bars));
  expect_equal(read_file(file_path()), bars);
}

TEST_F(MinuteBarFileTest, TheWrongRecordLayoutIsAnError) {
  create(equity_bars(1, 10));
  EXPECT_THROW(Opened(file_path(), BarKind::derivative), storage::CorruptFile);
}

}  // namespace
}  // namespace tarnwick_vida::minbar
