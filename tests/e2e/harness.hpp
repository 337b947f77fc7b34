#pragma once
// Runs the real kelmor binary (or any program) as a child process: arguments, environment
// and standard input in; standard output, standard error and the exit code out.
// Also temporary directories that clean up after themselves.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace kelmor::e2e {

struct RunResult {
  int exitCode = -1;  // 128 + signal number when the child was killed by a signal
  std::string out;
  std::string err;
};

struct RunOptions {
  std::vector<std::string> args;
  // Variables to set (over the inherited environment, or over an empty one with cleanEnv).
  std::map<std::string, std::string> env;
  // Inherited variables to remove.
  std::vector<std::string> unsetEnv;
  bool cleanEnv = false;
  // Written to standard input, which is then closed; without it, stdin is /dev/null.
  std::optional<std::string> input;
  std::string cwd;
  // A safety net against a hung child: it is killed after this long (not a test assertion).
  std::chrono::seconds killAfter{600};
};

inline std::string binaryPath() {
#ifdef KELMOR_BINARY
  if (const char* b = std::getenv("KELMOR_TEST_BINARY"); b && *b) return b;
  return KELMOR_BINARY;
#else
  const char* b = std::getenv("KELMOR_TEST_BINARY");
  return b ? b : "kelmor";
#endif
}

namespace detail {

inline std::vector<std::string> buildEnv(const RunOptions& o) {
  std::map<std::string, std::string> vars;
  if (!o.cleanEnv) {
    for (char** e = environ; e && *e; ++e) {
      std::string kv = *e;
      auto eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
  }
  for (const auto& u : o.unsetEnv) vars.erase(u);
  for (const auto& [k, v] : o.env) vars[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

inline void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace detail

// Runs program with o.args; throws std::runtime_error when it cannot be started.
inline RunResult runProgram(const std::string& program, const RunOptions& o) {
  // A child that exits without reading its input must not kill the test with SIGPIPE.
  static const bool ignorePipe = [] { return ::signal(SIGPIPE, SIG_IGN) != SIG_ERR; }();
  (void)ignorePipe;
  int inPipe[2], outPipe[2], errPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) || ::pipe2(outPipe, O_CLOEXEC) || ::pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.input) {
    posix_spawn_file_actions_adddup2(&fa, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  if (!o.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.cwd.c_str());

  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv;
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore = detail::buildEnv(o);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid;
  int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  RunResult res;
  std::string input = o.input.value_or("");
  std::size_t written = 0;
  int inFd = inPipe[1];
  if (!o.input || input.empty()) {
    ::close(inFd);
    inFd = -1;
  } else {
    detail::setNonBlocking(inFd);
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&res.out, &res.err};
  auto deadline = std::chrono::steady_clock::now() + o.killAfter;
  bool killed = false;
  while (fds[0] >= 0 || fds[1] >= 0 || inFd >= 0) {
    std::vector<pollfd> p;
    for (int fd : fds)
      if (fd >= 0) p.push_back({fd, POLLIN, 0});
    if (inFd >= 0) p.push_back({inFd, POLLOUT, 0});
    int n = ::poll(p.data(), p.size(), 200);
    if (n < 0 && errno != EINTR) break;
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    for (auto& pf : p) {
      if (!pf.revents) continue;
      if (pf.fd == inFd) {
        ssize_t w = ::write(inFd, input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<std::size_t>(w);
        if (w < 0 && errno != EAGAIN) written = input.size();
        if (written >= input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      for (int k = 0; k < 2; ++k) {
        if (pf.fd != fds[k]) continue;
        char buf[65536];
        ssize_t r = ::read(fds[k], buf, sizeof buf);
        if (r > 0) {
          sinks[k]->append(buf, static_cast<std::size_t>(r));
        } else if (r == 0 || errno != EINTR) {
          ::close(fds[k]);
          fds[k] = -1;
        }
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) res.exitCode = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.exitCode = 128 + WTERMSIG(status);
  return res;
}

// Runs the built kelmor binary.
inline RunResult runKelmor(const RunOptions& o) { return runProgram(binaryPath(), o); }
inline RunResult runKelmor(std::vector<std::string> args) {
  RunOptions o;
  o.args = std::move(args);
  return runKelmor(o);
}

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "kelmor-e2e-") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// An environment that keeps the program away from the user's real files: home,
// configuration and data directories inside dir, and no provider credentials.
inline RunOptions isolated(const TempDir& dir, std::vector<std::string> args = {}) {
  RunOptions o;
  o.args = std::move(args);
  o.env["HOME"] = dir.str();
  o.env["XDG_CONFIG_HOME"] = (dir / ".config").string();
  o.env["XDG_DATA_HOME"] = (dir / ".local/share").string();
  o.env["TERM"] = "dumb";
  o.unsetEnv = {"KELMOR_CATALOG_PASSPHRASE", "AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY",
                "AWS_SECRET_ACCESS_KEY",     "AWS_SECRET_KEY",    "AWS_SESSION_TOKEN",
                "AWS_BUCKET_NAME",           "AWS_REGION",        "AWS_STORAGE_CLASS",
                "B2_BUCKET_NAME",            "B2_BUCKET_ENDPOINT", "B2_KEY_ID",
                "B2_APPLICATION_KEY"};
  return o;
}

// The lines of a text, without their line feeds.
inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace kelmor::e2e
