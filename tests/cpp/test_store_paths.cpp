/*
 * Tests the store's path helpers: which file names are accepted, and how a temporary sibling is
 * named and then published over its final name. It also checks how a temporary's suffix is read
 * back into a host and a process id, and which leftover temporaries are removed as stale. Each
 * fixture test works in a fresh scratch directory, creates files by name, and checks which ones
 * survive.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::storage {
namespace {

TEST(StorePaths, OnlyPlainFileNamesPass) {
  // Dots and spaces are fine in a name that is neither a path nor a dot entry, so "..h5" passes
  // while ".." fails.
  for (const std::string good : {"000001.XSHE.h5", "...h5", "a b.h5", "IF2403", "..h5"}) {
    EXPECT_NO_THROW(check_file_name(good, "file name")) << good;
  }
  for (const std::string& bad :
       {std::string(""), std::string("."), std::string(".."), std::string("../x.h5"),
        std::string("/etc/passwd"), std::string("a/b.h5"), std::string("x\0y.h5", 6)}) {
    EXPECT_THROW(check_file_name(bad, "file name"), InvalidInput) << bad;
  }
}

class PublishTest : public testing::ScratchDirectory {};

TEST_F(PublishTest, TemporaryIsHiddenAndMovedOverTheFinalName) {
  const std::string final_path = path("X.h5");
  const std::string temporary = temporary_sibling(final_path);
  EXPECT_EQ(std::filesystem::path(temporary).parent_path(), std::filesystem::path(directory_));
  // The leading dot hides the temporary, and its name carries the host tag and this process's id.
  EXPECT_EQ(std::filesystem::path(temporary).filename().string(),
            ".X.h5.partial-" + host_tag() + "-" + std::to_string(::getpid()));
  std::ofstream(final_path) << "old";
  std::ofstream(temporary) << "new";
  // Publishing moves the temporary over an existing final file, so the old contents are replaced.
  publish(temporary, final_path, true);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  std::ifstream in(final_path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
}

TEST(StorePaths, HostTagIsAPlainNamePart) {
  const std::string tag = host_tag();
  EXPECT_FALSE(tag.empty());
  EXPECT_LE(tag.size(), 64u);
  // Only letters, digits, dot, dash and underscore are allowed, so the tag cannot add a path
  // separator to a name.
  EXPECT_EQ(tag.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_"),
            std::string::npos);
}

TEST(StorePaths, TheOwnerOfATemporaryIsReadFromItsName) {
  struct Case {
    std::string suffix;
    bool named;
    std::string host;
    long pid;
  };
  // The host is the part before the last dash and may itself hold dashes and dots. A bare number
  // gives an empty host. An empty side, a non-digit, or a pid too large for long gives no owner.
  for (const Case& c : std::vector<Case>{{"node-7-4242", true, "node-7", 4242},
                                         {"node.example.org-12", true, "node.example.org", 12},
                                         {"4242", true, "", 4242},  // an earlier version's name
                                         {"-4242", false, "", 0},
                                         {"node-", false, "", 0},
                                         {"node-12a", false, "", 0},
                                         {"", false, "", 0},
                                         {"node-99999999999999999999", false, "", 0}}) {
    const std::optional<TemporaryOwner> owner = temporary_owner(c.suffix);
    ASSERT_EQ(owner.has_value(), c.named) << c.suffix;
    if (!owner) continue;
    EXPECT_EQ(owner->host, c.host) << c.suffix;
    EXPECT_EQ(owner->pid, c.pid) << c.suffix;
  }
}

TEST_F(PublishTest, StaleTemporariesOfDeadProcessesOfThisHostAreRemoved) {
  const std::string final_path = path("X.h5");
  const std::string here = ".X.h5.partial-" + host_tag() + "-";
  const std::string mine = temporary_sibling(final_path);
  const std::string dead = path(here + "999999999");
  const std::string dead_old_form = path(".X.h5.partial-999999999");
  const std::string alive_old_form = path(".X.h5.partial-" + std::to_string(::getpid()));
  // On a shared store: another node's ids say nothing about this node's
  // processes, dead or alive here.
  const std::string elsewhere_dead = path(".X.h5.partial-" + host_tag() + "x-999999999");
  const std::string elsewhere_alive = path(".X.h5.partial-other-node-" + std::to_string(::getpid()));
  const std::string other = path(".Y.h5.partial-" + host_tag() + "-999999999");
  const std::string not_ours = path(".X.h5.partial-notes");
  for (const auto& name :
       {mine, dead, dead_old_form, alive_old_form, elsewhere_dead, elsewhere_alive, other, not_ours}) {
    std::ofstream(name) << "x";
  }
  // Only X.h5 temporaries whose host is this one, or absent, and whose pid no longer runs may go.
  // Both mine and alive_old_form name this live process.
  remove_stale_temporaries(final_path);
  EXPECT_TRUE(std::filesystem::exists(mine)) << "this process is alive";
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_FALSE(std::filesystem::exists(dead_old_form));
  EXPECT_TRUE(std::filesystem::exists(alive_old_form));
  EXPECT_TRUE(std::filesystem::exists(elsewhere_dead));
  EXPECT_TRUE(std::filesystem::exists(elsewhere_alive));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another instrument's file";
  EXPECT_TRUE(std::filesystem::exists(not_ours));
}

TEST_F(PublishTest, ATemporaryOfAnEndedProcessNotYetReapedIsStale) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child exits at once and is not reaped until the end, so it stays a zombie while the check
  // runs.
  if (child == 0) ::_exit(0);
  // Until waited for, the child is a zombie: kill(pid, 0) still succeeds.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, command, state;
    // The third field of /proc/<pid>/stat is the state; the loop waits up to about a second for Z.
    stat >> pid >> command >> state;
    if (state == "Z") break;
    ::usleep(1000);
  }
  const std::string final_path = path("X.h5");
  const std::string ended = path(".X.h5.partial-" + host_tag() + "-" + std::to_string(child));
  std::ofstream(ended) << "x";
  remove_stale_temporaries(final_path);
  // The file must go even though the pid still exists, so the liveness check has to count a zombie
  // as ended.
  EXPECT_FALSE(std::filesystem::exists(ended));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick_vida::storage
