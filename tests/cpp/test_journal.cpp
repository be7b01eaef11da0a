// The rollback journal under power cuts and kills: every disk step of an
// update is recorded, then replayed as a power cut after any step would have
// left the disk (writes since the last sync applied in any subset and order,
// each possibly torn at a 512-byte sector, directory changes since the last
// directory sync kept or lost), and recovered. The file must then be exactly
// the one before the update or exactly the one after it, and the one after it
// once the journal's last sync (the one of the commit record) is done.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tarnwick_vida/minbar_store/minute_bar_file.hpp"
#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/file_lock.hpp"
#include "tarnwick_vida/storage/journaled_file.hpp"
#include "tarnwick_vida/tick_store/tick_file.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::storage {
namespace {

using minbar::BarKind;
using minbar::EquityBar;
using minbar::IndexEntry;
using testing::date_of;
using testing::equity_bars;

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

/// Rewrites `path` in place, keeping its inode (a journal names the inode).
void overwrite(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

struct Recorded {
  IoStep::Kind kind;
  std::string path;
  std::uint64_t offset;
  std::string bytes;
};

/// Records every disk step of `update`, made on `path`.
template <typename Update>
std::vector<Recorded> record(Update&& update) {
  std::vector<Recorded> steps;
  set_io_observer([&](const IoStep& step) {
    steps.push_back(Recorded{step.kind, step.path, step.offset,
                             step.data != nullptr
                                 ? std::string(reinterpret_cast<const char*>(step.data), step.size)
                                 : std::string()});
  });
  try {
    update();
  } catch (...) {
    set_io_observer({});
    throw;
  }
  set_io_observer({});
  return steps;
}

/// One file's contents as a power cut leaves them: what was synced, and the
/// changes since.
struct SimulatedFile {
  struct Change {
    bool truncate;
    std::uint64_t offset;
    std::string bytes;
  };
  std::string durable;
  std::vector<Change> since_sync;

  static void apply(std::string& content, const Change& change, std::size_t keep) {
    if (change.truncate) {
      content.resize(change.offset, '\0');
      return;
    }
    if (content.size() < change.offset + keep) content.resize(change.offset + keep, '\0');
    std::copy(change.bytes.begin(), change.bytes.begin() + static_cast<std::ptrdiff_t>(keep),
              content.begin() + static_cast<std::ptrdiff_t>(change.offset));
  }

  void sync() {
    for (const Change& change : since_sync) apply(durable, change, change.bytes.size());
    since_sync.clear();
  }

  /// Some of the changes since the sync, in a random order, each maybe torn.
  std::string after_power_cut(std::mt19937& random) const {
    std::string content = durable;
    std::vector<const Change*> order;
    for (const Change& change : since_sync) order.push_back(&change);
    std::shuffle(order.begin(), order.end(), random);
    for (const Change* change : order) {
      const int fate = std::uniform_int_distribution<int>(0, 2)(random);
      if (fate == 0) continue;  // lost
      std::size_t keep = change->bytes.size();
      if (fate == 1 && !change->truncate && keep > 512) {
        keep = 512 * std::uniform_int_distribution<std::size_t>(0, (keep - 1) / 512)(random);  // torn
      }
      apply(content, *change, keep);
    }
    return content;
  }
};

/// The disk after a power cut that follows the first `done` steps.
struct Disk {
  std::string file;
  std::optional<std::string> journal;
};

Disk power_cut(const std::string& old_file, const std::vector<Recorded>& steps, std::size_t done,
               const std::string& file_path, std::mt19937& random) {
  SimulatedFile file{old_file, {}};
  SimulatedFile journal;
  bool journal_exists_durably = false;
  std::vector<std::pair<IoStep::Kind, bool>> directory_since_sync;  // create or remove of the journal
  for (std::size_t i = 0; i < done; ++i) {
    const Recorded& step = steps[i];
    const bool on_file = step.path == file_path;
    switch (step.kind) {
      case IoStep::Kind::create_journal:
        journal = SimulatedFile{};
        directory_since_sync.emplace_back(step.kind, true);
        break;
      case IoStep::Kind::write_journal:
        journal.since_sync.push_back({false, step.offset, step.bytes});
        break;
      case IoStep::Kind::sync_journal:
        journal.sync();
        break;
      case IoStep::Kind::write_file:
        (on_file ? file : journal).since_sync.push_back({false, step.offset, step.bytes});
        break;
      case IoStep::Kind::truncate_file:
        (on_file ? file : journal).since_sync.push_back({true, step.offset, {}});
        break;
      case IoStep::Kind::sync_file:
        file.sync();
        break;
      case IoStep::Kind::remove_journal:
        directory_since_sync.emplace_back(step.kind, false);
        break;
      case IoStep::Kind::sync_directory:
        for (const auto& change : directory_since_sync) journal_exists_durably = change.second;
        directory_since_sync.clear();
        break;
      case IoStep::Kind::rename_file:
        ADD_FAILURE() << "an in-place update renames nothing";
        break;
    }
  }
  Disk disk;
  disk.file = file.after_power_cut(random);
  // Directory changes since the last directory sync: a prefix of them survives.
  bool exists = journal_exists_durably;
  const std::size_t kept = std::uniform_int_distribution<std::size_t>(0, directory_since_sync.size())(random);
  for (std::size_t i = 0; i < kept; ++i) exists = directory_since_sync[i].second;
  if (exists) disk.journal = journal.after_power_cut(random);
  return disk;
}

/// Replays power cuts after every step of `steps`, several times each, and
/// checks that recovery gives the old file or the new one.
void expect_old_or_new_after_any_power_cut(const std::string& path, const std::string& old_file,
                                           const std::string& new_file, const std::vector<Recorded>& steps,
                                           int tries_per_step) {
  std::mt19937 random(20241231);
  int old_outcomes = 0, new_outcomes = 0;
  // Steps done once the update is committed durably: the journal's last
  // sync, with the sync of its directory that follows when the journal is
  // new; or, for a journal without a commit record, the directory's sync
  // after the journal's deletion.
  std::size_t commit_synced = steps.size();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].kind == IoStep::Kind::sync_journal) commit_synced = i + 1;
  }
  if (commit_synced < steps.size() && steps[commit_synced].kind == IoStep::Kind::sync_directory)
    ++commit_synced;
  if (steps.size() >= 2 && steps.back().kind == IoStep::Kind::sync_directory &&
      steps[steps.size() - 2].kind == IoStep::Kind::remove_journal) {
    commit_synced = steps.size();
  }
  for (std::size_t done = 0; done <= steps.size(); ++done) {
    for (int attempt = 0; attempt < tries_per_step; ++attempt) {
      SCOPED_TRACE("after step " + std::to_string(done) + " of " + std::to_string(steps.size()) +
                   ", attempt " + std::to_string(attempt));
      const Disk disk = power_cut(old_file, steps, done, path, random);
      overwrite(path, disk.file);
      std::filesystem::remove(journal_path(path));
      if (disk.journal) overwrite(journal_path(path), *disk.journal);
      { FileLock lock = lock_for_writing(path, std::chrono::seconds(5)); }
      const std::string recovered = contents(path);
      ASSERT_TRUE(recovered == old_file || recovered == new_file);
      ASSERT_FALSE(journal_exists(path));
      (recovered == old_file ? old_outcomes : new_outcomes)++;
      if (done >= commit_synced) {
        ASSERT_TRUE(recovered == new_file) << "the commit record is durable: the update happened";
      }
    }
  }
  // Both outcomes were reached, so the replay covered the commit point.
  EXPECT_GT(old_outcomes, 0);
  EXPECT_GT(new_outcomes, 0);
}

