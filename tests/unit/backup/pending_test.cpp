// The pending catalog: staging, finishing, the run's meta entries, required remotes,
// keeping, relocating and abandoning a pending run, and retry's dispatch.

#include "backup/pending.hpp"

#include "backup/layout.hpp"
#include "backup/run_options.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "base/json.hpp"
#include "repository/sqlite.hpp"
#include "unit/backup/backup_fixture.hpp"

using namespace kelmor;
using testutil::BackupTest;
using testutil::errorOf;
namespace fs = std::filesystem;

namespace {

// Each test starts with the set "docs" registered and opened through the service.
class PendingTest : public BackupTest {
 protected:
  void SetUp() override {
    BackupTest::SetUp();
    registerSet("docs");
    svc = open("docs");
  }

  // The caller owns the returned catalog and must Close it.
  std::unique_ptr<repository::Cataloger> catalog() {
    auto c = svc->Catalog(ctx);
    EXPECT_TRUE(c) << errorOf(c);
    return std::move(*c);
  }

  // Reads one meta key straight from a catalog file in the set directory, without opening it
  // through the service. A missing key gives "".
  std::string meta(const std::string& file, const std::string& key) {
    auto v = repository::ReadCatalogMeta(ctx, svc->path(file), key);
    if (!v && v.error().is(repository::ErrNoRows)) return "";
    EXPECT_TRUE(v) << errorOf(v);
    return v ? *v : "";
  }

  // Files of the set directory other than the catalogs and the lock.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(svc->Directory)) {
      std::string n = e.path().filename().string();
      if (n != "catalog.db" && n != "pending.db") out.push_back(n);
    }
    return out;
  }

  // A full, running, version 1 snapshot of the opened set; destinations is the comma-joined remote
  // list.
  model::Snapshot snapshot(const std::string& destinations) {
    model::Snapshot s;
    s.ID = base::Uuid::random().toString();
    s.Set = svc->Set.ID;
    s.Version = 1;
    s.Full = true;
    s.Compression = "xz";
    s.Status = model::StatusRunning;
    s.Destinations = destinations;
    return s;
  }

  // A pending run as a run leaves it once its archive is complete.
  model::Snapshot pendingRun(const std::string& archive, bool chunked = false) {
    // createPending copies the catalog into pending.db. The source catalog is closed before the
    // pending one is filled in.
    auto cat = catalog();
    auto pending = svc->createPending(ctx, *cat);
    EXPECT_TRUE(pending) << errorOf(pending);
    EXPECT_TRUE(cat->Close());
    model::Snapshot s = snapshot("r1,r2");
    s.File = archive;
    // An empty archive path leaves Hash and Size unset. Otherwise they come from the file, and
    // Relocate later checks a moved file against them.
    if (!archive.empty()) {
      s.Hash = base::sha256Hex(readFile(archive));
      s.Size = static_cast<std::int64_t>(readFile(archive).size());
    }
    backup::PendingRun run;
    run.Request.To = {"r1", "r2"};
    run.Request.Chunked = chunked;
    run.Request.AutoCleanup = true;
    run.Request.Compression = "xz";
    run.Snapshot = s.ID;
    run.Wrapper = "kelmor-docs-x";
    // The run's request, snapshot ID and wrapper go into the pending catalog's meta; storedRequest
    // and readPendingRun read them back.
    EXPECT_TRUE(backup::writePendingRun(ctx, **pending, run));
    EXPECT_TRUE((*pending)->PutSnapshot(ctx, s));
    EXPECT_TRUE((*pending)->Close());
    return s;
  }

  // Decodes the "request" meta of pending.db; on failure it records the error and returns a
  // default request.
  backup::RunRequest storedRequest() {
    auto r = backup::decodeRunRequest(meta("pending.db", "request"));
    EXPECT_TRUE(r) << errorOf(r);
    return r ? *r : backup::RunRequest{};
  }

  std::unique_ptr<backup::Service> svc;
};

