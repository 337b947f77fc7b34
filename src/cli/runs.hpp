#pragma once
// Backup runs: run, and retry of whatever a set has pending.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace kelmor::cli {

base::Status runBackup(Runtime& rt, const std::vector<std::string>& args);
base::Status retryPending(Runtime& rt, const std::vector<std::string>& args);

}  // namespace kelmor::cli
