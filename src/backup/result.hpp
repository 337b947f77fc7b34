#pragma once
// Set conditions as a command leaves them: the operation-result file
// "operation-result.json" that each changing command writes or removes.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/time.hpp"

namespace kelmor::backup {

// The state words of a set's condition.
using SetState = std::string;
inline constexpr std::string_view kStateNew = "NEW";
inline constexpr std::string_view kStateLocal = "LOCAL";
inline constexpr std::string_view kStateStale = "STALE";
inline constexpr std::string_view kStatePaused = "PAUSED";
inline constexpr std::string_view kStateSynced = "SYNCED";
inline constexpr std::string_view kStateFailed = "FAILED";
inline constexpr std::string_view kStateLocked = "LOCKED";
inline constexpr std::string_view kStateRunning = "RUNNING";
inline constexpr std::string_view kStateWaiting = "WAITING";
inline constexpr std::string_view kStateConflict = "CONFLICT";
inline constexpr std::string_view kStatePublishing = "PUBLISHING";
// Derived only, never saved.
inline constexpr std::string_view kStateTrash = "TRASH";
inline constexpr std::string_view kStateDeleting = "DELETING";

// One of the states a saved result may hold; otherwise "backup: unknown set state %q".
base::Result<SetState> ParseSetState(std::string_view text);

// A set's condition: a state word, why, the command to run next, and the operation.
struct Condition {
  SetState State;
  std::string Reason;
  std::string Action;
  std::string Operation;
  bool operator==(const Condition&) const = default;
};
base::json::Value toJson(const Condition& c);

// The content of "operation-result.json".
struct OperationResult {
  Condition Result;
  base::Time At;
};
inline constexpr std::int64_t kOperationResultVersion = 1;
base::json::Value toJson(const OperationResult& r);
// Version 1 with a known state; anything else is an error.
base::Result<OperationResult> decodeOperationResult(std::string_view text);
// The saved result in a set directory; nullopt when there is none.
base::Result<std::optional<OperationResult>> ReadOperationResult(const std::string& directory);

// Empty text gives no time; otherwise RFC 3339 ("backup: date must use RFC3339"), in UTC.
base::Result<std::optional<base::Time>> ParseDate(std::string_view text);

}  // namespace kelmor::backup
