/*
 * Finds, checks, locks and opens the state directory. StateRoot picks the directory, and for the
 * default location CheckDefault refuses while legacy state or an interrupted migration exists.
 * Lock takes the sibling ".lock" file. Open pairs a shared lock with the registry in an OpenState,
 * whose release closes the registry before unlocking. emptyState decides whether a directory holds
 * anything worth migrating and is shared with migration.
 */
#include "state/state.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "base/format.hpp"
#include "config/paths.hpp"
#include "fsutil/dir_handle.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "repository/sequence.hpp"
#include "state/paths.hpp"

namespace kelmor::state {

using base::Context;
using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

namespace {

// mkdir -p with mode 0700 for every directory it creates.
Status makeDirs(const std::string& path) {
  // Walks the cleaned path one component at a time; for example, "/a/b" tries "/a" and then
  // "/a/b". EEXIST is accepted, and since an existing file also gives EEXIST, the final Stat
  // confirms the result is a directory.
  std::string clean = fsutil::cleanPath(path);
  std::string cur = fsutil::isAbsolute(clean) ? "/" : "";
  std::size_t i = fsutil::isAbsolute(clean) ? 1 : 0;
  while (i <= clean.size()) {
    std::size_t j = clean.find('/', i);
    if (j == std::string::npos) j = clean.size();
    cur = fsutil::joinPath(cur, clean.substr(i, j - i));
    i = j + 1;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST)
      return fail(fsutil::pathError("mkdir", cur, errno));
  }
  auto fi = TRY(fsutil::Stat(clean));
  if (!fi.isDir()) return fail(fsutil::pathError("mkdir", clean, ENOTDIR));
  return ok();
}

}  // namespace

Result<std::unique_ptr<fsutil::FileLock>> Lock(const std::string& path, bool exclusive) {
  // The lock file sits beside the state directory, so only the parent is created; the directory
  // itself may not exist yet, as with a migration target.
  auto parent = makeDirs(fsutil::dirName(path));
  if (!parent) return fail(Errorf("state: directory is in use: %s (%v)", path, parent.error()));
  auto lock = fsutil::FileLock::tryLock(
      path + ".lock", exclusive ? fsutil::FileLock::Mode::Exclusive : fsutil::FileLock::Mode::Shared,
      true);
  if (!lock) {
    // A lock held elsewhere is not an error of the attempt itself.
    if (lock.error().is(fsutil::ErrLockBusy)) return fail(Errorf("state: directory is in use: %s (<nil>)", path));
    return fail(Errorf("state: directory is in use: %s (%v)", path, lock.error()));
  }
  return std::move(*lock);
}

Result<bool> emptyState(const Context& ctx, const std::string& path) {
  TRY(ctx.err());
  auto fi = fsutil::Lstat(path);
  if (!fi) {
    if (fsutil::isNotExist(fi.error())) return true;
    return fail(fi.error());
  }
  if (!fi->isDir()) return fail(Errorf("state: state path must be a real directory: %s", path));
  auto entries = TRY(fsutil::ReadDir(ctx, path));
  if (entries.empty()) return true;
  // A directory holding only a regular registry.db counts as empty when StateRegistryEmpty says
  // so; any other content counts as not empty.
  if (entries.size() == 1 && entries[0].name == "registry.db") {
    auto ri = TRY(fsutil::Lstat(fsutil::joinPath(path, "registry.db")));
    if (ri.isRegular()) return repository::StateRegistryEmpty(ctx, fsutil::joinPath(path, "registry.db"));
  }
  return false;
}

Status CheckDefault(const Context& ctx, const std::string& legacy, const std::string& defaultPath) {
  TRY(ctx.err());
  // The interrupted migration is checked first, so it is reported even when the legacy directory
  // looks empty.
  auto moving = fsutil::Lstat(defaultPath + ".migrating");
  if (moving) return fail("state: interrupted migration; run kelmor state migrate");
  if (!fsutil::isNotExist(moving.error())) return fail(moving.error());
  bool empty = TRY(emptyState(ctx, legacy));
  if (empty) return ok();
  // When legacy state exists, a missing default asks for migration, and an existing default
  // reports both locations rather than merging them.
  auto def = fsutil::Lstat(defaultPath);
  if (!def) {
    if (fsutil::isNotExist(def.error()))
      return fail(Errorf(
          "state: existing state at %s; run kelmor state migrate or select catalog.directory explicitly", legacy));
    return fail(def.error());
  }
  return fail(Errorf(
      "state: destination already exists at %s; state at %s was left unchanged; use --state-dir %q or "
      "--state-dir %q to select a location, or migrate to an unused --state-dir destination; automatic "
      "merging is not supported",
      defaultPath, legacy, legacy, defaultPath));
}

Result<std::string> StateRoot(const Context& ctx, bool check, std::string_view configuredDirectory) {
  std::string dir(configuredDirectory);
  if (dir.empty()) {
    dir = TRY(DefaultStatePath());
    std::string legacy = TRY(LegacyStatePath());
    // Only the default location is checked; a configured directory skips the legacy check.
    if (check) TRY(CheckDefault(ctx, legacy, dir));
  }
  std::string expanded = TRY(fsutil::Expand(dir));
  return fsutil::absolutePath(expanded);
}

Status OpenState::release() {
  Status first = ok();
  // The registry is closed before the lock is released, and the close error takes precedence over
  // an unlock error.
  if (registry_) {
    first = registry_->Close();
    registry_.reset();
  }
  if (lock_) {
    auto st = lock_->unlock();
    lock_.reset();
    if (first && !st) first = st;
  }
  return first;
}

Result<std::unique_ptr<OpenState>> Open(const Context& ctx, const std::string& root) {
  // The lock comes first, so the directory and registry are created while the shared lock is held.
  auto lock = TRY(Lock(root, false));
  TRY(makeDirs(root));
  auto registry = TRY(repository::NewRegistryRepository(ctx, fsutil::joinPath(root, "registry.db")));
  return std::make_unique<OpenState>(std::move(lock), std::move(registry));
}

}  // namespace kelmor::state
