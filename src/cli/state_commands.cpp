/*
 * Handles the state migrate subcommand: it accepts exactly the single argument "migrate", migrates
 * the configured catalog directory and reports the migrated path and text as the completion.
 */
#include "cli/state_commands.hpp"

#include "state/migrate.hpp"

namespace kelmor::cli {

base::Status migrateState(Runtime& rt, const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "migrate") return base::fail("cli: use kelmor state migrate");
  state::MigrateOutcome done = TRY(state::RunMigrate(rt.ctx, rt.config.catalog.directory));
  return rt.completed(done.path, "", done.text);
}

}  // namespace kelmor::cli
