#include "cli/restore.hpp"

namespace kelmor::cli {

base::Status restoreSet(Runtime&, const std::vector<std::string>&) {
  return base::fail("cli: restore is not available in this build yet");
}

}  // namespace kelmor::cli
