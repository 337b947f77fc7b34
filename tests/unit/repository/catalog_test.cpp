/*
 * Exercises the catalog repository end to end against real database files in a temporary
 * directory. Snapshots are registered with PutSnapshot, their entries are staged in a per-snapshot
 * inventory with PutEntries, and Commit folds that inventory into shared nodes, versions and
 * membership rows that later reads resolve per snapshot. Tests check results through the Cataloger
 * interface and also count raw table rows over a second connection, so they pin down how storage
 * is shared, not only what reads return. CatalogBuilder from the fixture drives repeated commits
 * and keeps the tree each snapshot should read back, which expectTree compares. Other cases cover
 * refused foreign files, the journal mode around inventory writes, recovery after a crashed
 * writer, and vacuum copies.
 */
#include "repository/catalog.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "model/codec.hpp"
#include "repository/catalog_internal.hpp"
#include "repository/sqlite.hpp"
#include "unit/repository/catalog_fixture.hpp"

using namespace kelmor;
using namespace kelmor::repository;
using namespace kelmor::testutil;
using base::Context;
using model::Entry;

namespace {

class CatalogTest : public ::testing::Test {
 protected:
  // Every test starts from a fresh, empty catalog.db in its own temporary directory.
  void SetUp() override { cat = open(dir.file("catalog.db")); }
  // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions returning
  // void. On failure it returns nullptr, so callers that dereference the result must check it
  // first.
  std::unique_ptr<Cataloger> open(const std::string& path) {
    auto c = NewCatalogRepository(ctx, path);
    EXPECT_TRUE(c) << c.error().message();
    return c ? std::move(*c) : nullptr;
  }
  // Opens a separate connection on each call. The argument is appended to the count query, which
  // is why tests pass WHERE clauses through it.
  std::int64_t rows(const std::string& table) {
    auto db = Database::open(dir.file("catalog.db"));
    return count(**db, table);
  }
  Context ctx = Context::background();
  TempDir dir;
  std::unique_ptr<Cataloger> cat;
};

}  // namespace

