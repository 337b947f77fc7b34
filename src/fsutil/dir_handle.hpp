#pragma once
// A directory handle that confines every path operation below one directory: paths are
// relative, never climb out, and no symlink is followed on the way (the kernel's
// openat2 beneath-resolution where available, else one O_NOFOLLOW step per component).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/io.hpp"
#include "base/time.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::fsutil {

// Wrapped by errors about a path that names a symlink on the way or climbs out.
extern const base::Error ErrUnsafePath;  // "fsutil: path leaves the directory"

class DirHandle {
 public:
  DirHandle() = default;
  DirHandle(DirHandle&&) noexcept = default;
  DirHandle& operator=(DirHandle&&) noexcept = default;

  // Opens an existing directory (the path itself may be reached through symlinks;
  // everything below it is confined).
  static base::Result<DirHandle> open(const std::string& path);

  // Paths below are relative and slash-separated; "" or "." is the directory itself.
  // A path with a ".." element or a leading "/" is refused.

  // A handle on a subdirectory.
  base::Result<DirHandle> openDir(std::string_view rel) const;
  // Opens an existing object for reading (never a symlink).
  base::Result<base::Fd> openRead(std::string_view rel) const;
  // Creates a new file exclusively (O_CREAT|O_EXCL|O_NOFOLLOW) for writing.
  base::Result<base::Fd> createFile(std::string_view rel, std::uint32_t mode = 0600) const;
  base::Status mkdir(std::string_view rel, std::uint32_t mode = 0700) const;
  // Creates missing directories on the way to rel (and rel itself), each with mode.
  base::Status mkdirAll(std::string_view rel, std::uint32_t mode = 0700) const;
  base::Status symlink(std::string_view target, std::string_view rel) const;
  // Hard link at rel (here) of the object at srcRel inside src (a symlink is linked
  // itself, not its target).
  base::Status linkFrom(const DirHandle& src, std::string_view srcRel, std::string_view rel) const;
  base::Result<FileInfo> lstat(std::string_view rel) const;
  base::Result<std::string> readlink(std::string_view rel) const;
  // Permission bits of a non-symlink (symlinks have none to change on this system).
  base::Status chmod(std::string_view rel, std::uint32_t perm) const;
  // Owner and group of the object itself (a symlink's own). Only changes anything when
  // running as root; a refused change is not an error. Returns whether the object now
  // has this owner and group.
  base::Result<bool> setOwner(std::string_view rel, std::uint32_t uid, std::uint32_t gid) const;
  // Access and modification time of the object itself (a symlink's own times).
  base::Status setTimes(std::string_view rel, base::Time atime, base::Time mtime) const;
  base::Status setLinkTimes(std::string_view rel, base::Time atime, base::Time mtime) const {
    return setTimes(rel, atime, mtime);
  }
  // Applies owner, permissions (set-user-ID and set-group-ID dropped when the owner
  // could not be set) and times to a file or directory; symlinks get owner and times.
  base::Status setMetadata(std::string_view rel, std::uint32_t uid, std::uint32_t gid,
                           std::uint32_t perm, base::Time mtime) const;
  // Removes a file, symlink or empty directory.
  base::Status remove(std::string_view rel) const;
  // Removes an object and, for a directory, everything below it.
  base::Status removeAll(std::string_view rel) const;
  // Entry names of a directory, in the order the system returns them.
  base::Result<std::vector<std::string>> list(std::string_view rel) const;

  base::Result<FileInfo> stat() const;  // the handle's own directory
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  bool valid() const { return static_cast<bool>(fd_); }

 private:
  DirHandle(base::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  struct Parent;
  base::Result<Parent> parentOf(std::string_view rel) const;
  base::Fd fd_;
  std::string path_;
};

// setMetadata for a file already open (for writing, say) as file: no path is resolved
// again. rel names it in errors.
base::Status setFileMetadata(const base::Fd& file, std::string_view rel, std::uint32_t uid,
                             std::uint32_t gid, std::uint32_t perm, base::Time mtime);

// Splits a relative path into its components; "" and "." give none. Empty and "."
// components are skipped; "..", a leading "/" or a NUL byte are refused.
base::Result<std::vector<std::string>> splitConfined(std::string_view rel);

#ifdef KELMOR_TEST_HOOKS
namespace testing {
// Makes every handle resolve paths one component at a time (the fallback used where
// the kernel has no openat2).
void forceComponentWalk(bool on);
}  // namespace testing
#endif

}  // namespace kelmor::fsutil
