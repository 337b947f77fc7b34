/*
 * Carries out the careful file operations on raw POSIX calls, reporting each failed call through
 * pathError so absence and existence stay testable. WriteAtomic, Publish and PublishDir end with
 * syncDir on the target's directory, so success includes a flushed name change. Publish and
 * PublishDir first call beforePublish, a hook that only test builds fill. RemoveAll and
 * RemoveAllAt share removeTree, which works through directory descriptors.
 */
#include "fsutil/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.hpp"

namespace kelmor::fsutil {

using base::Context;
using base::Error;
using base::Errorf;
using base::fail;
using base::Fd;
using base::ok;
using base::Result;
using base::Status;

namespace {

#ifdef KELMOR_TEST_HOOKS
std::function<void(const std::string&)> gBeforePublish;
// Test builds only: when true, Publish goes straight to the no-replace rename.
bool gNoLinks = false;
#endif

void beforePublish(const std::string& to) {
#ifdef KELMOR_TEST_HOOKS
  if (gBeforePublish) gBeforePublish(to);
#else
  (void)to;
#endif
}

// write(2) may take fewer bytes than asked, so the span advances by each count until it is empty
// (for example, 10 bytes written as 6 then 4); interrupted calls are retried.
Status writeAll(int fd, std::span<const unsigned char> data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(pathError("write", path, errno));
    }
    data = data.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

// Errors after which Publish falls back to the no-replace rename; any other link error, EEXIST
// included, is returned.
bool linksUnsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS;
}

// Removes dirfd's entry name depth-first and never follows symlinks. An entry that is already gone
// counts as success, and errors name only the relative entry.
Status removeTree(int dirfd, const char* name) {
  struct stat st;
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(pathError("lstat", name, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name, 0) != 0 && errno != ENOENT)
      return fail(pathError("remove", name, errno));
    return ok();
  }
  int fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A directory without read permission: allow ourselves to list it.
    if (errno == EACCES && ::fchmodat(dirfd, name, 0700, 0) == 0)
      fd = ::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(pathError("open", name, errno));
  }
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(pathError("opendir", name, e));
  }
  // Names are collected first so the directory is not changed while readdir walks it.
  std::vector<std::string> names;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    names.emplace_back(de->d_name);
  }
  Status st2 = ok();
  for (auto& n : names) {
    // Children are reached through this directory's descriptor. The first failure stops the walk
    // and is returned after closedir, which also closes fd.
    st2 = removeTree(::dirfd(d), n.c_str());
    if (!st2) break;
  }
  ::closedir(d);
  if (!st2) return st2;
  if (::unlinkat(dirfd, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(pathError("remove", name, errno));
  return ok();
}

}  // namespace

#ifdef KELMOR_TEST_HOOKS
namespace testing {
void setBeforePublishHook(std::function<void(const std::string&)> hook) {
  gBeforePublish = std::move(hook);
}
void forcePublishWithoutLinks(bool on) { gNoLinks = on; }
}  // namespace testing
#endif

