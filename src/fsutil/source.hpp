#pragma once
// Access to backup sources. The inventory reads sources only through SourceReader, so
// tests and other callers can supply their own; NewSourceReader() is the file system.

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::fsutil {

// Returned by a walk callback to leave a directory's contents out (not an error).
extern const base::Error ErrSkipDir;  // "skip this directory"

// Entries of a directory are read this many at a time during a walk.
inline constexpr std::size_t kWalkBatch = 128;

// A source file open for reading; reads fail once the context is cancelled.
class ReadableFile : public base::Reader {
 public:
  virtual base::Result<FileInfo> stat() = 0;
  virtual base::Status close() = 0;
};

// Called for every walked object with its path (the root path joined with the path
// below it) and its own file information (symlinks are not followed).
using WalkFunc = std::function<base::Status(const std::string& path, const FileInfo& info)>;

class SourceReader {
 public:
  virtual ~SourceReader() = default;
  // Every operation first fails with the context's error when it is cancelled.
  virtual base::Result<FileInfo> lstat(const base::Context& ctx, const std::string& path) = 0;
  virtual base::Result<std::unique_ptr<ReadableFile>> open(const base::Context& ctx,
                                                           const std::string& path) = 0;
  virtual base::Result<std::string> readlink(const base::Context& ctx, const std::string& path) = 0;
  // Depth first: the root itself, then for a directory its entries (read 128 at a
  // time, in the order the system returns them), each walked before the next batch
  // is read. ErrSkipDir from the callback skips a directory's contents.
  virtual base::Status walk(const base::Context& ctx, const std::string& root, const WalkFunc& fn) = 0;
};

// The file-system source.
std::unique_ptr<SourceReader> NewSourceReader();

}  // namespace kelmor::fsutil
