/*
 * Validates and normalizes slash-separated member names by lexical rules alone. cleanName
 * collapses empty, "." and ".." components, and SafeName builds on it to reject names that are
 * absolute, malformed or climb above their root. checkSymlink resolves a link's target against the
 * link's directory and passes the result through SafeName. Within tests containment after
 * cleaning, and Stem derives a wrapper name from an archive file name.
 */
#include "archive/names.hpp"

#include <vector>

#include "base/format.hpp"

namespace kelmor::archive {

namespace {

bool validUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 1;
    // A negative code point from decodeUtf8 marks an invalid sequence; len gives the bytes to step
    // over.
    if (base::decodeUtf8(s, i, len) < 0) return false;
    i += len;
  }
  return true;
}

bool hasForbidden(std::string_view s) {
  // The explicit length keeps the NUL in the set, since a view built from the literal alone would
  // stop before it.
  return s.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos;
}

std::string dirOf(std::string_view p) {
  auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanName(p.substr(0, slash));
}

}  // namespace

std::string cleanName(std::string_view name) {
  bool rooted = !name.empty() && name.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  // Using <= lets the final component be processed. ".." pops the last real component, is dropped
  // at the root and is kept when it leads a relative path, so "a/../../b" becomes "../b" and
  // "/../x" becomes "/x".
  while (i <= name.size()) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    std::string_view c = name.substr(i, j - i);
    i = j + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
      continue;
    }
    parts.push_back(c);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += "/";
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

base::Result<std::string> SafeName(std::string_view name) {
  // The leading slash is checked on the raw name because cleaning preserves it.
  if (!validUtf8(name) || hasForbidden(name) || name.starts_with("/"))
    return base::fail(base::Errorf("archive: unsafe member %q", name));
  std::string clean = cleanName(name);
  // After cleaning, any climb shows as a leading "..", so "a/../.." yields ".." and is rejected.
  if (clean == "." || clean == ".." || clean.starts_with("../"))
    return base::fail(base::Errorf("archive: unsafe member %q", name));
  return clean;
}

base::Status checkSymlink(std::string_view link, std::string_view target) {
  if (target.empty() || !validUtf8(target) || target.starts_with("/") || hasForbidden(target))
    return base::fail(base::Errorf("archive: unsafe symlink %s", link));
  // For link "a/b" and target "../../c" the join is "a/../../c", which cleans to "../c" and is
  // rejected. A result of "." means the tree root itself.
  std::string joined = cleanName(dirOf(link) + "/" + std::string(target));
  if (joined == ".") return base::ok();
  auto safe = SafeName(joined);
  if (!safe) return base::fail(base::Errorf("archive: unsafe symlink %s: %w", link, safe.error()));
  return base::ok();
}

bool Within(std::string_view path, std::string_view base) {
  std::string p = cleanName(path), b = cleanName(base);
  if (p.empty() || b.empty() || p.front() != b.front()) return false;
  if (p == b) return true;
  if (b == "/") return p.front() == '/';
  // The slash check after the prefix keeps "/ab" from counting as below "/a".
  return p.size() > b.size() && p.compare(0, b.size(), b) == 0 && p[b.size()] == '/';
}

std::string Stem(std::string_view fileName) {
  auto sep = fileName.find_last_of("/\\");
  std::string_view base = sep == std::string_view::npos ? fileName : fileName.substr(sep + 1);
  for (std::string_view suffix :
       {".tar.xz.gpg", ".tar.bz2.gpg", ".tar.gz.gpg", ".tar.xz", ".tar.bz2", ".tar.gz"}) {
    if (base.ends_with(suffix)) return std::string(base.substr(0, base.size() - suffix.size()));
  }
  // Otherwise only the last extension is dropped, so a name like ".hidden" yields an empty stem.
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::string(base);
  return std::string(base.substr(0, dot));
}

}  // namespace kelmor::archive