TEST_F(CatalogTest, FirstAndSecondFullCommit) {
  // An empty catalog has no head, so Latest reports ErrNoRows instead of a default snapshot.
  EXPECT_TRUE(cat->Latest(ctx).error().is(ErrNoRows));
  CatalogBuilder b(*cat, ctx);
  std::vector<Entry> v1 = {dirEntry("a"), fileEntry("a/b", "bb"), fileEntry("a/c", "c")};
  model::Snapshot s;
  std::string first = base::Uuid::random().toString();
  s.ID = first;
  s.Full = true;
  s.Status = model::StatusRunning;
  ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  ASSERT_TRUE(cat->PutEntries(ctx, first, v1));
  // Inventory reads come from the inventory while it exists.
  EXPECT_EQ(cat->Entry(ctx, first, "a/b")->Source, "/src/a/b");
  // Not made head explicitly, but there was no head before.
  ASSERT_TRUE(cat->Commit(ctx, s, "", false));
  // Commit stored this snapshot as head and reset its inventory marker to the empty string.
  EXPECT_EQ(*cat->GetMeta(ctx, "head"), first);
  EXPECT_EQ(*cat->GetMeta(ctx, "inventory:" + first), "");
  // Three entries become three nodes, three versions and three open membership rows that begin at
  // sequence 1, the first snapshot. The inventory rows are gone.
  EXPECT_EQ(rows("nodes"), 3);
  EXPECT_EQ(rows("versions"), 3);
  EXPECT_EQ(rows("membership WHERE \"end\" IS NULL AND begin=1"), 3);
  EXPECT_EQ(rows("inventory"), 0);
  // Commit turns the stored Running status into Completed.
  EXPECT_EQ(cat->Latest(ctx)->Status, model::StatusCompleted);
  // Once the inventory is gone, reads come from committed versions, which keep no Source.
  EXPECT_EQ(cat->Entry(ctx, first, "a/b")->Source, "");

  // Committing again changes nothing.
  ASSERT_TRUE(cat->Commit(ctx, s, "", true));
  EXPECT_EQ(rows("versions"), 3);

  // The first snapshot was committed by hand, not through the builder, so the builder is given an
  // empty expected tree for it.
  b.expected[first] = {};
  auto v2 = v1;
  v2[2] = fileEntry("a/c", "ccc");
  // Only a/c changes, from "c" to "ccc". The second full commit therefore reuses all three nodes,
  // adds one version, and closes exactly one membership row at the second snapshot's sequence.
  std::string second = b.commit(v2, true, "", "");
  EXPECT_EQ(rows("nodes"), 3);
  EXPECT_EQ(rows("versions"), 4);
  EXPECT_EQ(rows("membership WHERE \"end\"=(SELECT seq FROM snapshots WHERE id='" + second + "')"),
            1);
  // Each snapshot reads the version valid in it: size 1 in the first snapshot and size 3 in the
  // second.
  EXPECT_EQ(cat->Entry(ctx, first, "a/c")->Size, 1);
  EXPECT_EQ(cat->Entry(ctx, second, "a/c")->Size, 3);
  // A missing path and an unknown snapshot ID both report ErrNoRows.
  EXPECT_TRUE(cat->Entry(ctx, second, "a/zz").error().is(ErrNoRows));
  EXPECT_TRUE(cat->Entry(ctx, "unknown", "a").error().is(ErrNoRows));

  std::vector<std::string> dirs;
  // Only directory entries reach the callback, so the two files are skipped.
  ASSERT_TRUE(cat->EachDirectory(ctx, second, [&](const Entry& e) -> base::Status {
    dirs.push_back(e.Path);
    return base::ok();
  }));
  EXPECT_EQ(dirs, (std::vector<std::string>{"a"}));
}