class PowerCutTest : public testing::ScratchDirectory {
 protected:
  CompressionPool pool_{2};
};

std::vector<IndexEntry> batch_index(const std::vector<EquityBar>& bars) {
  std::vector<IndexEntry> index;
  for (std::size_t row = 0; row < bars.size(); ++row) {
    if (index.empty() || index.back().date != date_of(bars[row])) {
      index.push_back(IndexEntry{date_of(bars[row]), static_cast<std::uint32_t>(row)});
    }
  }
  return index;
}

TEST_F(PowerCutTest, AnAppendThatRewritesChunksAndSplitsTheChunkIndex) {
  // As in the kill test: the refetched last day differs from its first bar
  // on, several chunks holding committed bars are rewritten, and the file
  // passes 64 chunks.
  const std::string path = this->path("000001.XSHE.h5");
  const auto all = equity_bars(28, 600);
  const std::vector<EquityBar> first(all.begin(), all.begin() + 27 * 600);
  std::vector<EquityBar> second(all.begin() + 26 * 600, all.end());
  for (EquityBar& bar : second) bar.close += 0.5;
  {
    minbar::MinuteBarWriter writer(path, BarKind::equity, pool_);
    writer.add(first.data(), first.size());
    writer.commit(batch_index(first));
  }
  const std::string old_file = contents(path);
  const std::vector<Recorded> steps = record([&] {
    JournaledUpdate update(path, Durability::power_loss, std::chrono::seconds(5));
    {
      minbar::MinuteBarFile file(update.file(), path, BarKind::equity);
      const minbar::BatchStart start{date_of(second.front()),
                                     reinterpret_cast<const std::uint8_t*>(second.data()), second.size()};
      const minbar::AppendPlan plan = minbar::plan_append(file, start, "000001.XSHE");
      minbar::MinuteBarWriter writer(file, plan, pool_);
      writer.add(second.data(), second.size());
      writer.commit(batch_index(second));
      file.close();
    }
    update.commit();
  });
  const std::string new_file = contents(path);
  ASSERT_NE(old_file, new_file);
  ASSERT_GE(steps.size(), 8u);
  expect_old_or_new_after_any_power_cut(path, old_file, new_file, steps, 6);
}

