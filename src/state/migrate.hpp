#pragma once
// Moving state from the legacy location to the current one, surviving interruption.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelmor::state {

extern const base::Error ErrNoLegacyState;  // "state: no legacy state needs migration"

// Moves the state directory `source` to `target` (clean absolute paths, neither inside
// the other) under the target's exclusive lock. The source is copied into a backup
// first, renamed to target + ".migrating", its catalogs' local paths rewritten, then
// renamed to target. An earlier interrupted migration is rolled back first. Fails
// with ErrNoLegacyState when the source holds nothing worth moving.
base::Status Migrate(const base::Context& ctx, const std::string& source, const std::string& target);

// Puts an interrupted migration at `moving` back at `source`, databases restored from
// the backup copies.
base::Status recoverMigration(const base::Context& ctx, const std::string& moving,
                              const std::string& source, const std::string& target);

// The command `kelmor state migrate`: source is the legacy directory, destination the
// configured directory (`--state-dir` / `[catalog] directory`, "~" expanded) or the
// default. On success (also when nothing needed moving) `path` is the destination and
// `text` the line to show.
struct MigrateOutcome {
  std::string path;
  std::string text;
};
base::Result<MigrateOutcome> RunMigrate(const base::Context& ctx, std::string_view configuredDirectory);

}  // namespace kelmor::state
