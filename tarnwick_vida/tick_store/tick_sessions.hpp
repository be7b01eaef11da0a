// Which trading date a tick belongs to: the day session of that date, or the
// night session that opens it, which starts in the evening after the previous
// trading date (a weekend or holiday may lie between). A tick day is one
// trading date's dataset, so a tick of another date has no place in it.
// verify applies the same rule to stored days.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick_vida::ticks {

/// Night sessions start at this hour, the evening before their trading date...
constexpr std::int64_t kNightStartsHour = 18;
/// ...and those that run past midnight end before this one.
constexpr std::int64_t kNightEndsHour = 6;

/// Throws InvalidInput naming `context` unless every tick, given by its date
/// (YYYYMMDD) and time (HHMMSSmmm), belongs to `trading_date`. `previous_date`
/// is the trading date stored before it, 0 for none.
void check_ticks_belong(const std::int64_t* dates, const std::int64_t* times, std::size_t rows,
                        std::int64_t trading_date, std::int64_t previous_date, const std::string& context);

}  // namespace tarnwick_vida::ticks
