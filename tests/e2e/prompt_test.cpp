// Passphrases as the real binary asks for them: a hidden prompt on a pseudo-terminal,
// the errors without a terminal, and the warning about secret files others can read.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "e2e/harness.hpp"
#include "e2e/pty.hpp"

using namespace kelmor;
using kelmor::e2e::RunResult;
namespace fs = std::filesystem;

namespace {

int sh(const std::string& cmd) {
  return std::system(("set -e; { " + cmd + "; } >/dev/null 2>&1").c_str());
}

void writeFile(const fs::path& p, const std::string& s, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary) << s;
  ::chmod(p.c_str(), mode);
}

class Passphrases : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home / "data/sub");
    fs::create_directories(home / "out");
    writeFile(home / "data/a", "alpha");
    writeFile(home / "data/sub/b", "beta");
  }
  std::string path(const std::string& rel) const { return (home / rel).string(); }
  RunResult kelmor(std::vector<std::string> args, std::optional<std::string> input = {}) {
    auto o = e2e::isolated(home, std::move(args));
    o.input = std::move(input);
    return e2e::runKelmor(o);
  }

  e2e::TempDir home;
};

TEST_F(Passphrases, HiddenPromptAsksTwiceForANewArchive) {
  struct Case {
    std::string name, first, second;
    int exitCode;
    std::string err;  // "" when the archive is written
  };
  const std::vector<Case> cases = {
      {"match", "tty secret one", "tty secret one", 0, ""},
      {"mismatch", "tty secret one", "tty secret two", 2, "error: passphrases do not match"},
      {"empty", "", "", 2, "error: empty passphrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = path("out/" + c.name + ".tar.xz.gpg");
    e2e::PtySession s(e2e::isolated(home, {"archive", path("data"), "--output", out}));
    ASSERT_TRUE(s.waitFor("Archive passphrase: ")) << s.output;
    ASSERT_TRUE(s.type(c.first)) << s.output;
    if (!c.first.empty()) {
      ASSERT_TRUE(s.waitFor("Confirm Archive passphrase: ")) << s.output;
      ASSERT_TRUE(s.type(c.second)) << s.output;
    }
    EXPECT_EQ(s.finish(), c.exitCode) << s.output;
    // Neither entry ever appears on the terminal.
    for (const std::string& typed : {c.first, c.second}) {
      if (!typed.empty()) {
        EXPECT_EQ(s.output.find(typed), std::string::npos) << s.output;
      }
    }
    if (c.err.empty()) {
      EXPECT_NE(s.output.find("Created \"" + out + "\"."), std::string::npos) << s.output;
      // The archive opens with the passphrase typed at the prompt.
      writeFile(home / "pw", c.first + "\n");
      fs::create_directories(home / "gnupg");
      ::chmod(path("gnupg").c_str(), 0700);
      EXPECT_EQ(sh("gpg --batch --quiet --homedir " + path("gnupg") +
                   " --pinentry-mode loopback --passphrase-file " + path("pw") + " -d " + out +
                   " | tar -tJ | grep -qx '" + c.name + "/data/sub/b'"),
                0);
    } else {
      EXPECT_NE(s.output.find(c.err), std::string::npos) << s.output;
      EXPECT_FALSE(fs::exists(out));
    }
  }
  // Only the one archive; no scratch catalog or partial output is left.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(path("out"))) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"match.tar.xz.gpg"});
}

TEST_F(Passphrases, WithoutATerminal) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> input;
    std::string err;
  };
  const std::string out = path("out/x.tar.xz.gpg");
  const std::vector<Case> cases = {
      {{"archive", path("data"), "--output", out},
       {},
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      // Standard input that is not a console is not a prompt either, even with data on it.
      {{"archive", path("data"), "--output", out},
       "typed ahead\ntyped ahead\n",
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      // The passphrase is asked for before the file is looked at.
      {{"decrypt", path("missing.tar.xz.gpg")},
       {},
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      {{"archive", path("data"), "--output", out, "--passphrase-file", "-"},
       "\n",
       "error: invalid passphrase length\n"},
      {{"archive", path("data"), "--output", out, "--passphrase-file", "-"},
       {},
       "error: invalid passphrase length\n"},
      {{"archive", path("data"), "--output", out, "--passphrase-file", path("newline-only")},
       {},
       "error: invalid passphrase length\n"},
  };
  writeFile(home / "newline-only", "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = kelmor(c.args, c.input);
    EXPECT_EQ(r.exitCode, 2);
    // The error is the last line, after any progress lines.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
  // Files and standard input work without a terminal; one CR LF is not part of the
  // passphrase, so gpg opens the archives with the six letters alone.
  writeFile(home / "crlf", "abcdef\r\n");
  writeFile(home / "letters", "abcdef\n");
  fs::create_directories(home / "gnupg");
  fs::permissions(home / "gnupg", fs::perms::owner_all);
  for (const auto& [source, input] :
       std::vector<std::pair<std::string, std::string>>{{path("crlf"), ""}, {"-", "abcdef\r\n"}}) {
    SCOPED_TRACE(source);
    fs::remove(out);
    RunResult r =
        kelmor({"archive", path("data"), "--output", out, "--passphrase-file", source}, input);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(sh("gpg --batch --quiet --homedir " + path("gnupg") +
                 " --pinentry-mode loopback --passphrase-file " + path("letters") + " -d " + out +
                 " | tar -tJ | grep -qx 'x/data/a'"),
              0);
  }
}

TEST_F(Passphrases, SecretFilesReadableByOthersAreWarnedAbout) {
  writeFile(home / "pw", "file secret\n");
  writeFile(home / "creds.env", "AWS_REGION=eu-west-1\n");
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"pw", {"archive", path("data"), "--passphrase-file", path("pw")}, "passphrase file"},
      {"creds.env", {"list", "--env", path("creds.env")}, "environment file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    for (mode_t mode : {0600, 0640, 0604, 0400}) {
      ::chmod(path(c.file).c_str(), mode);
      auto args = c.args;
      if (args[0] == "archive") {
        args.push_back("--output");
        args.push_back(path("out/" + std::to_string(mode) + ".tar.xz.gpg"));
      }
      RunResult r = kelmor(args);
      EXPECT_EQ(r.exitCode, 0) << r.err;
      const bool shared = (mode & 044) != 0;
      char octal[8];
      std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(mode));
      const std::string want = c.warning + " \"" + path(c.file) +
                               "\" is readable by group or others (mode " + octal +
                               "); restrict it with chmod 600";
      EXPECT_EQ(r.err.find(want) != std::string::npos, shared) << mode << ": " << r.err;
      // The secret itself is never shown.
      EXPECT_EQ(r.err.find("file secret"), std::string::npos);
    }
  }
}

}  // namespace
