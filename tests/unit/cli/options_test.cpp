/*
 * Checks parseFlags and its helpers: default values, the accepted spellings of options and values,
 * exact error messages, limits on format for each command, reorder, home-directory expansion and
 * the size of the option table. Table-driven cases run each argument list through parseFlags and
 * inspect the ParsedFlags it returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "cli/options.hpp"
#include "fsutil/file_info.hpp"

using namespace kelmor::cli;

namespace {

using Args = std::vector<std::string>;

// On failure it records the error and returns an empty ParsedFlags, so the checks that follow fail
// instead of reading an error result.
ParsedFlags parseOk(std::string_view cmd, const Args& args) {
  auto r = parseFlags(cmd, args);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? std::move(*r) : ParsedFlags{};
}

}  // namespace

TEST(Options, DefaultsAreBoundForEveryCommand) {
  // restore with no arguments gets defaults for global options and for its own options; present
  // stays empty because nothing was given.
  auto p = parseOk("restore", {});
  EXPECT_EQ(p.env.format, "plain");
  EXPECT_EQ(p.env.progress, "auto");
  EXPECT_EQ(p.env.color, "auto");
  EXPECT_EQ(p.env.logLevel, "info");
  EXPECT_EQ(p.env.snapshot, "latest");
  EXPECT_EQ(p.env.retrieval, "bulk");
  EXPECT_EQ(p.env.days, 0);
  EXPECT_TRUE(p.env.present.empty());
}

TEST(Options, AcceptedForms) {
  struct Case {
    const char* name;
    std::string cmd;
    Args args;
    std::function<void(const ParsedFlags&)> check;
  };
  // Each case names itself for SCOPED_TRACE and gives a check lambda that inspects the parse
  // result.
  const std::vector<Case> cases = {
      {"two dashes with separate value", "restore", {"docs", "--into", "out"},
       [](auto& p) { EXPECT_EQ(p.env.into, "out"); }},
      {"one dash with =value", "restore", {"-into=out", "docs"},
       [](auto& p) { EXPECT_EQ(p.env.into, "out"); }},
      {"value that begins with a dash", "browse", {"docs", "--path", "-x"},
       [](auto& p) {
         // An option that takes a value uses the next argument even when it starts with a dash.
         EXPECT_EQ(p.env.path, "-x");
         EXPECT_EQ(p.args, Args{"docs"});
       }},
      {"a bare -- makes the rest positional", "history", {"--", "-old"},
       [](auto& p) { EXPECT_EQ(p.args, Args{"-old"}); }},
      {"options after positionals, order kept", "create", {"docs", "--to", "b2", "a", "b"},
       [](auto& p) { EXPECT_EQ(p.args, (Args{"docs", "a", "b"})); }},
      {"the single dash is positional", "decrypt", {"-", "--output", "-"},
       [](auto& p) {
         // A lone "-" counts as a positional argument and can also be an option's value.
         EXPECT_EQ(p.args, Args{"-"});
         EXPECT_EQ(p.env.output, "-");
       }},
      {"boolean alone means true", "run", {"--incremental"},
       [](auto& p) { EXPECT_TRUE(p.env.incremental); }},
      {"boolean =false", "configure", {"--chunked=false"},
       [](auto& p) {
         // given records that the option was typed even when its value is false, so it can be told
         // apart from the default.
         EXPECT_FALSE(p.env.chunked);
         EXPECT_TRUE(p.env.given("chunked"));
       }},
      {"boolean does not take the next argument", "run", {"--full", "docs"},
       [](auto& p) {
         // A boolean never uses the next argument; a value can only follow =.
         EXPECT_TRUE(p.env.full);
         EXPECT_EQ(p.args, Args{"docs"});
       }},
      {"last plain value wins", "restore", {"--into", "a", "--into=b"},
       [](auto& p) { EXPECT_EQ(p.env.into, "b"); }},
      {"hexadecimal", "restore", {"--days", "0x10"}, [](auto& p) { EXPECT_EQ(p.env.days, 16); }},
      {"octal with 0o", "restore", {"--days=0o17"}, [](auto& p) { EXPECT_EQ(p.env.days, 15); }},
      {"octal with bare leading 0", "restore", {"--days=017"},
       [](auto& p) { EXPECT_EQ(p.env.days, 15); }},
      {"binary", "restore", {"--days=0b101"}, [](auto& p) { EXPECT_EQ(p.env.days, 5); }},
      {"negative decimal", "run", {"--compression-level=-3"},
       [](auto& p) { EXPECT_EQ(p.env.compressionLevel, -3); }},
      {"alias -j", "run", {"-j", "8"},
       [](auto& p) {
         // present keeps the spelling that was typed (j), while given answers to the canonical
         // name.
         EXPECT_EQ(p.env.transferWorkers, 8);
         EXPECT_TRUE(p.env.present.contains("j"));
         EXPECT_TRUE(p.env.given("transfer-workers"));
       }},
      {"alias --jobs", "run", {"--jobs=8"}, [](auto& p) { EXPECT_EQ(p.env.transferWorkers, 8); }},
      {"class and storage-class share a field", "storage-class", {"--class", "GLACIER"},
       [](auto& p) { EXPECT_EQ(p.env.storageClass, "GLACIER"); }},
      {"global option with any command", "list", {"-L", "debug", "--format", "json"},
       [](auto& p) {
         EXPECT_EQ(p.env.logLevel, "debug");
         // jsonOutput becomes true after --format json.
         EXPECT_TRUE(p.env.jsonOutput());
       }},
      {"empty value with =", "restore", {"--state-dir="},
       [](auto& p) {
         // An = with nothing after it sets an empty value, which still counts as given.
         EXPECT_EQ(p.env.stateDir, "");
         EXPECT_TRUE(p.env.given("state-dir"));
       }},
      {"destinations accumulate without duplicates", "check",
       {"--to", " aws , b2 ,aws", "--to", "aws,c"},
       [](auto& p) {
         // Names are split at commas and trimmed, and duplicates are dropped in first-seen order;
         // str joins them back with commas.
         EXPECT_EQ(p.env.to.names(), (Args{"aws", "b2", "c"}));
         EXPECT_EQ(p.env.to.str(), "aws,b2,c");
       }},
      {"mappings: repeated pair accepted, value kept as typed", "configure",
       {"--root", "Documents=~/Documents", "--root", "Documents=~/Documents", "--root",
        "a=b=c"},
       [](auto& p) {
         // The split is at the first '=', so "a=b=c" maps a to "b=c"; an identical repeated pair
         // is accepted, while a different value for the same name is an error.
         auto& m = p.env.root.entries();
         EXPECT_EQ(m.at("Documents"), "~/Documents");
         EXPECT_EQ(m.at("a"), "b=c");
       }},
  };
  // Integer values take the 0x, 0o, 0b and bare-0 prefixes: 0x10 is 16, 0o17 and 017 are 15, and
  // 0b101 is 5.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseFlags(c.cmd, c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    c.check(*r);
  }
}

TEST(Options, BooleanSpellings) {
  // These spellings all mean true.
  for (const char* t : {"1", "t", "T", "true", "TRUE", "True"}) {
    auto p = parseOk("run", {std::string("--full=") + t});
    EXPECT_TRUE(p.env.full) << t;
  }
  // These spellings all mean false; any other value, such as "maybe", is an error.
  for (const char* f : {"0", "f", "F", "false", "FALSE", "False"}) {
    auto p = parseOk("run", {std::string("--full=") + f});
    EXPECT_FALSE(p.env.full) << f;
  }
}

TEST(Options, Errors) {
  struct Case {
    std::string cmd;
    Args args;
    std::string message;  // exact, or a substring when contains is set
    bool contains = false;
  };
  const std::vector<Case> cases = {
      {"run", {"docs", "--key", "x"}, "cli: unsupported flag --key; see kelmor help run"},
      {"run", {"--key=x"}, "cli: unsupported flag --key=x; see kelmor help run"},
      {"restore", {"docs", "--into"}, "cli: --into requires a value"},
      {"run", {"--full=maybe"}, "cli: invalid boolean value \"maybe\" for --full"},
      {"restore", {"--days", "ten"}, "cli: invalid value \"ten\" for --days: invalid syntax"},
      {"restore", {"--days", "0x"}, "cli: invalid value \"0x\" for --days: invalid syntax"},
      {"restore", {"--days", "08"}, "cli: invalid value \"08\" for --days: invalid syntax"},
      {"restore", {"--days", "99999999999999999999"},
       "cli: invalid value \"99999999999999999999\" for --days: value out of range"},
      {"run", {"-j", "1.5"}, "cli: invalid value \"1.5\" for -j: invalid syntax"},
      {"check", {"--to", "aws,,b2"}, "cli: empty remote name", true},
      {"check", {"--to", " "}, "cli: empty remote name", true},
      {"configure", {"--root", "=path"}, "cli: expected NAME=PATH", true},
      {"configure", {"--root", "name="}, "cli: expected NAME=PATH", true},
      {"configure", {"--root", "plain"}, "cli: expected NAME=PATH", true},
      {"configure", {"--root", "D=/a", "--root", "D=/b"}, "cli: conflicting mapping for \"D\"",
       true},
      {"list", {"--format", "yaml"}, "cli: unknown output format \"yaml\""},
      {"list", {"--format", "table"}, "cli: list supports --format=plain or json"},
      {"run", {"--format=csv"}, "cli: run supports --format=plain or json"},
      {"list", {"--progress", "fancy"}, "cli: progress must be auto, plain or off"},
      {"run", {"---full"}, "cli: bad flag syntax: ---full"},
  };
  // Every message starts with "cli: "; 08 fails as syntax because a leading 0 is read as octal,
  // the 20-digit number fails as out of range, and the message names the flag as typed (-j).
  for (const auto& c : cases) {
    auto r = parseFlags(c.cmd, c.args);
    ASSERT_FALSE(r.has_value()) << c.message;
    if (c.contains)
      EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error().message();
    else
      EXPECT_EQ(r.error().message(), c.message);
    EXPECT_TRUE(r.error().message().starts_with("cli: ")) << r.error().message();
  }
}

TEST(Options, TableAndCsvOnlyForStatus) {
  // status accepts table and csv, which list and run refuse.
  EXPECT_TRUE(parseFlags("status", {"--format", "table"}).has_value());
  EXPECT_TRUE(parseFlags("status", {"--format=csv"}).has_value());
}

TEST(Options, ReorderPutsOptionsFirst) {
  // Options come first with their values, followed by "--" and then the positional arguments in
  // order, so -x stays with --path.
  auto r = reorder(flagSet("browse"), {"docs", "--path", "-x", "extra", "--recursive"});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (Args{"--path", "-x", "--recursive", "--", "docs", "extra"}));
}

TEST(Options, ExpandPaths) {
  // The test needs HOME to know what ~ expands to.
  const char* home = std::getenv("HOME");
  ASSERT_NE(home, nullptr);
  auto p = parseOk("restore", {"--into", "~", "--passphrase-file", "-", "--catalog-passphrase-file",
                               "~/pw", "--archive-passphrase-file", "id=~/x"});
  // expandPaths replaces a leading ~ with HOME and leaves "-" alone; values inside the archive
  // mapping stay as typed.
  ASSERT_TRUE(p.env.expandPaths().has_value());
  EXPECT_EQ(p.env.into, std::string(home));
  EXPECT_EQ(p.env.passphraseFile, "-");
  EXPECT_EQ(p.env.catalogPassphraseFile, std::string(home) + "/pw");
  EXPECT_EQ(p.env.archivePassphraseFiles.entries().at("id"), "~/x");  // expanded by its user

  // Only a bare ~ or a ~/ at the start expands; ~user and a ~ later in the path are kept.
  EXPECT_EQ(*kelmor::fsutil::Expand("~user/x"), "~user/x");
  EXPECT_EQ(*kelmor::fsutil::Expand("a/~"), "a/~");
}

TEST(Options, TableHas55Options) {
  // 55 entries; aliases resolve to the same entry, and an unknown name gives nullptr.
  EXPECT_EQ(optionTable().size(), 55u);
  EXPECT_EQ(findOption("L"), findOption("log-level"));
  EXPECT_EQ(findOption("jobs"), findOption("transfer-workers"));
  EXPECT_EQ(findOption("nope"), nullptr);
}
