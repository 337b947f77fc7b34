/*
 * Computes where the state directory lives. statePath builds a platform's default from a home
 * directory and an injectable environment lookup. DefaultStatePath applies it with the process
 * environment, and LegacyStatePath places the old directory under the user configuration
 * directory.
 */
#include "state/paths.hpp"

#include <cstdlib>

#include "config/paths.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::state {

using base::Result;

namespace {

// True for a drive root such as "C:\" or "C:/", or a UNC prefix "\\"; any other LOCALAPPDATA falls
// back to the home directory.
bool windowsAbsolute(std::string_view p) {
  return (p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
          (p[2] == '\\' || p[2] == '/')) ||
         p.starts_with("\\\\");
}

std::string windowsJoin(std::string base, std::string_view more) {
  if (!base.empty() && base.back() != '\\' && base.back() != '/') base += '\\';
  return base + std::string(more);
}

}  // namespace

std::string statePath(Platform platform, std::string_view home, const EnvLookup& lookup) {
  switch (platform) {
    case Platform::Windows: {
      std::string base;
      if (auto v = lookup("LOCALAPPDATA"); v && windowsAbsolute(*v)) {
        base = *v;
      } else {
        base = windowsJoin(windowsJoin(std::string(home), "AppData"), "Local");
      }
      return windowsJoin(windowsJoin(base, "kelmor"), "state");
    }
    case Platform::MacOS:
      return fsutil::joinPath(fsutil::joinPath(home, "Library/Application Support"), "kelmor/state");
    case Platform::Linux:
    default: {
      std::string base;
      // A relative XDG_DATA_HOME is ignored, and an absolute one is cleaned before use.
      if (auto v = lookup("XDG_DATA_HOME"); v && fsutil::isAbsolute(*v)) {
        base = fsutil::cleanPath(*v);
      } else {
        base = fsutil::joinPath(home, ".local/share");
      }
      return fsutil::joinPath(base, "kelmor/state");
    }
  }
}

Result<std::string> DefaultStatePath() {
  std::string home = TRY(config::HomeDir());
  // Always uses the Linux rules, whatever the host.
  return statePath(Platform::Linux, home, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  });
}

Result<std::string> LegacyStatePath() {
  std::string dir = TRY(config::UserConfigDir());
  return fsutil::joinPath(dir, "kelmor/state-v2");
}

}  // namespace kelmor::state
