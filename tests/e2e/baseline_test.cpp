// The baseline of the next incremental chosen with configure --baseline, and the
// confirmation of removed paths answered at a console, through the real binary against
// the test S3 server.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"
#include "e2e/pty.hpp"
#include "unit/cloud/s3_server_fixture.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

// Each test starts from a job "docs" over src (three files) that stores to remote "one" and keeps
// its catalog locally. Every run goes through options(), which adds the server's credentials and
// uses work as the current directory.
class Baseline : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "src/sub");
    fs::create_directories(home / "work");
    fs::create_directories(home / ".config/kelmor");
    write("src/a", "alpha");
    write("src/sub/b", "beta");
    write("src/sub/c", "gamma");
    write("pw", "baseline passphrase\n");
    fs::permissions(home / "pw", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(home / ".config/kelmor/config.toml")
        << "[remotes.one]\nkind = \"aws\"\nbucket = \"one\"\nregion = \"us-east-1\"\nendpoint = \""
        << s3.endpoint() << "\"\n";
    // A fatal assertion in SetUp stops the test body, so no test runs without the job having been
    // created.
    ASSERT_EQ(
        kelmor({"create", "docs", path("src"), "--to", "one", "--catalog-to", "local"}).exitCode,
        0);
  }
  void write(const std::string& rel, const std::string& text) {
    std::ofstream(home / rel, std::ios::binary) << text;
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  // Split out from kelmor() so that a PtySession can start the binary with exactly the same
  // environment.
  e2e::RunOptions options(std::vector<std::string> args) {
    auto o = e2e::isolated(home, std::move(args));
    o.env["AWS_ACCESS_KEY_ID"] = s3.accessKey();
    o.env["AWS_SECRET_ACCESS_KEY"] = s3.secretKey();
    o.cwd = path("work");
    return o;
  }
  RunResult kelmor(std::vector<std::string> args) {
    return e2e::runKelmor(options(std::move(args)));
  }
  // Every run of docs reads the passphrase file and has progress off; the caller's flags follow
  // these.
  std::vector<std::string> runArgs(std::vector<std::string> more) {
    std::vector<std::string> args{"run",      "docs",       "--passphrase-file",
                                  path("pw"), "--progress", "off"};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // A run that must create a snapshot; returns its record.
  base::json::Value snapshot(std::vector<std::string> more) {
    more.insert(more.end(), {"--format", "json"});
    RunResult r = kelmor(runArgs(more));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Takes the data of the first standard-output event of kind snapshot. If there is none, it
    // records a failure and returns an empty object.
    for (const auto& line : e2e::lines(r.out)) {
      auto ev = base::json::Value::parse(line);
      if (ev["kind"] == "snapshot") return ev["data"];
    }
    ADD_FAILURE() << "no snapshot event: " << r.out;
    return base::json::Value::object();
  }

  // The server is built with the fixture and serves every run in a test, including the create in
  // SetUp.
  kelmor::testing::S3TestServer s3{{.buckets = {"one"}}};
  e2e::TempDir home;
};

TEST_F(Baseline, ConsoleConfirmationAndAnOlderBaseline) {
  // The first run is full; its id later becomes the chosen baseline.
  const auto full = snapshot({});
  const std::string fullID = full["id"].get<std::string>();

  // A removed path is confirmed at the console: anything but yes declines, and nothing
  // is left pending; " y " is yes.
  fs::remove(home / "src/sub/c");
  struct Answer {
    std::string typed;
    int exitCode;
  };
  // "yes please" and an empty answer both end with exit 1 and the declined error, and " y " with
  // spaces ends with 0. Because a declined run leaves nothing pending, each session meets the same
  // single removal and the same prompt.
  for (const Answer& a : {Answer{"yes please", 1}, Answer{"", 1}, Answer{" y ", 0}}) {
    SCOPED_TRACE(a.typed);
    // Each session waits for both prompt lines before typing, so the answer is not sent before the
    // question is asked.
    e2e::PtySession s(options(runArgs({"--incremental"})));
    ASSERT_TRUE(s.waitFor("1 removed or type-changed paths:")) << s.output;
    ASSERT_TRUE(s.waitFor("Record changes? [y/N] ")) << s.output;
    ASSERT_TRUE(s.send(a.typed));
    EXPECT_EQ(s.finish(), a.exitCode) << s.output;
    if (a.exitCode != 0) {
      EXPECT_NE(s.output.find("error: backup: explicit confirmation required: declined"),
                std::string::npos)
          << s.output;
    } else {
      EXPECT_NE(s.output.find("Created snapshot "), std::string::npos) << s.output;
    }
  }

  // The next incremental builds on the latest snapshot unless configure chose another.
  write("src/a", "alpha 2");
  // Without a configured baseline, the parent is the latest snapshot (the one confirmed with " y
  // "), not the full one.
  const auto second = snapshot({"--incremental"});
  EXPECT_NE(second["parent"], fullID);
  // configure --baseline pins the next incremental's parent to the full snapshot.
  RunResult r = kelmor({"configure", "docs", "--baseline", fullID});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Configuration saved.\n");
  write("src/sub/b", "beta 2");
  // The third snapshot's parent is the older full snapshot, yet the snapshot itself is still
  // incremental.
  const auto third = snapshot({"--incremental", "--assume-yes"});
  EXPECT_EQ(third["parent"], fullID);
  EXPECT_FALSE(third["full"].get<bool>());

  // An unknown snapshot is refused before anything is saved.
  r = kelmor({"configure", "docs", "--baseline", "no-such-snapshot", "--prefix", "plov"});
  // The unknown baseline is combined with --prefix plov. Exit 2, plus the plov prefix missing from
  // list, shows the whole configure saved nothing.
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_EQ(r.err, "error: repository: no rows in result set\n");
  EXPECT_EQ(kelmor({"list", "--format", "json"}).out.find("\"prefix\":\"plov\""),
            std::string::npos);
}

}  // namespace