TEST_F(CatalogTest, ChainsOfFullAndIncrementalSnapshotsReadBackEntryForEntry) {
  CatalogBuilder b(*cat, ctx);
  std::vector<Entry> t1 = {
      dirEntry("root"),
      dirEntry("root/a"),
      fileEntry("root/a/moved", "m"),
      fileEntry("root/a/same", "s"),
      fileEntry("root/a/edit", "v1"),
      fileEntry("root/gone", "g"),
      fileEntry("root/becomes-dir", "f"),
      dirEntry("root/becomes-file"),
      fileEntry("root/becomes-file/inner", "i"),
      linkEntry("root/link", "a/same"),
      dirEntry("root/b"),
      fileEntry("root/b/\xc3\xa9t\xc3\xa9", "utf8"),
      fileEntry("root/b/Z", "upper"),
  };
  // The PAX record on the last entry must survive every commit and read below.
  t1.back().PAX = {{"SCHILY.xattr.user.k", "v"}};
  std::string s1 = b.commit(t1, true, "", "w1");

  // Changes, removals, type changes both ways, a move between directories.
  std::vector<Entry> t2 = {
      dirEntry("root"),
      dirEntry("root/a"),
      fileEntry("root/a/same", "s"),
      fileEntry("root/a/edit", "v2"),
      dirEntry("root/becomes-dir"),
      fileEntry("root/becomes-dir/new", "n"),
      fileEntry("root/becomes-file", "now a file"),
      linkEntry("root/link", "b/moved"),
      dirEntry("root/b"),
      fileEntry("root/b/moved", "m"),
      fileEntry("root/b/\xc3\xa9t\xc3\xa9", "utf8"),
      fileEntry("root/b/Z", "upper"),
  };
  t2.back().PAX = {{"SCHILY.xattr.user.k", "v"}};
  std::string s2 = b.commit(t2, false, s1, "w2");

  // Chain on: one file stored again although unchanged, one directory's time changes.
  auto t3 = t2;
  // t3[1] is root/a with time 99 and t3[2] is root/a/same with mode 0600. Only metadata differs
  // from t2.
  t3[1] = dirEntry("root/a", 99);
  t3[2].Mode = 0600;
  // Because root/b/Z is listed to be stored again, s3 becomes its archive even though its content
  // matches s2.
  std::string s3 = b.commit(t3, false, s2, "", {"root/b/Z"});

  // A new full snapshot holds everything again.
  auto t4 = t3;
  t4.push_back(fileEntry("root/c", "c"));
  std::string s4 = b.commit(t4, true, "", "w4");

  // An incremental off an older snapshot than the head.
  auto t5 = t2;
  t5[3] = fileEntry("root/a/edit", "v3");
  // Parented on s2 while s4 is head. Relative to s2, root/a/edit is the only change.
  std::string s5 = b.commit(t5, false, s2, "w5");

  for (const auto& id : {s1, s2, s3, s4, s5}) expectTree(*cat, ctx, id, b.expected.at(id));
  // Archive names the snapshot whose payload holds an entry's content, and Member its path inside
  // that payload. The unchanged edit in s3 still points at s2's member under the w2 prefix, while
  // the full s4 stores it again under w4.
  EXPECT_EQ(cat->Entry(ctx, s3, "root/b/Z")->Archive, s3);
  EXPECT_EQ(cat->Entry(ctx, s3, "root/a/edit")->Archive, s2);
  EXPECT_EQ(cat->Entry(ctx, s3, "root/a/edit")->Member, "w2/root/a/edit");
  EXPECT_EQ(cat->Entry(ctx, s4, "root/a/edit")->Member, "w4/root/a/edit");
  // s5 descends from s2, not s4, so the moved file keeps s2 as its archive.
  EXPECT_EQ(cat->Entry(ctx, s5, "root/b/moved")->Archive, s2);
  // Children of a path that changed type have new nodes.
  EXPECT_EQ(cat->Entry(ctx, s2, "root/becomes-dir/new")->Archive, s2);

  // Unchanged later snapshots, full or incremental, add no rows.
  auto before = std::tuple{rows("nodes"), rows("versions"), rows("membership")};
  std::string s6 = b.commit(t5, true, "", "w6");
  std::string s7 = b.commit(t5, false, s6, "w7");
  EXPECT_EQ((std::tuple{rows("nodes"), rows("versions"), rows("membership")}), before);
  for (const auto& id : {s1, s2, s3, s4, s5, s6, s7}) expectTree(*cat, ctx, id, b.expected.at(id));
  // The head follows the latest commit even when that commit adds no rows.
  EXPECT_EQ(cat->Latest(ctx)->ID, s7);
}

TEST_F(CatalogTest, WalksSurviveCallbacksThatReadOtherSnapshots) {
  CatalogBuilder b(*cat, ctx);
  std::vector<Entry> big = {dirEntry("r")};
  // 300 files named f1000 to f1299 make the walk span many rows while its callback reads other
  // snapshots.
  for (int i = 0; i < 300; ++i) big.push_back(fileEntry("r/f" + std::to_string(1000 + i), "x"));
  std::string s1 = b.commit(big, true, "", "");
  // Each further full commit changes one file, so s1, s2 and s3 all differ.
  big[5] = fileEntry(big[5].Path, "y");
  std::string s2 = b.commit(big, true, "", "");
  big[6] = fileEntry(big[6].Path, "z");
  std::string s3 = b.commit(big, true, "", "");
  std::size_t n = 0;
  ASSERT_TRUE(cat->EachEntry(ctx, s1, [&](const Entry& e) -> base::Status {
    // Each of these builds a tree table; only two may exist, so s1's is dropped and rebuilt.
    EXPECT_TRUE(cat->Entry(ctx, s2, e.Path));
    EXPECT_TRUE(cat->Entry(ctx, s3, e.Path));
    ++n;
    return base::ok();
  }));
  // n must equal 301, the directory plus 300 files, so the walk neither skipped nor repeated an
  // entry.
  EXPECT_EQ(n, big.size());

  std::vector<std::string> dirs;
  ASSERT_TRUE(cat->EachDirectory(ctx, s1, [&](const Entry& e) -> base::Status {
    dirs.push_back(e.Path);
    return base::ok();
  }));
  EXPECT_EQ(dirs, (std::vector<std::string>{"r"}));
  // An error returned by the callback ends the walk and is passed back unchanged.
  auto stop =
      cat->EachEntry(ctx, s1, [](const Entry&) -> base::Status { return base::fail("halt"); });
  EXPECT_EQ(stop.error().message(), "halt");
}

