/*
 * Compares help output with golden files kept in the source tree, and checks help selection
 * errors, word wrapping, the layout of entries, and the label, usage and group shown for options.
 * golden reads a file under KELMOR_SOURCE_DIR. helpOf records a failure when helpText fails and
 * returns empty text, so the golden comparison still runs and shows what differs.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "cli/commands.hpp"
#include "cli/help.hpp"

using namespace kelmor::cli;

namespace {

// A missing file is reported by name and then compared as empty text.
std::string golden(const std::string& name) {
  std::ifstream in(std::string(KELMOR_SOURCE_DIR) + "/tests/unit/cli/golden/" + name);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string helpOf(std::vector<std::string> args) {
  auto r = helpText(args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

}  // namespace

TEST(Help, GoldenTexts) {
  struct Case {
    std::vector<std::string> args;
    const char* file;
  };
  // No arguments and --help both show the overview, and state migrate shares the text of state.
  const std::vector<Case> cases = {
      {{}, "overview.txt"},
      {{"--help"}, "overview.txt"},
      {{"run"}, "run.txt"},
      {{"catalog"}, "catalog.txt"},
      {{"catalog", "sync"}, "catalog_sync.txt"},
      {{"catalog", "resolve"}, "catalog_resolve.txt"},
      {{"catalog", "abandon"}, "catalog_abandon.txt"},
      {{"state"}, "state.txt"},
      {{"state", "migrate"}, "state.txt"},
      {{"import"}, "import.txt"},
      {{"upload"}, "upload.txt"},
      {{"status"}, "status.txt"},
      {{"list"}, "list.txt"},
      {{"restore"}, "restore.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_EQ(helpOf(c.args), golden(c.file));
  }
}

TEST(Help, Selection) {
  auto unknown = helpText({"bogus"});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().message(), "cli: unknown help command \"bogus\"");
  // Help refuses an unknown action, an action under a command that has none, and an extra argument
  // after an action.
  for (std::vector<std::string> bad : {std::vector<std::string>{"catalog", "bogus"},
                                       {"run", "sync"},
                                       {"catalog", "sync", "docs"}}) {
    auto r = helpText(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "cli: help accepts one command or a catalog/state operation");
  }
}

TEST(Help, EveryCommandRenders) {
  // The table is expected to hold 25 commands, and each must render a usage line plus Examples and
  // Global options sections.
  EXPECT_EQ(commandTable().size(), 25u);
  for (const Command& c : commandTable()) {
    std::string text = helpOf({std::string(c.name)});
    EXPECT_TRUE(text.starts_with("usage: kelmor " + std::string(c.name))) << c.name;
    EXPECT_NE(text.find("\nExamples:\n"), std::string::npos) << c.name;
    EXPECT_NE(text.find("\nGlobal options:\n"), std::string::npos) << c.name;
  }
  // delete and undelete are reachable by help, though the overview leaves them out.
  EXPECT_EQ(Usage().find("delete SET"), std::string::npos);
  EXPECT_TRUE(helpOf({"delete"}).starts_with("usage: kelmor delete SET... [--now] [options]\n"));
}

// With width 9, "> aaa bbb" fills exactly 9 characters, and adding " ccc" would make 13, so ccc
// moves to a line with the "  " prefix.
TEST(Help, WrapHanging) {
  // A line is ended only when the next word would make it longer than the width.
  EXPECT_EQ(wrapHanging("aaa bbb ccc", "> ", "  ", 9), "> aaa bbb\n  ccc");
  // With width 8, "> aaa bbb" would be 9, so bbb starts the next line, which has an empty prefix
  // and holds "bbb ccc" in 7.
  EXPECT_EQ(wrapHanging("aaa bbb ccc", "> ", "", 8), "> aaa\nbbb ccc");
  // A word longer than the width stands alone; white space runs collapse.
  EXPECT_EQ(wrapHanging("a  verylongword\tb", "", "", 5), "a\nverylongword\nb");
  // No words: nothing, not even the prefix.
  EXPECT_EQ(wrapHanging(" \n ", "usage: ", "", 79), "");
}

TEST(Help, Entries) {
  // The description starts at column 28: two spaces, the name padded to 24, and two more spaces;
  // "list" is followed by 22 spaces.
  EXPECT_EQ(helpEntry("list", "list known sets"),
            "  list                      list known sets");
  // A left text of 25 characters or more stands alone.
  EXPECT_EQ(helpEntry(std::string(24, 'x'), "u"), "  " + std::string(24, 'x') + "  u");
  // Past 24 characters the name stands on its own line, and the description follows indented by 28
  // spaces.
  EXPECT_EQ(helpEntry(std::string(25, 'x'), "u"),
            "  " + std::string(25, 'x') + "\n" + std::string(28, ' ') + "u");
  // A long example is broken at words with a trailing backslash, and continuation lines are
  // indented by four spaces.
  EXPECT_EQ(wrapExample("kelmor " + std::string(70, 'a') + " --to b2"),
            "  kelmor \\\n    " + std::string(70, 'a') + " \\\n    --to b2");
}

TEST(Help, ShownOptions) {
  // show returns the label, usage and group of an option for a command; global options fall in
  // "Global options" and command options in "Options".
  const Command* status = findCommand("status");
  ShownOption f = show(status, "format");
  EXPECT_EQ(f.label, "--format FORMAT");
  EXPECT_EQ(f.usage, "output format: plain, table, csv, or json (default: plain)");
  EXPECT_EQ(f.group, "Global options");
  // A null command still resolves global options, and the label lists every alias.
  EXPECT_EQ(show(nullptr, "transfer-workers").label, "-j, --jobs, --transfer-workers N");
  EXPECT_EQ(show(nullptr, "help").label, "-h, --help");
  // The label of baseline shows the literal value new instead of a placeholder.
  EXPECT_EQ(show(findCommand("import"), "baseline").label, "--baseline new");
  ShownOption sc = show(findCommand("upload"), "storage-class");
  EXPECT_EQ(sc.group, "Options");
  EXPECT_EQ(sc.usage, "AWS storage class (default: STANDARD)");
}
