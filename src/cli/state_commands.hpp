#pragma once
// kelmor state migrate.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace kelmor::cli {

base::Status migrateState(Runtime& rt, const std::vector<std::string>& args);

}  // namespace kelmor::cli
