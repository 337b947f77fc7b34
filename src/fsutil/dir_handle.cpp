/*
 * Implements DirHandle's confined path operations. Relative paths are split by splitConfined,
 * which refuses "..", a leading "/" and NUL. openBeneath then resolves them below the handle's
 * descriptor, either with one openat2 call that must stay beneath and follow no symlink, or by
 * opening one component at a time with O_NOFOLLOW. Most operations resolve only the parent through
 * parentOf and apply a non-following *at call to the last name. A process-wide flag records that
 * openat2 was refused, so later resolutions go straight to the walk. Metadata changes share one
 * ordering in applyMetadata, fed by callbacks that act on a name or on an open descriptor.
 */
#include "fsutil/dir_handle.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "base/format.hpp"
#include "fsutil/files.hpp"

namespace kelmor::fsutil {

using base::Error;
using base::Errorf;
using base::fail;
using base::Fd;
using base::ok;
using base::Result;
using base::Status;

// Wrapped with %w by splitConfined and confinedError, so callers can test for it whatever the
// message text.
const Error ErrUnsafePath = Error::sentinel("fsutil: unsafe path");

namespace {

// Set once the kernel turned openat2 down; every later resolution walks components.
std::atomic<bool> gNoOpenat2{false};
#ifdef KELMOR_TEST_HOOKS
// Set only through testing::forceComponentWalk, so tests can exercise the walk on kernels that do
// have openat2.
std::atomic<bool> gForceWalk{false};
#endif

// False when a test forces the walk or after a call has seen the kernel refuse openat2.
bool useOpenat2() {
#ifdef KELMOR_TEST_HOOKS
  if (gForceWalk.load()) return false;
#endif
  return !gNoOpenat2.load();
}

// ELOOP comes from RESOLVE_NO_SYMLINKS, from O_NOFOLLOW or from the walk's remapping of a symlink;
// EXDEV comes from RESOLVE_BENEATH when resolution would leave dirfd. Every other errno goes
// through pathError, so ENOENT and EEXIST stay testable as not-exist and exist.
Error confinedError(std::string_view op, std::string_view rel, int err) {
  if (err == ELOOP || err == EXDEV)
    return Errorf("%w %q: %s crosses a symbolic link or leaves the directory", ErrUnsafePath, rel, op);
  return pathError(op, rel, err);
}

// Joins the first n parts with '/': parts {"a","b","c"} and n = 2 give "a/b"; n = 0 gives "".
std::string joinParts(const std::vector<std::string>& parts, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) s += '/';
    s += parts[i];
  }
  return s;
}