TEST_F(CatalogTest, InventoryOperations) {
  std::string id = "snap";
  std::vector<Entry> inv = {dirEntry("d"), dirEntry("d/e"), fileEntry("d/x", "1"),
                            fileEntry("d/e/y", "1"), fileEntry("d/a", "1")};
  // Three files share identity 7:7.
  inv[2].Identity = "7:7";
  inv[3].Identity = "7:7";
  inv[4].Identity = "7:7";
  ASSERT_TRUE(cat->PutEntries(ctx, id, inv));
  EXPECT_EQ(*cat->GetMeta(ctx, "inventory:" + id), "true");
  // Of the three, d/a was inserted last but is the one returned, so the answer does not follow
  // insertion order. An unknown identity gives ErrNoRows.
  EXPECT_EQ(cat->FirstIdentity(ctx, id, "7:7")->Path, "d/a");
  EXPECT_TRUE(cat->FirstIdentity(ctx, id, "8:8").error().is(ErrNoRows));
  std::vector<std::string> dirs;
  ASSERT_TRUE(cat->EachDirectory(ctx, id, [&](const Entry& e) -> base::Status {
    dirs.push_back(e.Path);
    return base::ok();
  }));
  // For an inventory, d/e is reported before its parent d.
  EXPECT_EQ(dirs, (std::vector<std::string>{"d/e", "d"}));
  auto all = readAll(*cat, ctx, id);
  ASSERT_EQ(all.size(), 5u);
  // d/a comes second, right after d, and compares equal to the stored entry including its
  // Identity.
  EXPECT_EQ(all[1].Path, "d/a");
  EXPECT_TRUE(all[1] == inv[4]);
  // A bad hash rolls the whole batch back.
  auto bad = fileEntry("d/z", "1");
  bad.Hash = "zz";
  EXPECT_FALSE(cat->PutEntries(ctx, id, {fileEntry("d/ok", "1"), bad}));
  // d/ok was valid, but it belonged to the failed batch and is absent too.
  EXPECT_TRUE(cat->Entry(ctx, id, "d/ok").error().is(ErrNoRows));
  // Deleting the inventory also clears its marker.
  ASSERT_TRUE(cat->DeleteEntries(ctx, id));
  EXPECT_EQ(*cat->GetMeta(ctx, "inventory:" + id), "");
  // Neither inventoried nor committed: nothing to read.
  EXPECT_TRUE(
      cat->EachEntry(ctx, id, [](const Entry&) { return base::ok(); }).error().is(ErrNoRows));
}

