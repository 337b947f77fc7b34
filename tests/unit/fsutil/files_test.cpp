/*
 * Tests atomic replacement, publishing a file or directory under a name that must not already
 * exist, exclusive copying, identity-checked removal, a cancellable reader and home-directory
 * expansion. Publish runs under both strategies chosen by testing::forcePublishWithoutLinks.
 * testing::setBeforePublishHook creates the target just before the final step, so a target that
 * appears late is shown never to be replaced. Cancellation tests cancel the context before the
 * call and expect ErrCanceled with earlier contents intact.
 */
#include "fsutil/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "unit/fsutil/test_util.hpp"

namespace kelmor::fsutil {
namespace {

using base::Context;
using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Sorted so comparisons do not depend on directory order; used to show no temporary file is left
// behind.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(Context::background(), dir);
  for (auto& e : *entries) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(WriteAtomic, ReplacesAndLeavesNoTemporaryFile) {
  TempDir t;
  writeFile(t / "state.json", "old");
  ASSERT_TRUE(WriteAtomic(Context::background(), t / "state.json", std::string_view("new")));
  EXPECT_EQ(readFile(t / "state.json"), "new");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, CancelledContextKeepsOldContent) {
  TempDir t;
  writeFile(t / "state.json", "old");
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto st = WriteAtomic(ctx, t / "state.json", std::string_view("new"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrCanceled));
  EXPECT_EQ(readFile(t / "state.json"), "old");
  EXPECT_EQ(names(t.path()), std::vector<std::string>{"state.json"});
}

TEST(WriteAtomic, MissingDirectoryFails) {
  TempDir t;
  EXPECT_FALSE(WriteAtomic(Context::background(), t / "no/such/file", std::string_view("x")));
}

// A true parameter forces publishing without hard links. TearDown also clears the hook so it
// cannot fire in a later test.
class PublishTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { testing::forcePublishWithoutLinks(GetParam()); }
  void TearDown() override {
    testing::forcePublishWithoutLinks(false);
    testing::setBeforePublishHook({});
  }
};

TEST_P(PublishTest, MovesFileToNewName) {
  TempDir t;
  writeFile(t / "a.part", "archive");
  ASSERT_TRUE(Publish(t / "a.part", t / "a.tar"));
  EXPECT_EQ(readFile(t / "a.tar"), "archive");
  EXPECT_FALSE(exists(t / "a.part"));
}

TEST_P(PublishTest, ExistingTargetLeavesBothUntouched) {
  TempDir t;
  writeFile(t / "a.part", "new");
  writeFile(t / "a.tar", "old");
  auto st = Publish(t / "a.part", t / "a.tar");
  ASSERT_FALSE(st);
  // rfind at position 0 matches only at the start, so this checks the message begins with "fsutil:
  // publish <target>: ", whatever follows.
  EXPECT_EQ(st.error().message().rfind("fsutil: publish " + (t / "a.tar") + ": ", 0), 0u)
      << st.error().message();
  EXPECT_EQ(readFile(t / "a.part"), "new");
  EXPECT_EQ(readFile(t / "a.tar"), "old");
}

TEST_P(PublishTest, TargetAppearingAtLastMomentIsNotReplaced) {
  TempDir t;
  writeFile(t / "a.part", "new");
  // The hook gets the target path and creates it after Publish has started.
  testing::setBeforePublishHook([](const std::string& to) { writeFile(to, "raced"); });
  ASSERT_FALSE(Publish(t / "a.part", t / "a.tar"));
  EXPECT_EQ(readFile(t / "a.part"), "new");
  EXPECT_EQ(readFile(t / "a.tar"), "raced");
}

INSTANTIATE_TEST_SUITE_P(LinkAndRename, PublishTest, ::testing::Values(false, true));

TEST(PublishDir, RenamesIntoFreePlace) {
  TempDir t;
  ASSERT_EQ(::mkdir((t / "stage").c_str(), 0700), 0);
  writeFile(t / "stage/f", "x");
  ASSERT_TRUE(PublishDir(t / "stage", t / "out"));
  EXPECT_EQ(readFile(t / "out/f"), "x");
  EXPECT_FALSE(exists(t / "stage"));
}

TEST(PublishDir, ExistingOrLateEmptyTargetIsNeverReplaced) {
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "late" : "existing");
    TempDir t;
    ASSERT_EQ(::mkdir((t / "stage").c_str(), 0700), 0);
    writeFile(t / "stage/f", "x");
    if (late) {
      // An empty directory is what a plain rename would silently replace.
      testing::setBeforePublishHook([](const std::string& to) { ::mkdir(to.c_str(), 0700); });
    } else {
      ASSERT_EQ(::mkdir((t / "out").c_str(), 0700), 0);
    }
    auto st = PublishDir(t / "stage", t / "out");
    // Cleared at once so the hook does not fire in the next round.
    testing::setBeforePublishHook({});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "fsutil: output exists");
    EXPECT_EQ(readFile(t / "stage/f"), "x");
    // The staged file stays in stage and out stays empty.
    EXPECT_TRUE(names(t / "out").empty());
  }
}

