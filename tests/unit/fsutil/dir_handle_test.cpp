/*
 * Exercises DirHandle, which runs file operations on paths resolved below an opened root
 * directory. The fixture builds root/a/b/c next to a sibling "outside" tree that must never
 * change. The bool parameter goes to testing::forceComponentWalk, so every test runs under both
 * resolution strategies and must get the same results. The refusal tests loop over the shared
 * writingOps table, so each operation meets each hostile path. They compare snapshotTree(outside)
 * before and after to show nothing escaped.
 */
#include "fsutil/dir_handle.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "unit/fsutil/test_util.hpp"

namespace kelmor::fsutil {
namespace {

using test::exists;
using test::readFile;
using test::snapshotTree;
using test::TempDir;
using test::writeFile;

// Runs every test twice: with the kernel's openat2 and with the per-component walk.
class DirHandleTest : public ::testing::TestWithParam<bool> {
 protected:
  // root/src is the hard-link source for the "link" entry of writingOps; outside/f is the file a
  // leaked operation would reach.
  void SetUp() override {
    testing::forceComponentWalk(GetParam());
    root = t / "root";
    outside = t / "outside";
    ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    writeFile(outside + "/f", "outside");
    ASSERT_EQ(::chmod((outside + "/f").c_str(), 0644), 0);
    ASSERT_EQ(::mkdir((root + "/a").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((root + "/a/b/c").c_str(), 0755), 0);
    writeFile(root + "/src", "inside");
  }
  // Resets the forced walk so later tests start from the openat2 strategy.
  void TearDown() override { testing::forceComponentWalk(false); }

  TempDir t;
  std::string root, outside;
};

TEST_P(DirHandleTest, CreatesAndReadsBelowTheDirectory) {
  auto h = *DirHandle::open(root);
  {
    // The inner block closes the descriptor before the file is checked with stat.
    auto fd = h.createFile("a/b/c/f");
    ASSERT_TRUE(fd) << fd.error().message();
    ASSERT_EQ(::write(fd->get(), "hi", 2), 2);
  }
  struct stat st;
  ASSERT_EQ(::stat((root + "/a/b/c/f").c_str(), &st), 0);
  // New files get mode 0600, and a second createFile on the same name fails instead of reopening
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(h.createFile("a/b/c/f")) << "must be exclusive";
  ASSERT_TRUE(h.mkdirAll("x/y/z"));
  ASSERT_TRUE(h.symlink("../a", "x/link"));
  EXPECT_EQ(*h.readlink("x/link"), "../a");
  // linkFrom(source handle, source path, new path) makes a hard link, so both names lstat to the
  // same file.
  ASSERT_TRUE(h.linkFrom(h, "a/b/c/f", "x/y/hard"));
  EXPECT_TRUE(h.lstat("x/y/hard")->sameFile(*h.lstat("a/b/c/f")));
  // Passing our own uid and gid lets this succeed without privilege; the full Time value must read
  // back unchanged.
  ASSERT_TRUE(h.setMetadata("a/b/c/f", ::getuid(), ::getgid(), 0640, base::Time{1000000, 5}));
  auto fi = *h.lstat("a/b/c/f");
  EXPECT_EQ(fi.perm(), 0640u);
  EXPECT_EQ(fi.modTime, (base::Time{1000000, 5}));
  // The third argument becomes the link's own modification time: setting (2000, 3000) reads back
  // modTime 3000.
  ASSERT_TRUE(h.setLinkTimes("x/link", base::Time{2000, 0}, base::Time{3000, 0}));
  EXPECT_EQ(h.lstat("x/link")->modTime, (base::Time{3000, 0}));
  EXPECT_EQ(h.lstat("a")->modTime, fsutil::Lstat(root + "/a")->modTime);
  ASSERT_TRUE(h.removeAll("x"));
  EXPECT_FALSE(exists(root + "/x"));
  // After removeAll, the path gives a not-exist error.
  EXPECT_TRUE(isNotExist(h.lstat("x/y").error()));
}

TEST_P(DirHandleTest, SetIdBitsDroppedWhenOwnerCannotBeSet) {
  auto h = *DirHandle::open(root);
  { auto fd = *h.createFile("s"); }
  // As root the owner is changed; otherwise a foreign owner cannot be set.
  std::uint32_t foreign = ::geteuid() == 0 ? 4242 : ::getuid() + 1;
  // setMetadata succeeds even when the owner cannot be changed; only the resulting mode differs.
  ASSERT_TRUE(h.setMetadata("s", foreign, foreign, 06755, base::Time{1, 0}));
  auto fi = *h.lstat("s");
  if (::geteuid() == 0) {
    EXPECT_EQ(fi.uid, 4242u);
    EXPECT_EQ(fi.perm(), 06755u);
  } else {
    // With the owner unchanged, the set-user-ID and set-group-ID bits are stripped: 06755 lands as
    // 0755.
    EXPECT_EQ(fi.perm(), 0755u);
  }
}

// Every operation that writes or opens, applied at a path.
using Op = std::function<base::Status(const DirHandle&, const std::string&)>;
// st turns a result that carries a value into a plain Status, so every entry shares the Op
// signature. "link" uses the path as the new name with src as source; "linkFrom" uses the path as
// the source.
std::vector<std::pair<const char*, Op>> writingOps() {
  auto st = [](auto r) -> base::Status {
    if (r) return {};
    return base::fail(r.error());
  };
  return {
      {"createFile", [=](const DirHandle& h, const std::string& p) { return st(h.createFile(p)); }},
      {"openRead", [=](const DirHandle& h, const std::string& p) { return st(h.openRead(p)); }},
      {"openDir", [=](const DirHandle& h, const std::string& p) { return st(h.openDir(p)); }},
      {"mkdir", [](const DirHandle& h, const std::string& p) { return h.mkdir(p); }},
      {"mkdirAll", [](const DirHandle& h, const std::string& p) { return h.mkdirAll(p); }},
      {"symlink", [](const DirHandle& h, const std::string& p) { return h.symlink("x", p); }},
      {"link", [](const DirHandle& h, const std::string& p) { return h.linkFrom(h, "src", p); }},
      {"linkFrom", [](const DirHandle& h, const std::string& p) { return h.linkFrom(h, p, "new"); }},
      {"lstat", [=](const DirHandle& h, const std::string& p) { return st(h.lstat(p)); }},
      {"chmod", [](const DirHandle& h, const std::string& p) { return h.chmod(p, 0777); }},
      {"setOwner", [=](const DirHandle& h, const std::string& p) { return st(h.setOwner(p, 4242, 4242)); }},
      {"setTimes", [](const DirHandle& h, const std::string& p) {
         return h.setTimes(p, base::Time{1, 0}, base::Time{1, 0});
       }},
      {"remove", [](const DirHandle& h, const std::string& p) { return h.remove(p); }},
      {"removeAll", [](const DirHandle& h, const std::string& p) { return h.removeAll(p); }},
  };
}

TEST_P(DirHandleTest, SymlinkPlantedAnywhereOnThePathIsRefused) {
  // Replace each directory of a/b/c in turn with a symlink to the outside (absolute and
  // relative forms) and try every operation on a path that goes through it.
  const std::vector<std::string> dirs = {"a", "a/b", "a/b/c"};
  // For each depth, dirs[k] is swapped for a symlink in absolute and then relative form. Every
  // operation is then tried through it.
  for (std::size_t k = 0; k < dirs.size(); ++k) {
    for (bool absolute : {true, false}) {
      std::string depth;
      for (std::size_t i = 0; i <= k; ++i) depth += "../";
      std::string target = absolute ? outside : depth + "../outside";
      std::string planted = root + "/" + dirs[k];
      // The real directory and everything below it are removed so the symlink can take its place.
      ASSERT_TRUE(RemoveAll(planted));
      ASSERT_EQ(::symlink(target.c_str(), planted.c_str()), 0);
      auto before = snapshotTree(outside);
      auto h = *DirHandle::open(root);
      // Tails cover an existing outside file, a missing name and a path through that file.
      for (const char* tail : {"/f", "/new", "/f/deeper"}) {
        std::string path = dirs[k] + tail;
        for (auto& [name, op] : writingOps()) {
          SCOPED_TRACE(std::string(name) + " " + path + " -> " + target);
          EXPECT_FALSE(op(h, path));
        }
      }
      EXPECT_EQ(snapshotTree(outside), before);
      // Restore the directory chain for the next position.
      ASSERT_EQ(::unlink(planted.c_str()), 0);
      // The planted link was unlinked first, so mkdirAll rebuilds a/b/c as real directories for
      // the next round.
      ASSERT_TRUE(h.mkdirAll("a/b/c", 0755));
    }
  }
}

TEST_P(DirHandleTest, FinalSymlinkIsNeverFollowed) {
  ASSERT_EQ(::symlink((outside + "/f").c_str(), (root + "/a/b/last").c_str()), 0);
  auto before = snapshotTree(outside);
  auto h = *DirHandle::open(root);
  // Operations that would open or change the target are refused, while lstat reports the link
  // itself.
  EXPECT_FALSE(h.openRead("a/b/last"));
  EXPECT_FALSE(h.createFile("a/b/last"));
  EXPECT_FALSE(h.openDir("a/b/last"));
  EXPECT_FALSE(h.chmod("a/b/last", 0777));
  EXPECT_FALSE(h.mkdir("a/b/last"));
  EXPECT_TRUE(h.lstat("a/b/last")->isSymlink());
  // Changing the link's own times and owner, and removing the link, leave the target alone.
  EXPECT_TRUE(h.setTimes("a/b/last", base::Time{1, 0}, base::Time{1, 0}));
  EXPECT_TRUE(h.setOwner("a/b/last", ::getuid(), ::getgid()));
  EXPECT_TRUE(h.removeAll("a/b/last"));
  EXPECT_EQ(snapshotTree(outside), before);
  EXPECT_EQ(readFile(outside + "/f"), "outside");
}

TEST_P(DirHandleTest, PathsThatClimbOutAreRefused) {
  auto before = snapshotTree(outside);
  auto h = *DirHandle::open(root);
  // Each path is absolute or climbs out of root; "a/../../outside" still climbs after a/..
  // cancels.
  for (const char* path : {"../outside/f", "a/../../outside/f", "a/b/../../../outside/new", "..",
                           "/tmp/x", "a/../../outside"}) {
    for (auto& [name, op] : writingOps()) {
      SCOPED_TRACE(std::string(name) + " " + path);
      auto st = op(h, path);
      ASSERT_FALSE(st);
      // The error must be ErrUnsafePath, not just any failure.
      EXPECT_TRUE(st.error().is(ErrUnsafePath)) << st.error().message();
    }
  }
  EXPECT_EQ(snapshotTree(outside), before);
}

// false runs as "Openat2" and true as "ComponentWalk" in the test names.
INSTANTIATE_TEST_SUITE_P(Openat2AndWalk, DirHandleTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ComponentWalk" : "Openat2"; });

}  // namespace
}  // namespace kelmor::fsutil
