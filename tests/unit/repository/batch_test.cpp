/*
 * Tests exporting a catalog to a standalone SQLite batch and applying batches to another catalog.
 * A full export followed by MarkSynced sets the baseline, and later exports with false carry only
 * the rows changed since the last sync. Applying the batches in order to a fresh catalog must give
 * the same answers as the source. Tampered or damaged batches must be refused by both Apply and
 * ValidateCatalog without changing the target file. Read-only helpers must take file names
 * literally.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "repository/catalog.hpp"
#include "repository/sqlite.hpp"
#include "unit/repository/catalog_fixture.hpp"

using namespace kelmor;
using namespace kelmor::repository;
using namespace kelmor::testutil;
using base::Context;
using model::Entry;

namespace {

// Reads the whole file as bytes, used to show that a refused Apply leaves the target database
// untouched.
std::string readBytes(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class BatchTest : public ::testing::Test {
 protected:
  // Opens or creates a catalog file in the test's temporary directory; on failure it records a
  // failed expectation and returns nullptr.
  std::unique_ptr<Cataloger> open(const std::string& name) {
    auto c = NewCatalogRepository(ctx, dir.file(name));
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // The table argument is pasted into a COUNT query, so callers can append a WHERE clause, as the
  // membership check does.
  std::int64_t rows(const std::string& file, const std::string& table) {
    auto db = Database::open(dir.file(file));
    return count(**db, table);
  }
  Context ctx = Context::background();
  TempDir dir;
};

// Each version changes the content of r/d/b, adds r/newN from version 2 on, and keeps r/old only
// before version 3. Successive commits therefore add, modify and remove entries.
std::vector<Entry> tree(int version) {
  std::vector<Entry> t = {dirEntry("r"), dirEntry("r/d"), fileEntry("r/d/a", "a"),
                          fileEntry("r/d/b", "b" + std::to_string(version))};
  if (version >= 2) t.push_back(fileEntry("r/new" + std::to_string(version), "n"));
  if (version < 3) t.push_back(fileEntry("r/old", "o"));
  return t;
}

// Builds a completed location whose key is derived from the snapshot identifier.
model::Location location(const std::string& snapshot, const std::string& provider) {
  model::Location l;
  l.Snapshot = snapshot;
  l.Provider = provider;
  l.Key = "kelmor/archives/" + snapshot;
  l.Status = model::StatusCompleted;
  return l;
}

// Every read the tree answers, compared between two catalogs.
void expectSameAnswers(Cataloger& a, Cataloger& b, const Context& ctx,
                       const std::vector<std::string>& snapshots) {
  // Per snapshot, compares the record, every entry in read order and the locations, then which
  // snapshot each side reports as latest.
  for (const auto& id : snapshots) {
    auto sa = a.Snapshot(ctx, id), sb = b.Snapshot(ctx, id);
    ASSERT_TRUE(sa && sb) << id;
    EXPECT_TRUE(*sa == *sb);
    auto ea = readAll(a, ctx, id), eb = readAll(b, ctx, id);
    EXPECT_EQ(ea, eb) << id;
    EXPECT_EQ(*a.Locations(ctx, id), *b.Locations(ctx, id));
  }
  EXPECT_EQ(a.Latest(ctx)->ID, b.Latest(ctx)->ID);
}

}  // namespace

TEST_F(BatchTest, FullCopyThenIncrementalBatchesRebuildTheCatalog) {
  auto src = open("source.db");
  CatalogBuilder b(*src, ctx);
  std::vector<std::string> ids;
  ids.push_back(b.commit(tree(1), true, "", "w"));
  ASSERT_TRUE(src->PutLocation(ctx, location(ids[0], "r1")));
  // true requests a full export, and MarkSynced then sets the point that later incremental exports
  // start from.
  ASSERT_TRUE(src->Export(ctx, dir.file("full.db"), true));
  ASSERT_TRUE(MarkSynced(ctx, *src));

  // Nothing changed since: the batch carries only meta rows.
  ASSERT_TRUE(src->Export(ctx, dir.file("empty.db"), false));
  // With nothing changed since the sync, the data tables are empty while meta still holds more
  // than one row.
  for (const char* t : {"nodes", "versions", "membership", "snapshots", "locations"})
    EXPECT_EQ(rows("empty.db", t), 0) << t;
  EXPECT_GT(rows("empty.db", "meta"), 1);

  // Two incrementals are chained onto ids[0] and then ids[1]; the second has an empty wrapper, so
  // its members are bare paths.
  ids.push_back(b.commit(tree(2), false, ids[0], "w"));
  ids.push_back(b.commit(tree(3), false, ids[1], ""));
  ASSERT_TRUE(src->PutLocation(ctx, location(ids[2], "r1")));
  ASSERT_TRUE(src->Export(ctx, dir.file("b1.db"), false));
  ASSERT_TRUE(MarkSynced(ctx, *src));
  // The commits' new rows and the membership rows they closed travel in the batch.
  EXPECT_EQ(rows("b1.db", "snapshots"), 2);
  // Closed membership rows travel too, so the target learns which entries stopped being part of a
  // snapshot.
  EXPECT_EQ(rows("b1.db", "membership WHERE \"end\" IS NOT NULL"), 4);

  ids.push_back(b.commit(tree(4), true, "", "w4"));
  // A location added to an older snapshot after its publication.
  ASSERT_TRUE(src->PutLocation(ctx, location(ids[0], "r2")));
  // b2 carries the new full commit and the late location on ids[0], so rows are picked by change
  // since the sync, not by snapshot age.
  ASSERT_TRUE(src->Export(ctx, dir.file("b2.db"), false));
  EXPECT_EQ(rows("b2.db", "locations"), 1);

  auto dst = open("fresh.db");
  // The full batch goes first, then the incrementals in export order, including the one without
  // data rows.
  for (const char* f : {"full.db", "empty.db", "b1.db", "b2.db"}) {
    auto st = dst->Apply(ctx, dir.file(f));
    ASSERT_TRUE(st) << f << ": " << st.error().message();
  }
  expectSameAnswers(*src, *dst, ctx, ids);
  // Besides matching the source, each snapshot must read back exactly the tree the builder
  // recorded.
  for (const auto& id : ids) expectTree(*dst, ctx, id, b.expected.at(id));
}

TEST_F(BatchTest, ApplyReplacesExistingSnapshotRows) {
  auto src = open("source.db");
  CatalogBuilder b(*src, ctx);
  std::string id = b.commit(tree(1), true, "", "");
  ASSERT_TRUE(src->Export(ctx, dir.file("full.db"), true));
  ASSERT_TRUE(MarkSynced(ctx, *src));
  auto dst = open("target.db");
  ASSERT_TRUE(dst->Apply(ctx, dir.file("full.db")));
  auto s = *src->Snapshot(ctx, id);
  s.Size = 1234;
  // Changing a snapshot that was already exported puts its row into the next batch.
  ASSERT_TRUE(src->PutSnapshot(ctx, s));
  ASSERT_TRUE(src->Export(ctx, dir.file("b1.db"), false));
  ASSERT_TRUE(dst->Apply(ctx, dir.file("b1.db")));
  EXPECT_EQ(dst->Snapshot(ctx, id)->Size, 1234);
  // The applied row replaces the old one rather than adding a second.
  EXPECT_EQ(rows("target.db", "snapshots"), 1);
}

TEST_F(BatchTest, HostileOrBrokenFilesAreRefusedBeforeAnythingIsApplied) {
  auto src = open("source.db");
  CatalogBuilder b(*src, ctx);
  std::string first = b.commit(tree(1), true, "", "");
  ASSERT_TRUE(src->Export(ctx, dir.file("base.db"), true));
  ASSERT_TRUE(MarkSynced(ctx, *src));
  auto dst = open("target.db");
  ASSERT_TRUE(dst->Apply(ctx, dir.file("base.db")));
  // This commit is never synced, so every batch below carries it, and none of the refused ones may
  // bring it into the target.
  std::string second = b.commit(tree(2), false, first, "");
  // Forty 400-byte meta values make each batch span several 4096-byte pages, so the junk written
  // at the last page stays clear of the file header.
  for (int i = 0; i < 40; ++i)
    ASSERT_TRUE(src->SetMeta(ctx, "pad" + std::to_string(i), std::string(400, 'x')));

  struct Case {
    const char* name;
    const char* tamper;  // SQL run on a good batch
    const char* message;
  } cases[] = {
      {"trigger", "CREATE TRIGGER t AFTER INSERT ON nodes BEGIN DELETE FROM meta; END",
       "catalog: schema contains unsupported executable objects"},
      {"view", "CREATE VIEW v AS SELECT * FROM meta",
       "catalog: schema contains unsupported executable objects"},
      {"schema", "UPDATE meta SET value='3' WHERE key='version'",
       "catalog: unsupported schema \"3\""},
      {"protocol", "INSERT OR REPLACE INTO meta VALUES('state_protocol','4')",
       "catalog: model: unsupported state version 4"},
      {"columns", "DROP TABLE membership; CREATE TABLE membership(node, version)",
       "catalog: unexpected schema of table membership: sqlite: no such column: begin"},
      {"corrupt", nullptr, "catalog: invalid SQLite database: "},
  };
  std::string before = readBytes(dir.file("target.db"));
  // Each case starts from a fresh incremental export of the same unsynced state.
  for (const auto& c : cases) {
    std::string path = dir.file(std::string(c.name) + ".db");
    ASSERT_TRUE(src->Export(ctx, path, false));
    if (c.tamper) {
      auto db = Database::open(path);
      // The tamper SQL runs directly on the exported file and leaves the rest of its rows intact.
      ASSERT_TRUE((*db)->exec(c.tamper)) << c.name;
    } else {
      // Overwrite the start of the last page (a table or index b-tree page).
      auto size = std::filesystem::file_size(path);
      std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(size - 4096));
      std::string junk(64, '\xee');
      f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    // Only a prefix is matched, since the corrupt case's message continues with the SQLite detail.
    auto st = dst->Apply(ctx, path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_TRUE(st.error().message().starts_with(c.message))
        << c.name << ": " << st.error().message();
    auto v = ValidateCatalog(ctx, path);
    EXPECT_FALSE(v) << c.name;
    // Comparing bytes with the copy taken before the loop shows that no refused batch wrote
    // anything.
    EXPECT_EQ(readBytes(dir.file("target.db")), before) << c.name;
  }
  // After all the refusals, second is still unknown to the target.
  EXPECT_TRUE(dst->Snapshot(ctx, second).error().is(ErrNoRows));
  // The untouched batch still applies.
  ASSERT_TRUE(src->Export(ctx, dir.file("good.db"), false));
  ASSERT_TRUE(dst->Apply(ctx, dir.file("good.db")));
  expectTree(*dst, ctx, second, b.expected.at(second));
}

TEST_F(BatchTest, ReadOnlyOpeningUsesThePlainPath) {
  auto src = open("source.db");
  ASSERT_TRUE(src->SetMeta(ctx, "k", "v"));
  // Names that a URI would misread.
  for (const char* name : {"a?mode=rwc.db", "b#frag.db", "c%41.db", "file:d.db"}) {
    std::string path = dir.file(name);
    ASSERT_TRUE(src->Export(ctx, path, true)) << name;
    EXPECT_TRUE(std::filesystem::exists(path)) << name;
    EXPECT_EQ(*ReadCatalogMeta(ctx, path, "k"), "v") << name;
    EXPECT_TRUE(ValidateCatalog(ctx, path)) << name;
  }
  // Reading a missing catalog fails and does not create the file.
  EXPECT_FALSE(ReadCatalogMeta(ctx, dir.file("missing.db"), "k"));
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing.db")));
}