TEST(CopyNew, CopiesWithMode0600AndRefusesExistingTarget) {
  TempDir t;
  // A 200000-byte source checks that the whole content is copied; the copy gets mode 0600.
  writeFile(t / "src", std::string(200000, 'z'));
  ASSERT_TRUE(CopyNew(Context::background(), t / "src", t / "dst"));
  EXPECT_EQ(readFile(t / "dst"), std::string(200000, 'z'));
  struct stat st;
  ASSERT_EQ(::stat((t / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  writeFile(t / "other", "keep");
  // An existing target is refused and keeps its data.
  EXPECT_FALSE(CopyNew(Context::background(), t / "src", t / "other"));
  EXPECT_EQ(readFile(t / "other"), "keep");
}

TEST(CopyNew, CancelledCopyRemovesTarget) {
  TempDir t;
  writeFile(t / "src", "data");
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  auto st = CopyNew(ctx, t / "src", t / "dst");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrCanceled));
  EXPECT_FALSE(exists(t / "dst"));
}

// rec records the file's identity; RemoveUnchanged deletes only while the path still matches it,
// and a missing path counts as success.
TEST(RemoveUnchanged, RemovesOnlyTheRecordedFile) {
  TempDir t;
  writeFile(t / "a", "archive");
  auto rec = *Lstat(t / "a");

  // Missing: nothing to do.
  EXPECT_TRUE(RemoveUnchanged(t / "missing", rec));

  // Modification time changed: kept.
  struct timespec ts[2] = {{0, UTIME_OMIT}, {12345, 0}};
  // UTIME_OMIT keeps the access time, so only the modification time moves, to 12345 seconds.
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "a").c_str(), ts, 0), 0);
  auto st = RemoveUnchanged(t / "a", rec);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "fsutil: cleanup file changed");
  EXPECT_TRUE(exists(t / "a"));

  // Replaced by another file with the same size and time: kept.
  auto rec2 = *Lstat(t / "a");
  writeFile(t / "b", "archive");
  ASSERT_EQ(::utimensat(AT_FDCWD, (t / "b").c_str(), ts, 0), 0);
  // Renaming b over a leaves a different file with the same content, size and modification time,
  // and it must still be refused.
  ASSERT_EQ(::rename((t / "b").c_str(), (t / "a").c_str()), 0);
  EXPECT_FALSE(RemoveUnchanged(t / "a", rec2));
  EXPECT_TRUE(exists(t / "a"));

  // A fresh record matches, so the file is removed.
  auto rec3 = *Lstat(t / "a");
  EXPECT_TRUE(RemoveUnchanged(t / "a", rec3));
  EXPECT_FALSE(exists(t / "a"));
}

TEST(ContextReader, StopsOnceCancelled) {
  TempDir t;
  writeFile(t / "f", "abcdef");
  int fd = ::open((t / "f").c_str(), O_RDONLY);
  base::Fd owned(fd);
  auto ctx = Context::background().withCancel();
  // raw reads under a background context that is never cancelled, so the later failure comes from
  // ContextReader's own check of ctx.
  base::FdReader raw(fd, Context::background());
  ContextReader r(ctx, raw);
  unsigned char buf[3];
  ASSERT_EQ(*r.read(buf), 3u);
  ctx.cancel();
  // Three of the six bytes are still unread, yet the read after cancel fails with ErrCanceled.
  auto n = r.read(buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().is(base::ErrCanceled));
}

TEST(Expand, HomePrefixes) {
  // HOME is saved and set to a fixed value so the expected results are stable.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(*Expand("~"), "/home/tester");
  EXPECT_EQ(*Expand("~/a/b"), "/home/tester/a/b");
  // A backslash after "~" acts like a slash. A "~name" form, or a "~" not at the start, comes back
  // unchanged.
  EXPECT_EQ(*Expand("~\\a"), "/home/tester/a");
  EXPECT_EQ(*Expand("~other/a"), "~other/a");
  EXPECT_EQ(*Expand("/x/~"), "/x/~");
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kelmor::fsutil
