/*
 * Validates the two protocol version numbers and parses a state version from decimal text. A
 * rejected number is attached to its error as an UnsupportedVersion detail, so callers can still
 * read the value that was found.
 */
#include "model/versions.hpp"

#include <charconv>

#include "base/format.hpp"

namespace kelmor::model {

using base::Errorf;
using base::fail;

// Only 2 and 3 pass; any other value fails, including 0 from a field that was never set.
base::Status StateVersion::Validate() const {
  if (value == 2 || value == 3) return base::ok();
  return fail(base::Error::withDetail(base::Sprintf("model: unsupported state version %d", value),
                                      std::make_shared<UnsupportedVersion>(value)));
}

base::Status DiscoveryVersion::Validate() const {
  if (value == 1) return base::ok();
  return fail(
      base::Error::withDetail(base::Sprintf("model: unsupported discovery version %d", value),
                              std::make_shared<UnsupportedVersion>(value)));
}

// A leading '+' is dropped before the sign test, and a leading '-' is left for from_chars; "+7"
// gives 7, while "", "-" and " 7" fail as invalid syntax.
base::Result<std::int64_t> parseDecimal(std::string_view text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  bool negative = !digits.empty() && digits.front() == '-';
  if (digits.empty() || (negative && digits.size() == 1))
    return fail(Errorf("parsing %q: invalid syntax", text));
  // The scan rejects spaces, dots and letters up front; from_chars would otherwise stop at them
  // and leave text behind.
  for (std::size_t i = negative ? 1 : 0; i < digits.size(); ++i)
    if (digits[i] < '0' || digits[i] > '9') return fail(Errorf("parsing %q: invalid syntax", text));
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // Digits past the int64 range, such as 9223372036854775808, are reported as out of range rather
  // than as bad syntax.
  if (r.ec == std::errc::result_out_of_range)
    return fail(Errorf("parsing %q: value out of range", text));
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size())
    return fail(Errorf("parsing %q: invalid syntax", text));
  return v;
}

base::Result<StateVersion> ParseStateVersion(std::string_view text) {
  auto n = parseDecimal(text);
  // The decimal error is wrapped; a number that parses but is unsupported fails in Validate with
  // its UnsupportedVersion detail.
  if (!n) return fail(Errorf("model: invalid state version %q: %w", text, n.error()));
  StateVersion v{*n};
  TRY(v.Validate());
  return v;
}

}  // namespace kelmor::model
