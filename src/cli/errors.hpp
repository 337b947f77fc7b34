#pragma once
// Error types of the command line and the sentinels it classifies exit codes by.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::cli {

// Sentinels owned by lower modules (backup service, registry, database layer). They are
// defined here until those modules exist; then each becomes a reference to the real one.
extern const base::Error ErrCatalogConflict;       // "backup: catalog conflict"
extern const base::Error ErrOperationPending;      // "backup: operation pending"
extern const base::Error ErrConfirmationRequired;  // "backup: explicit confirmation required"
extern const base::Error ErrNoRows;                // the database layer's no-rows error
extern const base::Error ErrAmbiguousSetName;      // the registry's ambiguous-name error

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
