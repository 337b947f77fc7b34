#include "cli/handlers.hpp"

#include <map>

#include "cli/local.hpp"
#include "cli/restore.hpp"
#include "cli/runs.hpp"
#include "cli/sets.hpp"
#include "cli/state_commands.hpp"

namespace kelmor::cli {

// Each command family registers its handler here as its module is built; a command
// without one fails with "cli: <command> is not available in this build yet".
// help and version never get one: Execute answers them before any set-up.
Handler handlerFor(std::string_view command) {
  static const std::map<std::string_view, Handler, std::less<>> table = {
      {"create", createSet},
      {"configure", configureSet},
      {"list", listSets},
      {"state", migrateState},
      {"archive", localArchive},
      {"decrypt", decrypt},
      {"extract", extract},
      {"upload", upload},
      {"download", download},
      {"check", check},
      {"run", runBackup},
      {"retry", retryPending},
      {"restore", restoreSet},
  };
  auto it = table.find(command);
  return it == table.end() ? Handler{} : it->second;
}

}  // namespace kelmor::cli
