#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/storage/store_paths.hpp"
#include "test_support.hpp"

namespace tarnwick_vida::storage {
namespace {

TEST(StorePaths, OnlyPlainFileNamesPass) {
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
  EXPECT_EQ(std::filesystem::path(temporary).filename().string().rfind(".X.h5.partial-", 0), 0u);
  std::ofstream(final_path) << "old";
  std::ofstream(temporary) << "new";
  publish(temporary, final_path, true);
  EXPECT_FALSE(std::filesystem::exists(temporary));
  std::ifstream in(final_path);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "new");
}

TEST_F(PublishTest, StaleTemporariesOfDeadProcessesAreRemoved) {
  const std::string final_path = path("X.h5");
  const std::string mine = temporary_sibling(final_path);
  const std::string dead = path(".X.h5.partial-999999999");
  const std::string other = path(".Y.h5.partial-999999999");
  for (const auto& name : {mine, dead, other}) std::ofstream(name) << "x";
  remove_stale_temporaries(final_path);
  EXPECT_TRUE(std::filesystem::exists(mine)) << "this process is alive";
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(other)) << "another instrument's file";
}

TEST_F(PublishTest, ATemporaryOfAnEndedProcessNotYetReapedIsStale) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until waited for, the child is a zombie: kill(pid, 0) still succeeds.
  for (int i = 0; i < 1000; ++i) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, command, state;
    stat >> pid >> command >> state;
    if (state == "Z") break;
    ::usleep(1000);
  }
  const std::string final_path = path("X.h5");
  const std::string ended = path(".X.h5.partial-" + std::to_string(child));
  std::ofstream(ended) << "x";
  remove_stale_temporaries(final_path);
  EXPECT_FALSE(std::filesystem::exists(ended));
  ::waitpid(child, nullptr, 0);
}

}  // namespace
}  // namespace tarnwick_vida::storage
