/*
 * Tests the state-file helpers that sit beside the catalog and registry: a snapshot sequence that
 * refuses cycles, validation of a file as a registry or a catalog, relocation of stored file
 * paths, a check for an empty registry, and copying local paths from one catalog into a pulled
 * one. Each test builds its files in a fresh temporary directory. It writes through the
 * repositories and reads results back through them or a raw Database connection. snap supplies a
 * completed version-1 snapshot that tests then alter.
 */
#include "repository/sequence.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/json.hpp"
#include "model/codec.hpp"
#include "repository/catalog.hpp"
#include "repository/registry.hpp"
#include "repository/sqlite.hpp"
#include "unit/repository/testdir.hpp"

using namespace kelmor;
using namespace kelmor::repository;
using base::Context;

namespace {

model::Snapshot snap(const std::string& id) {
  model::Snapshot s;
  s.ID = id;
  s.Version = 1;
  s.Status = model::StatusCompleted;
  return s;
}

class SequenceTest : public ::testing::Test {
 protected:
  Context ctx = Context::background();
  testutil::TempDir dir;
};

}  // namespace

TEST_F(SequenceTest, AppendRefusesCyclesAndWalksBackwards) {
  auto seq = NewSnapshotSequence(ctx, dir.file("seq.db"));
  ASSERT_TRUE(seq);
  // Appending an ID that is already in the sequence is reported as a cycle at that ID.
  for (const char* id : {"A", "B", "C"}) ASSERT_TRUE((*seq)->Append(ctx, snap(id)));
  auto again = (*seq)->Append(ctx, snap("B"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "catalog: cyclic snapshot ancestry at B");
  std::string order;
  // EachReverse walks from the last appended snapshot back to the first.
  ASSERT_TRUE((*seq)->EachReverse(ctx, [&](const model::Snapshot& s) -> base::Status {
    order += s.ID;
    return base::ok();
  }));
  EXPECT_EQ(order, "CBA");
  ASSERT_TRUE((*seq)->Close());
  // The table is created unconditionally: an existing sequence file is refused.
  EXPECT_FALSE(NewSnapshotSequence(ctx, dir.file("seq.db")));
}

TEST_F(SequenceTest, ValidateStateDatabase) {
  {
    // The registry is destroyed at the end of the scope, before validation opens the file.
    auto reg = NewRegistryRepository(ctx, dir.file("registry.db"));
    ASSERT_TRUE(reg);
  }
  // The flag picks the kind expected: true checks for a registry and false for a catalog. A
  // registry file fails the catalog check with an empty version.
  EXPECT_TRUE(ValidateStateDatabase(ctx, dir.file("registry.db"), true));
  auto asCatalog = ValidateStateDatabase(ctx, dir.file("registry.db"), false);
  EXPECT_EQ(asCatalog.error().message(),
            "catalog: unsupported catalog version \"\"; state left unchanged");

  auto cat = *NewCatalogRepository(ctx, dir.file("catalog.db"));
  auto s = snap("s1");
  ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  EXPECT_TRUE(ValidateStateDatabase(ctx, dir.file("catalog.db"), false));
  auto reg = ValidateStateDatabase(ctx, dir.file("catalog.db"), true);
  EXPECT_TRUE(reg.error().message().starts_with("repository: unsupported registry: "))
      << reg.error().message();
  // Unary plus turns each captureless lambda into a function pointer, so both fit one initializer
  // list.
  for (auto tweak : {+[](model::Snapshot& x) { x.Version = 3; },
                     +[](model::Snapshot& x) { x.Layout = "striped"; }}) {
    // Each pass starts from a fresh snapshot, so each tweak alone, version 3 or an unknown layout,
    // must fail validation.
    auto bad = snap("s2");
    tweak(bad);
    ASSERT_TRUE(cat->PutSnapshot(ctx, bad));
    EXPECT_EQ(ValidateStateDatabase(ctx, dir.file("catalog.db"), false).error().message(),
              "catalog: unsupported snapshot format; state left unchanged");
  }
  EXPECT_FALSE(ValidateStateDatabase(ctx, dir.file("absent.db"), true));
}

TEST_F(SequenceTest, RelocateRewritesOnlyPathsUnderTheOldRoot) {
  {
    auto cat = *NewCatalogRepository(ctx, dir.file("catalog.db"));
    auto s = snap("s1");
    // File, ReadyFile and the second chunk lie under /old/state, the chunk only once its .. is
    // resolved. The first chunk lies elsewhere.
    s.File = "/old/state/set/a.tar.xz.gpg";
    s.ReadyFile = "/old/state";
    s.Chunks = {model::Chunk{}, model::Chunk{}};
    s.Chunks[0].File = "/elsewhere/c0";
    s.Chunks[1].File = "/old/state/../state/c1";
    ASSERT_TRUE(cat->PutSnapshot(ctx, s));
    auto t = snap("s2");
    // A relative path is not under the old root and must stay as it is.
    t.File = "relative/x";
    ASSERT_TRUE(cat->PutSnapshot(ctx, t));
  }
  // A key this program does not know survives the rewrite.
  {
    auto db = *Database::open(dir.file("catalog.db"));
    ASSERT_TRUE(db->run("UPDATE snapshots SET data=json_set(data,'$.future_key',7) WHERE id='s1'"));
  }
  ASSERT_TRUE(RelocateStateDatabase(ctx, dir.file("catalog.db"), "/old/state", "/new/root"));
  auto cat = *NewCatalogRepository(ctx, dir.file("catalog.db"));
  auto s = *cat->Snapshot(ctx, "s1");
  EXPECT_EQ(s.File, "/new/root/set/a.tar.xz.gpg");
  EXPECT_EQ(s.ReadyFile, "/new/root");
  EXPECT_EQ(s.Chunks[0].File, "/elsewhere/c0");
  // The rewritten path comes out normalized, with the .. removed.
  EXPECT_EQ(s.Chunks[1].File, "/new/root/c1");
  EXPECT_EQ(cat->Snapshot(ctx, "s2")->File, "relative/x");
  auto db = *Database::open(dir.file("catalog.db"));
  EXPECT_EQ(*db->queryInt("SELECT json_extract(data,'$.future_key') FROM snapshots WHERE id='s1'"),
            7);

  // One unsupported snapshot leaves every row as it was.
  auto bad = snap("s3");
  bad.Version = 9;
  bad.File = "/new/root/z";
  ASSERT_TRUE(cat->PutSnapshot(ctx, bad));
  EXPECT_FALSE(RelocateStateDatabase(ctx, dir.file("catalog.db"), "/new/root", "/third"));
  EXPECT_EQ(cat->Snapshot(ctx, "s1")->File, "/new/root/set/a.tar.xz.gpg");
}

TEST_F(SequenceTest, StateRegistryEmpty) {
  auto path = dir.file("registry.db");
  auto reg = *NewRegistryRepository(ctx, path);
  // A freshly created registry counts as empty. Binding one remote makes it non-empty.
  EXPECT_TRUE(*StateRegistryEmpty(ctx, path));
  ASSERT_TRUE(reg->BindRemote(ctx, model::Remote{"", "main", "aws", "b", "", "r"}));
  EXPECT_FALSE(*StateRegistryEmpty(ctx, path));

  auto other = dir.file("other.db");
  auto reg2 = *NewRegistryRepository(ctx, other);
  auto db = *Database::open(other);
  ASSERT_TRUE(db->exec("CREATE TABLE extra(x)"));
  // An extra table also makes a registry non-empty.
  EXPECT_FALSE(*StateRegistryEmpty(ctx, other));
  // An unreadable path gives an error that names the path.
  EXPECT_EQ(StateRegistryEmpty(ctx, dir.file("absent.db")).error().message(),
            "repository: registry is not readable: " + dir.file("absent.db"));
}

TEST_F(SequenceTest, PreserveLocalPathsAndPreserve) {
  auto local = *NewCatalogRepository(ctx, dir.file("local.db"));
  auto pulled = *NewCatalogRepository(ctx, dir.file("pulled.db"));
  auto mine = snap("s1");
  mine.Hash = "h1";
  mine.Size = 10;
  mine.File = "/local/a";
  mine.ReadyFile = "/local/ready";
  mine.Chunks = {model::Chunk{}, model::Chunk{}};
  mine.Chunks[0].Hash = "c0";
  mine.Chunks[0].File = "/local/c0";
  mine.Chunks[1].Hash = "c1";
  mine.Chunks[1].File = "/local/c1";
  ASSERT_TRUE(local->PutSnapshot(ctx, mine));
  // The pulled copy differs in File, has no ReadyFile, points chunk 0 at a remote file and has a
  // different hash for chunk 1.
  auto theirs = mine;
  theirs.File = "/remote/a";
  theirs.ReadyFile.clear();
  theirs.Chunks[0].File = "/remote/c0";
  theirs.Chunks[1].Hash = "other";
  ASSERT_TRUE(pulled->PutSnapshot(ctx, theirs));
  auto unknown = snap("s2");
  unknown.File = "/remote/b";
  ASSERT_TRUE(pulled->PutSnapshot(ctx, unknown));
  // Marked synced before paths are copied, so the Export below shows what PreserveLocalPaths adds
  // to the published batch.
  ASSERT_TRUE(MarkSynced(ctx, *pulled));

  // Local paths are copied where the snapshot and chunk match. Chunk 1, whose hash differs, and
  // s2, unknown locally, have their remote paths cleared.
  ASSERT_TRUE(PreserveLocalPaths(ctx, *local, *pulled));
  auto s1 = *pulled->Snapshot(ctx, "s1");
  EXPECT_EQ(s1.File, "/local/a");
  EXPECT_EQ(s1.ReadyFile, "/local/ready");
  EXPECT_EQ(s1.Chunks[0].File, "/local/c0");
  EXPECT_EQ(s1.Chunks[1].File, "");
  EXPECT_EQ(pulled->Snapshot(ctx, "s2")->File, "");
  // Local paths are not journaled for publication.
  ASSERT_TRUE(pulled->Export(ctx, dir.file("batch.db"), false));
  auto batch = *Database::open(dir.file("batch.db"));
  EXPECT_EQ(*batch->queryInt("SELECT COUNT(*) FROM snapshots"), 0);

  auto differs = theirs;
  differs.Hash = "h2";
  // Once the snapshot hash differs, copying local paths is refused.
  ASSERT_TRUE(pulled->PutSnapshot(ctx, differs));
  EXPECT_EQ(PreserveLocalPaths(ctx, *local, *pulled).error().message(),
            "catalog: snapshot identity differs for s1");

  // Preserve writes a copy with mode 0600 and refuses a path that already exists.
  ASSERT_TRUE(Preserve(ctx, *local, dir.file("kept.db")));
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("kept.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Preserve(ctx, *local, dir.file("kept.db")).error().message(), "catalog: output exists");
}