TEST(RunRequest, JsonForm) {
  backup::RunRequest r;
  r.To = {"a", "b"};
  r.Compression = "xz";
  r.Class = "STANDARD";
  r.Mode = "auto";
  r.Level = 6;
  // "to" and "incremental" are always written, but chunked, spool_max and auto_cleanup appear only
  // when set. The rest of the keys are written capitalised.
  EXPECT_EQ(base::json::dump(backup::toJson(r)),
            R"({"to":["a","b"],"incremental":false,"Compression":"xz","Class":"STANDARD",)"
            R"("Mode":"auto","Prefix":"","Level":6})");
  r.Incremental = true;
  r.Chunked = true;
  r.SpoolMax = 4194304;
  r.AutoCleanup = true;
  r.Prefix = "p";
  std::string text = base::json::dump(backup::toJson(r));
  EXPECT_EQ(text, R"({"to":["a","b"],"incremental":true,"chunked":true,"spool_max":4194304,)"
                  R"("auto_cleanup":true,"Compression":"xz","Class":"STANDARD","Mode":"auto",)"
                  R"("Prefix":"p","Level":6})");
  EXPECT_EQ(*backup::decodeRunRequest(text), r);
  // Keys are matched without regard to case, unknown keys ignored.
  auto lower = backup::decodeRunRequest(R"({"TO":["x"],"compression":"gzip","extra":1})");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->To, std::vector<std::string>{"x"});
  EXPECT_EQ(lower->Compression, "gzip");
  EXPECT_FALSE(backup::decodeRunRequest(R"({"to":"x"})"));
  EXPECT_FALSE(backup::decodeRunRequest("not json"));
}

TEST_F(PendingTest, StageCopiesTheCatalogAndContinuesTheSameOperation) {
  auto cat = catalog();
  model::Snapshot s = snapshot("r1");
  ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  ASSERT_TRUE(cat->SetMeta(ctx, "class_target", "GLACIER"));  // left by an older operation
  ASSERT_TRUE(cat->Close());
  EXPECT_FALSE(svc->Pending());

  // Staging copies the catalog, snapshots included, but does not carry over class_target, which
  // was left by an earlier operation.
  auto pending = svc->stageOperation(ctx, "push");
  ASSERT_TRUE(pending) << errorOf(pending);
  EXPECT_TRUE(svc->Pending());
  EXPECT_EQ(*(*pending)->GetMeta(ctx, "operation"), "push");
  EXPECT_EQ(*(*pending)->GetMeta(ctx, "class_target"), "");
  EXPECT_TRUE((*pending)->Snapshot(ctx, s.ID));
  ASSERT_TRUE((*pending)->SetMeta(ctx, "marker", "1"));
  ASSERT_TRUE((*pending)->Close());
  // The catalog itself is untouched.
  EXPECT_EQ(meta("catalog.db", "class_target"), "GLACIER");

  // Staging the same operation again reopens the existing pending catalog, so the marker written
  // before is still there.
  auto again = svc->stageOperation(ctx, "push");
  ASSERT_TRUE(again);
  EXPECT_EQ(*(*again)->GetMeta(ctx, "marker"), "1");
  ASSERT_TRUE((*again)->Close());

  // A different operation is refused, and the pending operation stays "push".
  auto other = svc->stageOperation(ctx, "move");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(backup::ErrOperationPending));
  EXPECT_EQ(other.error().message(), "backup: operation pending: another operation is pending");
  EXPECT_EQ(meta("pending.db", "operation"), "push");
}

TEST_F(PendingTest, FinishReplacesTheCatalogAndClearsTheOperation) {
  auto pending = svc->stageOperation(ctx, "move");
  ASSERT_TRUE(pending);
  model::Snapshot s = snapshot("r1");
  ASSERT_TRUE((*pending)->PutSnapshot(ctx, s));
  ASSERT_TRUE((*pending)->SetMeta(ctx, "move_to", "r2"));
  ASSERT_TRUE((*pending)->SetMeta(ctx, "request", "{}"));
  // Finishing makes the pending catalog the new catalog and clears the operation keys "operation"
  // and "move_to". It keeps the run's "request" and records the set's ID.
  ASSERT_TRUE(svc->finishPending(ctx, std::move(*pending)));

  EXPECT_FALSE(svc->Pending());
  // No file other than the two catalogs remains in the set directory.
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  auto cat = catalog();
  EXPECT_TRUE(cat->Snapshot(ctx, s.ID));
  EXPECT_EQ(*cat->GetMeta(ctx, "operation"), "");
  EXPECT_EQ(*cat->GetMeta(ctx, "move_to"), "");
  EXPECT_EQ(*cat->GetMeta(ctx, "request"), "{}");  // the run's entries are kept
  EXPECT_EQ(*cat->GetMeta(ctx, "set_id"), svc->Set.ID);
  ASSERT_TRUE(cat->Close());
  // Nothing pending any more: a new operation can start.
  auto next = svc->stageOperation(ctx, "storage-class");
  ASSERT_TRUE(next);
  ASSERT_TRUE((*next)->Close());
}

