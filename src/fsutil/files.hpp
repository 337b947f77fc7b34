#pragma once
// Careful file operations: atomic replacement, publication that never replaces,
// exclusive copies, guarded removal, directory listing and cancellable reads.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::fsutil {

// Replaces path with bytes: a ".kelmor-" temporary file in the same directory is
// written, flushed to stable storage, renamed over path, and the directory flushed.
// The temporary file is removed on every failure.
base::Status WriteAtomic(const base::Context& ctx, const std::string& path,
                         std::span<const unsigned char> bytes);
base::Status WriteAtomic(const base::Context& ctx, const std::string& path, std::string_view bytes);

// Makes `from` appear as `to` and removes `from`; an existing `to` is never replaced
// ("fsutil: publish %s: %w"). Uses a hard link, or a no-replace rename where the file
// system has no hard links.
base::Status Publish(const std::string& from, const std::string& to);

// Renames directory `from` to `to` only while nothing exists at `to`
// ("fsutil: output exists").
base::Status PublishDir(const std::string& from, const std::string& to);

// Copies `from` into a new file `to` (mode 0600, never an existing one), flushed to
// stable storage; `to` is removed again on any failure after it was created.
base::Status CopyNew(const base::Context& ctx, const std::string& from, const std::string& to);

// Removes path only while it is still the regular file described by `recorded`
// (same identity, size and modification time). Nothing to do when path is gone.
base::Status RemoveUnchanged(const std::string& path, const FileInfo& recorded);

struct DirEntry {
  std::string name;
  std::uint32_t type = 0;  // S_IFDIR, S_IFREG, S_IFLNK, ... or 0 when the system did not say
};

// All entries of a directory (without "." and "..") in the order the system returns them.
base::Result<std::vector<DirEntry>> ReadDir(const base::Context& ctx, const std::string& dir);

// A reader whose reads fail with the context's error once it is cancelled.
class ContextReader : public base::Reader {
 public:
  ContextReader(base::Context ctx, base::Reader& inner) : ctx_(std::move(ctx)), inner_(inner) {}
  base::Result<std::size_t> read(std::span<unsigned char> buf) override;

 private:
  base::Context ctx_;
  base::Reader& inner_;
};

// Removes a path and everything below it without following symlinks; a missing path
// is not an error.
base::Status RemoveAll(const std::string& path);
// The same for the entry `name` of an open directory.
base::Status RemoveAllAt(int dirfd, const std::string& name);

#ifdef KELMOR_TEST_HOOKS
namespace testing {
// Runs right before the final no-replace step of Publish/PublishDir, so tests can make
// the target appear at the last moment. Pass {} to clear.
void setBeforePublishHook(std::function<void(const std::string& to)> hook);
// Makes Publish take its no-hard-link path.
void forcePublishWithoutLinks(bool on);
}  // namespace testing
#endif

}  // namespace kelmor::fsutil
