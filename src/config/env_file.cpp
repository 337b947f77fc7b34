/*
 * Loads NAME=value lines from a file into the process environment. Env reads the file in blocks
 * and keeps an unfinished line in pending until its newline arrives, stripping one trailing '\r'
 * from each line. It then passes every complete line, and a final line that has no newline, to
 * assign, which parses the line and sets the variable. Lines are applied in file order, so
 * variables set before a failing line stay set.
 */
#include "config/env_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/format.hpp"
#include "base/io.hpp"
#include "config/paths.hpp"

namespace kelmor::config {

namespace {

// Longest line accepted, not counting a trailing '\r'; it also bounds how much pending may hold.
constexpr std::size_t kMaxLine = 65536;

std::string_view trimSpace(std::string_view s) {
  auto sp = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

// Strips any run of quote characters at either end without requiring a matching pair, so "abc'
// becomes abc.
std::string_view trimQuotes(std::string_view s) {
  auto q = [](char c) { return c == '"' || c == '\''; };
  while (!s.empty() && q(s.front())) s.remove_prefix(1);
  while (!s.empty() && q(s.back())) s.remove_suffix(1);
  return s;
}

base::Status assign(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return base::ok();
  // Only "export" followed by exactly one space is removed; "export\tX=1" keeps "export\tX" as the
  // name.
  if (line.starts_with("export ")) line.remove_prefix(7);
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return base::fail("config: invalid environment assignment");
  std::string name(trimSpace(line.substr(0, eq)));
  if (name.empty()) return base::fail("config: invalid environment assignment");
  // The value is trimmed first and then loses its quotes, so  "a b"  becomes a b with the inner
  // space kept.
  std::string value(trimQuotes(trimSpace(line.substr(eq + 1))));
  // A variable that already exists wins even if its value is empty, so the file only fills gaps.
  if (std::getenv(name.c_str()) != nullptr) return base::ok();
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return base::fail(base::sysError("setenv", name, errno));
  return base::ok();
}

}  // namespace

base::Status Env(std::string_view path) {
  if (path.empty()) return base::ok();
  std::string p = TRY(ExpandHome(path));
  base::Fd fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(base::sysError("open", p, errno));
  std::string pending;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried rather than reported.
      if (errno == EINTR) continue;
      return base::fail(base::sysError("read", p, errno));
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (line.size() > kMaxLine)
        return base::fail(base::Errorf("config: read environment file %s: line too long", p));
      TRY(assign(line));
    }
    // Drops the lines already handled and keeps the unfinished tail for the next block.
    pending.erase(0, start);
    // A tail without a newline longer than kMaxLine + 1 cannot fit the limit even after a trailing
    // '\r' is removed, so the error is raised without waiting for its newline.
    if (pending.size() > kMaxLine + 1)
      return base::fail(base::Errorf("config: read environment file %s: line too long", p));
  }
  // The last line of a file that does not end in a newline.
  if (!pending.empty()) {
    std::string_view line(pending);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > kMaxLine)
      return base::fail(base::Errorf("config: read environment file %s: line too long", p));
    TRY(assign(line));
  }
  return base::ok();
}

}  // namespace kelmor::config
