#pragma once
// Small value types shared by the records: the status of a snapshot or stored copy,
// and the two protocol version numbers with their validation.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::model {

// The state of a snapshot or of a stored copy. Any text read from a record is kept
// as it is, so records written by newer programs survive a rewrite.
struct Status {
  std::string text;
  const std::string& String() const { return text; }
  bool empty() const { return text.empty(); }
  bool operator==(const Status&) const = default;
};

inline const Status StatusRunning{"RUNNING"};
inline const Status StatusCompleted{"COMPLETED"};

// Version of the catalog state protocol (meta key "state_protocol").
struct StateVersion {
  std::int64_t value = 0;
  std::string String() const { return std::to_string(value); }
  // 2 and 3 are supported.
  base::Status Validate() const;
  auto operator<=>(const StateVersion&) const = default;
};

// Version of a discovery locator; only 1 exists.
struct DiscoveryVersion {
  std::int64_t value = 0;
  std::string String() const { return std::to_string(value); }
  base::Status Validate() const;
  auto operator<=>(const DiscoveryVersion&) const = default;
};

// Carried by the unsupported-version errors, so callers still see the number read.
struct UnsupportedVersion : base::ErrorDetail {
  explicit UnsupportedVersion(std::int64_t v) : value(v) {}
  std::int64_t value;
};

// Parses the decimal text of a state version and validates it; an unsupported number
// is still reported through UnsupportedVersion on the error (asError).
base::Result<StateVersion> ParseStateVersion(std::string_view text);

// A signed decimal 64-bit integer (optional sign, digits only).
base::Result<std::int64_t> parseDecimal(std::string_view text);

}  // namespace kelmor::model
