/*
 * Verifies that every tick of a day's data belongs to one trading date. Each tick's YYYYMMDD date
 * becomes a day number, and evening ticks move to the next day. A tick passes when that session
 * day equals the trading day, or when it is a night-hour tick falling before the trading day and
 * after the previous stored date. check_ticks_belong counts every failing tick, remembers the
 * first, and throws one InvalidInput showing its date and time.
 */
#include "tarnwick_vida/tick_store/tick_sessions.hpp"

#include <cstdio>
#include <optional>

#include "tarnwick_vida/storage/errors.hpp"

namespace tarnwick_vida::ticks {

namespace {

/// Days since 1970-01-01 of a YYYYMMDD date number, or none for a number
/// that is no calendar date.
std::optional<std::int64_t> day_number(std::int64_t date) {
  // Only eight-digit numbers from year 1000 on get past this test.
  if (date < 10000101 || date > 99991231) return std::nullopt;
  const std::int64_t year = date / 10000;
  const std::int64_t month = date / 100 % 100;
  const std::int64_t day = date % 100;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // February gains a day only in leap years, so 20240229 is a date and 20230229 is not.
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) {
    return std::nullopt;
  }
  // Days from civil (proleptic Gregorian), after H. Hinnant.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = y / 400;
  const std::int64_t of_era = y - era * 400;
  // Days counted from March 1, so January 2 gives (153 × 10 + 2) / 5 + 2 - 1 = 307.
  const std::int64_t of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t of_cycle = of_era * 365 + of_era / 4 - of_era / 100 + of_year;
  // The subtraction makes 19700101 map to day 0.
  return era * 146097 + of_cycle - 719468;
}

bool belongs(std::int64_t date, std::int64_t time, std::int64_t trading_day,
             std::optional<std::int64_t> previous) {
  const std::optional<std::int64_t> day = day_number(date);
  // Times are HHMMSSmmm, so 240000000 is 24:00:00.000 and the hour is time / 10000000, e.g.
  // 213000000 gives 21.
  if (!day || time < 0 || time >= 240000000) return false;
  const std::int64_t hour = time / 10000000;
  // An evening's ticks open the next day's session.
  const std::int64_t session = *day + (hour >= kNightStartsHour ? 1 : 0);
  if (session == trading_day) return true;
  const bool night = hour >= kNightStartsHour || hour < kNightEndsHour;
  // With Friday stored before a Monday trading date, Friday 21:00 and Saturday 01:00 both give
  // session Saturday, which lies between them and passes; a daytime tick on any other date fails.
  return night && session < trading_day && (!previous || session > *previous);
}

// Milliseconds are dropped, and the tick's raw numbers are printed even when they are no valid
// date.
std::string shown(std::int64_t date, std::int64_t time) {
  char text[64];
  std::snprintf(text, sizeof(text), "%04lld-%02lld-%02lld %02lld:%02lld:%02lld",
                static_cast<long long>(date / 10000), static_cast<long long>(date / 100 % 100),
                static_cast<long long>(date % 100), static_cast<long long>(time / 10000000),
                static_cast<long long>(time / 100000 % 100), static_cast<long long>(time / 1000 % 100));
  return text;
}

}  // namespace

void check_ticks_belong(const std::int64_t* dates, const std::int64_t* times, std::size_t rows,
                        std::int64_t trading_date, std::int64_t previous_date, const std::string& context) {
  const std::optional<std::int64_t> trading_day = day_number(trading_date);
  if (!trading_day) {
    throw storage::InvalidInput(context + ": " + std::to_string(trading_date) + " is not a trading date");
  }
  // A zero previous_date, or one that is no calendar date, leaves night ticks with no lower bound.
  const std::optional<std::int64_t> previous = previous_date != 0 ? day_number(previous_date) : std::nullopt;
  std::size_t outside = 0;
  std::size_t first = 0;
  for (std::size_t i = 0; i < rows; ++i) {
    if (belongs(dates[i], times[i], *trading_day, previous)) continue;
    if (outside++ == 0) first = i;
  }
  if (outside == 0) return;
  throw storage::InvalidInput(context + ": " + std::to_string(outside) + " of " + std::to_string(rows) +
                              " ticks belong to another date than " + std::to_string(trading_date) +
                              ", the first (tick " + std::to_string(first) + ") at " +
                              shown(dates[first], times[first]) +
                              "; a trading date holds its day session and the night session that opens it, "
                              "so the day was not stored");
}

}  // namespace tarnwick_vida::ticks