// Opens the directory named by the first n parts below dirfd without following any
// symlink. Returns -1 with errno set on failure.
int openBeneath(int dirfd, const std::vector<std::string>& parts, std::size_t n, int flags) {
  if (useOpenat2()) {
    // For n = 0 joinParts gives "", which names nothing, so "." is used to open dirfd itself with
    // the caller's flags.
    std::string joined = n == 0 ? "." : joinParts(parts, n);
    struct open_how how;
    // Zeroing leaves mode at 0, which openat2 requires when O_CREAT is not among the flags.
    std::memset(&how, 0, sizeof how);
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
      long fd = ::syscall(SYS_openat2, dirfd, joined.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // Interrupted or transient failures are retried with the same arguments.
      if (errno == EINTR || errno == EAGAIN) continue;
      // These errors are taken to mean openat2 is unavailable. The flag is set once, and this call
      // falls through to the component walk below.
      if (errno == ENOSYS || errno == E2BIG || errno == EPERM) {
        gNoOpenat2.store(true);
        break;
      }
      return -1;
    }
  }
  // One component at a time, never following a symlink.
  int cur = ::openat(dirfd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return -1;
  for (std::size_t i = 0; i < n; ++i) {
    bool last = i + 1 == n;
    // Intermediate components must be real directories and are opened only as O_PATH. The last one
    // gets the caller's flags, and O_NOFOLLOW makes a symlink there fail rather than be followed.
    int f = last ? (flags | O_NOFOLLOW | O_CLOEXEC) : (O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int next = ::openat(cur, parts[i].c_str(), f);
    if (next < 0) {
      int e = errno;
      // The lstat check means only a real symlink turns into ELOOP, and so into ErrUnsafePath; a
      // plain file in the middle of the path keeps ENOTDIR.
      if (e == ENOTDIR) {
        // O_PATH|O_NOFOLLOW on a symlink reports "not a directory"; say what it is.
        struct stat st;
        if (::fstatat(cur, parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
          e = ELOOP;
      }
      ::close(cur);
      // errno is restored because close may change it before the caller reads it.
      errno = e;
      return -1;
    }
    ::close(cur);
    cur = next;
  }
  // With no components, cur is only an O_PATH view of dirfd. Any other flags, such as
  // openDir("")'s O_RDONLY|O_DIRECTORY, need "." reopened with those flags.
  if (n == 0 && flags != (O_PATH | O_DIRECTORY)) {
    int f = ::openat(cur, ".", flags | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    errno = e;
    return f;
  }
  return cur;
}

}  // namespace

#ifdef KELMOR_TEST_HOOKS
namespace testing {
void forceComponentWalk(bool on) { gForceWalk.store(on); }
}  // namespace testing
#endif

// Tracing "a//./b/": parts "a", "", ".", "b" and a trailing "" are examined because the loop runs
// while i <= size, and only "a" and "b" are kept. An empty rel gives no parts. "a/../b" is refused
// even though it would stay inside.
Result<std::vector<std::string>> splitConfined(std::string_view rel) {
  if (rel.find('\0') != std::string_view::npos || (!rel.empty() && rel.front() == '/'))
    return fail(Errorf("%w %q", ErrUnsafePath, rel));
  std::vector<std::string> parts;
  std::size_t i = 0;
  while (i <= rel.size()) {
    std::size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view part = rel.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(Errorf("%w %q", ErrUnsafePath, rel));
    parts.emplace_back(part);
  }
  return parts;
}

// owned keeps an opened intermediate directory alive as long as the Parent; fd borrows either
// owned or the handle's own descriptor.
struct DirHandle::Parent {
  Fd owned;
  int fd = -1;
  std::string name;  // empty: the handle's own directory
};

// "" gives the handle's fd with an empty name, "x" gives the handle's fd and "x", and "a/b/x"
// opens "a/b" beneath the handle and names "x". The last name is left unresolved, so each caller's
// *at call decides how a symlink there is treated.
Result<DirHandle::Parent> DirHandle::parentOf(std::string_view rel) const {
  auto parts = TRY(splitConfined(rel));
  Parent p;
  if (parts.empty()) {
    p.fd = fd_.get();
    return p;
  }
  p.name = parts.back();
  if (parts.size() == 1) {
    p.fd = fd_.get();
    return p;
  }
  // An error here names only the parent path that failed to open.
  int fd = openBeneath(fd_.get(), parts, parts.size() - 1, O_PATH | O_DIRECTORY);
  if (fd < 0) return fail(confinedError("open", joinParts(parts, parts.size() - 1), errno));
  p.owned = Fd(fd);
  p.fd = fd;
  return p;
}

static Error needsName(std::string_view op) {
  return Errorf("fsutil: %s needs a path below the directory", op);
}

// Plain open: symlinks on this path are followed, and only what lies below it is confined.
Result<DirHandle> DirHandle::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", path, errno));
  return DirHandle(Fd(fd), path);
}

// "" and "." reuse path_; otherwise the display path is path_ joined with the cleaned components.
Result<DirHandle> DirHandle::openDir(std::string_view rel) const {
  auto parts = TRY(splitConfined(rel));
  int fd = openBeneath(fd_.get(), parts, parts.size(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return fail(confinedError("open", rel, errno));
  return DirHandle(Fd(fd), parts.empty() ? path_ : joinPath(path_, joinParts(parts, parts.size())));
}

// O_NOFOLLOW is applied to the last component, so a symlink named by rel fails as ErrUnsafePath
// instead of being read through.
Result<Fd> DirHandle::openRead(std::string_view rel) const {
  auto parts = TRY(splitConfined(rel));
  if (parts.empty()) return fail(needsName("open"));
  int fd = openBeneath(fd_.get(), parts, parts.size(), O_RDONLY);
  if (fd < 0) return fail(confinedError("open", rel, errno));
  return Fd(fd);
}

Result<Fd> DirHandle::createFile(std::string_view rel, std::uint32_t mode) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("create"));
  // O_EXCL with O_NOFOLLOW fails on any existing entry, a symlink included (EEXIST, testable with
  // isExist), so nothing is ever written through an existing link.
  int fd = ::openat(p.fd, p.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(confinedError("create", rel, errno));
  return Fd(fd);
}

Status DirHandle::mkdir(std::string_view rel, std::uint32_t mode) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("mkdir"));
  if (::mkdirat(p.fd, p.name.c_str(), mode) != 0) return fail(confinedError("mkdir", rel, errno));
  return ok();
}

// Each prefix is checked with the confined lstat. Existing directories are skipped, an existing
// non-directory gives ENOTDIR, and EEXIST from mkdir is tolerated when another creator wins a
// race. For "a/b" with only "a" present, just "a/b" is created with mode; "" creates nothing.
Status DirHandle::mkdirAll(std::string_view rel, std::uint32_t mode) const {
  auto parts = TRY(splitConfined(rel));
  std::string prefix;
  for (auto& part : parts) {
    prefix = prefix.empty() ? part : prefix + "/" + part;
    auto fi = lstat(prefix);
    if (fi) {
      if (!fi->isDir()) return fail(pathError("mkdir", prefix, ENOTDIR));
      continue;
    }
    if (!isNotExist(fi.error())) return fail(fi.error());
    if (auto st = mkdir(prefix, mode); !st && !isExist(st.error())) return st;
  }
  return ok();
}

// The target is stored verbatim and never resolved; only the link's own location is confined.
Status DirHandle::symlink(std::string_view target, std::string_view rel) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("symlink"));
  if (::symlinkat(std::string(target).c_str(), p.fd, p.name.c_str()) != 0)
    return fail(confinedError("symlink", rel, errno));
  return ok();
}

