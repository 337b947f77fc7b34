/*
 * Tests that Migrate moves a legacy state directory to a new location, rewrites the snapshot file
 * paths stored in its catalogs, and refuses unsafe inputs without touching the source. LegacyState
 * builds a fixture of two sets and later checks that every record and archive arrived intact under
 * a given root. Crash recovery is tested by forking a child that runs Migrate with
 * KELMOR_TEST_MIGRATE_KILL naming a step boundary. Migrate is then rerun in the parent, which must
 * reach the same finished layout as an uninterrupted run.
 */
#include "state/migrate.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/encoding.hpp"
#include "base/json.hpp"
#include "fsutil/lock.hpp"
#include "unit/fsutil/test_util.hpp"
#include "repository/catalog.hpp"
#include "repository/registry.hpp"
#include "state/state.hpp"

namespace kelmor::state {
namespace {

using base::Context;
using fsutil::test::exists;
using fsutil::test::readFile;
using fsutil::test::TempDir;
using fsutil::test::writeFile;

// A legacy state directory with two sets, each with a catalog whose snapshot points at
// a local archive inside the state directory, plus a pending catalog for one of them.
struct LegacyState {
  // Absolute directory that build populates and that each test hands to Migrate as its source.
  std::string root;
  struct SetInfo {
    // archiveHash is the SHA-256 hex of the set's archive, compared after the move to prove the
    // bytes were carried over unchanged.
    std::string id, name, archiveHash;
  };
  std::vector<SetInfo> sets;

  explicit LegacyState(std::string r) : root(std::move(r)) {}

  void build() {
    auto ctx = Context::background();
    // mkdir -p also creates missing parents such as config/kelmor; a root that already exists is
    // used as is.
    ASSERT_TRUE(fsutil::test::exists(root) || ::system(("mkdir -p '" + root + "'").c_str()) == 0);
    auto reg = repository::NewRegistryRepository(ctx, root + "/registry.db");
    ASSERT_TRUE(reg) << reg.error().message();
    for (const char* name : {"docs", "photos"}) {
      model::Set s;
      s.ID = base::Uuid::random().toString();
      s.Name = name;
      s.Created = base::Time::now();
      ASSERT_TRUE((*reg)->Create(ctx, s));
      std::string dir = root + "/" + s.ID;
      ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
      // 300000 random bytes give each set an archive with its own hash, so a file landing in the
      // wrong set's directory fails the hash check.
      std::string archive(300000, '\0');
      base::randomBytes(std::span<unsigned char>(reinterpret_cast<unsigned char*>(archive.data()), archive.size()));
      writeFile(dir + "/snap.tar.xz.gpg", archive);
      // An empty writer lock file per set gives the refusal test something to hold an exclusive
      // lock on.
      writeFile(dir + "/writer.lock", "");
      for (const char* db : {"catalog.db", "pending.db"}) {
        // Only docs gets a pending catalog, so the fixture holds four databases: registry.db, two
        // catalog.db files and one pending.db.
        if (std::string(db) == "pending.db" && std::string(name) == "photos") continue;
        auto cat = repository::NewCatalogRepository(ctx, dir + "/" + db);
        ASSERT_TRUE(cat) << cat.error().message();
        model::Snapshot snap;
        snap.ID = base::Uuid::random().toString();
        snap.Set = s.ID;
        snap.Version = 1;
        snap.Full = true;
        // The snapshot stores an absolute path under the legacy root; migration has to rewrite it,
        // which expectAt checks.
        snap.File = dir + "/snap.tar.xz.gpg";
        snap.Hash = base::sha256Hex(archive);
        snap.Size = static_cast<std::int64_t>(archive.size());
        snap.Status = model::StatusCompleted;
        snap.Created = base::Time::now();
        ASSERT_TRUE((*cat)->PutSnapshot(ctx, snap));
        ASSERT_TRUE((*cat)->Close());
      }
      sets.push_back({s.ID, name, base::sha256Hex(archive)});
    }
    ASSERT_TRUE((*reg)->Close());
  }

