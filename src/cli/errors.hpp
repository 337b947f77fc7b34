#pragma once
// Error types of the command line and the sentinels it classifies exit codes by.

#include <string>
#include <string_view>

#include "backup/errors.hpp"
#include "base/error.hpp"
#include "repository/registry.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::cli {

// Sentinels of lower modules that decide exit codes and JSON error codes.
using backup::ErrCatalogConflict;       // "backup: catalog conflict"
using backup::ErrConfirmationRequired;  // "backup: explicit confirmation required"
using backup::ErrOperationPending;      // "backup: operation pending"
using repository::ErrAmbiguousSetName;  // the registry's ambiguous set name
using repository::ErrNoRows;            // the database layer's no-rows error

// A command that already reported per-item failures; its exit code is its cause's.
struct ReportedCommandError : base::ErrorDetail {
  std::string command;
  base::Error cause;
};
base::Error reportedCommandError(std::string command, const base::Error& cause);

// Opening a set by name found none, or more than one.
struct SetLookupError : base::ErrorDetail {
  std::string name;
  base::Error cause;
};
// Turns a missing set and an ambiguous name into their messages; other errors pass.
base::Error setError(std::string_view name, const base::Error& err);

// A command whose handler this build does not have yet. Not a usage error: exit code 1.
struct UnavailableCommandError : base::ErrorDetail {
  std::string command;
};
base::Error unavailableCommand(std::string_view command);

}  // namespace kelmor::cli
