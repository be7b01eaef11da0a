// Shared fixtures of the core tests: a scratch directory and small bar sets.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tarnwick_vida/minbar_store/record_layouts.hpp"

namespace tarnwick_vida::testing {

/// A fresh directory per test, removed afterwards.
class ScratchDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarnwick_vida_test_XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }
  std::string path(const std::string& name) const {
    return (std::filesystem::path(directory_) / name).string();
  }

  std::string directory_;
};

/// `days` trading days of `per_day` equity bars each, from date 20240102.
inline std::vector<minbar::EquityBar> equity_bars(int days, int per_day, int first_day = 0) {
  std::vector<minbar::EquityBar> bars;
  for (int day = first_day; day < first_day + days; ++day) {
    for (int minute = 0; minute < per_day; ++minute) {
      minbar::EquityBar bar{};
      bar.datetime = (20240102LL + day) * 1000000000LL + 93100000LL + minute * 100000LL;
      bar.open = 10.0 + day + minute * 0.01;
      bar.high = bar.open + 0.05;
      bar.low = bar.open - 0.05;
      bar.close = bar.open + 0.01;
      bar.volume = 100.0 * (minute + 1);
      bar.total_turnover = bar.volume * bar.close;
      bars.push_back(bar);
    }
  }
  return bars;
}

inline std::int32_t date_of(const minbar::EquityBar& bar) {
  return static_cast<std::int32_t>(bar.datetime / 1000000000LL);
}

}  // namespace tarnwick_vida::testing
