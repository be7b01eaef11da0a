/*
 * Exercises check_ticks_belong, which takes parallel date and time arrays with a count, a trading
 * date, the previous trading date and a label, and throws storage::InvalidInput when any tick
 * falls outside that trading date. The first test walks single ticks through a table of boundary
 * cases; the second checks the wording of the error and that a bad trading date is rejected even
 * with no ticks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarnwick_vida/storage/errors.hpp"
#include "tarnwick_vida/tick_store/tick_sessions.hpp"

namespace tarnwick_vida::ticks {
namespace {

// Dates are YYYYMMDD and times are HHMMSS followed by milliseconds, so 93003000 is 09:30:03.000.
struct Tick {
  std::int64_t date;
  std::int64_t time;
};

// Only InvalidInput counts as rejection; any other exception escapes and fails the test.
bool accepted(const Tick& tick, std::int64_t trading_date, std::int64_t previous) {
  try {
    check_ticks_belong(&tick.date, &tick.time, 1, trading_date, previous, "IF2412 20241202");
    return true;
  } catch (const storage::InvalidInput&) {
    return false;
  }
}

TEST(TickSessions, ATradingDateHoldsItsDaySessionAndTheNightThatOpensIt) {
  struct Case {
    Tick tick;
    std::int64_t trading_date;
    std::int64_t previous;
    // The expected verdict, with why printed when it is wrong.
    bool belongs;
    const char* why;
  };
  // Monday 2 December 2024 follows Friday 29 November.
  for (const Case& c : std::vector<Case>{
           {{20241202, 93003000}, 20241202, 20241129, true, "its day session"},
           {{20241202, 150000000}, 20241202, 20241129, true, "the close"},
           {{20241129, 210000000}, 20241202, 20241129, true, "Friday's night session opens Monday"},
           {{20241130, 23000000}, 20241202, 20241129, true, "past midnight into Saturday"},
           {{20241129, 205900000}, 20241202, 20241129, true, "the night's opening auction"},
           {{20241128, 210000000}, 20241202, 20241129, false, "Thursday's night opens Friday"},
           {{20241129, 93000000}, 20241202, 20241129, false, "Friday's day session"},
           {{20241202, 210000000}, 20241202, 20241129, false, "Monday evening opens Tuesday"},
           {{20241203, 93000000}, 20241202, 20241129, false, "the next day"},
           {{20241201, 120000000}, 20241202, 20241129, false, "Sunday noon"},
           {{20241128, 210000000}, 20241202, 0, true, "no date stored before: any night before it"},
           {{20241202, 240000000}, 20241202, 20241129, false, "no time of day"},
           {{20241302, 93000000}, 20241202, 20241129, false, "no date"},
           {{20240229, 93000000}, 20240229, 20240228, true, "a leap day"},
           {{20231231, 210000000}, 20240102, 20231229, true, "over the new year"},
       }) {
    EXPECT_EQ(accepted(c.tick, c.trading_date, c.previous), c.belongs) << c.why;
  }
}

TEST(TickSessions, TheErrorNamesTheInstrumentTheCountAndTheFirstTick) {
  // Indices 2 and 3 are dated the next day, giving "2 of 4" and zero-based "tick 2" at 09:30:06 in
  // the message.
  const std::vector<std::int64_t> dates = {20241202, 20241202, 20241203, 20241203};
  const std::vector<std::int64_t> times = {93000000, 93003000, 93006000, 93009000};
  try {
    check_ticks_belong(dates.data(), times.data(), dates.size(), 20241202, 20241129, "IF2412 20241202");
    FAIL() << "accepted";
  } catch (const storage::InvalidInput& error) {
    EXPECT_EQ(
        std::string(error.what()),
        "IF2412 20241202: 2 of 4 ticks belong to another date than 20241202, the first (tick 2) at "
        "2024-12-03 09:30:06; a trading date holds its day session and the night session that opens it, "
        "so the day was not stored");
  }
  // The count is zero, yet the call still throws, because 20241232 is no valid date.
  EXPECT_THROW(check_ticks_belong(dates.data(), times.data(), 0, 20241232, 0, "X"), storage::InvalidInput);
}

}  // namespace
}  // namespace tarnwick_vida::ticks
