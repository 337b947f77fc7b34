/*
 * Tests locating the default state directory on each platform, the lock that lets commands share
 * the state while keeping migration out, CheckDefault's messages about legacy and interrupted
 * state, and StateRoot's choice between default and explicit paths. Holder forks a child that
 * opens the state and keeps it open until its destructor signals over a pipe, so another process
 * holds the lock while the parent probes it.
 */
#include "state/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "unit/fsutil/test_util.hpp"
#include "repository/registry.hpp"
#include "state/migrate.hpp"
#include "state/paths.hpp"

namespace kelmor::state {
namespace {

using base::Context;
using fsutil::test::exists;
using fsutil::test::TempDir;
using fsutil::test::writeFile;

TEST(StatePath, PlatformDefaults) {
  // Builds an EnvLookup from a fixed map so each case sees exactly the variables it lists and
  // nothing from the real environment.
  auto env = [](std::map<std::string, std::string> m) -> EnvLookup {
    return [m](std::string_view k) -> std::optional<std::string> {
      auto it = m.find(std::string(k));
      if (it == m.end()) return std::nullopt;
      return it->second;
    };
  };
  EXPECT_EQ(statePath(Platform::Linux, "/home/u", env({})), "/home/u/.local/share/kelmor/state");
  EXPECT_EQ(statePath(Platform::Linux, "/home/u", env({{"XDG_DATA_HOME", "/data"}})), "/data/kelmor/state");
  // A relative XDG_DATA_HOME is ignored and the home-based default applies; LOCALAPPDATA on
  // Windows follows the same rule.
  EXPECT_EQ(statePath(Platform::Linux, "/home/u", env({{"XDG_DATA_HOME", "rel"}})),
            "/home/u/.local/share/kelmor/state");
  EXPECT_EQ(statePath(Platform::MacOS, "/Users/u", env({})), "/Users/u/Library/Application Support/kelmor/state");
  EXPECT_EQ(statePath(Platform::Windows, "C:\\Users\\u", env({{"LOCALAPPDATA", "D:\\Local"}})),
            "D:\\Local\\kelmor\\state");
  EXPECT_EQ(statePath(Platform::Windows, "C:\\Users\\u", env({{"LOCALAPPDATA", "rel"}})),
            "C:\\Users\\u\\AppData\\Local\\kelmor\\state");
}

// A child process that opens the state (shared lock + registry), reports over a pipe,
// and holds it until told to finish.
struct Holder {
  pid_t pid = -1;
  // toChild and fromChild are the parent's ends of two pipes; the child uses the opposite ends.
  int toChild = -1, fromChild = -1;
  char status = 0;
  Holder(const std::string& root) {
    int a[2], b[2];
    if (::pipe(a) != 0 || ::pipe(b) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      // The child reports 'o' when Open succeeded or 'x' otherwise, then blocks on the pipe so the
      // state stays open.
      auto st = Open(Context::background(), root);
      char c = st ? 'o' : 'x';
      (void)!::write(b[1], &c, 1);
      (void)!::read(a[0], &c, 1);
      ::_exit(0);
    }
    ::close(a[0]);
    ::close(b[1]);
    toChild = a[1];
    // The constructor waits for the child's report, so the state is already open when it returns.
    fromChild = b[0];
    (void)!::read(fromChild, &status, 1);
  }
  ~Holder() {
    // Any byte releases the blocked child; waitpid then reaps it before the pipes are closed.
    char c = 'q';
    (void)!::write(toChild, &c, 1);
    int s;
    ::waitpid(pid, &s, 0);
    ::close(toChild);
    ::close(fromChild);
  }
};

TEST(StateLock, CommandsShareMigrationRefusesWhileHeld) {
  TempDir t;
  std::string root = t / "data/kelmor/state";
  std::string legacy = t / "legacy";
  ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
  writeFile(legacy + "/some-file", "x");
  {
    Holder first(root), second(root);
    EXPECT_EQ(first.status, 'o');
    // Both holders have the state open at once, so Open's lock must be shared.
    EXPECT_EQ(second.status, 'o') << "two commands run side by side";
    EXPECT_TRUE(exists(root + "/registry.db"));
    struct stat st;
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // Open created the root with owner-only 0700 permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // Migrating into a directory that running commands hold is refused, and the source keeps its
    // file.
    auto m = Migrate(Context::background(), legacy, root);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "state: directory is in use: " + root + " (<nil>)");
    EXPECT_TRUE(exists(legacy + "/some-file"));
  }
  // Released: the exclusive lock is available again.
  auto l = Lock(root, true);
  ASSERT_TRUE(l);
  // While the exclusive lock l is held, even a shared lock is refused with the same in-use
  // message.
  auto shared = Lock(root, false);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(), "state: directory is in use: " + root + " (<nil>)");
}

