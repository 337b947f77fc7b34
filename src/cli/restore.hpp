#pragma once
// Restores of a set's snapshots, and the cancellation of unfinished ones.

#include <string>
#include <vector>

#include "base/error.hpp"
#include "cli/runtime.hpp"

namespace kelmor::cli {

base::Status restoreSet(Runtime& rt, const std::vector<std::string>& args);

}  // namespace kelmor::cli
