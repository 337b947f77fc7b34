/*
 * Moves a state directory to a new location in steps that can each be interrupted and then
 * recovered. Migrate takes the target's exclusive lock and first rolls back any earlier run left
 * at target + ".migrating". It then inventories the source, taking each writer lock and validating
 * each database. Next it writes a JSON record and copies of every database into a backup directory
 * inside the source, and renames the source to the ".migrating" name. Finally it relocates every
 * database except the registry and renames the result into place; a failure there makes
 * recoverMigration restore the backup copies and rename the directory back. The record ties any
 * leftover backup to one source and target pair.
 */
#include "state/migrate.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock.hpp"
#include "fsutil/source.hpp"
#include "repository/sequence.hpp"
#include "state/paths.hpp"
#include "state/state.hpp"

namespace kelmor::state {

using base::Context;
using base::Error;
using base::Errorf;
using base::fail;
using base::ok;
using base::Result;
using base::Status;

// RunMigrate compares errors against this sentinel and turns it into a success message rather than
// a failure.
const Error ErrNoLegacyState = Error::sentinel("state: no legacy state needs migration");

namespace {

// Lives inside the source directory, so it travels with the source through both renames; inventory
// skips it.
constexpr const char* kBackupDir = ".state-migration-backup";
constexpr const char* kRecordName = "migration.json";

// Test builds can kill the process at a step boundary (by name or by the count of
// boundaries reached), to prove every interruption can be recovered.
void stepBoundary([[maybe_unused]] std::string_view name) {
#ifdef KELMOR_TEST_HOOKS
  // Counts every boundary reached in the process while the variable is set, so a numeric value
  // such as "3" kills at the third boundary whatever its name.
  static int reached = 0;
  const char* v = std::getenv("KELMOR_TEST_MIGRATE_KILL");
  if (!v || !*v) return;
  ++reached;
  if (name == v || std::to_string(reached) == v) ::raise(SIGKILL);
#endif
}

// The contents of migration.json: the format version (only 1 is accepted), the source and target
// this preparation was made for, and each database path relative to the source.
struct Record {
  int version = 1;
  std::string source;
  std::string target;
  std::vector<std::string> databases;
};

// readRecord reads this JSON object back.
std::string encodeRecord(const Record& r) {
  base::json::Value v = base::json::Value::object();
  v["version"] = r.version;
  v["source"] = r.source;
  v["target"] = r.target;
  base::json::Value dbs = base::json::Value::array();
  for (auto& d : r.databases) dbs.push_back(d);
  v["databases"] = std::move(dbs);
  return base::json::dump(v);
}

Result<std::string> readText(const std::string& path) {
  // O_NOFOLLOW makes the open fail when the final component is a symbolic link, so a linked record
  // is not read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(fsutil::pathError("open", path, errno));
  base::Fd owned(fd);
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // An interrupted read is retried; a zero-length read ends the loop and returns everything
      // read so far.
      if (errno == EINTR) continue;
      return fail(fsutil::pathError("read", path, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<Record> readRecord(const std::string& path) {
  std::string text = TRY(readText(path));
  auto v = TRY(base::json::parse(text));
  Record r;
  // Starts at 0 so that a record without an integer "version" fails checkRecord instead of passing
  // as the default 1.
  r.version = 0;
  try {
    if (!v.is_object()) return fail("state: migration record is not an object");
    // Fields of the wrong JSON type stay empty here and then fail the comparison in checkRecord;
    // any exception thrown while reading values becomes a decode error below.
    if (auto* x = base::json::find(v, "version"); x && x->is_number_integer()) r.version = x->get<int>();
    if (auto* x = base::json::find(v, "source"); x && x->is_string()) r.source = x->get<std::string>();
    if (auto* x = base::json::find(v, "target"); x && x->is_string()) r.target = x->get<std::string>();
    if (auto* x = base::json::find(v, "databases"); x && x->is_array())
      for (auto& d : *x) r.databases.push_back(d.get<std::string>());
  } catch (const std::exception& e) {
    return fail(Errorf("state: decode migration record: %s", e.what()));
  }
  return r;
}

// Accepts only version 1 with the exact source and target strings of this run, so a backup made
// for another pair is neither restored nor discarded.
Status checkRecord(const Record& r, const std::string& source, const std::string& target) {
  if (r.version != 1 || r.source != source || r.target != target)
    return fail("state: unsupported or mismatched migration; state left unchanged");
  return ok();
}

// Removes the backup directory with the record last, so an interruption part-way
// still leaves a recognisable preparation.
Status removeBackup(const std::string& backup) {
  // A missing backup directory counts as already removed.
  auto entries = fsutil::ReadDir(Context::background(), backup);
  if (!entries) {
    if (fsutil::isNotExist(entries.error())) return ok();
    return fail(entries.error());
  }
  for (auto& e : *entries) {
    // The record is skipped here and unlinked only after every copy is gone.
    if (e.name == kRecordName) continue;
    TRY(fsutil::RemoveAll(fsutil::joinPath(backup, e.name)));
  }
  if (::unlink(fsutil::joinPath(backup, kRecordName).c_str()) != 0 && errno != ENOENT)
    return fail(fsutil::pathError("remove", fsutil::joinPath(backup, kRecordName), errno));
  // ENOENT is accepted at both steps, so repeating the removal after a partial run still succeeds.
  if (::rmdir(backup.c_str()) != 0 && errno != ENOENT) return fail(fsutil::pathError("remove", backup, errno));
  return ok();
}

// A fresh ".kelmor-" name in a directory.
std::string temporaryName(const std::string& dir) {
  // Eight random bytes, hex-encoded, give a 16-character suffix after ".kelmor-";
  // discardStalePreparation recognises leftover files by this prefix.
  unsigned char r[8];
  base::randomBytes(r);
  return fsutil::joinPath(dir, ".kelmor-" + base::hexEncode(r));
}

Status renameNoReplace(const std::string& from, const std::string& to) {
  // RENAME_NOREPLACE fails with EEXIST instead of overwriting, so a directory that appeared at the
  // destination is never replaced. Both parent directories are then synced to make the rename
  // durable; their errors are ignored because the rename has already happened.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return fail(fsutil::pathError("rename", from + " " + to, errno));
  (void)fsutil::syncDir(fsutil::dirName(from));
  (void)fsutil::syncDir(fsutil::dirName(to));
  return ok();
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool safeRelative(std::string_view p) {
  // Accepts only paths that stay below the base after cleaning. For example, "sets/a.db" passes,
  // while "../x.db", ".." and "/x.db" fail; this guards database names read back from the record.
  if (p.empty() || fsutil::isAbsolute(p)) return false;
  std::string c = fsutil::cleanPath(p);
  return c != "." && c != ".." && !c.starts_with("../");
}

// Creates each directory of rel's parent under root in turn, with mode 0700, accepting ones that
// already exist. For example, rel "sets/a/x.db" makes root/sets and then root/sets/a; a bare file
// name needs nothing.
Status makeParents(const std::string& root, const std::string& rel) {
  std::string dir = fsutil::dirName(rel);
  if (dir == ".") return ok();
  std::string cur = root;
  std::size_t i = 0;
  while (i <= dir.size()) {
    std::size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    cur = fsutil::joinPath(cur, dir.substr(i, j - i));
    i = j + 1;
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fail(fsutil::pathError("mkdir", cur, errno));
  }
  return ok();
}

// Step 8: a backup directory left by a preparation that never moved anything.
Status discardStalePreparation(const std::string& backup, const std::string& source, const std::string& target) {
  // If a record is present, it must match this source and target. Without a record, every entry
  // must be a regular file named with the ".kelmor-" prefix. Anything else stops the migration
  // rather than being deleted.
  std::string recordPath = fsutil::joinPath(backup, kRecordName);
  auto ri = fsutil::Lstat(recordPath);
  if (ri) {
    auto rec = TRY(readRecord(recordPath));
    TRY(checkRecord(rec, source, target));
  } else if (fsutil::isNotExist(ri.error())) {
    auto entries = TRY(fsutil::ReadDir(Context::background(), backup));
    for (auto& e : entries) {
      auto fi = TRY(fsutil::Lstat(fsutil::joinPath(backup, e.name)));
      if (!fi.isRegular() || !e.name.starts_with(".kelmor-"))
        return fail("state: unrecognized migration preparation; state left unchanged");
    }
  } else {
    return fail(ri.error());
  }
  return removeBackup(backup);
}

// The writer locks stay held for as long as the Inventory lives, which is until Migrate returns,
// so no writer can start during the move.
struct Inventory {
  std::vector<std::string> databases;
  std::vector<std::unique_ptr<fsutil::Unlocker>> writerLocks;
};

Status inventory(const Context& ctx, const std::string& source, Inventory& inv) {
  auto reader = fsutil::NewSourceReader();
  std::string backup = fsutil::joinPath(source, kBackupDir);
  return reader->walk(ctx, source, [&](const std::string& path, const fsutil::FileInfo& fi) -> Status {
    // Skipping the backup subtree keeps old copies out of the inventory.
    if (path == backup) return fail(fsutil::ErrSkipDir);
    if (fi.isDir()) return ok();
    if (!fi.isRegular()) return fail(Errorf("state: cannot migrate special file: %s", path));
    const std::string& name = fi.name;
    // Any failure to take a set's writer lock is reported as an active operation.
    if (name == "writer.lock") {
      auto l = fsutil::TryMoveLock(path);
      if (!l) return fail("state: stop active kelmor operations before migrating");
      inv.writerLocks.push_back(std::move(*l));
      return ok();
    }
    // Journal, WAL or shared-memory side files mean a database may need SQLite recovery first, so
    // the migration refuses rather than copy it.
    if (endsWith(name, "-wal") || endsWith(name, "-shm") || endsWith(name, "-journal"))
      return fail(Errorf("state: SQLite recovery required before migration: %s", path));
    if (endsWith(name, ".db")) {
      // rel is the path below source; for example, source "/s" and path "/s/sets/a.db" give
      // "sets/a.db". Only the top-level "registry.db" is validated as the registry.
      std::string rel = path.substr(source.size() + 1);
      TRY(repository::ValidateStateDatabase(ctx, path, rel == "registry.db"));
      inv.databases.push_back(rel);
    }
    return ok();
  });
}

}  // namespace

Status recoverMigration(const Context& ctx, const std::string& moving, const std::string& source,
                        const std::string& target) {
  // Lstat does not follow links, so both directories must be real directories and not symbolic
  // links.
  std::string backup = fsutil::joinPath(moving, kBackupDir);
  for (const std::string& dir : {moving, backup}) {
    auto fi = fsutil::Lstat(dir);
    if (!fi || !fi->isDir()) return fail(Errorf("state: migration directory must be a real directory: %s", dir));
  }
  auto rec = TRY(readRecord(fsutil::joinPath(backup, kRecordName)));
  TRY(checkRecord(rec, source, target));
  // The rollback renames moving onto source, so anything existing there, even a dangling link,
  // refuses it; so does any Lstat error other than not-exist.
  auto si = fsutil::Lstat(source);
  if (si || !fsutil::isNotExist(si.error())) return fail("state: old state path exists; refusing rollback over it");
  // Every recorded database is checked before any file is touched, so nothing is replaced unless
  // all backups are valid.
  for (auto& rel : rec.databases) {
    if (!safeRelative(rel)) return fail("state: invalid migration database path");
    TRY(repository::ValidateStateDatabase(ctx, fsutil::joinPath(backup, rel), rel == "registry.db"));
  }
  for (auto& rel : rec.databases) {
    std::string db = fsutil::joinPath(moving, rel);
    // The side files belong to the relocated database, so they are removed before the restored
    // copy takes its place.
    for (const char* side : {"-journal", "-wal", "-shm"}) {
      std::string p = db + side;
      if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(fsutil::pathError("remove", p, errno));
    }
    // The copy goes to a fresh name in the same directory and is then renamed over the database,
    // so that path always holds either the old file or a complete copy.
    std::string tmp = temporaryName(fsutil::dirName(db));
    TRY(fsutil::CopyNew(ctx, fsutil::joinPath(backup, rel), tmp));
    if (::rename(tmp.c_str(), db.c_str()) != 0) {
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(fsutil::pathError("rename", tmp, e));
    }
    stepBoundary("rollback-restored");
  }
  // The backup now lies inside source again and is removed last, with the record going after
  // everything else.
  TRY(renameNoReplace(moving, source));
  stepBoundary("rollback-moved");
  return removeBackup(fsutil::joinPath(source, kBackupDir));
}

Status Migrate(const Context& ctx, const std::string& source, const std::string& target) {
  TRY(ctx.err());
  // Clean absolute paths make string comparison and pathWithin reliable; a path such as
  // "/a/./state" or "/a/state/" is rejected.
  if (!fsutil::isAbsolute(source) || !fsutil::isAbsolute(target) || fsutil::cleanPath(source) != source ||
      fsutil::cleanPath(target) != target)
    return fail("state: migration requires clean absolute paths");
  if (source == target) return fail("state: source and destination are identical");
  if (fsutil::pathWithin(source, target) || fsutil::pathWithin(target, source))
    return fail("state: source and destination must not overlap");

  // The lock file is target + ".lock" beside the target directory, so it is unaffected by the
  // renames; it is held until Migrate returns.
  auto lock = TRY(Lock(target, true));
  stepBoundary("locked");

  // An existing ".migrating" directory means an earlier run stopped after moving the source. It is
  // rolled back before anything else, which puts the source back in place.
  std::string moving = target + ".migrating";
  auto mi = fsutil::Lstat(moving);
  if (mi) {
    TRY(recoverMigration(ctx, moving, source, target));
  } else if (!fsutil::isNotExist(mi.error())) {
    return fail(mi.error());
  }

  // Nothing worth moving ends the run with the sentinel before the target is examined.
  if (TRY(emptyState(ctx, source))) return fail(ErrNoLegacyState);

  // An existing destination is never merged into.
  auto ti = fsutil::Lstat(target);
  if (ti)
    return fail(Errorf(
        "state: destination already exists at %s; state at %s was left unchanged; use --state-dir %q or "
        "--state-dir %q to select a location, or migrate to an unused --state-dir destination; automatic "
        "merging is not supported",
        target, source, source, target));
  if (!fsutil::isNotExist(ti.error())) return fail(ti.error());

  auto si = fsutil::Lstat(source);
  if (!si) return fail(Errorf("state: locate old state: %w", si.error()));
  if (!si->isDir()) return fail("state: old state must be a real directory");

  // A backup without a ".migrating" directory is left by a run that stopped before the rename; it
  // is checked and removed.
  std::string backup = fsutil::joinPath(source, kBackupDir);
  auto bi = fsutil::Lstat(backup);
  if (bi) {
    TRY(discardStalePreparation(backup, source, target));
  } else if (!fsutil::isNotExist(bi.error())) {
    return fail(bi.error());
  }

  Inventory inv;  // holds every set's writer lock until Migrate returns
  TRY(inventory(ctx, source, inv));
  // The inventory does not require a registry, so its presence is checked separately.
  auto reg = fsutil::Lstat(fsutil::joinPath(source, "registry.db"));
  if (!reg) return fail(Errorf("state: no supported registry: %w", reg.error()));

  // The stale backup was removed above, so any entry at this path now stops the migration; the
  // mkdir below would also refuse an existing directory.
  if (auto b = fsutil::Lstat(backup); b || !fsutil::isNotExist(b.error()))
    return fail(Errorf("state: migration backup already exists: %s", backup));
  if (::mkdir(backup.c_str(), 0700) != 0) return fail(fsutil::pathError("mkdir", backup, errno));
  stepBoundary("backup-created");

  // The record is written before any copy, so an interruption leaves a recognisable preparation.
  // The source is renamed only after every copy exists, so from then on recoverMigration has a
  // full backup.
  auto prepare = [&]() -> Status {
    Record rec{1, source, target, inv.databases};
    TRY(fsutil::WriteAtomic(ctx, fsutil::joinPath(backup, kRecordName), encodeRecord(rec)));
    stepBoundary("record-written");
    for (auto& rel : inv.databases) {
      TRY(makeParents(backup, rel));
      TRY(fsutil::CopyNew(ctx, fsutil::joinPath(source, rel), fsutil::joinPath(backup, rel)));
      stepBoundary("copied");
    }
    TRY(ctx.err());
    if (auto st = renameNoReplace(source, moving); !st)
      return fail(Errorf(
          "state: cannot move directory (same filesystem required); catalog.directory can retain the "
          "existing location: %w",
          st.error()));
    return ok();
  };
  // Until the rename succeeds the source itself is unchanged, so removing the backup undoes the
  // preparation.
  if (auto st = prepare(); !st) {
    (void)removeBackup(backup);
    return st;
  }
  stepBoundary("moved");

  // Rewrites each database except the registry inside the ".migrating" directory from source to
  // target paths, then moves it into place.
  auto finish = [&]() -> Status {
    for (auto& rel : inv.databases) {
      if (rel == "registry.db") continue;
      TRY(repository::RelocateStateDatabase(ctx, fsutil::joinPath(moving, rel), source, target));
      stepBoundary("relocated");
    }
    TRY(ctx.err());
    return renameNoReplace(moving, target);
  };
  if (auto st = finish(); !st) {
    // The rollback runs without cancellation, so a cancelled context can still return the state to
    // the source. If the rollback also fails, both errors are reported, and running migrate again
    // retries recovery through the ".migrating" directory.
    auto rb = recoverMigration(ctx.withoutCancel(), moving, source, target);
    if (rb) return fail(Errorf("state: migration rolled back: %w", st.error()));
    return fail(Errorf("state: migration failed: %v; rollback failed: %w; repeat kelmor state migrate",
                       st.error(), rb.error()));
  }
  stepBoundary("finished");
  return ok();
}

// Both paths are made absolute because Migrate rejects relative ones. ErrNoLegacyState becomes a
// successful outcome that names the destination.
Result<MigrateOutcome> RunMigrate(const Context& ctx, std::string_view configuredDirectory) {
  std::string source = TRY(LegacyStatePath());
  source = TRY(fsutil::absolutePath(source));
  std::string dest;
  if (!configuredDirectory.empty()) {
    dest = TRY(fsutil::Expand(configuredDirectory));
  } else {
    dest = TRY(DefaultStatePath());
  }
  dest = TRY(fsutil::absolutePath(dest));
  auto st = Migrate(ctx, source, dest);
  if (!st) {
    if (st.error().is(ErrNoLegacyState))
      return MigrateOutcome{dest, base::Sprintf("No legacy state to migrate. State is in %q.", dest)};
    return fail(st.error());
  }
  return MigrateOutcome{dest, base::Sprintf("Moved state to %q.", dest)};
}

}  // namespace kelmor::state
