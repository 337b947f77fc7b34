/*
 * Parses Go-style duration text into nanoseconds by reading number-and-unit pairs left to right
 * and adding each one's value into one unsigned total. Each pair has an optional integer part and
 * an optional fraction, at least one of them non-empty, followed by a unit name from kUnits. All
 * arithmetic is done in 64-bit unsigned values capped at the largest int64 plus one. That one
 * extra lets a negative text reach the most negative int64, while a positive total must stay at or
 * below the largest int64.
 */
#include "config/duration.hpp"

#include <cstdint>
#include <limits>

#include "base/format.hpp"

namespace kelmor::config {

namespace {

// The largest int64 as an unsigned value; kMax + 1 is the magnitude of the most negative int64.
constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

bool isDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xc2\xb5s", 1000},  // U+00B5 micro sign
    {"\xce\xbcs", 1000},                                          // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ULL * 1000000000}, {"h", 3600ULL * 1000000000},
};

}  // namespace

base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto invalid = [&] { return base::fail(base::Errorf("config: invalid duration %q", text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // "0", "+0" and "-0" are the only texts accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part.
    std::uint64_t v = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying so that v * 10 cannot wrap; the add is checked on the next
      // line.
      if (v > (kMax + 1) / 10) return invalid();
      v = v * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (v > kMax + 1) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits beyond what fits only lose precision.
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once a fraction digit no longer fits, the rest are skipped without being counted in
        // scale, so f / scale still equals the digits that were kept.
        if (overflow) continue;
        if (f > kMax / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = f * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMax) {
          overflow = true;
          continue;
        }
        f = next;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // Rejects a bare "." or a fraction with no digits on either side, such as ".s".
    if (!pre && !post) return invalid();
    // Unit.
    std::size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    // A number followed by nothing, as in "10", has no unit and fails here.
    if (k == 0) return invalid();
    std::string_view name = s.substr(0, k);
    s.remove_prefix(k);
    const Unit* unit = nullptr;
    // The unit is every character up to the next digit or '.', and it must match a table entry
    // exactly, so "1ms" takes ms and "1mss" fails.
    for (const auto& u : kUnits)
      if (u.name == name) unit = &u;
    if (!unit) return invalid();
    if (v > (kMax + 1) / unit->ns) return invalid();
    v *= unit->ns;
    if (f > 0) {
      // For "1.5h", v = 1 and f = 5 with scale 10, so v becomes 3600e9 and the fraction adds 5 *
      // 3600e9 / 10 = 1800e9, giving 5400e9 ns.
      v += static_cast<std::uint64_t>(static_cast<double>(f) *
                                      (static_cast<double>(unit->ns) / scale));
      if (v > kMax + 1) return invalid();
    }
    total += v;
    if (total > kMax + 1) return invalid();
  }
  // 0 - total wraps in unsigned arithmetic, and the cast gives -total. A total of kMax + 1 becomes
  // the most negative int64.
  if (neg) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMax) return invalid();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

}  // namespace kelmor::config
