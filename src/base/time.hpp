#pragma once
// Wall-clock instants in UTC with nanosecond precision, and their RFC 3339 form.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::base {

struct Time {
  // Seconds since 1970-01-01T00:00:00Z and nanoseconds within the second.
  std::int64_t sec = kZeroSec;
  std::int32_t nsec = 0;

  // 0001-01-01T00:00:00Z, the zero time.
  static constexpr std::int64_t kZeroSec = -62135596800LL;

  static Time now();
  static Time fromUnixNanos(std::int64_t ns);
  bool isZero() const { return sec == kZeroSec && nsec == 0; }
  std::int64_t unixNanos() const { return sec * 1000000000LL + nsec; }
  auto operator<=>(const Time&) const = default;
};

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatRFC3339(const Time& t);
// Accepts RFC 3339 with any offset and fraction.
Result<Time> parseRFC3339(std::string_view s);
// Civil date helpers.
void civilFromDays(std::int64_t days, int& y, unsigned& m, unsigned& d);
std::int64_t daysFromCivil(int y, unsigned m, unsigned d);

}  // namespace kelmor::base
