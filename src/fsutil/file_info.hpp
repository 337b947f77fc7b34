#pragma once
// File information, file identity and small path helpers shared by the file utilities.

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace kelmor::fsutil {

// Wrapped by every error that reports a missing file, so callers can test for absence.
extern const base::Error ErrNotExist;  // "file does not exist"
// Wrapped by errors that report an existing target.
extern const base::Error ErrExist;  // "file already exists"

// What the utilities need to know about one file-system object.
struct FileInfo {
  std::string name;          // last path component
  std::uint32_t mode = 0;    // st_mode: type and permission bits
  std::int64_t size = 0;
  base::Time modTime;        // modification time
  base::Time accessTime;
  std::uint32_t uid = 0;
  std::uint32_t gid = 0;
  std::uint64_t dev = 0;
  std::uint64_t ino = 0;
  std::uint64_t nlink = 0;

  bool isDir() const { return S_ISDIR(mode); }
  bool isRegular() const { return S_ISREG(mode); }
  bool isSymlink() const { return S_ISLNK(mode); }
  // Permission bits with set-user-ID, set-group-ID and sticky (07777).
  std::uint32_t perm() const { return mode & 07777; }
  std::int64_t modTimeNanos() const { return modTime.unixNanos(); }
  // "dev:ino" in decimal: the same object has the same identity on this computer.
  std::string identity() const;
  bool sameFile(const FileInfo& o) const { return dev == o.dev && ino == o.ino; }
};

FileInfo fileInfoFromStat(const struct stat& st, std::string name);

// lstat(2) / stat(2) / fstat(2) as FileInfo; a missing path wraps ErrNotExist.
base::Result<FileInfo> Lstat(const std::string& path);
base::Result<FileInfo> Stat(const std::string& path);
base::Result<FileInfo> Fstat(int fd, std::string name = {});

// The error of a failed system call on a path: "op path: reason", wrapping
// ErrNotExist for ENOENT and ErrExist for EEXIST.
base::Error pathError(std::string_view op, std::string_view path, int err);
bool isNotExist(const base::Error& err);
bool isExist(const base::Error& err);

// Converts tar mode bits (permissions plus 04000/02000/01000) to file permissions.
std::uint32_t Permissions(std::uint32_t tarMode);

// Lexical path helpers for slash-separated paths.
std::string cleanPath(std::string_view path);
std::string joinPath(std::string_view a, std::string_view b);
std::string dirName(std::string_view path);
std::string baseName(std::string_view path);
bool isAbsolute(std::string_view path);
// The absolute, cleaned form of a path (relative paths against the working directory).
base::Result<std::string> absolutePath(std::string_view path);
// Whether path equals base or lies below it (both cleaned absolute paths).
bool pathWithin(std::string_view path, std::string_view base);

// The user's home directory ($HOME, else the password database).
base::Result<std::string> HomeDir();
// "~" alone or "~/" (or "~\") followed by more becomes the home directory joined
// with the rest; any other text is returned unchanged.
base::Result<std::string> Expand(std::string_view path);
// Whether the path can be opened for reading.
bool IsReadable(const std::string& path);

// fsync of a directory, so a rename or link in it reaches stable storage.
base::Status syncDir(const std::string& dir);

}  // namespace kelmor::fsutil
