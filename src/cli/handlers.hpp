#pragma once
// Where the command table finds each command's handler.

#include <string_view>

#include "cli/commands.hpp"

namespace kelmor::cli {

// The handler of a command, or an empty one when this build has none for it yet.
Handler handlerFor(std::string_view command);

}  // namespace kelmor::cli