// With nothing pending, opening, abandoning and retrying all fail, and none of them creates a
// pending catalog.
TEST_F(PendingTest, OpeningNothingPendingCreatesNothing) {
  auto p = svc->openPending(ctx);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "backup: no pending work");
  EXPECT_FALSE(svc->Pending());
  EXPECT_EQ(errorOf(svc->Abandon(ctx)), "backup: no pending work");
  EXPECT_FALSE(svc->Retry(ctx));
  EXPECT_FALSE(svc->Pending());
}

TEST_F(PendingTest, DiscardRemovesThePendingCatalog) {
  auto cat = catalog();
  auto pending = svc->createPending(ctx, *cat);
  ASSERT_TRUE(pending);
  // A second copy is refused while the first exists.
  auto second = svc->createPending(ctx, *cat);
  EXPECT_TRUE(!second && second.error().is(backup::ErrOperationPending));
  ASSERT_TRUE(cat->Close());
  ASSERT_TRUE(svc->discardPending(ctx, std::move(*pending)));
  EXPECT_FALSE(svc->Pending());
}

// The run targets r1 and r2, and r1 already has a completed location, so only r2 is still
// required. The catalog remote is added after it unless CatalogTo is "local".
TEST_F(PendingTest, RequiredRemotesOfARun) {
  svc->Set.CatalogTo = "cat-remote";
  model::Snapshot s = pendingRun("");
  auto pending = svc->openPending(ctx);
  ASSERT_TRUE(pending);
  model::Location done;
  done.Snapshot = s.ID;
  done.Provider = "r1";
  done.Key = "k";
  done.Status = model::StatusCompleted;
  ASSERT_TRUE((*pending)->PutLocation(ctx, done));
  ASSERT_TRUE((*pending)->Close());
  auto remotes = svc->RequiredRemotes(ctx);
  ASSERT_TRUE(remotes) << errorOf(remotes);
  EXPECT_EQ(*remotes, (std::vector<std::string>{"r2", "cat-remote"}));

  svc->Set.CatalogTo = "local";
  EXPECT_EQ(*svc->RequiredRemotes(ctx), std::vector<std::string>{"r2"});
}

TEST_F(PendingTest, RequiredRemotesOfAMove) {
  svc->Set.To = {"r1"};
  svc->Set.CatalogTo = "r1";
  auto pending = svc->stageOperation(ctx, "move");
  ASSERT_TRUE(pending);
  ASSERT_TRUE((*pending)->SetMeta(ctx, "move_to", "r9"));
  ASSERT_TRUE((*pending)->Close());
  // For a move, the set's remotes come first and then the target. r1 appears once even though it
  // is also CatalogTo.
  EXPECT_EQ(*svc->RequiredRemotes(ctx), (std::vector<std::string>{"r1", "r9"}));
}

TEST_F(PendingTest, KeepArchive) {
  pendingRun("");
  ASSERT_TRUE(storedRequest().AutoCleanup);
  // Keeping the archive turns off AutoCleanup in the stored request and leaves the remotes as they
  // are.
  ASSERT_TRUE(svc->RetainPendingArchive(ctx));
  EXPECT_FALSE(storedRequest().AutoCleanup);
  EXPECT_EQ(storedRequest().To, (std::vector<std::string>{"r1", "r2"}));
}

TEST_F(PendingTest, KeepArchiveRefusals) {
  auto pending = svc->stageOperation(ctx, "push");
  ASSERT_TRUE(pending);
  ASSERT_TRUE((*pending)->Close());
  // Keeping the archive is refused for a pending operation that is not a run, and for a chunked
  // run. Either way the stored request is left unchanged.
  EXPECT_EQ(errorOf(svc->RetainPendingArchive(ctx)),
            "backup: --keep-archive requires a pending run");
  ASSERT_TRUE(svc->Abandon(ctx));

  pendingRun("", true);
  EXPECT_EQ(errorOf(svc->RetainPendingArchive(ctx)),
            "backup: --keep-archive is unavailable for chunked runs");
  EXPECT_TRUE(storedRequest().AutoCleanup);
}

