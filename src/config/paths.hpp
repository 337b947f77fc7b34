#pragma once
// The user's home and configuration directories.

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelmor::config {

// $HOME, else the password database entry of the current user.
base::Result<std::string> HomeDir();
// "~" alone, or "~/" / "~\" at the start, becomes the home directory; other paths
// are returned unchanged.
base::Result<std::string> ExpandHome(std::string_view path);
// $XDG_CONFIG_HOME (which must be absolute), else ~/.config.
base::Result<std::string> UserConfigDir();
// The configuration directory joined with "kelmor" and "config.toml".
base::Result<std::string> DefaultPath();

}  // namespace kelmor::config
