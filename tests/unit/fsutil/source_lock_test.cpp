/*
 * Tests the source reader's tree walk, its open, read and stat, and the file locks, all inside
 * temporary directories from the shared test helpers. The walk test builds a directory with 300
 * files, a subdirectory, a subdirectory the callback skips, and a symlink. It then checks which
 * paths the callback sees, and that a callback error or a cancelled context ends the walk. The
 * lock tests fork children, because another process's attempt shows what a second command would
 * see, and the child reports the outcome through its exit code.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "fsutil/lock.hpp"
#include "fsutil/source.hpp"
#include "unit/fsutil/test_util.hpp"

namespace kelmor::fsutil {
namespace {

using base::Context;
using test::TempDir;
using test::writeFile;

// The callback records every path it is given, so one test covers batching, skipping, symlinks and
// the count of visits.
TEST(SourceWalk, VisitsEverythingAcrossBatchesAndSkipsDirectories) {
  TempDir t;
  std::string root = t / "src";
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  // More than one batch of entries in a directory.
  for (int i = 0; i < 300; ++i) writeFile(root + "/f" + std::to_string(i), "x");
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  writeFile(root + "/sub/inner", "y");
  ASSERT_EQ(::mkdir((root + "/skip").c_str(), 0755), 0);
  writeFile(root + "/skip/hidden", "z");
  ASSERT_EQ(::symlink("sub", (root + "/ln").c_str()), 0);

  auto src = NewSourceReader();
  std::set<std::string> seen;
  // A failed insert means the same path was reported twice, which could happen if batches
  // overlapped.
  auto st = src->walk(Context::background(), root, [&](const std::string& p, const FileInfo& fi) -> base::Status {
    EXPECT_TRUE(seen.insert(p).second) << p;
    if (p == root + "/ln") {
      EXPECT_TRUE(fi.isSymlink());
    }
    // Returning ErrSkipDir keeps the walk out of this directory, but the directory itself is still
    // reported and the overall status stays successful.
    if (p == root + "/skip") return base::fail(ErrSkipDir);
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // The count is the root itself, 300 files, sub and sub/inner (2), skip (1, its contents left
  // out) and ln (1): 305.
  EXPECT_EQ(seen.size(), 1u + 300 + 2 + 1 + 1);
  EXPECT_TRUE(seen.count(root + "/sub/inner"));
  EXPECT_FALSE(seen.count(root + "/skip/hidden"));
  EXPECT_FALSE(seen.count(root + "/ln/inner")) << "symlinks are not followed";

  // A callback error stops the walk; a cancelled context stops it too.
  int calls = 0;
  st = src->walk(Context::background(), root, [&](const std::string&, const FileInfo&) -> base::Status {
    if (++calls == 5) return base::fail("stop here");
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  // Exactly 5 calls means no callback ran after the one that failed.
  EXPECT_EQ(calls, 5);
  auto ctx = Context::background().withCancel();
  // The cancel happens inside the first callback, which returns success. The walk must notice the
  // cancellation before the next entry and return ErrCanceled instead.
  st = src->walk(ctx, root, [&](const std::string&, const FileInfo&) -> base::Status {
    ctx.cancel();
    return {};
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(base::ErrCanceled));
}

TEST(SourceReader, OpenReadsAndStats) {
  TempDir t;
  writeFile(t / "f", "hello");
  auto src = NewSourceReader();
  // The 16-byte buffer is larger than the file, so the read returns the whole content of 5 bytes,
  // which matches the size that stat reports.
  auto f = *src->open(Context::background(), t / "f");
  unsigned char buf[16];
  EXPECT_EQ(*f->read(buf), 5u);
  EXPECT_EQ(f->stat()->size, 5);
  EXPECT_TRUE(f->close());
  EXPECT_TRUE(IsReadable(t / "f"));
  EXPECT_FALSE(IsReadable(t / "missing"));
}

// Locks taken in another process (flock belongs to the open file, so a child shows
// what another command would see).
int lockInChild(const std::string& path, FileLock::Mode mode) {
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child exits 0 when it takes the lock, 1 when the attempt fails with ErrLockBusy and 2 on
    // any other failure; _exit leaves the process without running the test framework's exit
    // handlers.
    auto l = FileLock::tryLock(path, mode, true);
    ::_exit(l ? 0 : (l.error().is(ErrLockBusy) ? 1 : 2));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child's exit code carries the lock outcome back to the parent: 0, 1 or 2.
  return WEXITSTATUS(status);
}

TEST(FileLock, SharedCoexistsExclusiveRefusesWithoutWaiting) {
  TempDir t;
  std::string path = t / "state.lock";
  auto shared = FileLock::tryLock(path, FileLock::Mode::Shared, true);
  ASSERT_TRUE(shared);
  EXPECT_EQ(lockInChild(path, FileLock::Mode::Shared), 0);
  // While this process holds a shared lock, another process's exclusive attempt comes back busy
  // (1) instead of waiting, as the test name requires.
  EXPECT_EQ(lockInChild(path, FileLock::Mode::Exclusive), 1);
  ASSERT_TRUE((*shared)->unlock());
  EXPECT_EQ(lockInChild(path, FileLock::Mode::Exclusive), 0);
  EXPECT_TRUE(test::exists(path)) << "releasing keeps the file";
}

TEST(TryMoveLock, HeldLockIsAnErrorAndMissingFileIsNotCreated) {
  TempDir t;
  writeFile(t / "writer.lock", "");
  // TryMoveLock works only on an existing file, so the lock file is written first.
  auto first = TryMoveLock(t / "writer.lock");
  ASSERT_TRUE(first);
  // Even within one process, a second TryMoveLock on the same file reports ErrLockBusy while the
  // first lock is held.
  auto second = TryMoveLock(t / "writer.lock");
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrLockBusy));
  ASSERT_TRUE((*first)->unlock());
  EXPECT_TRUE(TryMoveLock(t / "writer.lock"));
  // Unlike tryLock, which created state.lock in the test above, a missing file makes TryMoveLock
  // fail and leaves no file behind.
  EXPECT_FALSE(TryMoveLock(t / "none.lock"));
  EXPECT_FALSE(test::exists(t / "none.lock"));
}

}  // namespace
}  // namespace kelmor::fsutil