Status WriteAtomic(const Context& ctx, const std::string& path, std::string_view bytes) {
  return WriteAtomic(ctx, path,
                     std::span<const unsigned char>(
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

Status WriteAtomic(const Context& ctx, const std::string& path,
                   std::span<const unsigned char> bytes) {
  TRY(ctx.err());
  std::string dir = dirName(path);
  // The temporary file sits in the target's directory, so the rename stays on one file system and
  // replaces path in one step.
  std::string tmpl = joinPath(dir, ".kelmor-XXXXXX");
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create temporary file in", dir, errno));
  Fd owned(fd);
  bool done = false;
  // Unlinks the temporary file on every early return; tmpl holds the name mkostemp chose.
  struct Cleanup {
    const std::string& p;
    bool& done;
    ~Cleanup() {
      if (!done) ::unlink(p.c_str());
    }
  } cleanup{tmpl, done};
  TRY(writeAll(fd, bytes, tmpl));
  // The data is flushed before the rename makes it visible under path.
  if (::fsync(fd) != 0) return fail(pathError("fsync", tmpl, errno));
  if (auto c = owned.close(); !c) return fail(Error::wrap("close " + tmpl, c.error()));
  TRY(ctx.err());
  if (::rename(tmpl.c_str(), path.c_str()) != 0) return fail(pathError("rename", path, errno));
  // The temporary name is gone after the rename, so Cleanup must not run. A later syncDir failure
  // leaves path already replaced.
  done = true;
  return syncDir(dir);
}

Status Publish(const std::string& from, const std::string& to) {
  beforePublish(to);
  bool useLink = true;
#ifdef KELMOR_TEST_HOOKS
  if (gNoLinks) useLink = false;
#endif
  if (useLink) {
    // link fails with EEXIST when to exists, so an existing target is never replaced.
    if (::link(from.c_str(), to.c_str()) == 0) {
      // If this fails, to is already published and from remains as a second name.
      if (::unlink(from.c_str()) != 0)
        return fail(Errorf("fsutil: publish %s: %w", to, pathError("remove", from, errno)));
      return syncDir(dirName(to));
    }
    int e = errno;
    if (!linksUnsupported(e)) return fail(Errorf("fsutil: publish %s: %w", to, pathError("link", to, e)));
  }
  // No hard links here: a rename that refuses an existing target does the same job.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(Errorf("fsutil: publish %s: %w", to, pathError("rename", to, errno)));
  return syncDir(dirName(to));
}

Status PublishDir(const std::string& from, const std::string& to) {
  struct stat st;
  // Any lstat outcome except ENOENT, other lstat errors included, counts as existing output.
  if (::lstat(to.c_str(), &st) == 0 || errno != ENOENT) return fail("fsutil: output exists");
  beforePublish(to);
  // The kernel checks absence and renames in one step, so a directory that appears in
  // between is never replaced.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    int e = errno;
    if (e == EEXIST || e == ENOTEMPTY) return fail("fsutil: output exists");
    return fail(Errorf("fsutil: publish directory %s: %w", to, pathError("rename", from, e)));
  }
  return syncDir(dirName(to));
}

Status CopyNew(const Context& ctx, const std::string& from, const std::string& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail(pathError("open", from, errno));
  Fd inFd(in);
  // O_EXCL fails on any existing to, symlinks included, so only a file this call created is ever
  // removed below.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return fail(pathError("create", to, errno));
  Fd outFd(out);
  auto run = [&]() -> Status {
    base::FdReader raw(in, ctx);
    // Each read first checks ctx, so a cancelled copy stops between reads.
    ContextReader reader(ctx, raw);
    base::FdWriter writer(out);
    TRY(base::copy(writer, reader, ctx));
    if (::fsync(out) != 0) return fail(pathError("fsync", to, errno));
    // Closing inside run sends a close error down the same removal path as any other failure.
    if (auto c = outFd.close(); !c) return fail(Error::wrap("close " + to, c.error()));
    return ok();
  };
  Status st = run();
  if (!st) {
    outFd.reset();
    ::unlink(to.c_str());
  }
  return st;
}

Status RemoveUnchanged(const std::string& path, const FileInfo& recorded) {
  auto cur = Lstat(path);
  if (!cur) {
    if (isNotExist(cur.error())) return ok();
    return fail(Errorf("fsutil: inspect cleanup file: %w", cur.error()));
  }
  // Under Lstat a symlink is never regular, so it counts as changed.
  if (recorded.isRegular() && cur->isRegular() && cur->sameFile(recorded) &&
      cur->size == recorded.size && cur->modTime == recorded.modTime) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return fail(Errorf("fsutil: remove completed archive: %w", pathError("remove", path, errno)));
    return ok();
  }
  return fail("fsutil: cleanup file changed");
}

Result<std::vector<DirEntry>> ReadDir(const Context& ctx, const std::string& dir) {
  TRY(ctx.err());
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(pathError("open", dir, errno));
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on error, so errno is cleared before each call and
  // read afterwards to tell them apart.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    if (std::strcmp(de->d_name, ".") == 0 || std::strcmp(de->d_name, "..") == 0) continue;
    std::uint32_t type = 0;
    switch (de->d_type) {
      case DT_DIR: type = S_IFDIR; break;
      case DT_REG: type = S_IFREG; break;
      case DT_LNK: type = S_IFLNK; break;
      case DT_FIFO: type = S_IFIFO; break;
      case DT_SOCK: type = S_IFSOCK; break;
      case DT_CHR: type = S_IFCHR; break;
      case DT_BLK: type = S_IFBLK; break;
      default: break;
    }
    out.push_back({de->d_name, type});
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  if (e != 0) return fail(pathError("readdir", dir, e));
  return out;
}

Result<std::size_t> ContextReader::read(std::span<unsigned char> buf) {
  TRY(ctx_.err());
  return inner_.read(buf);
}

Status RemoveAllAt(int dirfd, const std::string& name) { return removeTree(dirfd, name.c_str()); }

// Opens the cleaned path's parent and removes its last component through removeTree; a missing
// parent means there is nothing to remove.
Status RemoveAll(const std::string& path) {
  std::string clean = cleanPath(path);
  std::string dir = dirName(clean);
  std::string name = baseName(clean);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) {
    if (errno == ENOENT) return ok();
    return fail(pathError("open", dir, errno));
  }
  Fd owned(dfd);
  auto st = removeTree(dfd, name.c_str());
  if (!st) return fail(Error::wrap("remove " + path, st.error()));
  return ok();
}

}  // namespace kelmor::fsutil