/// Tick days stored, then the last one replaced and two added in a second
/// update; `rows` ticks a day. Past 5000 rows the volumes are random, so that
/// they do not compress away.
struct TickUpdate {
  std::string old_file, new_file;
  std::vector<Recorded> steps;  // of the second update
};
TickUpdate record_tick_update(const std::string& path, CompressionPool& pool, std::size_t rows) {
  RecordLayout layout;
  layout.add("date", FieldType::int32).add("time", FieldType::int32).add("volume", FieldType::int64);
  std::mt19937_64 random(rows);
  auto day = [&](std::int32_t date, std::int64_t volume) {
    std::vector<std::uint8_t> records(rows * layout.record_size);
    for (std::size_t i = 0; i < rows; ++i) {
      const std::int32_t time = 93000000 + static_cast<std::int32_t>(i) * 500;
      const std::int64_t value = volume + static_cast<std::int64_t>(rows > 5000 ? random() % 1000000 : i % 7);
      std::memcpy(records.data() + i * layout.record_size, &date, 4);
      std::memcpy(records.data() + i * layout.record_size + 4, &time, 4);
      std::memcpy(records.data() + i * layout.record_size + 8, &value, 8);
    }
    return records;
  };
  auto store = [&](const std::vector<std::pair<std::int32_t, std::int64_t>>& days) {
    JournaledUpdate update(path, Durability::power_loss, std::chrono::seconds(5));
    {
      ticks::TickFile file(update.file(), path, true);
      for (const auto& [date, volume] : days) {
        const std::vector<std::uint8_t> records = day(date, volume);
        file.write_day(std::to_string(date), layout, records.data(), rows, pool);
      }
    }
    update.commit();
  };
  h5::h5f_create_exclusive(path).close();
  store({{20240102, 1}, {20240103, 2}, {20240104, 3}});
  TickUpdate result;
  result.old_file = contents(path);
  // The last day, stored while it was trading, replaced; then two new days.
  result.steps = record([&] { store({{20240104, 30}, {20240105, 4}, {20240108, 5}}); });
  result.new_file = contents(path);
  return result;
}

TEST_F(PowerCutTest, ATickDayReplacedAndNewDaysAdded) {
  const std::string path = this->path("IF2403.h5");
  const TickUpdate update = record_tick_update(path, pool_, 5000);
  ASSERT_NE(update.old_file, update.new_file);
  expect_old_or_new_after_any_power_cut(path, update.old_file, update.new_file, update.steps, 6);
}

