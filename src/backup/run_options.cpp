/*
 * Implements the pending-run conflict rule and the spool-size parser declared in the header.
 * conflictsWith compares only the options a caller actually set against the stored request.
 * ParseSpoolSize trims whitespace, tries a unit suffix, and otherwise accepts a plain positive
 * decimal integer.
 */
#include "backup/run_options.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "base/format.hpp"

namespace kelmor::backup {

// Each check fires only for a non-default option: Incremental conflicts with a stored full
// request, and Full conflicts with a stored incremental one.
bool conflictsWith(const RunOptions& o, const RunRequest& r) {
  if (o.Chunked && *o.Chunked != r.Chunked) return true;
  if (o.SpoolMax > 0 && o.SpoolMax != r.SpoolMax) return true;
  if (!o.To.empty() && o.To != r.To) return true;
  if (o.Incremental && !r.Incremental) return true;
  if (o.Full && r.Incremental) return true;
  auto differs = [](const std::string& given, const std::string& stored) {
    return !given.empty() && given != stored;
  };
  if (differs(o.Compression, r.Compression) || differs(o.Class, r.Class) ||
      differs(o.Mode, r.Mode) || differs(o.Prefix, r.Prefix))
    return true;
  if (o.Level > 0 && o.Level != r.Level) return true;
  return false;
}

base::Result<std::int64_t> ParseSpoolSize(std::string_view text) {
  auto bad = [&] { return base::fail(base::Errorf("backup: invalid spool size %q", text)); };
  std::string t(text);
  auto b = t.find_first_not_of(" \t\r\n");
  auto e = t.find_last_not_of(" \t\r\n");
  t = b == std::string::npos ? "" : t.substr(b, e - b + 1);
  // Longer suffixes come first, so "MiB" and "MB" match before "B". For example, "64MiB" gives 64
  // × 1048576 = 67108864 and "1.5G" gives 1500000000.
  static const std::pair<const char*, double> kUnits[] = {
      {"GiB", 1073741824.0}, {"MiB", 1048576.0}, {"KiB", 1024.0}, {"GB", 1e9}, {"MB", 1e6},
      {"KB", 1e3},           {"G", 1e9},         {"M", 1e6},      {"K", 1e3},  {"B", 1}};
  for (const auto& [suffix, mult] : kUnits) {
    if (!t.ends_with(suffix)) continue;
    std::string num = t.substr(0, t.size() - std::strlen(suffix));
    auto nb = num.find_first_not_of(" \t");
    auto ne = num.find_last_not_of(" \t");
    if (nb == std::string::npos) return bad();
    num = num.substr(nb, ne - nb + 1);
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(num.c_str(), &end);
    if (errno || end != num.c_str() + num.size() || !std::isfinite(v)) return bad();
    double product = v * mult;
    // Fractions truncate toward zero: "1.5KB" yields 1500, while "0.5B" fails because its product
    // is below 1.
    if (!(product >= 1) || product >= 4611686018427387904.0) return bad();
    return static_cast<std::int64_t>(product);
  }
  // Without a suffix only digits are accepted, so signs, inner spaces and an empty string all
  // fail.
  if (t.empty() || !std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return bad();
  errno = 0;
  long long v = std::strtoll(t.c_str(), nullptr, 10);
  if (errno || v <= 0) return bad();
  return static_cast<std::int64_t>(v);
}

}  // namespace kelmor::backup