TEST_F(CatalogTest, CommitFailuresLeaveNothingBehind) {
  model::Snapshot s;
  s.ID = "orphan";
  s.Full = true;
  s.Status = model::StatusRunning;
  ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  // No entry for directory b exists, so b/c has no parent and the commit must fail.
  ASSERT_TRUE(cat->PutEntries(ctx, s.ID, {dirEntry("a"), fileEntry("b/c", "x")}));
  auto st = cat->Commit(ctx, s, "", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "catalog: missing parent for \"b/c\": repository: no rows in result set");
  // No nodes were written. Both inventory rows and the Running status remain.
  EXPECT_EQ(rows("nodes"), 0);
  EXPECT_EQ(rows("inventory"), 2);
  EXPECT_EQ(cat->Snapshot(ctx, s.ID)->Status, model::StatusRunning);

  model::Snapshot inc;
  inc.ID = "inc";
  inc.Parent = "never";
  ASSERT_TRUE(cat->PutEntries(ctx, inc.ID, {dirEntry("a")}));
  // An incremental whose Parent was never stored fails with ErrNoRows.
  EXPECT_TRUE(cat->Commit(ctx, inc, "", true).error().is(ErrNoRows));
}

TEST_F(CatalogTest, SnapshotsLocationsAndWalks) {
  // Creates s1, s2 and s3 in this order, which fixes their sequence numbers.
  for (const char* id : {"s1", "s2", "s3"}) {
    model::Snapshot s;
    s.ID = id;
    s.Status = model::StatusRunning;
    ASSERT_TRUE(cat->PutSnapshot(ctx, s));
  }
  model::Snapshot s2;
  s2.ID = "s2";
  s2.Parent = "s1";
  s2.Size = 9;
  ASSERT_TRUE(cat->PutSnapshot(ctx, s2));  // updates in place, keeps its sequence
  std::vector<std::string> order;
  // The walk goes in sequence order and still reaches s4, which the callback adds partway through.
  ASSERT_TRUE(cat->EachSnapshot(ctx, [&](const model::Snapshot& s) -> base::Status {
    order.push_back(s.ID);
    if (s.ID == "s1") {  // callbacks may write to the catalog
      model::Snapshot late;
      late.ID = "s4";
      return cat->PutSnapshot(ctx, late);
    }
    return base::ok();
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"s1", "s2", "s3", "s4"}));
  order.clear();
  ASSERT_TRUE(cat->EachSnapshotReverse(ctx, [&](const model::Snapshot& s) -> base::Status {
    order.push_back(s.ID);
    return base::ok();
  }));
  EXPECT_EQ(order, (std::vector<std::string>{"s4", "s3", "s2", "s1"}));
  EXPECT_EQ(cat->Snapshot(ctx, "s2")->Size, 9);
  EXPECT_TRUE(cat->Snapshot(ctx, "nope").error().is(ErrNoRows));

  // Locations come back ordered by Provider, so b ("aa") comes before a ("zz").
  model::Location a, b;
  a.Snapshot = b.Snapshot = "s1";
  a.Provider = "zz";
  b.Provider = "aa";
  b.Key = "k";
  ASSERT_TRUE(cat->PutLocation(ctx, a));
  ASSERT_TRUE(cat->PutLocation(ctx, b));
  auto locs = cat->Locations(ctx, "s1");
  ASSERT_EQ(locs->size(), 2u);
  EXPECT_EQ((*locs)[0], b);
  EXPECT_EQ(rows("changes"), 6);

  // GetMeta returns an empty string for a missing key instead of an error, and SetMeta overwrites
  // an existing key.
  EXPECT_EQ(*cat->GetMeta(ctx, "absent"), "");
  ASSERT_TRUE(cat->SetMeta(ctx, "k", "v1"));
  ASSERT_TRUE(cat->SetMeta(ctx, "k", "v2"));
  EXPECT_EQ(*cat->GetMeta(ctx, "k"), "v2");
}

