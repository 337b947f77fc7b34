// Passphrases as the real binary asks for them: a hidden prompt on a pseudo-terminal,
// the errors without a terminal, and the warning about secret files others can read.

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "e2e/harness.hpp"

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

// The binary with a new pseudo-terminal as its controlling terminal and its standard
// streams, as when a user runs it in a console.
class PtySession {
 public:
  explicit PtySession(const e2e::RunOptions& o) {
    std::vector<std::string> argStore{e2e::binaryPath()};
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envStore = e2e::detail::buildEnv(o);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize ws{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("forkpty failed");
  }
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;
  ~PtySession() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // Reads until `text` has appeared; false when the terminal closed first.
  bool waitFor(const std::string& text) {
    while (output.find(text, seen_) == std::string::npos) {
      if (!readSome()) return false;
    }
    seen_ = output.find(text, seen_) + text.size();
    return true;
  }
  // Waits until the program has switched echo off to read a hidden line.
  bool waitNoEcho() {
    for (;;) {
      termios t{};
      // On a master, the terminal attributes are those of the program's side.
      if (::tcgetattr(master_, &t) != 0) return false;
      if (!(t.c_lflag & ECHO)) return true;
      if (!readSome(20)) return false;
    }
  }
  // Types a line, as a user would once echo is off.
  bool type(const std::string& line) {
    if (!waitNoEcho()) return false;
    std::string s = line + "\r";
    return ::write(master_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Reads to the end and returns the exit code.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  std::string output;

 private:
  // One read of whatever is there; false at the end of the session. A hung child
  // is killed by the safety net rather than blocking the suite.
  bool readSome(int waitMs = 1000) {
    if (std::chrono::steady_clock::now() > deadline_) {
      ::kill(pid_, SIGKILL);
      return false;
    }
    pollfd p{master_, POLLIN, 0};
    int n = ::poll(&p, 1, waitMs);
    if (n < 0) return errno == EINTR;
    if (n == 0) return true;
    char buf[4096];
    ssize_t r = ::read(master_, buf, sizeof buf);
    if (r > 0) {
      output.append(buf, static_cast<std::size_t>(r));
      return true;
    }
    return r < 0 && errno == EINTR;  // EIO: the program closed its terminal
  }

  int master_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::size_t seen_ = 0;
  std::chrono::steady_clock::time_point deadline_ =
      std::chrono::steady_clock::now() + std::chrono::minutes(5);
};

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
    PtySession s(e2e::isolated(home, {"archive", path("data"), "--output", out}));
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
      {{"archive", path("data"), "--output", out}, {},
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      // Standard input that is not a console is not a prompt either, even with data on it.
      {{"archive", path("data"), "--output", out}, "typed ahead\ntyped ahead\n",
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      // The passphrase is asked for before the file is looked at.
      {{"decrypt", path("missing.tar.xz.gpg")}, {},
       "error: hidden prompt needs a terminal; provide --passphrase-file\n"},
      {{"archive", path("data"), "--output", out, "--passphrase-file", "-"}, "\n",
       "error: invalid passphrase length\n"},
      {{"archive", path("data"), "--output", out, "--passphrase-file", "-"}, {},
       "error: invalid passphrase length\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = kelmor(c.args, c.input);
    EXPECT_EQ(r.exitCode, 2);
    // The error is the last line, after any progress lines.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_TRUE(fs::is_empty(path("out")));
  }
  // A passphrase on standard input works without a terminal.
  RunResult r = kelmor({"archive", path("data"), "--output", out, "--passphrase-file", "-"},
                       "from stdin\r\n");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(fs::exists(out));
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
