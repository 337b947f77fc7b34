// The command line as users meet it: the real binary, its output streams and exit codes.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.hpp"
#include "e2e/harness.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;

namespace {

// Reads the expected text from tests/unit/cli/golden under the source directory. A file that
// cannot be opened yields an empty string, so the comparison simply fails.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KELMOR_SOURCE_DIR) + "/tests/unit/cli/golden/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the binary in the isolated environment without setting cwd, so the child inherits the
// test's working directory.
RunResult runIn(const e2e::TempDir& home, std::vector<std::string> args) {
  return e2e::runProgram(e2e::binaryPath(), e2e::isolated(home, std::move(args)));
}

// Used to show that a run left nothing behind in home.
bool emptyDir(const std::filesystem::path& p) {
  return std::filesystem::is_empty(p);
}

}  // namespace

// No arguments, -h, help, and even "--help run" print the overview. The per-command text needs
// "run --help" or "help run", and catalog sync help works in both orders as well.
TEST(CliE2E, OverviewAndHelp) {
  e2e::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  const std::vector<Case> cases = {
      {{}, "overview.txt"},
      {{"--help", "run"}, "overview.txt"},
      {{"-h"}, "overview.txt"},
      {{"help"}, "overview.txt"},
      {{"run", "--help"}, "run.txt"},
      {{"help", "run"}, "run.txt"},
      {{"help", "catalog", "sync"}, "catalog_sync.txt"},
      {{"catalog", "sync", "--help"}, "catalog_sync.txt"},
      {{"state", "--help"}, "state.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runIn(home, c.args);
    // Help goes to standard output with exit 0 and an empty standard error.
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, golden(c.file));
    EXPECT_EQ(r.err, "");
  }
}

TEST(CliE2E, Version) {
  e2e::TempDir home;
  // Four spellings print the same line, including the single-dash "-version" placed after a
  // command.
  for (auto args : {std::vector<std::string>{"--version"}, {"version"}, {"-v"}, {"run", "-version"}}) {
    RunResult r = runIn(home, args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "kelmor 0.5.3 (23909c25)\n");
    EXPECT_EQ(r.err, "");
  }
  // A global --format json before the command turns the version into a one-line envelope of
  // version 2.
  RunResult json = runIn(home, {"--format", "json", "version"});
  EXPECT_EQ(json.out,
            "{\"version\":2,\"kind\":\"version\",\"data\":{\"version\":\"0.5.3\",\"revision\":"
            "\"23909c25\"}}\n");
}

// Every run points --config at a missing file and --state-dir inside home. home staying empty
// shows that none of them created state or configuration. The third run, a list with the table
// format, is refused with exit 2.
TEST(CliE2E, VersionAndHelpReadNoConfigurationOrState) {
  e2e::TempDir home;
  std::string missing = (home / "missing.toml").string();
  std::string state = (home / "state").string();
  for (auto args : {std::vector<std::string>{"--config", missing, "--state-dir", state, "--version"},
                    {"--config", missing, "--state-dir", state, "help", "run"},
                    {"--config", missing, "--format", "table", "list"}}) {
    RunResult r = runIn(home, args);
    (void)r;
    // home.path() is the temporary directory itself, so any file or directory a run creates there
    // breaks this check.
    EXPECT_TRUE(emptyDir(home.path())) << ::testing::PrintToString(args);
  }
  RunResult table = runIn(home, {"--config", missing, "--format", "table", "list"});
  EXPECT_EQ(table.exitCode, 2);
  EXPECT_EQ(table.err, "error: list supports --format=plain or json\n");
}

// Misuse of the command line exits 2. The unknown logger level and the unavailable handler exit 1.
// Standard output stays empty in every case.
TEST(CliE2E, UsageErrors) {
  e2e::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int code;
  };
  const std::vector<Case> cases = {
      {{"catalog", "bogus", "--help"},
       "error: help accepts one command or a catalog/state operation\n", 2},
      {{"version", "extra"}, "error: unexpected arguments; see --help for usage\n", 2},
      {{"--to", "b2", "run", "docs"}, "error: put operation options after the command\n", 2},
      {{"run", "docs", "--key", "x"}, "error: unsupported flag --key; see kelmor help run\n", 2},
      {{"bogus"}, "error: unknown command \"bogus\"; see kelmor help\n", 2},
      {{"help", "bogus"}, "error: unknown help command \"bogus\"\n", 2},
      {{"restore", "docs", "--into"}, "error: --into requires a value\n", 2},
      {{"catalog"},
       "error: choose a catalog action: sync, unlock, or resolve; see kelmor help catalog\n", 2},
      {{"catalog", "fetch"}, "error: unknown catalog action \"fetch\"; see kelmor help catalog\n",
       2},
      {{"list", "--state-dir="}, "error: --state-dir requires a directory\n", 2},
      {{"list", "-L", "verbose"}, "error: logger: unknown level \"verbose\"\n", 1},
      // A command whose handler this build lacks fails; it never pretends to succeed.
      {{"history", "docs"}, "error: history is not available in this build yet\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runIn(home, c.args);
    // The exit code, empty standard output and exact error text are all checked per case, so a
    // changed message breaks this test.
    EXPECT_EQ(r.exitCode, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// Errors in JSON form are a single standard-error line. INVALID_ARGUMENT pairs with exit 2 and
// FAILED with exit 1, and the message always starts with "cli: ".
TEST(CliE2E, JsonErrorObject) {
  e2e::TempDir home;
  struct Case {
    std::vector<std::string> args;
    std::string code;
    int exit;
  };
  const std::vector<Case> cases = {
      {{"--format", "json", "run", "docs", "--key", "x"}, "INVALID_ARGUMENT", 2},
      {{"--format=json", "--to", "b2", "run", "docs"}, "INVALID_ARGUMENT", 2},
      {{"history", "--format", "json", "docs"}, "FAILED", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = runIn(home, c.args);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, "");
    auto errLines = e2e::lines(r.err);
    ASSERT_EQ(errLines.size(), 1u) << r.err;
    auto v = base::json::parse(errLines[0]);
    ASSERT_TRUE(v.has_value()) << r.err;
    // Error objects carry envelope version 1, while the help and version events carry 2.
    EXPECT_EQ((*v)["version"], 1);
    EXPECT_EQ((*v)["kind"], "error");
    EXPECT_EQ((*v)["data"]["code"], c.code);
    EXPECT_EQ((*v)["data"]["exit_code"], c.exit);
    EXPECT_TRUE((*v)["data"]["message"].get<std::string>().starts_with("cli: "));
  }
}

// JSON help is one version-2 event whose text is exactly the plain golden text for run.
TEST(CliE2E, JsonHelpEvent) {
  e2e::TempDir home;
  RunResult r = runIn(home, {"--format", "json", "run", "--help"});
  EXPECT_EQ(r.exitCode, 0);
  auto outLines = e2e::lines(r.out);
  ASSERT_EQ(outLines.size(), 1u);
  auto v = base::json::parse(outLines[0]);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["version"], 2);
  EXPECT_EQ((*v)["kind"], "help");
  EXPECT_EQ((*v)["data"]["command"], "run");
  EXPECT_EQ((*v)["data"]["text"], golden("run.txt"));
}
