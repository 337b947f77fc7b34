/*
 * Wraps flock(2) in an object that owns the locked descriptor. tryLock opens and locks without
 * waiting, and unlock or the destructor releases the lock. TryMoveLock is tryLock in exclusive
 * mode for a file that must already exist.
 */
#include "fsutil/lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::fsutil {

using base::Error;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

const Error ErrLockBusy = Error::sentinel("fsutil: lock is held by another process");

Result<std::unique_ptr<FileLock>> FileLock::tryLock(const std::string& path, Mode mode,
                                                    bool create) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  // O_NOFOLLOW refuses a symlink at path.
  int fd = ::open(path.c_str(), flags, 0600);
  if (fd < 0) return fail(pathError("open", path, errno));
  base::Fd owned(fd);
  int op = (mode == Mode::Exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
  for (;;) {
    if (::flock(fd, op) == 0) break;
    if (errno == EINTR) continue;
    // A held lock wraps ErrLockBusy so callers can tell it from other failures.
    if (errno == EWOULDBLOCK) return fail(Error::wrap("lock " + path, ErrLockBusy));
    return fail(pathError("lock", path, errno));
  }
  return std::unique_ptr<FileLock>(new FileLock(path, std::move(owned)));
}

FileLock::~FileLock() { (void)unlock(); }

Status FileLock::unlock() {
  // With no descriptor held there is nothing to release.
  if (!fd_) return ok();
  Status first = ok();
  if (::flock(fd_.get(), LOCK_UN) != 0) first = fail(pathError("unlock", path_, errno));
  auto c = fd_.close();
  // The unlock error takes precedence over the close error.
  if (first && !c) return c;
  return first;
}

Result<std::unique_ptr<Unlocker>> TryMoveLock(const std::string& path) {
  auto l = TRY(FileLock::tryLock(path, FileLock::Mode::Exclusive, false));
  return std::unique_ptr<Unlocker>(std::move(l));
}

}  // namespace kelmor::fsutil
