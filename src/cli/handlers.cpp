#include "cli/handlers.hpp"

namespace kelmor::cli {

// Each command family registers its handler here as its module is built; a command
// without one fails with "cli: <command> is not available in this build yet".
// help and version never get one: Execute answers them before any set-up.
Handler handlerFor(std::string_view command) {
  (void)command;
  return {};
}

}  // namespace kelmor::cli
