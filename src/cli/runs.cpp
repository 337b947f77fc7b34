#include "cli/runs.hpp"

#include "base/format.hpp"

namespace kelmor::cli {

base::Status runBackup(Runtime&, const std::vector<std::string>&) {
  return base::fail("cli: run is not available in this build yet");
}

base::Status retryPending(Runtime&, const std::vector<std::string>&) {
  return base::fail("cli: retry is not available in this build yet");
}

}  // namespace kelmor::cli
