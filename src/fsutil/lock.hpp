#pragma once
// Advisory file locks. Every lock of the program uses this one primitive (flock), and
// no attempt ever waits: a busy lock is an error.

#include <memory>
#include <string>

#include "base/error.hpp"
#include "base/io.hpp"

namespace kelmor::fsutil {

// Wrapped by the error of a lock attempt that found the lock held elsewhere.
extern const base::Error ErrLockBusy;  // "fsutil: lock is held by another process"

class Unlocker {
 public:
  virtual ~Unlocker() = default;
  // Releases the lock and closes the file; returns the first error.
  virtual base::Status unlock() = 0;
};

// A non-blocking shared or exclusive lock on a whole file. The lock belongs to the open
// file, so it is released when this object is unlocked or destroyed (never earlier
// because some other descriptor of the file closes).
class FileLock : public Unlocker {
 public:
  enum class Mode { Shared, Exclusive };

  // Opens (creating it when `create`, mode 0600) and locks path without waiting.
  static base::Result<std::unique_ptr<FileLock>> tryLock(const std::string& path, Mode mode,
                                                         bool create);
  ~FileLock() override;
  base::Status unlock() override;
  const std::string& path() const { return path_; }

 private:
  FileLock(std::string path, base::Fd fd) : path_(std::move(path)), fd_(std::move(fd)) {}
  std::string path_;
  base::Fd fd_;
};

// Opens an existing file for reading and writing and takes its exclusive lock without
// waiting (proves no other process works under it). A busy lock wraps ErrLockBusy.
base::Result<std::unique_ptr<Unlocker>> TryMoveLock(const std::string& path);

}  // namespace kelmor::fsutil
