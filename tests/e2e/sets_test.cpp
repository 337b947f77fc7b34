// Set registration, locks and remotes through the real binary.

#include <gtest/gtest.h>
#include <sys/file.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;

namespace {

struct Home {
  e2e::TempDir dir;
  // The state directory is always derived from the isolated home, so tests can reach per-set lock
  // files and pending catalogs directly.
  std::string state() const { return (dir / ".local/share/kelmor/state").string(); }
  std::string src() const {
    // Creates src/docs on every call, so the result can be passed straight into a command line.
    auto p = dir / "src/docs";
    std::filesystem::create_directories(p);
    return p.string();
  }
  void config(const std::string& text) const {
    // Overwrites the whole config file each time; Remotes uses this to swap in an edited copy.
    std::filesystem::create_directories(dir / ".config/kelmor");
    std::ofstream(dir / ".config/kelmor/config.toml") << text;
  }
  RunResult run(std::vector<std::string> args) const {
    return e2e::runKelmor(e2e::isolated(dir, std::move(args)));
  }
};

// An empty string means list shows no set by that name, which Remotes uses to show that nothing
// was registered.
std::string setID(const Home& h, const std::string& name) {
  RunResult r = h.run({"list", "--format", "json"});
  for (const auto& line : e2e::lines(r.out)) {
    auto v = base::json::parse(line);
    if (v && (*v)["data"]["name"] == name) return (*v)["data"]["id"].get<std::string>();
  }
  return "";
}

// Holds a flock on a file for the test's scope.
struct Flock {
  int fd;
  // Opens or creates the file and takes the lock without blocking, so an already-held lock fails
  // the expectation instead of hanging. Closing the descriptor in the destructor releases the lock
  // at the end of the enclosing block.
  Flock(const std::string& path, int op) : fd(::open(path.c_str(), O_RDWR | O_CREAT, 0600)) {
    EXPECT_EQ(::flock(fd, op | LOCK_NB), 0);
  }
  ~Flock() { ::close(fd); }
};

// aws and other name the same bucket and region. far is a B2 remote. The top-level [aws] table
// with bucket "hidden" is shadowed by [remotes.aws], as the Remotes test checks.
const char* kRemotes = R"([remotes.aws]
kind = "aws"
bucket = "b1"
region = "us-east-1"
[remotes.other]
kind = "aws"
bucket = "b1"
region = "us-east-1"
[remotes.far]
kind = "b2"
bucket = "b9"
endpoint = "https://s3.example.test"
[aws]
bucket = "hidden"
)";

}  // namespace

