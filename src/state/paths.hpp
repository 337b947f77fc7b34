#pragma once
// Where the state directory lives.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::state {

enum class Platform { Linux, Windows, MacOS };

using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The default state directory of a platform: its per-user data directory joined with
// "kelmor" and "state" (Linux: $XDG_DATA_HOME when absolute, else HOME/.local/share).
std::string statePath(Platform platform, std::string_view home, const EnvLookup& lookup);

// The default state directory of this computer.
base::Result<std::string> DefaultStatePath();
// Where earlier versions kept the state: the user's configuration directory joined with
// "kelmor" and "state-v2".
base::Result<std::string> LegacyStatePath();

}  // namespace kelmor::state