Status DirHandle::linkFrom(const DirHandle& src, std::string_view srcRel, std::string_view rel) const {
  auto sp = TRY(src.parentOf(srcRel));
  auto dp = TRY(parentOf(rel));
  if (sp.name.empty() || dp.name.empty()) return fail(needsName("link"));
  // Flags 0: linkat does not follow a symlink at srcRel, so the link itself gets a new name.
  // Errors name only rel.
  if (::linkat(sp.fd, sp.name.c_str(), dp.fd, dp.name.c_str(), 0) != 0)
    return fail(confinedError("link", rel, errno));
  return ok();
}

Result<FileInfo> DirHandle::lstat(std::string_view rel) const {
  auto p = TRY(parentOf(rel));
  struct stat st;
  // The directory itself is described by fstat on the handle, named by path_'s last element.
  if (p.name.empty()) {
    if (::fstat(fd_.get(), &st) != 0) return fail(pathError("fstat", path_, errno));
    return fileInfoFromStat(st, baseName(path_));
  }
  if (::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(confinedError("lstat", rel, errno));
  return fileInfoFromStat(st, p.name);
}

Result<std::string> DirHandle::readlink(std::string_view rel) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("readlink"));
  // readlinkat silently truncates, so a result that fills the buffer may be cut short; the buffer
  // doubles (4096, 8192, ...) until the target fits with room to spare.
  std::vector<char> buf(4096);
  for (;;) {
    ssize_t n = ::readlinkat(p.fd, p.name.c_str(), buf.data(), buf.size());
    if (n < 0) return fail(confinedError("readlink", rel, errno));
    if (static_cast<std::size_t>(n) < buf.size()) return std::string(buf.data(), static_cast<std::size_t>(n));
    buf.resize(buf.size() * 2);
  }
}

