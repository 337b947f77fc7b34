/*
 * POSIX file helpers for the backup service; each failed system call is reported through
 * fsutil::pathError with the operation name, the path and errno.
 */
#include "backup/files_internal.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "base/format.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::backup::internal {

base::Result<std::string> readFile(const std::string& path, std::int64_t limit) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return base::fail(fsutil::pathError("open", path, errno));
  std::string out;
  std::vector<char> buf(64 * 1024);
  // Reads 64 KiB at a time and retries reads interrupted by a signal.
  for (;;) {
    ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(fsutil::pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
    // The limit is checked after each append, so a file of exactly limit bytes is accepted and a
    // larger one fails after at most one more buffer.
    if (static_cast<std::int64_t>(out.size()) > limit)
      return base::fail(base::Errorf("backup: %s is too large", path));
  }
  return out;
}

base::Status makeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return base::ok();
  struct stat st {};
  // An existing directory succeeds at once; any other existing file fails with ENOTDIR.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return base::fail(fsutil::pathError("mkdir", path, ENOTDIR));
  }
  std::string parent = fsutil::dirName(path);
  // Parents are made first; the recursion stops where dirName returns the path itself or an empty
  // string.
  if (parent != path && !parent.empty()) TRY(makeDirs(parent, mode));
  // EEXIST is tolerated in case the directory appears between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
    return base::fail(fsutil::pathError("mkdir", path, errno));
  return base::ok();
}

base::Result<std::pair<std::string, base::Fd>> makeTempFile(const std::string& dir,
                                                            const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  // mkostemp fills in the XXXXXX within tmpl, so the returned string is the actual file name.
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return base::fail(fsutil::pathError("create", tmpl, errno));
  return std::pair<std::string, base::Fd>(tmpl, base::Fd(fd));
}

base::Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix) {
  std::string tmpl = dir + "/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) return base::fail(fsutil::pathError("mkdir", tmpl, errno));
  return tmpl;
}

base::Status renamePath(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0)
    return base::fail(fsutil::pathError("rename", from + " " + to, errno));
  return base::ok();
}

base::Status removeFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return base::fail(fsutil::pathError("remove", path, errno));
  return base::ok();
}

bool exists(const std::string& path) {
  struct stat st {};
  // lstat does not follow symlinks, so a dangling link counts as existing; any failure, including
  // a permission error, reports false.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace kelmor::backup::internal