TEST(SetsE2E, CreateConfigureList) {
  Home h;
  RunResult r = h.run({"list"});
  EXPECT_EQ(r.exitCode, 0);
  // With no sets, the text form prints hints while the JSON form prints nothing at all.
  EXPECT_EQ(r.out,
            "No sets found locally.\n  Find existing sets: kelmor catalog sync\n  Create a set:  "
            "     kelmor create SET PATH... --to REMOTE\n");
  EXPECT_EQ(h.run({"list", "--format", "json"}).out, "");

  r = h.run({"create", "docs", h.src(), "--catalog-to", "local"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Created \"docs\".\n");

  r = h.run({"configure", "docs", "--compression", "gzip", "--compression-level", "3", "--prefix",
             "plov", "--storage-class", "GLACIER", "--incremental-storage-class", "STANDARD_IA",
             "--root", "docs=" + h.src(), "--format", "json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The first JSON line is the set event, carrying the stored values including the catalog remote
  // set at creation.
  auto ev = base::json::parse(e2e::lines(r.out).at(0));
  ASSERT_TRUE(ev.has_value());
  EXPECT_EQ((*ev)["kind"], "set");
  EXPECT_EQ((*ev)["data"]["compression"], "gzip");
  EXPECT_EQ((*ev)["data"]["compression_level"], 3);
  EXPECT_EQ((*ev)["data"]["prefix"], "plov");
  EXPECT_EQ((*ev)["data"]["storage_class"], "GLACIER");
  EXPECT_EQ((*ev)["data"]["incremental_storage_class"], "STANDARD_IA");
  EXPECT_EQ((*ev)["data"]["catalog_remote"], "local");

  std::string id = setID(h, "docs");
  ASSERT_FALSE(id.empty());
  r = h.run({"list"});
  // The text listing pads the set name to a fixed column before the ID.
  EXPECT_EQ(r.out, "SET                             ID\ndocs                            " + id + "\n");
  // configure with no options still saves and confirms.
  EXPECT_EQ(h.run({"configure", "docs"}).out, "Configuration saved.\n");
}

TEST(SetsE2E, ErrorsBeforeAnythingChanges) {
  Home h;
  ASSERT_EQ(h.run({"create", "docs", h.src(), "--catalog-to", "local"}).exitCode, 0);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The TOML file has an unterminated array, and the env file has an assignment with no name.
  std::ofstream(h.dir / "broken.toml") << "a = [\n";
  std::ofstream(h.dir / "bad.env") << "=x\n";
  ::chmod((h.dir / "bad.env").c_str(), 0600);
  const std::vector<Case> cases = {
      {{"create", "x"}, "error: create requires a set name and source paths; see kelmor help create"},
      {{"create", "docs", h.src()}, "error: set already exists or cannot be registered: "},
      {{"create", "n", h.src(), "--spool-max", "2MiB"}, "error: --spool-max requires --chunked"},
      {{"create", "n", h.src(), "--chunked", "--spool-max", "1MiB"},
       "error: spool requires at least 2MiB"},
      {{"create", "n", h.src(), "--storage-class", "glacier"},
       "error: backup: unsupported AWS storage class \"glacier\""},
      {{"configure", "docs", "--spool-max", "64MiB"}, "error: --spool-max requires --chunked"},
      {{"configure", "docs", "--root", "a/b=/x"}, "error: root name must be a basename"},
      {{"configure", "docs", "--root", "docs=/elsewhere"},
       "error: backup: bound sources cannot be replaced"},
      {{"configure", "docs", "--compression", "zstd"},
       "error: config: compression must be xz, gzip or bzip2"},
      {{"run", "docs", "--memory-max", "10"}, "error: memory: budget requires at least 48MiB"},
      {{"list", "--config", (h.dir / "broken.toml").string()}, "error: config: parse TOML: line 1"},
      {{"list", "--env", (h.dir / "bad.env").string()},
       "error: config: invalid environment assignment"},
      {{"list", "--remote"}, "error: remote discovery requires --from"},
      {{"configure", "nosuch"}, "error: unknown set \"nosuch\"; run kelmor list to see known sets"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = h.run(c.args);
    EXPECT_NE(r.exitCode, 0);
    // Errors are matched as substrings, because some messages carry trailing detail such as the
    // reason registration failed.
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
  // Nothing above changed the set.
  RunResult r = h.run({"list", "--format", "json"});
  // Still exactly one set, with compression at its default xz, so every refused case left the
  // registry untouched.
  EXPECT_EQ(e2e::lines(r.out).size(), 1u);
  EXPECT_NE(r.out.find("\"compression\":\"xz\""), std::string::npos);
}

TEST(SetsE2E, WriterAndStateLocks) {
  Home h;
  ASSERT_EQ(h.run({"create", "docs", h.src(), "--catalog-to", "local"}).exitCode, 0);
  std::string id = setID(h, "docs");
  {
    // An exclusive lock on the set's writer.lock makes a writing command fail with "set is busy"
    // and exit code 2.
    Flock held(h.state() + "/" + id + "/writer.lock", LOCK_EX);
    RunResult r = h.run({"configure", "docs", "--prefix", "plov"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "error: set is busy\n");
  }
  {
    // Another command holds the state directory shared: normal commands run beside it,
    // migration refuses.
    Flock shared(h.state() + ".lock", LOCK_SH);
    EXPECT_EQ(h.run({"list"}).exitCode, 0);
    RunResult r = h.run({"state", "migrate"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("state: directory is in use: "), std::string::npos) << r.err;
  }
  // Once the shared lock is released, migrate completes and reports the state path. A second
  // migrate then finds no legacy state.
  RunResult r = h.run({"state", "migrate", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"version\":2,\"kind\":\"result\",\"data\":{\"command\":\"state\",\"state\":"
                   "\"COMPLETED\",\"path\":\"" + h.state() + "\"}}\n");
  EXPECT_EQ(h.run({"state", "migrate"}).out,
            "No legacy state to migrate. State is in \"" + h.state() + "\".\n");
}

TEST(SetsE2E, Remotes) {
  Home h;
  h.config(kRemotes);
  // [remotes.aws] hides [aws]; two names for one bucket share one ID.
  RunResult a = h.run({"create", "a", h.src(), "--to", "aws", "--catalog-to", "local", "--format", "json"});
  RunResult b = h.run({"create", "b", h.src(), "--to", "other", "--catalog-to", "local", "--format", "json"});
  ASSERT_EQ(a.exitCode, 0) << a.err;
  ASSERT_EQ(b.exitCode, 0) << b.err;
  auto ja = base::json::parse(a.out), jb = base::json::parse(b.out);
  // Both names resolve to bucket b1 in us-east-1, so the two sets record identical destinations.
  EXPECT_EQ((*ja)["data"]["destinations"], (*jb)["data"]["destinations"]);

  // A catalog kept on a remote stops before registering anything.
  RunResult r = h.run({"create", "c", h.src(), "--to", "aws"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("--catalog-to local"), std::string::npos) << r.err;
  EXPECT_EQ(setID(h, "c"), "");

  // Destinations change to another remote named in scope.
  r = h.run({"configure", "a", "--to", "far", "--from", "aws", "--format", "json"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE((*base::json::parse(r.out))["data"]["destinations"], (*ja)["data"]["destinations"]);

  // A name rebound to another bucket is refused.
  std::string moved = kRemotes;
  // Replaces the first occurrence, the bucket of [remotes.aws], with a new value of the same
  // 13-character length. The registry then refuses the name because it was recorded for b1.
  moved.replace(moved.find("bucket = \"b1\""), 13, "bucket = \"b2\"");
  h.config(moved);
  r = h.run({"list", "--from", "aws"});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("registry: remote location changed: remote \"aws\"; use a new remote name "
                       "and explicit move"),
            std::string::npos)
      << r.err;
}
