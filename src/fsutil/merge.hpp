#pragma once
// Publishing a restore's staging directory into an existing destination without
// overwriting anything, under a journal that lets an interrupted merge continue.

#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "fsutil/dir_handle.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::fsutil {

// Checks that `path` (relative, slash-separated) can be published inside `destination`:
// every leading part that exists must be a directory, and the whole path must be free,
// an existing directory when `mayBeDirectory`, or already the same file as the staging's
// object at that path (an interrupted merge linked it).
base::Status CheckDestinationEntry(const DirHandle& destination, std::string_view path,
                                   bool mayBeDirectory, const DirHandle* staging);

// Merges `staging` (a direct child of `destination`) into `destination`: directories are
// created (and recorded in the journal at `journalPath`), everything else hard-linked;
// directory metadata is applied last, deepest first; the journal is removed at the end.
// The staging directory itself is left for the caller.
base::Status MergeDir(const base::Context& ctx, const std::string& staging,
                      const std::string& destination, const std::string& journalPath);

// Applies owner, permissions and times from `info` to the directory at `path`, which
// must still be the directory with file identity `identity`.
base::Status restoreDirectoryMetadata(const DirHandle& destination, std::string_view path,
                                      const std::string& identity, const FileInfo& info);

}  // namespace kelmor::fsutil