TEST_F(PendingTest, RelocateChecksTheMovedArchive) {
  std::string archive = (dir_ / "kelmor-docs.tar.xz.gpg").string();
  writeFile(archive, "encrypted archive bytes");
  model::Snapshot s = pendingRun(archive);
  std::string moved = (dir_ / "moved.tar.xz.gpg").string();
  fs::rename(archive, moved);

  std::string other = (dir_ / "other.gpg").string();
  writeFile(other, "something else");
  // A file with other bytes and a path that does not exist both fail the same checksum check.
  for (const auto& bad : {other, (dir_ / "missing").string()})
    EXPECT_EQ(errorOf(svc->Relocate(ctx, bad)), "backup: relocated archive checksum mismatch");

  // On success the snapshot's File points at the new path and ReadyFile is cleared. AutoCleanup is
  // also turned off, so the archive the user moved is not deleted.
  ASSERT_TRUE(svc->Relocate(ctx, moved));
  auto pending = svc->openPending(ctx);
  ASSERT_TRUE(pending);
  auto snap = (*pending)->Snapshot(ctx, s.ID);
  ASSERT_TRUE((*pending)->Close());
  EXPECT_EQ(snap->File, moved);
  EXPECT_EQ(snap->ReadyFile, "");
  EXPECT_FALSE(storedRequest().AutoCleanup);
}

TEST_F(PendingTest, AbandonSetsThePendingCatalogAsideAndRemovesTheSpool) {
  // A chunked run with one chunk in its spool directory, which Abandon has to remove.
  model::Snapshot s = pendingRun("", true);
  fs::create_directories(svc->path(backup::chunkSpoolName(s.ID)));
  writeFile(svc->path(backup::chunkSpoolName(s.ID)) + "/000001.gpg", "chunk");
  ASSERT_TRUE(svc->Abandon(ctx));
  EXPECT_FALSE(svc->Pending());
  auto rest = leftovers();
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_TRUE(rest[0].starts_with("abandoned-") && rest[0].ends_with(".db")) << rest[0];
  // The abandoned catalog is renamed "abandoned-" plus a 26-character stamp, the length newID
  // produces, plus ".db". It is the only file left.
  EXPECT_EQ(rest[0].size(), std::string("abandoned-.db").size() + 26);
}

TEST_F(PendingTest, AbandonRefusesAnOddSnapshotIdentity) {
  pendingRun("", true);
  auto pending = svc->openPending(ctx);
  ASSERT_TRUE(pending);
  // A pending_snapshot with path segments is refused before any spool path is built from it, and
  // the pending work stays in place.
  ASSERT_TRUE((*pending)->SetMeta(ctx, "pending_snapshot", "../../elsewhere"));
  ASSERT_TRUE((*pending)->Close());
  EXPECT_EQ(errorOf(svc->Abandon(ctx)), "backup: invalid pending snapshot identity");
  EXPECT_TRUE(svc->Pending());
}

TEST_F(PendingTest, ARunIsRefusedWhileAnotherOperationIsPending) {
  auto move = svc->stageOperation(ctx, "move");
  ASSERT_TRUE(move);
  ASSERT_TRUE((*move)->Close());
  // A new run cannot resume while a different operation is pending, and the message names that
  // operation.
  auto run = svc->openPendingRun(ctx);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().is(backup::ErrOperationPending));
  EXPECT_EQ(run.error().message(),
            "backup: operation pending: move; retry that operation or catalog abandon");
  ASSERT_TRUE(svc->Abandon(ctx));

  pendingRun("");
  // Once the move is abandoned and a run is pending, openPendingRun reopens it with its stored
  // wrapper and request.
  auto resumed = svc->openPendingRun(ctx);
  ASSERT_TRUE(resumed) << errorOf(resumed);
  auto stored = backup::readPendingRun(ctx, **resumed);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Wrapper, "kelmor-docs-x");
  EXPECT_EQ(stored->Request.To, (std::vector<std::string>{"r1", "r2"}));
  ASSERT_TRUE((*resumed)->Close());
}

