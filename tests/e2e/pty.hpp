#pragma once
// Runs the real kelmor binary on a new pseudo-terminal, as a user at a console would:
// wait for a prompt, type a line once echo is off, read everything it printed.

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "e2e/harness.hpp"

namespace kelmor::e2e {

// The binary with a new pseudo-terminal as its controlling terminal and its standard
// streams, as when a user runs it in a console.
class PtySession {
 public:
  explicit PtySession(const RunOptions& o) {
    std::vector<std::string> argStore{binaryPath()};
    argStore.insert(argStore.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envStore = detail::buildEnv(o);
    std::vector<char*> argv, envp;
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    winsize ws{24, 80, 0, 0};
    pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
    if (pid_ == 0) {
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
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
  // Types a line and Enter.
  bool send(const std::string& line) {
    std::string s = line + "\r";
    return ::write(master_, s.data(), s.size()) == static_cast<ssize_t>(s.size());
  }
  // Types a hidden line: only once echo is off, as a user would at a passphrase prompt.
  bool type(const std::string& line) { return waitNoEcho() && send(line); }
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

}  // namespace kelmor::e2e