TEST_F(PowerCutTest, AnUpdateTooLargeToWriteTwiceCommitsByDeletingItsJournal) {
  // Its journal has no commit record: the journal's deletion, synced in its
  // directory, is the commit.
  const std::string path = this->path("IF2403.h5");
  const TickUpdate update = record_tick_update(path, pool_, 50000);
  ASSERT_NE(update.old_file, update.new_file);
  ASSERT_GE(update.steps.size(), 2u);
  EXPECT_EQ(update.steps.back().kind, IoStep::Kind::sync_directory);
  EXPECT_EQ(update.steps[update.steps.size() - 2].kind, IoStep::Kind::remove_journal);
  expect_old_or_new_after_any_power_cut(path, update.old_file, update.new_file, update.steps, 2);
}

TEST_F(PowerCutTest, AJournalOfAnotherFileOrWithABadHeaderChangesNothing) {
  const std::string path = this->path("X.h5");
  overwrite(path, std::string(4096, 'x'));
  const std::string before = contents(path);
  // A journal whose header does not check: its writer never got to change the file.
  overwrite(journal_path(path), std::string(100, '\x01'));
  { FileLock lock = lock_for_writing(path, std::chrono::seconds(1)); }
  EXPECT_EQ(contents(path), before);
  EXPECT_FALSE(journal_exists(path));
  // A whole journal, but of the file this one replaced: it is not applied.
  const std::string other = this->path("other.h5");
  overwrite(other, std::string(4096, 'y'));
  {
    FileLock lock(other, FileLock::Mode::exclusive, std::chrono::seconds(1));
    JournalWriter journal(other, lock.fd(), 4096, Durability::power_loss);
    journal.protect(0, 100);
    journal.sync();
  }
  std::filesystem::rename(journal_path(other), journal_path(path));
  { FileLock lock = lock_for_writing(path, std::chrono::seconds(1)); }
  EXPECT_EQ(contents(path), before);
  EXPECT_FALSE(journal_exists(path));
}

/// A file of `size` bytes, each its offset's low byte plus `salt`.
std::string pattern(std::size_t size, int salt) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<char>((i + static_cast<std::size_t>(salt)) & 0xff);
  return bytes;
}

TEST_F(PowerCutTest, AFileThatCannotBeWrittenAfterTheCommitRecordIsRestored) {
  // The commit record is durable, then the first write of the file fails (a
  // full disk, say): the update throws, and must leave the file as it was,
  // not finish it from the journal.
  const std::string path = this->path("000001.XSHE.h5");
  const auto bars = equity_bars(3, 240);
  {
    minbar::MinuteBarWriter writer(path, BarKind::equity, pool_);
    writer.add(bars.data(), bars.size());
    writer.commit(batch_index(bars));
  }
  const std::string old_file = contents(path);
  const auto more = equity_bars(2, 240, 3);
  bool commit_written = false, failed_write = false;
  set_io_observer([&](const IoStep& step) {
    if (step.kind == IoStep::Kind::sync_journal) commit_written = true;
    if (step.kind == IoStep::Kind::write_file && step.path == path && !failed_write) {
      failed_write = true;
      throw SystemError(ENOSPC, "cannot write " + path + ": No space left on device", path);
    }
  });
  auto update_more = [&] {
    JournaledUpdate update(path, Durability::power_loss, std::chrono::seconds(5));
    {
      minbar::MinuteBarFile file(update.file(), path, BarKind::equity);
      const minbar::BatchStart start{date_of(more.front()),
                                     reinterpret_cast<const std::uint8_t*>(more.data()), more.size()};
      const minbar::AppendPlan plan = minbar::plan_append(file, start, "000001.XSHE");
      minbar::MinuteBarWriter writer(file, plan, pool_);
      writer.add(more.data(), more.size());
      writer.commit(batch_index(more));
      file.close();
    }
    update.commit();
  };
  EXPECT_THROW(update_more(), SystemError);
  set_io_observer({});
  ASSERT_TRUE(commit_written && failed_write);
  EXPECT_EQ(contents(path), old_file);
  EXPECT_FALSE(journal_exists(path));
}