TEST(CheckDefault, LegacyStateMessages) {
  TempDir t;
  std::string legacy = t / "legacy", def = t / "default";
  auto ctx = Context::background();
  EXPECT_TRUE(CheckDefault(ctx, legacy, def));  // nothing anywhere
  ASSERT_EQ(::mkdir(legacy.c_str(), 0700), 0);
  EXPECT_TRUE(CheckDefault(ctx, legacy, def));  // empty legacy directory
  // A single file is enough to make the legacy directory count as existing state.
  writeFile(legacy + "/x", "");
  auto st = CheckDefault(ctx, legacy, def);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: existing state at " + legacy +
                                      "; run kelmor state migrate or select catalog.directory explicitly");
  ASSERT_EQ(::mkdir(def.c_str(), 0700), 0);
  st = CheckDefault(ctx, legacy, def);
  ASSERT_FALSE(st);
  // rfind at position 0 checks only the prefix of the long destination message.
  EXPECT_EQ(st.error().message().rfind("state: destination already exists at " + def + "; state at " + legacy, 0), 0u);
  // A target.migrating directory outranks both other conditions, which are still present.
  ASSERT_EQ(::mkdir((def + ".migrating").c_str(), 0700), 0);
  st = CheckDefault(ctx, legacy, def);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "state: interrupted migration; run kelmor state migrate");

  std::string link = t / "link";
  ASSERT_EQ(::symlink(legacy.c_str(), link.c_str()), 0);
  // emptyState refuses a symlink even when it points at a real directory.
  auto e = emptyState(ctx, link);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "state: state path must be a real directory: " + link);
}

TEST(StateRoot, ExplicitDirectorySkipsTheLegacyCheck) {
  TempDir t;
  // HOME is saved for restoring later; the XDG variables are cleared so every default derives from
  // the temporary HOME.
  std::string saved = std::getenv("HOME") ? std::getenv("HOME") : "";
  ::setenv("HOME", t.path().c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_EQ(::system(("mkdir -p '" + t.path() + "/.config/kelmor/state-v2'").c_str()), 0);
  writeFile(t / ".config/kelmor/state-v2/x", "");
  auto ctx = Context::background();
  // With the legacy check on, a non-empty legacy directory under .config blocks the default path.
  auto r = StateRoot(ctx, true, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("state: existing state at " + t.path() + "/.config/kelmor/state-v2", 0), 0u);
  // Skipping the check yields the default under .local/share, and an explicit path has its leading
  // ~ expanded.
  EXPECT_EQ(*StateRoot(ctx, false, ""), t.path() + "/.local/share/kelmor/state");
  EXPECT_EQ(*StateRoot(ctx, true, "~/elsewhere"), t.path() + "/elsewhere");
  auto out = RunMigrate(ctx, "~/kelmor-new");
  // The legacy directory holds only a plain file and no registry.db, so RunMigrate fails before
  // moving anything.
  ASSERT_FALSE(out) << "the legacy directory has no registry";
  EXPECT_EQ(out.error().message().rfind("state: no supported registry: ", 0), 0u) << out.error().message();
  ::setenv("HOME", saved.c_str(), 1);
}

}  // namespace
}  // namespace kelmor::state
