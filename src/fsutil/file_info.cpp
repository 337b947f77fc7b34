/*
 * Builds FileInfo values from struct stat. Error messages for path operations carry ErrNotExist or
 * ErrExist as causes, so callers test them with isNotExist and isExist rather than errno. Lexical
 * path helpers clean, join and split paths and test containment using only the string. Thin
 * wrappers cover lstat, stat and fstat, home-directory lookup and "~" expansion, a readability
 * probe and a directory fsync.
 */
#include "fsutil/file_info.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "base/format.hpp"
#include "base/io.hpp"

namespace kelmor::fsutil {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

const Error ErrNotExist = Error::sentinel("file does not exist");
const Error ErrExist = Error::sentinel("file already exists");

// Device and inode, e.g. "2049:12"; hard links to one object give equal strings.
std::string FileInfo::identity() const { return std::to_string(dev) + ":" + std::to_string(ino); }

FileInfo fileInfoFromStat(const struct stat& st, std::string name) {
  FileInfo fi;
  fi.name = std::move(name);
  fi.mode = st.st_mode;
  fi.size = st.st_size;
  // Nanoseconds are below one billion, so narrowing them to 32 bits keeps the value.
  fi.modTime = base::Time{st.st_mtim.tv_sec, static_cast<std::int32_t>(st.st_mtim.tv_nsec)};
  fi.accessTime = base::Time{st.st_atim.tv_sec, static_cast<std::int32_t>(st.st_atim.tv_nsec)};
  fi.uid = st.st_uid;
  fi.gid = st.st_gid;
  fi.dev = st.st_dev;
  fi.ino = st.st_ino;
  fi.nlink = st.st_nlink;
  return fi;
}

// Produces "op path: text", or "op: text" when path is empty. ENOENT and EEXIST carry their
// sentinel as the cause.
Error pathError(std::string_view op, std::string_view path, int err) {
  std::string msg = std::string(op);
  if (!path.empty()) msg += " " + std::string(path);
  msg += ": " + base::errnoText(err);
  if (err == ENOENT) return Error::withCause(std::move(msg), ErrNotExist);
  if (err == EEXIST) return Error::withCause(std::move(msg), ErrExist);
  return Error(std::move(msg));
}

bool isNotExist(const Error& err) { return err.is(ErrNotExist); }
bool isExist(const Error& err) { return err.is(ErrExist); }

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(pathError("lstat", path, errno));
  return fileInfoFromStat(st, baseName(path));
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(pathError("stat", path, errno));
  return fileInfoFromStat(st, baseName(path));
}

Result<FileInfo> Fstat(int fd, std::string name) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return fail(pathError("fstat", name, errno));
  return fileInfoFromStat(st, std::move(name));
}

// Keeps the 0777 bits and maps tar's 01000, 02000 and 04000 to sticky, set-group-ID and
// set-user-ID. 0104755 gives 0755 plus set-user-ID, and the type bits are dropped.
std::uint32_t Permissions(std::uint32_t tarMode) {
  std::uint32_t m = tarMode & 0777;
  if (tarMode & 01000) m |= S_ISVTX;
  if (tarMode & 02000) m |= S_ISGID;
  if (tarMode & 04000) m |= S_ISUID;
  return m;
}

// Purely lexical. "a/./b/../c" gives "a/c", "../x" keeps its leading ".." because it is relative,
// "/../x" gives "/x", and "a/.." or "" give ".".
std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

// Joins with exactly one slash at the seam and no other cleaning: "a/" and "/b" give "a/b"; an
// empty side returns the other.
std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  if (out.back() != '/') out += '/';
  std::size_t k = 0;
  while (k < b.size() && b[k] == '/') ++k;
  out += b.substr(k);
  return out;
}

// The path is cleaned first: "a/b/" gives "a", "/a" gives "/", "a" gives ".".
std::string dirName(std::string_view path) {
  std::string c = cleanPath(path);
  auto pos = c.rfind('/');
  if (pos == std::string::npos) return ".";
  if (pos == 0) return "/";
  return c.substr(0, pos);
}

// Trailing slashes are ignored: "a/b/" gives "b", "///" gives "/", "" gives ".".
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  if (path == "/") return "/";
  auto pos = path.rfind('/');
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

bool isAbsolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

Result<std::string> absolutePath(std::string_view path) {
  if (isAbsolute(path)) return cleanPath(path);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return fail(pathError("getwd", "", errno));
  return cleanPath(joinPath(buf, path));
}

// Compares strings without cleaning either side; the character after the prefix must be '/', so
// "/a/bc" is not within "/a/b".
bool pathWithin(std::string_view path, std::string_view base) {
  if (path == base) return true;
  if (base == "/") return isAbsolute(path);
  return path.size() > base.size() && path.substr(0, base.size()) == base &&
         path[base.size()] == '/';
}

// A non-empty HOME wins; otherwise the passwd entry of the real user id is used.
Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  struct passwd pw;
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
      *res->pw_dir)
    return std::string(res->pw_dir);
  return fail("fsutil: home directory is not known");
}

// "~" gives home and "~/x" or "~\x" give home joined with "x"; "~user/x" and other paths are
// returned unchanged.
Result<std::string> Expand(std::string_view path) {
  if (path.empty() || path.front() != '~') return std::string(path);
  if (path.size() > 1 && path[1] != '/' && path[1] != '\\') return std::string(path);
  std::string home = TRY(HomeDir());
  if (path.size() <= 2) return home;
  return joinPath(home, path.substr(2));
}

bool IsReadable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", dir, errno));
  base::Fd owned(fd);
  // EINVAL is ignored, as some file systems do not support fsync on a directory.
  if (::fsync(fd) != 0 && errno != EINVAL) return fail(pathError("fsync", dir, errno));
  return ok();
}

}  // namespace kelmor::fsutil