TEST_F(PowerCutTest, AJournalOfTheFirstLayoutIsRolledBack) {
  // Left by an earlier version stopped mid-update: original bytes only.
  const std::string path = this->path("X.h5");
  const std::string before = pattern(8192, 0);
  overwrite(path, before + std::string(4096, 'n'));  // grown, and its start overwritten
  {
    std::fstream out(path, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(100);
    out << std::string(50, 'n');
  }
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  std::string journal(48, '\0');
  auto put = [](std::string& to, std::size_t at, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
      to[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
  };
  auto crc = [](const std::string& bytes, std::size_t from, std::size_t size, std::uint32_t start = 0) {
    return libdeflate_crc32(start, bytes.data() + from, size);
  };
  journal.replace(0, 8, "TVJOURN1");
  put(journal, 8, before.size(), 8);
  put(journal, 16, static_cast<std::uint64_t>(info.st_dev), 8);
  put(journal, 24, static_cast<std::uint64_t>(info.st_ino), 8);
  put(journal, 44, crc(journal, 0, 44), 4);
  std::string record(16, '\0');
  put(record, 0, 100, 8);
  put(record, 8, 50, 4);
  record += before.substr(100, 50);
  put(record, 12, crc(record, 16, 50, crc(record, 0, 12)), 4);
  overwrite(journal_path(path), journal + record);
  { FileLock lock = lock_for_writing(path, std::chrono::seconds(1)); }
  EXPECT_EQ(contents(path), before);
  EXPECT_FALSE(journal_exists(path));
}

class DirectorySyncTest : public testing::ScratchDirectory {};

TEST_F(DirectorySyncTest, AForkedChildSyncsThroughAThreadOfItsOwn) {
  // The parent's sync thread does not exist in a child: a child that waited
  // for it would hang.
  sync_directory_of(this->path("x"));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    try {
      DirectorySync one(this->path("x"));
      DirectorySync two(this->path("y"));
      one.wait();
      two.wait();
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 600 && done == 0; ++i) {  // a hang fails the test rather than stalling the suite
    done = ::waitpid(child, &status, WNOHANG);
    if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    FAIL() << "the child never finished its directory syncs";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(DirectorySyncTest, AFailedSyncIsTheWaitersError) {
  DirectorySync sync(this->path("missing/x"));
  try {
    sync.wait();
    FAIL() << "a directory that does not exist was synced";
  } catch (const SystemError& error) {
    EXPECT_EQ(error.errno_value, ENOENT);
    EXPECT_NE(std::string(error.what()).find("missing"), std::string::npos) << error.what();
  }
}

class FileLockTest : public testing::ScratchDirectory {};

// A writer that waited while another process replaced the file whole (compact,
// rebuild) must lock and write the new file, not the unlinked old one.
TEST_F(FileLockTest, AWaiterLocksTheFileThatReplacedTheOneItWaitedFor) {
  const std::string path = this->path("X.h5");
  overwrite(path, "old");
  std::optional<FileLock> holder(std::in_place, path, FileLock::Mode::exclusive, std::chrono::seconds(1));
  std::string seen;
  std::thread waiter([&] {
    FileLock lock(path, FileLock::Mode::exclusive, std::chrono::seconds(10));
    char buffer[8] = {};
    const ssize_t got = ::pread(lock.fd(), buffer, sizeof buffer, 0);
    seen.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::string replacement = this->path(".X.h5.rebuild-1");
  overwrite(replacement, "new");
  std::filesystem::rename(replacement, path);
  holder.reset();
  waiter.join();
  EXPECT_EQ(seen, "new");
}

TEST_F(FileLockTest, AWaiterForAFileRemovedMeanwhileFails) {
  const std::string path = this->path("X.h5");
  overwrite(path, "old");
  std::optional<FileLock> holder(std::in_place, path, FileLock::Mode::exclusive, std::chrono::seconds(1));
  bool failed = false;
  std::thread waiter([&] {
    try {
      FileLock lock(path, FileLock::Mode::shared, std::chrono::seconds(10));
    } catch (const SystemError&) {
      failed = true;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::filesystem::remove(path);
  holder.reset();
  waiter.join();
  EXPECT_TRUE(failed);
}

}  // namespace
}  // namespace tarnwick_vida::storage
