// What stops a set command before it changes anything: a remote outside the --from/--to
// selection, and an unfinished operation of the set.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

class SetGuards : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "src/docs");
    fs::create_directories(home / ".config/kelmor");
    std::ofstream(home / "src/docs/a") << "alpha";
    std::ofstream(home / "pw") << "guard passphrase\n";
    fs::permissions(home / "pw", fs::perms::owner_read | fs::perms::owner_write);
    std::ofstream(home / ".config/kelmor/config.toml") << R"([remotes.near]
kind = "aws"
bucket = "near-bucket"
region = "us-east-1"
endpoint = "http://127.0.0.1:9"
[remotes.far]
kind = "b2"
bucket = "far-bucket"
endpoint = "https://s3.example.test"
)";
  }
  RunResult kelmor(std::vector<std::string> args) {
    return e2e::runKelmor(e2e::isolated(home, std::move(args)));
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  // The registered set record as "list" shows it.
  base::json::Value set(const std::string& name) {
    RunResult r = kelmor({"list", "--format", "json"});
    for (const auto& line : e2e::lines(r.out)) {
      auto v = base::json::parse(line);
      if (v && (*v)["data"]["name"] == name) return (*v)["data"];
    }
    return nullptr;
  }
  std::string setDir(const std::string& name) {
    return path(".local/share/kelmor/state/" + set(name)["id"].get<std::string>());
  }

  e2e::TempDir home;
};

TEST_F(SetGuards, RemoteOutsideTheSelectionIsNamed) {
  RunResult r =
      kelmor({"create", "docs", path("src/docs"), "--to", "far", "--catalog-to", "local"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The run needs the set's destination "far", but only "near" may be contacted.
  r = kelmor({"run", "docs", "--from", "near", "--passphrase-file", path("pw")});
  if (r.err.find("run is not available in this build yet") != std::string::npos)
    GTEST_SKIP() << "run is not in this build yet";
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.err,
            "error: required remote is outside the --from/--to selection: far; include its "
            "configured remote name in --from or --to\n");
  EXPECT_FALSE(fs::exists(setDir("docs") + "/pending.db"));
}

TEST_F(SetGuards, PendingOperationBlocksConfigure) {
  RunResult r = kelmor({"create", "docs", path("src/docs"), "--catalog-to", "local"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string dir = setDir("docs");
  // A shared change gives the set its catalog.
  r = kelmor({"configure", "docs", "--compression", "bzip2"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // An interrupted move, as its pending catalog would look.
  const std::string pending = dir + "/pending.db";
  ASSERT_EQ(std::system(("sqlite3 '" + dir + "/catalog.db' \"VACUUM INTO '" + pending +
                         "'\" && sqlite3 '" + pending +
                         "' \"INSERT OR REPLACE INTO meta (key, value) VALUES ('operation', "
                         "'move')\"")
                            .c_str()),
            0);

  r = kelmor({"configure", "docs", "--prefix", "plov", "--compression", "gzip"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.err, "error: backup: operation pending: finish pending work before configuring\n");
  r = kelmor({"configure", "docs", "--prefix", "plov", "--format", "json"});
  EXPECT_EQ(r.exitCode, 3);
  auto err = base::json::parse(r.err);
  ASSERT_TRUE(err.has_value()) << r.err;
  EXPECT_EQ((*err)["data"]["code"], "PENDING");
  EXPECT_EQ((*err)["data"]["exit_code"], 3);

  // Nothing changed, and the pending operation is still there to be finished.
  EXPECT_EQ(set("docs")["prefix"], "kelmor");
  EXPECT_EQ(set("docs")["compression"], "bzip2");
  EXPECT_TRUE(fs::exists(pending));

  // Once it is gone, the same change goes through.
  fs::remove(pending);
  r = kelmor({"configure", "docs", "--prefix", "plov"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(set("docs")["prefix"], "plov");
}

}  // namespace