TEST_F(PendingTest, RetryDispatchesOnTheOperation) {
  auto pending = svc->stageOperation(ctx, "mystery");
  ASSERT_TRUE(pending);
  ASSERT_TRUE((*pending)->Close());
  // An operation name that Retry does not know is an error, and it leaves the pending catalog in
  // place.
  EXPECT_EQ(errorOf(svc->Retry(ctx)), "backup: unknown pending operation");
  EXPECT_TRUE(svc->Pending());
}

}  // namespace

namespace {

// The pending request is a chunked, full xz run to a and b with a 4 MiB spool. Options left unset
// count as agreeing with it, but any option that is set must match exactly, down to the order of
// the remotes.
TEST(RunOptions, ConflictsWithThePendingRequest) {
  backup::RunRequest r;
  r.To = {"a", "b"};
  r.Incremental = false;
  r.Chunked = true;
  // 4 << 20 is 4194304 bytes, 4 MiB.
  r.SpoolMax = 4 << 20;
  r.Compression = "xz";
  r.Class = "STANDARD";
  r.Mode = "auto";
  r.Prefix = "";
  r.Level = 6;
  struct Case {
    const char* what;
    std::function<void(backup::RunOptions&)> set;
    bool conflict;
  } cases[] = {
      {"defaults", [](auto&) {}, false},
      {"same chunking", [](auto& o) { o.Chunked = true; }, false},
      {"other chunking", [](auto& o) { o.Chunked = false; }, true},
      {"same spool", [](auto& o) { o.SpoolMax = 4 << 20; }, false},
      {"other spool", [](auto& o) { o.SpoolMax = 8 << 20; }, true},
      {"same remotes",
       [](auto& o) {
         o.To = {"a", "b"};
       },
       false},
      {"remotes reordered",
       [](auto& o) {
         o.To = {"b", "a"};
       },
       true},
      {"fewer remotes", [](auto& o) { o.To = {"a"}; }, true},
      {"incremental over full", [](auto& o) { o.Incremental = true; }, true},
      {"explicitly full", [](auto& o) { o.Full = true; }, false},
      {"same compression", [](auto& o) { o.Compression = "xz"; }, false},
      {"other compression", [](auto& o) { o.Compression = "gzip"; }, true},
      {"other class", [](auto& o) { o.Class = "GLACIER"; }, true},
      {"other mode", [](auto& o) { o.Mode = "memory"; }, true},
      {"a prefix where none was given", [](auto& o) { o.Prefix = "p"; }, true},
      {"same level", [](auto& o) { o.Level = 6; }, false},
      {"other level", [](auto& o) { o.Level = 9; }, true},
      {"keep archive and output are checked elsewhere",
       [](auto& o) {
         o.KeepArchive = true;
         o.Output = "/x";
       },
       false},
  };
  for (const auto& c : cases) {
    backup::RunOptions o;
    c.set(o);
    EXPECT_EQ(backup::conflictsWith(o, r), c.conflict) << c.what;
  }
  backup::RunRequest incremental = r;
  incremental.Incremental = true;
  backup::RunOptions full;
  full.Full = true;
  // Asking for a full run conflicts with an incremental pending run, though it agrees with a full
  // one.
  EXPECT_TRUE(backup::conflictsWith(full, incremental));
}

TEST(RunOptions, SpoolSizes) {
  // Binary suffixes use powers of 1024 (2MiB is 2097152), while bare G and KB use powers of 1000
  // (1.5G is 1500000000, 10KB is 10000). Surrounding spaces are ignored.
  const std::pair<const char*, std::int64_t> good[] = {
      {"2MiB", 2097152}, {"64 MiB", 67108864}, {"1.5G", 1500000000}, {"3000000", 3000000},
      {" 10KB ", 10000}, {"1GiB", 1073741824}};
  for (const auto& [text, want] : good) {
    auto got = backup::ParseSpoolSize(text);
    ASSERT_TRUE(got) << text << ": " << got.error().message();
    EXPECT_EQ(*got, want) << text;
  }
  // Refused: empty text, a unit with no number, negative or zero sizes, a fractional byte count,
  // an unknown unit, an overflowing value, and hex.
  for (const char* text : {"", "MiB", "-1", "0", "0.5B", "12 parsecs", "1e400G", "0x10"}) {
    auto got = backup::ParseSpoolSize(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message(), base::Sprintf("backup: invalid spool size %q", text));
  }
}

}  // namespace
