/*
 * Checks the command-line front end. resolveCommand finds the command word among global options.
 * requestedJSON picks the output format even when parsing fails. ExitCode and errorCode map kinds
 * of error to exit statuses and JSON codes. PrintError writes a JSON object or a plain line to
 * standard error, and showInformation answers version and help. StringWriter collects runtime
 * output, and StderrCapture points descriptor 2 at a temporary file so that output can be
 * compared. Some tests change the logger's global colour mode and level and set them back at the
 * end.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "base/format.hpp"
#include "base/json.hpp"
#include "cli/app.hpp"
#include "logger/logger.hpp"
#include "cli/errors.hpp"

using namespace kelmor;
using namespace kelmor::cli;

namespace {

using Args = std::vector<std::string>;

// Collects what a runtime writes to its output.
class StringWriter : public base::Writer {
 public:
  // Appends the bytes unchanged and never fails, so tests can compare text with the exact output.
  base::Status write(std::span<const unsigned char> data) override {
    text.append(reinterpret_cast<const char*>(data.data()), data.size());
    return base::ok();
  }
  std::string text;
};

// Captures everything written to standard error while it lives.
class StderrCapture {
 public:
  // Flushing first keeps earlier buffered output out of the capture; the dup of descriptor 2 is
  // kept so restore can put the real stream back.
  StderrCapture() {
    std::fflush(stderr);
    file_ = std::tmpfile();
    saved_ = ::dup(2);
    ::dup2(::fileno(file_), 2);
  }
  ~StderrCapture() { restore(); }
  // Restores first so that all buffered output is in the file, then rewinds and reads it from the
  // start in 4096-byte chunks.
  std::string text() {
    restore();
    std::string out;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  // saved_ of -1 marks the stream as already restored, so text() followed by the destructor
  // restores only once; the flush before dup2 sends pending output to the file, not to the
  // terminal.
  void restore() {
    if (saved_ < 0) return;
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
  }
  // Temporary file that receives descriptor 2 while the capture is active.
  std::FILE* file_;
  int saved_ = -1;
};

}  // namespace

TEST(Resolve, CommandWordAndGlobalOptions) {
  struct Case {
    Args args;
    std::string name;
    Args rest;
  };
  // Each case gives the arguments, the expected command word, and the remaining arguments with
  // only the word removed and the order kept.
  const std::vector<Case> cases = {
      {{}, "", {}},
      {{"run", "docs"}, "run", {"docs"}},
      {{"--format", "json", "status", "--log-level", "debug", "docs"},
       "status",
       {"--format", "json", "--log-level", "debug", "docs"}},
      {{"--format=json", "-L", "debug", "list"}, "list", {"--format=json", "-L", "debug"}},
      // A global option's value is never taken for the command word.
      {{"--config", "run", "list"}, "list", {"--config", "run"}},
      // --help before the command word ends the search.
      {{"--help", "run"}, "", {"--help", "run"}},
      {{"-v", "run"}, "", {"-v", "run"}},
      {{"--format", "json"}, "", {"--format", "json"}},
  };
  // Empty arguments give an empty name and no error; options placed before the word, such as
  // --format json, stay in the rest.
  for (const auto& c : cases) {
    auto r = resolveCommand(c.args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->name, c.name);
    EXPECT_EQ(r->args, c.rest);
  }
}

TEST(Resolve, Errors) {
  struct Case {
    Args args;
    std::string message;
  };
  // Operation options such as --to, and unknown options, are rejected when they come before the
  // command word; the word must match exactly, so "runn" and "Run" both fail.
  const std::vector<Case> cases = {
      {{"--to", "b2", "run", "docs"}, "cli: put operation options after the command"},
      {{"--bogus", "run"}, "cli: put operation options after the command"},
      {{"runn"}, "cli: unknown command \"runn\"; see kelmor help"},
      {{"--format", "json", "Run"}, "cli: unknown command \"Run\"; see kelmor help"},
  };
  for (const auto& c : cases) {
    auto r = resolveCommand(c.args);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(RequestedJSON, LastFormatDecidesEvenWhenParsingFails) {
  struct Case {
    Args args;
    bool json;
  };
  // The last --format wins; a one-dash -format=json counts; nothing after -- is read; a --format
  // with no value leaves plain; an unknown command still honours the flag.
  const std::vector<Case> cases = {
      {{"--format", "json", "run", "docs", "--key", "x"}, true},
      {{"--format=json", "--to", "b2", "run"}, true},
      {{"run", "--format", "json", "--format", "plain"}, false},
      {{"run", "-format=json"}, true},
      {{"run", "--", "--format", "json"}, false},
      // A boolean takes no value, so the --format after it is still read.
      {{"run", "--full", "--format", "json"}, true},
      {{"history", "--format"}, false},
      {{"bogus", "--format", "json"}, true},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(requestedJSON(c.args), c.json) << ::testing::PrintToString(c.args);
  }
}

TEST(ExitCodes, ByKindOfError) {
  struct Case {
    base::Error err;
    int code;
    std::string jsonCode;
  };
  // This error wraps no sentinel, yet its text is expected to map to exit code 2 and
  // INVALID_ARGUMENT.
  base::Error usage("cli: unexpected arguments; see --help for usage");
  const std::vector<Case> cases = {
      {base::Errorf("backup: run: %w", base::ErrCanceled), 130, "CANCELED"},
      {base::Errorf("remote %q: %w", "b2", ErrCatalogConflict), 4, "CONFLICT"},
      {base::Errorf("backup: %w", ErrOperationPending), 3, "PENDING"},
      {usage, 2, "INVALID_ARGUMENT"},
      {base::Errorf("%w: declined", ErrConfirmationRequired), 1, "CONFIRMATION_REQUIRED"},
      {base::Errorf("registry: set: %w", ErrNoRows), 2, "INVALID_ARGUMENT"},
      {setError("docs", ErrNoRows), 2, "INVALID_ARGUMENT"},
      {base::Error("config: compression must be xz, gzip or bzip2"), 1, "FAILED"},
      {reportedCommandError("cleanup", ErrOperationPending), 3, "PENDING"},
      {reportedCommandError("cleanup", base::Error("boom")), 1, "FAILED"},
      {unavailableCommand("run"), 1, "FAILED"},
  };
  // Expected mapping: canceled 130, catalog conflict 4, pending 3, usage and unknown set 2,
  // anything else 1; reportedCommandError keeps the kind of the inner error, so pending still
  // gives 3.
  for (const auto& c : cases) {
    EXPECT_EQ(ExitCode(c.err), c.code) << c.err.message();
    EXPECT_EQ(errorCode(c.err), c.jsonCode) << c.err.message();
  }
}

TEST(Errors, Messages) {
  // setError turns ErrNoRows and ErrAmbiguousSetName into user messages and passes any other error
  // through with its text unchanged.
  EXPECT_EQ(setError("docs", ErrNoRows).message(),
            "cli: unknown set \"docs\"; run kelmor list to see known sets");
  EXPECT_EQ(setError("docs", ErrAmbiguousSetName).message(),
            "cli: set name \"docs\" matches multiple sets; use a UUID from kelmor list");
  base::Error other("registry: disk I/O error");
  EXPECT_EQ(setError("docs", other).message(), other.message());
  auto reported = reportedCommandError("cleanup", base::Error("x"));
  EXPECT_EQ(reported.message(), "cleanup: incomplete; see report above");
  EXPECT_EQ(unavailableCommand("run").message(), "cli: run is not available in this build yet");
  // count compares the number of positional arguments with the expected count: zero expected reads
  // "unexpected arguments", otherwise the noun is singular or plural.
  EXPECT_EQ(count({"a"}, 0).error().message(), "cli: unexpected arguments; see --help for usage");
  EXPECT_EQ(count({}, 1).error().message(), "cli: expected 1 argument; see --help for usage");
  EXPECT_EQ(count({"a"}, 2).error().message(), "cli: expected 2 arguments; see --help for usage");
  EXPECT_TRUE(count({"a", "b"}, 2).has_value());
}

// PrintError chooses JSON from the arguments themselves, even though they also hold an unsupported
// flag.
TEST(PrintError, JsonObjectOnStandardError) {
  StderrCapture cap;
  PrintError({"--format", "json", "run", "docs", "--key", "x"},
             base::Error("cli: unsupported flag --key; see kelmor help run"));
  std::string out = cap.text();
  // Exactly one newline: a single object followed by its line end.
  ASSERT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  auto v = base::json::parse(out);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["version"], 1);
  EXPECT_EQ((*v)["kind"], "error");
  // The unsupported-flag message maps to INVALID_ARGUMENT and exit code 2 inside data.
  EXPECT_EQ((*v)["data"].dump(),
            R"({"code":"INVALID_ARGUMENT","message":"cli: unsupported flag --key; see kelmor help run","exit_code":2})");
}

TEST(PrintError, PlainLineDropsCliPrefixAndCleansText) {
  // Colour is turned off so that the only escapes in the output come from the message under test.
  ASSERT_TRUE(logger::SetColorModeFromString("never").has_value());
  {
    StderrCapture cap;
    PrintError({"run"}, base::Error("cli: unknown set \"a\x1b[31m\xc3\xa9\""));
    EXPECT_EQ(cap.text(), "error: unknown set \"a\\x1b[31m\\u00e9\"\n");
  }
  {
    StderrCapture cap;
    // Only a leading prefix is dropped; a "cli:" further in stays.
    PrintError({"run"}, base::Error("backup: cli: inner"));
    EXPECT_EQ(cap.text(), "error: backup: cli: inner\n");
  }
  // At level silent, PrintError writes nothing.
  ASSERT_TRUE(logger::SetLevelFromString("silent").has_value());
  {
    StderrCapture cap;
    PrintError({"run"}, base::Error("boom"));
    EXPECT_EQ(cap.text(), "");
  }
  ASSERT_TRUE(logger::SetLevelFromString("info").has_value());
  ASSERT_TRUE(logger::SetColorModeFromString("auto").has_value());
}

TEST(Information, VersionHelpAndEvents) {
  // Runs the same path as the program: resolve the word, parse flags, build a Runtime that writes
  // to a StringWriter, then call showInformation; returns the error message (empty on success) and
  // the output followed by "#" and the number of events emitted.
  auto run = [](Args args, bool* handled = nullptr) {
    auto resolved = resolveCommand(args);
    EXPECT_TRUE(resolved.has_value());
    auto parsed = parseFlags(resolved->name, resolved->args);
    EXPECT_TRUE(parsed.has_value());
    StringWriter out;
    Runtime rt;
    rt.ctx = base::Context::background();
    rt.env = parsed->env;
    rt.out = &out;
    rt.command = resolved->name;
    auto r = showInformation(rt, findCommand(resolved->name), parsed->args, "0.5.3", "23909c25");
    // handled is true only when showInformation succeeded and reported that it dealt with the
    // command.
    if (handled) *handled = r.has_value() && *r;
    return std::make_pair(r.has_value() ? std::string() : r.error().message(),
                          out.text + "#" + std::to_string(rt.emitted));
  };
  // Plain output emits no events (#0), while JSON output emits one version event (#1).
  EXPECT_EQ(run({"--version"}).second, "kelmor 0.5.3 (23909c25)\n#0");
  EXPECT_EQ(run({"version"}).second, "kelmor 0.5.3 (23909c25)\n#0");
  EXPECT_EQ(run({"--format", "json", "-v"}).second,
            "{\"version\":2,\"kind\":\"version\",\"data\":{\"version\":\"0.5.3\",\"revision\":"
            "\"23909c25\"}}\n#1");
  EXPECT_EQ(run({"version", "extra"}).first, "cli: unexpected arguments; see --help for usage");
  EXPECT_TRUE(run({"version", "--help"}).second.starts_with("usage: kelmor version [options]\n"));
  EXPECT_TRUE(run({"catalog", "sync", "--help"}).second.starts_with("usage: kelmor catalog sync"));
  // With an unknown catalog action, help is refused instead of falling back to catalog's own text.
  EXPECT_EQ(run({"catalog", "bogus", "--help"}).first,
            "cli: help accepts one command or a catalog/state operation");
  // --help before the command word shows the overview, not the help of run.
  EXPECT_TRUE(run({"--help", "run"}).second.starts_with("usage: kelmor [global options]"));

  std::string jsonHelp = run({"--format=json", "help", "catalog", "unlock"}).second;
  // Only the first line is parsed, because the helper appends "#" and the event count after the
  // output.
  auto v = base::json::parse(jsonHelp.substr(0, jsonHelp.find('\n')));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ((*v)["kind"], "help");
  EXPECT_EQ((*v)["data"]["command"], "catalog unlock");
  EXPECT_TRUE((*v)["data"]["text"].get<std::string>().starts_with(
      "usage: kelmor catalog unlock SET [options]\n"));

  bool handled = true;
  // run is not an information command, so showInformation leaves it for the caller to run.
  run({"run", "docs"}, &handled);
  EXPECT_FALSE(handled);
}

TEST(Actions, CatalogNeedsAKnownAction) {
  const Command* catalog = findCommand("catalog");
  // catalog needs an action, matched with case kept; run needs none.
  EXPECT_EQ(checkAction(catalog, {}).error().message(),
            "cli: choose a catalog action: sync, unlock, or resolve; see kelmor help catalog");
  EXPECT_EQ(checkAction(catalog, {"Sync"}).error().message(),
            "cli: unknown catalog action \"Sync\"; see kelmor help catalog");
  // abandon is accepted though the error message lists only sync, unlock and resolve.
  EXPECT_TRUE(checkAction(catalog, {"abandon", "docs"}).has_value());
  EXPECT_TRUE(checkAction(findCommand("run"), {}).has_value());
}

TEST(Events, VersionsAndOperationResult) {
  // Each event kind has its own version number; result is at 2 and the catalog kinds are at 3.
  EXPECT_EQ(eventVersion("catalog_state"), 3);
  EXPECT_EQ(eventVersion("catalog_sync_error"), 3);
  EXPECT_EQ(eventVersion("catalog_sync_summary"), 3);
  EXPECT_EQ(eventVersion("result"), 2);
  // Empty set, path and key fields are left out of the data object.
  EXPECT_EQ(eventLine("result", operationResult("run", "COMPLETED", "", "", "")),
            "{\"version\":2,\"kind\":\"result\",\"data\":{\"command\":\"run\",\"state\":"
            "\"COMPLETED\"}}\n");
  EXPECT_EQ(base::json::dump(operationResult("upload", "COMPLETED", "id", "a<b", "k")),
            "{\"command\":\"upload\",\"state\":\"COMPLETED\",\"set\":\"id\",\"path\":"
            "\"a\\u003cb\",\"key\":\"k\"}");

  StringWriter out;
  Runtime rt;
  rt.out = &out;
  rt.command = "archive";
  // The environment comes from parsing no flags, so the format is plain.
  rt.env = parseFlags("archive", {}).value().env;
  ASSERT_TRUE(rt.completed("/tmp/x.gpg", "", "Created \"/tmp/x.gpg\".").has_value());
  ASSERT_TRUE(rt.emptyResult("sets").has_value());
  // In plain mode, completed prints its message line, emptyResult prints "No sets found.", and no
  // JSON events are counted.
  EXPECT_EQ(out.text, "Created \"/tmp/x.gpg\".\nNo sets found.\n");
  EXPECT_EQ(rt.emitted, 0);
}
