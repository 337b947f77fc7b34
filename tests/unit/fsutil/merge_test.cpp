/*
 * Tests MergeDir, which merges a staging directory into the destination that holds it and records
 * progress in a JSON journal. After a failure, the merge can be rerun to finish. The fixture
 * stages files, a nested directory and a relative symlink, and gives docs mode 0750 and a fixed
 * modification time that the merge must carry over. A merge stopped by an obstacle keeps the
 * journal; a finished merge deletes it. Destination entries are compared by file identity, not
 * content. CheckDestinationEntry is also tested directly.
 */
#include "fsutil/merge.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/json.hpp"
#include "unit/fsutil/test_util.hpp"

namespace kelmor::fsutil {
namespace {

using base::Context;
using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Members are initialized in declaration order, so t must stay first: dest, stage and journal are
// built from its path.
struct MergeFixture : ::testing::Test {
  TempDir t;
  std::string dest = t / "out";
  std::string stage = t / "out/.kelmor-stage";
  std::string journal = t / "merge.json";

  void SetUp() override {
    ASSERT_EQ(::mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(stage.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((stage + "/docs").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((stage + "/docs/deep").c_str(), 0700), 0);
    writeFile(stage + "/docs/a.txt", "A");
    writeFile(stage + "/docs/deep/b.txt", "B");
    writeFile(stage + "/top.txt", "T");
    ASSERT_EQ(::symlink("docs/a.txt", (stage + "/link").c_str()), 0);
    // Mode and times are set only after all children of docs are written, since adding entries
    // would change its modification time again.
    ASSERT_EQ(::chmod((stage + "/docs").c_str(), 0750), 0);
    struct timespec ts[2] = {{500, 0}, {1700000000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (stage + "/docs").c_str(), ts, 0), 0);
  }
};

TEST_F(MergeFixture, MergesIntoExistingDestinationAndRestoresDirectoryMetadata) {
  // mine.txt exists only in dest and must survive the merge.
  writeFile(dest + "/mine.txt", "keep");
  ASSERT_TRUE(MergeDir(Context::background(), stage, dest, journal));
  EXPECT_EQ(readFile(dest + "/docs/deep/b.txt"), "B");
  EXPECT_EQ(readFile(dest + "/top.txt"), "T");
  EXPECT_EQ(readFile(dest + "/mine.txt"), "keep");
  EXPECT_TRUE(Lstat(dest + "/link")->isSymlink());
  auto docs = *Lstat(dest + "/docs");
  EXPECT_EQ(docs.perm(), 0750u);
  EXPECT_EQ(docs.modTime, (base::Time{1700000000, 123}));
  EXPECT_FALSE(exists(journal));
}

TEST_F(MergeFixture, ObstacleStopsBeforeLinkingThenJournalContinues) {
  ASSERT_EQ(::mkdir((dest + "/docs").c_str(), 0755), 0);
  writeFile(dest + "/docs/a.txt", "someone else's");
  auto st = MergeDir(Context::background(), stage, dest, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fsutil: restore would overwrite existing path \"docs/a.txt\"");
  EXPECT_EQ(readFile(dest + "/docs/a.txt"), "someone else's");
  // The first failure leaves the journal in place for a later run.
  ASSERT_TRUE(exists(journal));

  // An obstacle below a path: a file where the merge needs a directory.
  ASSERT_EQ(::unlink((dest + "/docs/a.txt").c_str()), 0);
  // Second obstacle: a regular file sits where the merge needs the directory deep.
  writeFile(dest + "/docs/deep", "file in the way");
  st = MergeDir(Context::background(), stage, dest, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fsutil: restore would overwrite existing path \"docs/deep\"");
  // a.txt was linked on this run (it sorts before deep) and is the staging's file.
  EXPECT_TRUE(Lstat(dest + "/docs/a.txt")->sameFile(*Lstat(stage + "/docs/a.txt")));

  ASSERT_EQ(::unlink((dest + "/docs/deep").c_str()), 0);
  // With the obstacle gone, the run completes and removes the journal.
  ASSERT_TRUE(MergeDir(Context::background(), stage, dest, journal));
  EXPECT_EQ(readFile(dest + "/docs/deep/b.txt"), "B");
  EXPECT_EQ(readFile(dest + "/top.txt"), "T");
  EXPECT_FALSE(exists(journal));
}

TEST_F(MergeFixture, InterruptedPendingDirectoryIsRefused) {
  // A crash right after recording the pending directory and creating it.
  base::json::Value j = base::json::Value::object();
  // Hand-built journal: same source and destination as this merge, no finished directories, and
  // docs recorded as pending.
  j["version"] = 1;
  j["source"] = stage;
  j["destination"] = dest;
  j["directories"] = nullptr;
  j["pending_directory"] = "docs";
  writeFile(journal, base::json::dump(j));
  ASSERT_EQ(::mkdir((dest + "/docs").c_str(), 0700), 0);
  // docs exists, but the merge cannot tell whether it created it, so it stops before merging
  // anything, top.txt included.
  auto st = MergeDir(Context::background(), stage, dest, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "fsutil: interrupted creation of \"docs\" cannot establish ownership; inspect preserved staging");
  EXPECT_FALSE(exists(dest + "/top.txt"));

  // Recorded but never created: the merge clears it and goes on.
  ASSERT_EQ(::rmdir((dest + "/docs").c_str()), 0);
  ASSERT_TRUE(MergeDir(Context::background(), stage, dest, journal));
  EXPECT_EQ(readFile(dest + "/docs/a.txt"), "A");
}

TEST_F(MergeFixture, JournalForOtherMergeAndBadStagingAreRefused) {
  // A journal naming another source and destination is refused, not resumed.
  writeFile(journal, R"({"version":1,"source":"/elsewhere","destination":"/x","directories":null})");
  auto st = MergeDir(Context::background(), stage, dest, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fsutil: unsupported or conflicting restore publication journal");
  ::unlink(journal.c_str());
  // Each candidate breaks the direct-child rule: the destination itself, a sibling, a grandchild,
  // and a path through "..".
  for (std::string bad : {dest, t / "elsewhere", dest + "/a/b", dest + "/.."}) {
    st = MergeDir(Context::background(), bad, dest, journal);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(), "fsutil: restore staging must be a child of the destination");
  }
}

TEST_F(MergeFixture, ChangedDestinationObjectIsRefused) {
  ASSERT_TRUE(MergeDir(Context::background(), stage, dest, journal));
  // Re-running over a finished merge is fine (everything is the same file) ...
  ASSERT_TRUE(MergeDir(Context::background(), stage, dest, journal));
  // ... until a destination object is replaced by a different one.
  ASSERT_EQ(::unlink((dest + "/top.txt").c_str()), 0);
  // Same content under a new file: the rerun compares identity, not bytes, and refuses.
  writeFile(dest + "/top.txt", "T");
  auto st = MergeDir(Context::background(), stage, dest, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fsutil: restore would overwrite existing path \"top.txt\"");
}

TEST_F(MergeFixture, CheckDestinationEntryPaths) {
  auto h = *DirHandle::open(dest);
  writeFile(dest + "/file", "x");
  struct Case {
    const char* path;
    // When true, an existing directory at the path is accepted.
    bool mayBeDir;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {".", true, "fsutil: unsafe restore path \".\""},
      {"a/../b", false, "fsutil: unsafe restore path \"a/../b\""},
      {"/abs", false, "fsutil: unsafe restore path \"/abs\""},
      {"a//b", false, "fsutil: unsafe restore path \"a//b\""},
      {"", false, "fsutil: unsafe restore path \"\""},
      {"free/path", false, nullptr},
      {".kelmor-stage", true, nullptr},
      {".kelmor-stage", false, "fsutil: restore would overwrite existing path \".kelmor-stage\""},
      {"file", false, "fsutil: restore would overwrite existing path \"file\""},
      {"file/below", false, "fsutil: restore would overwrite existing path \"file\""},
  };
  // Lexical checks reject ".", "..", absolute, empty and doubled-slash paths. An existing file is
  // reported by its own name, even as a parent, as "file/below" shows.
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto st = CheckDestinationEntry(h, c.path, c.mayBeDir, nullptr);
    if (!c.error) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace kelmor::fsutil
