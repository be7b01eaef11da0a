// A column of numbers borrowed from the caller for the length of one call.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>

namespace tarnwick_vida::storage {

/// A contiguous column of float64 or int64 values. It never owns its data.
struct Column {
  enum class Kind { float64, int64 };

  Kind kind = Kind::float64;
  const void* data = nullptr;
  std::size_t length = 0;
  std::string name;

  static Column of(const double* values, std::size_t length, std::string name) {
    return Column{Kind::float64, values, length, std::move(name)};
  }
  static Column of(const std::int64_t* values, std::size_t length, std::string name) {
    return Column{Kind::int64, values, length, std::move(name)};
  }

  double as_double(std::size_t row) const {
    return kind == Kind::float64 ? static_cast<const double*>(data)[row]
                                 : static_cast<double>(static_cast<const std::int64_t*>(data)[row]);
  }

  /// The value converted to an integer field the way a record type converts
  /// it: a fraction is truncated toward zero. Returns false when the value
  /// cannot fill a field of [low, high]: NaN, infinite, or out of range.
  bool as_integer(std::size_t row, std::int64_t low, std::int64_t high, std::int64_t& out) const {
    if (kind == Kind::int64) {
      out = static_cast<const std::int64_t*>(data)[row];
      return out >= low && out <= high;
    }
    const double value = static_cast<const double*>(data)[row];
    if (!std::isfinite(value)) return false;
    const double truncated = std::trunc(value);
    // 2^63 is exact as a double; anything from it up does not fit an int64.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    if (truncated < -kTwoTo63 || truncated >= kTwoTo63) return false;
    out = static_cast<std::int64_t>(truncated);
    return out >= low && out <= high;
  }
};

/// Returns the first row whose timestamp is not after the previous one, or
/// `count` when they strictly ascend.
inline std::size_t first_unordered_timestamp(const std::int64_t* timestamps, std::size_t count) {
  for (std::size_t row = 1; row < count; ++row) {
    if (timestamps[row] <= timestamps[row - 1]) return row;
  }
  return count;
}

}  // namespace tarnwick_vida::storage