  // Everything arrived at `at`, with local archive paths pointing there.
  void expectAt(const std::string& at) const {
    auto ctx = Context::background();
    auto reg = repository::NewRegistryRepository(ctx, at + "/registry.db");
    ASSERT_TRUE(reg) << reg.error().message();
    for (auto& s : sets) {
      SCOPED_TRACE(s.name);
      // Sets are looked up by name and must keep the ID they were created with.
      auto got = (*reg)->Set(ctx, s.name);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, s.id);
      std::string dir = at + "/" + s.id;
      EXPECT_EQ(base::sha256Hex(readFile(dir + "/snap.tar.xz.gpg")), s.archiveHash);
      for (const char* db : {"catalog.db", "pending.db"}) {
        // Mirrors build, which gave photos no pending catalog.
        if (std::string(db) == "pending.db" && s.name == "photos") continue;
        auto cat = repository::NewCatalogRepository(ctx, dir + "/" + db);
        ASSERT_TRUE(cat) << cat.error().message();
        auto latest = (*cat)->Latest(ctx);
        int count = 0;
        ASSERT_TRUE((*cat)->EachSnapshot(ctx, [&](const model::Snapshot& snap) -> base::Status {
          ++count;
          EXPECT_EQ(snap.File, dir + "/snap.tar.xz.gpg");
          EXPECT_EQ(snap.Hash, s.archiveHash);
          return {};
        }));
        // Exactly one snapshot per catalog shows migration neither dropped nor duplicated rows.
        EXPECT_EQ(count, 1);
        ASSERT_TRUE((*cat)->Close());
      }
    }
    ASSERT_TRUE((*reg)->Close());
  }
};

struct MigrateTest : ::testing::Test {
  TempDir t;
  std::string legacy = t / "config/kelmor/state-v2";
  std::string target = t / "data/kelmor/state";
  // Declared after t, legacy and target because members initialise in declaration order and the
  // fixture needs both paths first.
  LegacyState state{legacy};
  // Every test in this fixture starts from a freshly built legacy state.
  void SetUp() override { state.build(); }
};

void expectFinished(const std::string& legacy, const std::string& target, const LegacyState& state) {
  // A finished migration leaves neither the legacy directory nor the sibling target.migrating
  // directory behind.
  EXPECT_FALSE(exists(legacy));
  EXPECT_FALSE(exists(target + ".migrating"));
  // The migration record stays in the target's backup folder, and its database list must have the
  // fixture's four entries.
  auto rec = base::json::parse(readFile(target + "/.state-migration-backup/migration.json"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["version"], 1);
  EXPECT_EQ((*rec)["source"], legacy);
  EXPECT_EQ((*rec)["target"], target);
  EXPECT_EQ((*rec)["databases"].size(), 4u);
  state.expectAt(target);
}

TEST_F(MigrateTest, MovesStateAndRewritesLocalPaths) {
  auto st = Migrate(Context::background(), legacy, target);
  ASSERT_TRUE(st) << st.error().message();
  expectFinished(legacy, target, state);
  // Running again: nothing left to move.
  st = Migrate(Context::background(), legacy, target);
  // With the legacy directory gone, a rerun fails with ErrNoLegacyState instead of redoing
  // anything.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoLegacyState));
}

// Runs Migrate in a child that kills itself at the given step boundary; returns true
// when the child was killed (false when it finished without reaching it).
bool migrateKilledAt(const std::string& legacy, const std::string& target, const std::string& boundary) {
  // Forking keeps the SIGKILL the child receives from ending the test process itself.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("KELMOR_TEST_MIGRATE_KILL", boundary.c_str(), 1);
    // The child leaves through _exit so it skips the inherited test-framework and atexit handlers;
    // exit code 3 marks a Migrate failure.
    auto st = Migrate(Context::background(), legacy, target);
    ::_exit(st ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by SIGKILL means the boundary was reached; any other signal fails the expectation.
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    return true;
  }
  // A clean exit means the boundary number lies past the last boundary Migrate passes, which ends
  // the caller's loop.
  EXPECT_EQ(WEXITSTATUS(status), 0) << "migration failed in the child at boundary " << boundary;
  return false;
}

void rerunAndCheck(const std::string& legacy, const std::string& target, const LegacyState& state) {
  // A kill after the last step can leave nothing to migrate, so ErrNoLegacyState is accepted;
  // either way the layout must look finished.
  auto st = Migrate(Context::background(), legacy, target);
  if (!st) {
    ASSERT_TRUE(st.error().is(ErrNoLegacyState)) << st.error().message();
  }
  expectFinished(legacy, target, state);
}

TEST(MigrateKill, EveryStepBoundaryRecovers) {
  int killed = 0;
  // Boundaries count from 1 and every number gets a fresh tree; the loop stops at the first number
  // the child survives, so 100 is only an upper bound, and the four copies match the record's four
  // databases.
  for (int n = 1; n < 100; ++n) {
    SCOPED_TRACE("killed at boundary " + std::to_string(n));
    TempDir t;
    std::string legacy = t / "config/kelmor/state-v2", target = t / "data/kelmor/state";
    LegacyState state(legacy);
    state.build();
    if (!migrateKilledAt(legacy, target, std::to_string(n))) break;
    ++killed;
    rerunAndCheck(legacy, target, state);
    // Stops at the first failing boundary so one fault is not reported again for every later
    // number.
    if (HasFailure()) return;
  }
  // locked, backup-created, record-written, 4 copies, moved, 3 relocations, finished
  EXPECT_EQ(killed, 12);
}

TEST(MigrateKill, EveryRollbackBoundaryRecovers) {
  int killed = 0;
  // Only the second run's boundaries are counted: 1 lock, 4 restores, 1 move back and 11 forward
  // steps give the expected 17.
  for (int m = 1; m < 100; ++m) {
    SCOPED_TRACE("after a kill once moved, killed again at boundary " + std::to_string(m));
    TempDir t;
    std::string legacy = t / "config/kelmor/state-v2", target = t / "data/kelmor/state";
    LegacyState state(legacy);
    state.build();
    // Dying at the relocated boundary, after the move, leaves target.migrating on disk, so the
    // next run has to roll back before migrating again.
    ASSERT_TRUE(migrateKilledAt(legacy, target, "relocated"));
    ASSERT_TRUE(exists(target + ".migrating"));
    if (!migrateKilledAt(legacy, target, std::to_string(m))) break;
    ++killed;
    rerunAndCheck(legacy, target, state);
    if (HasFailure()) return;
  }
  // locked, 4 restored databases, moved back, then a full migration's remaining 11
  EXPECT_EQ(killed, 17);
}

TEST_F(MigrateTest, InterruptedMigrationBlocksNormalCommandsUntilMigrated) {
  // Killed right after the move, so the interrupted layout is what CheckDefault sees.
  ASSERT_TRUE(migrateKilledAt(legacy, target, "moved"));
  auto st = CheckDefault(Context::background(), legacy, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: interrupted migration; run kelmor state migrate");
  ASSERT_TRUE(Migrate(Context::background(), legacy, target));
  EXPECT_TRUE(CheckDefault(Context::background(), legacy, target));
}

TEST_F(MigrateTest, PathChecks) {
  struct Case {
    std::string source, target, message;
  } cases[] = {
      {"relative/state", target, "state: migration requires clean absolute paths"},
      {legacy + "/", target, "state: migration requires clean absolute paths"},
      {legacy, target + "/../x", "state: migration requires clean absolute paths"},
      {legacy, legacy, "state: source and destination are identical"},
      {legacy, legacy + "/inner", "state: source and destination must not overlap"},
      {legacy, t.path(), "state: source and destination must not overlap"},
  };
  // Every case must fail before anything moves; the last one targets the temp root, which contains
  // the legacy directory.
  for (auto& c : cases) {
    auto st = Migrate(Context::background(), c.source, c.target);
    ASSERT_FALSE(st) << c.source << " " << c.target;
    EXPECT_EQ(st.error().message(), c.message);
  }
  // After all refusals the legacy state still reads back intact in its original place.
  state.expectAt(legacy);
}

TEST_F(MigrateTest, RefusalsLeaveLegacyStateUntouched) {
  // Each refusal must leave the legacy tree as snapshotTree recorded it and create neither the
  // target nor a backup folder.
  auto expectRefused = [&](const std::string& message) {
    auto before = fsutil::test::snapshotTree(legacy);
    auto st = Migrate(Context::background(), legacy, target);
    EXPECT_EQ(fsutil::test::snapshotTree(legacy), before);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), message);
    EXPECT_FALSE(exists(target));
    EXPECT_FALSE(exists(legacy + "/.state-migration-backup"));
  };
  {
    // A running command holds a set's writer lock.
    auto held = fsutil::FileLock::tryLock(legacy + "/" + state.sets[1].id + "/writer.lock",
                                          fsutil::FileLock::Mode::Exclusive, false);
    // The lock lives only in this block, so it is released before the later cases run their own
    // checks.
    ASSERT_TRUE(held);
    expectRefused("state: stop active kelmor operations before migrating");
  }
  // With the lock gone, this refusal comes from the WAL file alone, which counts even when empty.
  std::string wal = legacy + "/" + state.sets[0].id + "/catalog.db-wal";
  writeFile(wal, "");
  expectRefused("state: SQLite recovery required before migration: " + wal);
  ::unlink(wal.c_str());
  // A FIFO anywhere under the legacy root makes the whole migration refuse.
  std::string fifo = legacy + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  expectRefused("state: cannot migrate special file: " + fifo);
  ::unlink(fifo.c_str());

  // An existing target that holds a registry is never merged into; both locations stay as they
  // were.
  ASSERT_EQ(::system(("mkdir -p '" + target + "'").c_str()), 0);
  writeFile(target + "/registry.db", "");
  auto before = fsutil::test::snapshotTree(legacy);
  auto st = Migrate(Context::background(), legacy, target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "state: destination already exists at " + target + "; state at " + legacy +
                " was left unchanged; use --state-dir \"" + legacy + "\" or --state-dir \"" + target +
                "\" to select a location, or migrate to an unused --state-dir destination; automatic "
                "merging is not supported");
  EXPECT_EQ(fsutil::test::snapshotTree(legacy), before);
}

TEST_F(MigrateTest, StalePreparationIsDiscardedOnlyWhenRecognised) {
  std::string backup = legacy + "/.state-migration-backup";
  ASSERT_EQ(::mkdir(backup.c_str(), 0700), 0);
  // A lone temporary-looking file in the backup folder is treated as a stale, half-written
  // preparation and discarded.
  writeFile(backup + "/.kelmor-123456", "half a record");
  ASSERT_TRUE(Migrate(Context::background(), legacy, target));
  expectFinished(legacy, target, state);

  TempDir t2;
  std::string legacy2 = t2 / "legacy", target2 = t2 / "new";
  LegacyState s2(legacy2);
  s2.build();
  ASSERT_EQ(::mkdir((legacy2 + "/.state-migration-backup").c_str(), 0700), 0);
  // An unknown file makes the folder unrecognised, so migration refuses instead of deleting it.
  writeFile(legacy2 + "/.state-migration-backup/notes.txt", "mine");
  auto st = Migrate(Context::background(), legacy2, target2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: unrecognized migration preparation; state left unchanged");
  writeFile(legacy2 + "/.state-migration-backup/migration.json",
            R"({"version":1,"source":"/other","target":")" + target2 + R"(","databases":[]})");
  st = Migrate(Context::background(), legacy2, target2);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: unsupported or mismatched migration; state left unchanged");
  // Neither refusal removed the user's own file from the backup folder.
  EXPECT_EQ(readFile(legacy2 + "/.state-migration-backup/notes.txt"), "mine");
}

TEST(MigrateEmpty, NothingOrOnlyAnEmptyRegistryIsNoLegacyState) {
  TempDir t;
  std::string legacy = t / "legacy", target = t / "new";
  // With no legacy directory at all, Migrate reports ErrNoLegacyState.
  auto st = Migrate(Context::background(), legacy, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoLegacyState));
  ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
  {
    auto reg = repository::NewRegistryRepository(Context::background(), legacy + "/registry.db");
    ASSERT_TRUE(reg);
    ASSERT_TRUE((*reg)->Close());
  }
  st = Migrate(Context::background(), legacy, target);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrNoLegacyState));
  // A registry with no sets also counts as no legacy state: CheckDefault passes and the registry
  // file stays in place.
  EXPECT_TRUE(CheckDefault(Context::background(), legacy, target));
  EXPECT_TRUE(exists(legacy + "/registry.db"));
}

}  // namespace
}  // namespace kelmor::state
