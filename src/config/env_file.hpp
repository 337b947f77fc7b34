#pragma once
// The environment file of --env: NAME=value lines loaded into the process
// environment, never replacing a variable that is already set.

#include <string_view>

#include "base/error.hpp"

namespace kelmor::config {

// Empty path: nothing. Blank lines and # comments are skipped, "export " is allowed,
// values lose surrounding quotes. A malformed line stops the load with
// "config: invalid environment assignment"; earlier lines stay set.
base::Status Env(std::string_view path);

}  // namespace kelmor::config