TEST_F(CatalogTest, OpeningRefusesForeignFilesAndLeavesThemUnchanged) {
  auto readBytes = [](const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  struct Case {
    const char* name;
    const char* setup;
    const char* message;
  } cases[] = {
      {"v3.db",
       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES('version','3')",
       "catalog: existing database is not schema version 2; it was left unchanged"},
      {"nometa.db", "CREATE TABLE other(x)",
       "catalog: existing database is not schema version 2; it was left unchanged"},
      {"proto4.db",
       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES('version','2'),('state_protocol','4')",
       "catalog: model: unsupported state version 4"},
      {"protox.db",
       "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
       "INSERT INTO meta VALUES('version','2'),('state_protocol','x')",
       "catalog: model: invalid state version \"x\": parsing \"x\": invalid syntax"},
  };
  // Each case builds its file over a raw connection, closed at the end of the inner scope, then
  // compares the bytes before and after the refused open to show that nothing was written.
  for (const auto& c : cases) {
    std::string path = dir.file(c.name);
    {
      auto db = Database::open(path);
      ASSERT_TRUE((*db)->exec(c.setup));
    }
    std::string before = readBytes(path);
    auto r = NewCatalogRepository(ctx, path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(readBytes(path), before) << c.name;
  }
  // Text that is not a database at all is refused too.
  std::ofstream(dir.file("text.db")) << "not a database at all, but long enough to be read";
  EXPECT_FALSE(NewCatalogRepository(ctx, dir.file("text.db")));
  // Protocol 3 is accepted; an empty file becomes a new catalog.
  ASSERT_TRUE(cat->SetMeta(ctx, "state_protocol", "3"));
  // The catalog is closed so the file can be reopened with protocol 3 stored in it.
  ASSERT_TRUE(cat->Close());
  EXPECT_TRUE(NewCatalogRepository(ctx, dir.file("catalog.db")));
  // A zero-length file.
  std::ofstream(dir.file("empty.db")).close();
  EXPECT_TRUE(NewCatalogRepository(ctx, dir.file("empty.db")));
}

TEST_F(CatalogTest, VacuumWritesACopyOnlyWhereNothingExists) {
  CatalogBuilder b(*cat, ctx);
  std::string s1 = b.commit({dirEntry("a"), fileEntry("a/f", "x")}, true, "", "");
  // An output name with a space, ?, # and % checks that such characters in the path are handled.
  std::string out = dir.file("odd ?#% name.db");
  ASSERT_TRUE(cat->Vacuum(ctx, out));
  // A second vacuum to the same path is refused instead of overwriting the copy.
  EXPECT_EQ(cat->Vacuum(ctx, out).error().message(), "catalog: output exists");
  auto copy = NewCatalogRepository(ctx, out);
  ASSERT_TRUE(copy);
  expectTree(**copy, ctx, s1, b.expected.at(s1));
  // ReadCatalogMeta reads one key straight from a file. Unlike GetMeta, it reports ErrNoRows for
  // an absent key.
  EXPECT_EQ(*ReadCatalogMeta(ctx, out, "head"), s1);
  EXPECT_TRUE(ReadCatalogMeta(ctx, out, "absent").error().is(ErrNoRows));
}

namespace {

// Bytes 18 and 19 of a database file: 1 for a rollback journal, 2 for write-ahead mode.
int formatVersion(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char header[20] = {};
  in.read(header, sizeof header);
  // Returns -1 when the two bytes differ. A file shorter than 20 bytes leaves the rest of the
  // buffer zeroed, so an empty file gives 0.
  return header[18] == header[19] ? header[18] : -1;
}

// Builds n files dirPath/f0 to f(n-1), each holding its own index as text.
std::vector<Entry> numberedFiles(const std::string& dirPath, int n) {
  std::vector<Entry> out;
  for (int i = 0; i < n; ++i)
    out.push_back(fileEntry(dirPath + "/f" + std::to_string(i), std::to_string(i)));
  return out;
}

}  // namespace

// Inventory batches go unsynced to a write-ahead log; every other write first puts the
// file back on a synced rollback journal with all those batches in the main file.
TEST_F(CatalogTest, InventoryWritesAreUnsyncedUntilTheNextDurableWrite) {
  const std::string db = dir.file("catalog.db");
  model::Snapshot s;
  s.ID = "snap";
  s.Full = true;
  s.Status = model::StatusRunning;
  model::Location loc;
  loc.Snapshot = "snap";
  loc.Provider = "remote";
  struct Case {
    const char* name;
    std::function<base::Status(Cataloger&)> op;
    std::int64_t inventoryRows;  // in the main file alone afterwards
  } cases[] = {
      {"SetMeta", [&](Cataloger& c) { return c.SetMeta(ctx, "k", "v"); }, 3},
      {"PutSnapshot", [&](Cataloger& c) { return c.PutSnapshot(ctx, s); }, 3},
      {"PutLocation", [&](Cataloger& c) { return c.PutLocation(ctx, loc); }, 3},
      {"DeleteEntries", [&](Cataloger& c) { return c.DeleteEntries(ctx, "snap"); }, 0},
      {"Commit", [&](Cataloger& c) { return c.Commit(ctx, s, "", true); }, 0},
      {"Vacuum", [&](Cataloger& c) { return c.Vacuum(ctx, dir.file("copy.db")); }, 3},
      {"Export", [&](Cataloger& c) { return c.Export(ctx, dir.file("batch.db"), false); }, 3},
      {"MarkSynced", [&](Cataloger& c) { return MarkSynced(ctx, c); }, 3},
      {"Close", [&](Cataloger& c) { return c.Close(); }, 3},
  };
  // Each case starts from a fresh catalog and writes three inventory rows in two batches. It runs
  // one operation, then checks that the file is back on a rollback journal with FULL sync and no
  // log. A copy of the main file alone must hold all three rows, or none when the operation
  // consumes the inventory.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Closes the previous case's catalog first so its files can be deleted.
    ASSERT_TRUE(cat->Close());
    for (const char* f : {"catalog.db", "copy.db", "batch.db", "alone.db"})
      std::filesystem::remove(dir.file(f));
    cat = open(db);
    ASSERT_TRUE(cat->PutEntries(ctx, "snap", {dirEntry("a"), fileEntry("a/b", "b")}));
    ASSERT_TRUE(cat->PutEntry(ctx, "snap", fileEntry("a/c", "c")));
    // Before the operation, the file is in write-ahead mode and the log exists.
    EXPECT_EQ(formatVersion(db), 2);
    EXPECT_TRUE(std::filesystem::exists(db + "-wal"));

    auto st = c.op(*cat);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(formatVersion(db), 1);
    EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
    if (std::string(c.name) != "Close") {
      // A dynamic_cast to a reference throws std::bad_cast if the Cataloger is of another type.
      auto& inner = dynamic_cast<internal::Catalog&>(*cat);
      EXPECT_EQ(*inner.db().queryInt("PRAGMA synchronous"), 2);  // FULL
    }
    // What a crash right now would leave: the main file alone holds every batch.
    std::filesystem::copy_file(db, dir.file("alone.db"));
    auto alone = Database::open(dir.file("alone.db"));
    EXPECT_EQ(count(**alone, "inventory"), c.inventoryRows);
    if (std::string(c.name) == "Vacuum") {
      // Copies are ordinary, complete databases.
      EXPECT_EQ(formatVersion(dir.file("copy.db")), 1);
      auto copy = NewCatalogRepository(ctx, dir.file("copy.db"));
      ASSERT_TRUE(copy);
      EXPECT_EQ((*copy)->Entry(ctx, "snap", "a/c")->Path, "a/c");
    }
  }
}

// A process that dies while writing the inventory leaves a catalog that opens, holds the
// batches it wrote and is back on the rollback journal.
TEST_F(CatalogTest, ACrashDuringTheInventoryLeavesAUsableCatalog) {
  const std::string db = dir.file("pending.db");
  pid_t pid = fork();
  ASSERT_NE(pid, -1);
  // In the child, _exit skips destructors and atexit handlers, so the catalog object is never torn
  // down.
  if (pid == 0) {
    auto c = NewCatalogRepository(ctx, db);
    if (!c) _exit(2);
    if (!(*c)->PutEntries(ctx, "run", {dirEntry("d")})) _exit(3);
    for (int i = 0; i < 4; ++i)
      if (!(*c)->PutEntries(ctx, "run", numberedFiles("d", i + 1))) _exit(3);
    _exit(0);  // no Close: the log is left behind as a crash leaves it
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The log left behind shows that the child ended in write-ahead mode.
  ASSERT_TRUE(std::filesystem::exists(db + "-wal"));

  auto c = open(db);
  ASSERT_TRUE(c);
  // Opening the catalog leaves no log and puts the file back on the rollback journal.
  EXPECT_FALSE(std::filesystem::exists(db + "-wal"));
  EXPECT_EQ(formatVersion(db), 1);
  EXPECT_EQ(readAll(*c, ctx, "run").size(), 5u);
  auto db2 = Database::open(db);
  // quickCheck runs a database integrity check on the recovered file.
  EXPECT_TRUE(quickCheck(**db2));
}

// Paths that sort between a directory and its contents ("a/b-x", "a/b.y" before "a/b/c")
// keep the directory's node available, over enough entries to pass the point where the
// commit forgets directories it is done with; a second snapshot finds every node again.
TEST_F(CatalogTest, CommitFindsParentsAcrossPathsThatSortInBetween) {
  CatalogBuilder b(*cat, ctx);
  std::vector<Entry> t = {dirEntry("a"), dirEntry("a/b"), dirEntry("a/b-x"), fileEntry("a/b.y", "y"),
                          dirEntry("a/b/c"), fileEntry("a/b/c/z", "z"), dirEntry("a/\xc3\xa9"),
                          fileEntry("a/\xc3\xa9/f", "e")};
  // 5000 files under a/b-x bring the total to 5008 entries.
  for (auto& e : numberedFiles("a/b-x", 5000)) t.push_back(e);
  std::string s1 = b.commit(t, true, "", "w");
  expectTree(*cat, ctx, s1, b.expected.at(s1));
  std::int64_t nodes = rows("nodes");
  // One node per entry: 5008.
  EXPECT_EQ(nodes, static_cast<std::int64_t>(t.size()));

  t[5] = fileEntry("a/b/c/z", "zz");
  std::string s2 = b.commit(t, true, "", "w");
  expectTree(*cat, ctx, s2, b.expected.at(s2));
  expectTree(*cat, ctx, s1, b.expected.at(s1));
  // s2 changes only a/b/c/z, so the node count stays at 5008 and versions grow by one to 5009.
  EXPECT_EQ(rows("nodes"), nodes);
  EXPECT_EQ(rows("versions"), nodes + 1);
}

// Committing or discarding one snapshot's inventory keeps another's.
TEST_F(CatalogTest, InventoriesOfOtherSnapshotsSurvive) {
  CatalogBuilder b(*cat, ctx);
  // These IDs are chosen to sort at both ends of snapshot IDs, with one inventory on each side of
  // the committed snapshot.
  ASSERT_TRUE(cat->PutEntries(ctx, "0-before", {dirEntry("x")}));
  ASSERT_TRUE(cat->PutEntries(ctx, "z-after", {dirEntry("y"), dirEntry("y/z")}));
  std::string s1 = b.commit({dirEntry("a"), fileEntry("a/f", "x")}, true, "", "");
  expectTree(*cat, ctx, s1, b.expected.at(s1));
  // The rows left are the 1 and 2 entries of the two other inventories.
  EXPECT_EQ(rows("inventory"), 3);
  EXPECT_EQ(readAll(*cat, ctx, "z-after").size(), 2u);
  ASSERT_TRUE(cat->DeleteEntries(ctx, "0-before"));
  EXPECT_EQ(rows("inventory"), 2);
  ASSERT_TRUE(cat->DeleteEntries(ctx, "z-after"));
  EXPECT_EQ(rows("inventory"), 0);
}
