#pragma once
// What one run asks for, as the run command (or a resumed run) builds it, and the rule
// that decides whether new options fit a run that is already pending.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/pending.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"

namespace kelmor::backup {

// Asks the user a yes/no question; an error refuses.
using ConfirmFunc = std::function<base::Status(const base::Context&, const std::string&)>;

struct RunOptions {
  std::vector<std::string> To;  // remote identifiers; empty: the set's destinations
  bool Incremental = false;
  bool Full = false;
  bool KeepArchive = false;
  std::optional<bool> Chunked;  // present only when --chunked was given
  std::int64_t SpoolMax = 0;    // 0: the set's value
  bool AutoCleanup = false;     // set only by a restarted run
  std::string Output;
  std::string Compression;
  std::string Class;
  std::string Mode;
  std::string Prefix;
  std::int64_t Level = 0;       // <= 0: the set's level
  base::SecretBuffer Password;  // empty when resuming a complete archive
  ConfirmFunc Confirm;
};

// Whether options given now disagree with the stored request of a pending run. Options
// left at their defaults never conflict.
bool conflictsWith(const RunOptions& options, const RunRequest& request);

// The smallest chunk spool allowance.
inline constexpr std::int64_t kMinSpoolMax = 2LL * 1024 * 1024;

// A spool size such as "64MiB", "1.5G" or "3000000".
base::Result<std::int64_t> ParseSpoolSize(std::string_view text);

}  // namespace kelmor::backup
