/*
 * Finds the user's home directory and the default configuration file path. Tilde expansion and the
 * XDG lookup both fall back on HomeDir, so a failure to find a home directory ends each of them.
 */
#include "config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace kelmor::config {

base::Result<std::string> HomeDir() {
  // A set but empty HOME falls through to the password database.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the limit is indeterminate, in which case a fixed 16384-byte buffer is
  // used.
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  // getpwuid_r returns 0 with found null when there is no entry, so both the return code and found
  // must be checked.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return std::string(found->pw_dir);
  return base::fail("config: home directory unavailable");
}

base::Result<std::string> ExpandHome(std::string_view path) {
  if (path == "~" || path.starts_with("~/") || path.starts_with("~\\")) {
    std::string home = TRY(HomeDir());
    // substr(1) keeps the separator, so "~/x" becomes home + "/x".
    return home + std::string(path.substr(1));
  }
  return std::string(path);
}

base::Result<std::string> UserConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    if (x[0] != '/') return base::fail("config: path in $XDG_CONFIG_HOME is relative");
    return std::string(x);
  }
  std::string home = TRY(HomeDir());
  return home + "/.config";
}

base::Result<std::string> DefaultPath() {
  std::string dir = TRY(UserConfigDir());
  return dir + "/kelmor/config.toml";
}

}  // namespace kelmor::config