Status DirHandle::chmod(std::string_view rel, std::uint32_t perm) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) {
    if (::fchmod(fd_.get(), perm) != 0) return fail(pathError("chmod", path_, errno));
    return ok();
  }
  if (::fchmodat(p.fd, p.name.c_str(), perm, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(confinedError("chmod", rel, errno));
  return ok();
}

// A non-root caller changes nothing, and EPERM is ignored. The stat afterwards reports whether the
// object's owner and group now equal the requested ones, whoever set them.
Result<bool> DirHandle::setOwner(std::string_view rel, std::uint32_t uid, std::uint32_t gid) const {
  auto p = TRY(parentOf(rel));
  const char* name = p.name.empty() ? "" : p.name.c_str();
  // For the handle itself, AT_EMPTY_PATH with the empty name makes the *at calls act on fd_
  // directly.
  int flags = AT_SYMLINK_NOFOLLOW | (p.name.empty() ? AT_EMPTY_PATH : 0);
  int fd = p.name.empty() ? fd_.get() : p.fd;
  if (::geteuid() == 0) {
    if (::fchownat(fd, name, uid, gid, flags) != 0 && errno != EPERM)
      return fail(confinedError("chown", rel, errno));
  }
  struct stat st;
  if (::fstatat(fd, name, &st, flags) != 0) return fail(confinedError("lstat", rel, errno));
  return st.st_uid == uid && st.st_gid == gid;
}

Status DirHandle::setTimes(std::string_view rel, base::Time atime, base::Time mtime) const {
  auto p = TRY(parentOf(rel));
  // ts[0] is the access time and ts[1] the modification time, as utimensat and futimens expect.
  struct timespec ts[2];
  ts[0].tv_sec = atime.sec;
  ts[0].tv_nsec = atime.nsec;
  ts[1].tv_sec = mtime.sec;
  ts[1].tv_nsec = mtime.nsec;
  if (p.name.empty()) {
    if (::futimens(fd_.get(), ts) != 0) return fail(pathError("chtimes", path_, errno));
    return ok();
  }
  if (::utimensat(p.fd, p.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(confinedError("chtimes", rel, errno));
  return ok();
}

namespace {

// The order every metadata change follows: the owner first (a chown clears set-ID bits),
// then the permissions, without the set-ID bits when the owner could not be set (a
// set-ID bit only means what it says with the owner it was recorded with), then times.
// The operations act on one object, named by the caller.
struct MetadataOps {
  std::function<int(std::uint32_t, std::uint32_t)> chown;
  std::function<int(struct stat&)> stat;
  std::function<int(std::uint32_t)> chmod;  // not called for a symlink
  std::function<int(const struct timespec*)> times;
};

Status applyMetadata(const MetadataOps& ops, std::string_view rel, std::uint32_t uid,
                     std::uint32_t gid, std::uint32_t perm, base::Time mtime) {
  // The effective user never changes while this program runs.
  static const bool root = ::geteuid() == 0;
  struct stat st;
  // Skipped unless running as root; EPERM is swallowed, and the stat below shows whether the owner
  // actually took.
  if (root && ops.chown(uid, gid) != 0 && errno != EPERM)
    return fail(confinedError("chown", rel, errno));
  if (ops.stat(st) != 0) return fail(confinedError("lstat", rel, errno));
  if (!S_ISLNK(st.st_mode)) {
    // Example: uid 1000 is requested, the object stays owned by 0 and perm is 04755; the set-ID
    // bits are stripped and 0755 is applied.
    if (st.st_uid != uid || st.st_gid != gid) perm &= ~static_cast<std::uint32_t>(S_ISUID | S_ISGID);
    if (ops.chmod(perm) != 0) return fail(confinedError("chmod", rel, errno));
  }
  struct timespec ts[2];
  // Access and modification time are both set to mtime.
  ts[0].tv_sec = ts[1].tv_sec = mtime.sec;
  ts[0].tv_nsec = ts[1].tv_nsec = mtime.nsec;
  if (ops.times(ts) != 0) return fail(confinedError("chtimes", rel, errno));
  return ok();
}

}  // namespace

Status DirHandle::setMetadata(std::string_view rel, std::uint32_t uid, std::uint32_t gid,
                              std::uint32_t perm, base::Time mtime) const {
  // The parent is resolved once for all four changes.
  auto p = TRY(parentOf(rel));
  int fd = p.name.empty() ? fd_.get() : p.fd;
  const char* name = p.name.c_str();
  int flags = AT_SYMLINK_NOFOLLOW | (p.name.empty() ? AT_EMPTY_PATH : 0);
  // The lambdas capture fd, name, flags and p by reference; this holds because applyMetadata calls
  // them before setMetadata returns.
  MetadataOps ops{
      [&](std::uint32_t u, std::uint32_t g) { return ::fchownat(fd, name, u, g, flags); },
      [&](struct stat& st) { return ::fstatat(fd, name, &st, flags); },
      [&](std::uint32_t m) {
        return p.name.empty() ? ::fchmod(fd, m) : ::fchmodat(fd, name, m, AT_SYMLINK_NOFOLLOW);
      },
      [&](const struct timespec* ts) {
        return p.name.empty() ? ::futimens(fd, ts) : ::utimensat(fd, name, ts, AT_SYMLINK_NOFOLLOW);
      }};
  // Errors about the handle itself name path_ rather than the empty rel.
  return applyMetadata(ops, p.name.empty() ? std::string_view(path_) : rel, uid, gid, perm, mtime);
}

// Every change goes through the descriptor, so no name is looked up again. An open file is never a
// symlink, so chmod always runs.
Status setFileMetadata(const base::Fd& file, std::string_view rel, std::uint32_t uid,
                       std::uint32_t gid, std::uint32_t perm, base::Time mtime) {
  int fd = file.get();
  MetadataOps ops{[&](std::uint32_t u, std::uint32_t g) { return ::fchown(fd, u, g); },
                  [&](struct stat& st) { return ::fstat(fd, &st); },
                  [&](std::uint32_t m) { return ::fchmod(fd, m); },
                  [&](const struct timespec* ts) { return ::futimens(fd, ts); }};
  return applyMetadata(ops, rel, uid, gid, perm, mtime);
}

Status DirHandle::remove(std::string_view rel) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("remove"));
  struct stat st;
  // The lstat decides between AT_REMOVEDIR and a plain unlink. A symlink to a directory counts as
  // a link and is unlinked; a directory must be empty.
  if (::fstatat(p.fd, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(confinedError("remove", rel, errno));
  if (::unlinkat(p.fd, p.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0)
    return fail(confinedError("remove", rel, errno));
  return ok();
}

Status DirHandle::removeAll(std::string_view rel) const {
  auto p = TRY(parentOf(rel));
  if (p.name.empty()) return fail(needsName("remove"));
  // parentOf may hand back an O_PATH descriptor; removal needs a real one.
  int dfd = ::openat(p.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return fail(confinedError("open", rel, errno));
  Fd owned(dfd);
  return RemoveAllAt(dfd, p.name);
}

Result<std::vector<std::string>> DirHandle::list(std::string_view rel) const {
  auto dir = TRY(openDir(rel));
  // fdopendir takes ownership of the descriptor it is given and closedir closes it, while dir
  // closes its own copy, so a dup is handed over.
  int fd = ::dup(dir.fd());
  if (fd < 0) return fail(pathError("dup", rel, errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(pathError("opendir", rel, e));
  }
  ::rewinddir(d);
  std::vector<std::string> names;
  // errno is cleared before each readdir, since a null result means end or failure and only errno
  // tells which.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
      names.emplace_back(de->d_name);
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e) return fail(pathError("readdir", rel, e));
  return names;
}

Result<FileInfo> DirHandle::stat() const { return Fstat(fd_.get(), baseName(path_)); }

}  // namespace kelmor::fsutil
