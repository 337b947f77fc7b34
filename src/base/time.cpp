/*
 * Converts between Time, which is seconds and nanoseconds since the Unix epoch, and RFC 3339 text,
 * using proleptic Gregorian day counts for the calendar part. Formatting always writes UTC with a
 * Z suffix. Parsing accepts any offset and folds it into the seconds.
 */
#include "base/time.hpp"

#include <chrono>
#include <cstdio>

#include "base/format.hpp"

namespace kelmor::base {

Time Time::now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return fromUnixNanos(ns);
}

Time Time::fromUnixNanos(std::int64_t ns) {
  Time t;
  t.sec = ns / 1000000000LL;
  std::int64_t rem = ns % 1000000000LL;
  // Division truncates toward zero, so a negative remainder is brought into range by borrowing a
  // second: -1 ns gives sec -1 and nsec 999999999.
  if (rem < 0) rem += 1000000000LL, t.sec -= 1;
  t.nsec = static_cast<std::int32_t>(rem);
  return t;
}

// Howard Hinnant's days-from-civil algorithms.
std::int64_t daysFromCivil(int y, unsigned m, unsigned d) {
  // Years are counted from March so the leap day falls at the end of the year, and 400-year eras
  // then repeat exactly. Traced: 1970-01-01 gives y 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4*146097+135080-719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

void civilFromDays(std::int64_t z, int& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = static_cast<int>(yy + (m <= 2));
}

std::string formatRFC3339(const Time& t) {
  std::int64_t days = t.sec / 86400;
  std::int64_t secs = t.sec % 86400;
  // The same borrow applies here: sec -1 lands on day -1 at 23:59:59.
  if (secs < 0) secs += 86400, days -= 1;
  int y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", y, m, d,
                static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60),
                static_cast<int>(secs % 60));
  std::string out = buf;
  if (t.nsec != 0) {
    std::snprintf(buf, sizeof buf, ".%09d", t.nsec);
    std::string frac = buf;
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

Result<Time> parseRFC3339(std::string_view s) {
  auto bad = [&] { return fail(Errorf("parsing time %q: invalid RFC 3339 time", s)); };
  auto num = [&](std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The date and time take a fixed 19 characters, and a zone needs at least one more. The size
  // check comes before s[4] and every later index.
  if (!num(0, 4, y) || s.size() < 20 || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se))
    return bad();
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  std::size_t i = 19;
  std::int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Only the first nine fraction digits count; extra digits are read and dropped. Fewer digits
      // are scaled up, so .5 gives 500000000.
      if (digits < 9) nsec = nsec * 10 + (s[i] - '0');
      ++digits, ++i;
    }
    if (digits == 0) return bad();
    for (int k = digits; k < 9; ++k) nsec *= 10;
  }
  std::int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, om))
      return bad();
    // The offset is subtracted below, so 10:00:00+02:00 becomes 08:00:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  Time t;
  t.sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 +
          h * 3600 + mi * 60 + se - offset;
  t.nsec = nsec;
  return t;
}

}  // namespace kelmor::base
