/*
 * Gives the cloud tests a real S3 endpoint over HTTP. S3TestServer owns one spawned server
 * process, its two pipes and its data directory from construction to destruction. Its admin()
 * drives the server's /_admin routes for resets, fault rules, request logs, restores and object
 * lock. InteropServer wraps either an S3TestServer or a gateway started by shell scripts, and
 * exposes the endpoint, keys and region the same way for both. S3TestServer throws from its
 * constructor when it cannot start, while InteropServer::start reports the gateway's failures
 * through a reason string so the suite can skip.
 */
#pragma once
// Starts the test S3 server (scripts/test-s3-server) on a free loopback port with its data in
// a temporary directory, waits until it answers, and always stops it again: the destructor
// kills its process group, and --exit-on-stdin-eof stops it even if the test process dies.
//
//   kelmor::testing::S3TestServer s3({.buckets = {"bkt"}, .b2Buckets = {"b2bkt"}});
//   s3.endpoint(); s3.admin("POST", "/_admin/faults", R"({"operation":"PutObject","action":"503"})");
//
// InteropServer picks the server from KELMOR_S3_INTEROP: unset or "local" gives the test server,
// "radosgw" gives a one-node Ceph RADOS gateway (scripts/radosgw-start), the independent
// implementation the same tests must also pass against.

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// posix_spawn is handed this environment, so the children see every variable the tests set with
// setenv.
extern char** environ;

namespace kelmor::testing {

// Construction starts the server and blocks until it answers. Destruction stops it and deletes its
// data. Copying is deleted because two copies would stop the same process and remove the same
// directory twice.
class S3TestServer {
 public:
  struct Options {
    std::vector<std::string> buckets;    // versioned, aws flavour
    std::vector<std::string> b2Buckets;  // versioned, b2 flavour
    std::vector<std::string> extraArgs;  // e.g. {"--restore-delay", "5"}
    std::string accessKey = "AKIDTESTKELMOR0001";
    std::string secretKey = "test-secret-kelmor-0001/abcdefghij";
  };

  explicit S3TestServer(Options o) : opts_(std::move(o)) { start(); }
  ~S3TestServer() { stop(); }
  S3TestServer(const S3TestServer&) = delete;
  S3TestServer& operator=(const S3TestServer&) = delete;

  const std::string& endpoint() const { return endpoint_; }
  const std::string& accessKey() const { return opts_.accessKey; }
  const std::string& secretKey() const { return opts_.secretKey; }
  const std::string& dataDir() const { return data_; }

  struct Answer {
    long status = 0;
    std::string body;
  };
  // A request to the admin endpoint (JSON body); throws when the server cannot be reached.
  Answer admin(const std::string& method, const std::string& path, const std::string& body = "") const {
    CURL* h = curl_easy_init();
    Answer a;
    std::string url = endpoint_ + path;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps libcurl from using signals for its timeout, which a multi-threaded test process needs.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    // A POST or PUT always gets a body, even an empty one, so curl sends it with a length of 0. A
    // GET with no body sends none.
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    // The unary plus turns the captureless lambda into a plain function pointer, the only form
    // curl_easy_setopt's C varargs can pass.
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(h);
    // The status is read even when the transfer failed; it stays 0 if no response arrived. The
    // handle and header list are freed before any throw, so a failed request leaks neither.
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("admin request failed: " + std::string(curl_easy_strerror(rc)));
    return a;
  }

  void reset() const { admin("POST", "/_admin/reset"); }
  // Points both providers' credential variables at this server.
  void exportCredentials() const {
    ::setenv("AWS_ACCESS_KEY_ID", accessKey().c_str(), 1);
    ::setenv("AWS_SECRET_ACCESS_KEY", secretKey().c_str(), 1);
    ::setenv("B2_KEY_ID", accessKey().c_str(), 1);
    ::setenv("B2_APPLICATION_KEY", secretKey().c_str(), 1);
  }

 private:
  // Creates the data directory and the pipes, spawns the script with its stdin and stdout on those
  // pipes, reads the endpoint from the first output line, and then polls the health route. Each
  // failure path calls stop() before throwing, so no process or directory outlives a failed start.
  void start() {
    char tmpl[] = "/tmp/kelmor-s3-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    data_ = tmpl;
    int in[2], out[2];
    // O_CLOEXEC keeps these pipe ends out of any other child. The server still receives its two
    // ends, because the dup2 copies made onto descriptors 0 and 1 do not carry the flag.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string script = std::string(KELMOR_SOURCE_DIR) + "/scripts/test-s3-server";
    // With port 0 the server picks a free port and reports it. --exit-on-stdin-eof ties the
    // server's life to the write end held in stdin_.
    std::vector<std::string> args = {script, "--port", "0", "--data", data_, "--access-key",
                                     opts_.accessKey, "--secret-key", opts_.secretKey,
                                     "--exit-on-stdin-eof"};
    for (const auto& b : opts_.buckets) args.insert(args.end(), {"--bucket", b});
    for (const auto& b : opts_.b2Buckets) args.insert(args.end(), {"--b2-bucket", b});
    args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of args, which must stay alive until posix_spawn returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child becomes the leader of a new process group whose id is its pid. stop() can then
    // signal -pid_ and reach the script and everything it started.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, script.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    // The write end stays open for the server's whole life. Closing it, in stop() or when the test
    // process exits, gives the server end-of-file.
    stdin_ = in[1];
    // After a failed spawn there is no child. pid_ is set to -1, so stop() only closes stdin_ and
    // removes the data directory.
    if (rc != 0) {
      ::close(out[0]);
      pid_ = -1;
      stop();
      throw std::runtime_error("cannot start the test S3 server");
    }
    // The first line is the endpoint.
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    stdout_ = out[0];
    if (!line.starts_with("http://")) {
      stop();
      throw std::runtime_error("test S3 server did not report its endpoint");
    }
    endpoint_ = line;
    // Libcurl's global setup must happen before the first admin() call.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The server gets up to 200 polls 50 ms apart, about 10 seconds. Connection errors thrown
    // while it is still starting are swallowed.
    for (int i = 0; i < 200; ++i) {
      try {
        if (admin("GET", "/_admin/health").status == 200) return;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop();
    throw std::runtime_error("test S3 server does not answer");
  }

  // Sends SIGTERM to the whole group and polls for up to 100 × 50 ms (5 s) before SIGKILL and a
  // blocking wait. It can be called more than once: pid_, the descriptors and data_ are reset, so
  // a later call finds nothing left to do.
  void stop() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 100; ++i) {
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
      }
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (stdout_ >= 0) ::close(stdout_);
    stdin_ = stdout_ = -1;
    if (!data_.empty()) {
      std::error_code ec;
      // The error_code overload keeps the removal from throwing, which matters because the
      // destructor calls stop().
      std::filesystem::remove_all(data_, ec);
      data_.clear();
    }
  }

  Options opts_;
  std::string endpoint_;
  std::string data_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
};

// A running S3 server for the interop suite, with versioned buckets ready.
class InteropServer {
 public:
  // "local" or "radosgw"; anything else is reported by start().
  static std::string kind() {
    // An empty KELMOR_S3_INTEROP counts as unset and selects "local".
    const char* k = std::getenv("KELMOR_S3_INTEROP");
    return (k && *k) ? k : "local";
  }

  // Starts the chosen server; on failure returns nullptr and says why in *why (the caller skips).
  static std::unique_ptr<InteropServer> start(const std::vector<std::string>& buckets, std::string* why) {
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<InteropServer> s(new InteropServer);
    s->kind_ = kind();
    if (s->kind_ == "local") {
      S3TestServer::Options o;
      o.buckets = buckets;
      // With a 36000-second restore delay no restore finishes by itself; a test finishes one only
      // through /_admin/restores/complete.
      o.extraArgs = {"--restore-delay", "36000"};
      s->local_ = std::make_unique<S3TestServer>(o);
      s->endpoint_ = s->local_->endpoint();
      s->accessKey_ = s->local_->accessKey();
      s->secretKey_ = s->local_->secretKey();
      return s;
    }
    // Any other kind is refused before anything is started, and the reason names the bad value.
    if (s->kind_ != "radosgw") {
      *why = "KELMOR_S3_INTEROP must be \"local\" or \"radosgw\", not \"" + s->kind_ + "\"";
      return nullptr;
    }
    // A failed bucket creation returns nullptr. The partly set-up gateway is then torn down by the
    // destructor, because work_ is already set.
    if (!s->startRadosgw(why)) return nullptr;
    for (const auto& b : buckets) {
      if (!s->createBucket(b, why)) return nullptr;
    }
    return s;
  }

  // The local server is stopped first. If a work directory was ever created, the gateway is
  // stopped with radosgw-stop, whose exit status is ignored, and the directory is removed even
  // after a failed start.
  ~InteropServer() {
    local_.reset();
    if (!work_.empty()) {
      std::string stop = std::string(KELMOR_SOURCE_DIR) + "/scripts/radosgw-stop";
      run({stop, work_ + "/cluster"}, work_ + "/stop.out", work_ + "/stop.err");
      std::error_code ec;
      std::filesystem::remove_all(work_, ec);
    }
  }
  InteropServer(const InteropServer&) = delete;
  InteropServer& operator=(const InteropServer&) = delete;

  bool isLocal() const { return kind_ == "local"; }
  const std::string& name() const { return kind_; }
  const std::string& endpoint() const { return endpoint_; }
  const std::string& accessKey() const { return accessKey_; }
  const std::string& secretKey() const { return secretKey_; }
  const std::string& region() const { return region_; }
  // The test server's admin endpoint; nullptr for radosgw.
  const S3TestServer* local() const { return local_.get(); }

 private:
  InteropServer() = default;

  // Runs argv to completion with its output in files; returns the exit status (-1: not run).
  static int run(const std::vector<std::string>& args, const std::string& out, const std::string& err) {
    // argv needs mutable char pointers, so the arguments are copied first.
    std::vector<std::string> a = args;
    std::vector<char*> argv;
    for (auto& x : a) argv.push_back(x.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child reads nothing from stdin, and its stdout and stderr go to files that slurp() reads
    // afterwards.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    // argv[0] is used as the path; posix_spawn does no PATH search, so it must be a full path such
    // as the script paths built from KELMOR_SOURCE_DIR.
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    // A wait interrupted by a signal is retried. A child killed by a signal yields -1, the same as
    // a child that was never started.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // A missing or unreadable file yields an empty string.
  static std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Parses the KEY=VALUE lines radosgw-start prints and ignores other lines. The region is
  // optional and keeps its default of "us-east-1". A missing endpoint, access key or secret key
  // fails the start.
  bool startRadosgw(std::string* why) {
    char tmpl[] = "/tmp/kelmor-rgw-XXXXXX";
    if (!::mkdtemp(tmpl)) {
      *why = "mkdtemp failed";
      return false;
    }
    work_ = tmpl;
    std::string script = std::string(KELMOR_SOURCE_DIR) + "/scripts/radosgw-start";
    int rc = run({script, work_ + "/cluster"}, work_ + "/start.out", work_ + "/start.err");
    if (rc != 0) {
      std::string err = slurp(work_ + "/start.err");
      // Only the last 2000 characters of stderr go into the reason, where the script's final error
      // is expected.
      if (err.size() > 2000) err = err.substr(err.size() - 2000);
      *why = "radosgw could not start: " + err;
      return false;
    }
    std::istringstream lines(slurp(work_ + "/start.out"));
    for (std::string line; std::getline(lines, line);) {
      auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string k = line.substr(0, eq), v = line.substr(eq + 1);
      if (k == "S3_ENDPOINT") endpoint_ = v;
      if (k == "S3_ACCESS_KEY") accessKey_ = v;
      if (k == "S3_SECRET_KEY") secretKey_ = v;
      if (k == "S3_REGION") region_ = v;
    }
    if (endpoint_.empty() || accessKey_.empty() || secretKey_.empty()) {
      *why = "radosgw-start printed no endpoint or credentials";
      return false;
    }
    return true;
  }

  // A SigV4-signed request by libcurl's own signer (independent of ours), for bucket set-up.
  long signedRequest(const std::string& method, const std::string& path, const std::string& body,
                     std::string* answer) {
    // Called on every request, so bucket setup does not depend on an earlier call having
    // initialised libcurl.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURL* h = curl_easy_init();
    std::string url = endpoint_ + path;
    // Libcurl's SigV4 parameter: provider "aws", "amz", the region and the service "s3".
    std::string sigv4 = "aws:amz:" + region_ + ":s3";
    std::string user = accessKey_ + ":" + secretKey_;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
    curl_easy_setopt(h, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(h, CURLOPT_USERPWD, user.c_str());
    // The payload is declared unsigned, so the signature does not cover the body.
    curl_slist* hs = curl_slist_append(nullptr, "x-amz-content-sha256: UNSIGNED-PAYLOAD");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, answer);
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
    // A transfer failure returns -1, which createBucket reports as the HTTP status.
    return rc == CURLE_OK ? status : -1;
  }

  // Creates the bucket, then enables versioning on it. Any answer other than 200 stops setup, and
  // the server's response body goes into the reason.
  bool createBucket(const std::string& bucket, std::string* why) {
    std::string answer;
    long st = signedRequest("PUT", "/" + bucket, "", &answer);
    if (st != 200) {
      *why = "radosgw: cannot create bucket " + bucket + " (HTTP " + std::to_string(st) + "): " + answer;
      return false;
    }
    answer.clear();
    st = signedRequest("PUT", "/" + bucket + "?versioning=",
                       "<VersioningConfiguration><Status>Enabled</Status></VersioningConfiguration>",
                       &answer);
    if (st != 200) {
      *why = "radosgw: cannot enable versioning on " + bucket + " (HTTP " + std::to_string(st) + "): " + answer;
      return false;
    }
    return true;
  }

  std::string kind_;
  std::unique_ptr<S3TestServer> local_;
  std::string work_;
  std::string endpoint_, accessKey_, secretKey_;
  std::string region_ = "us-east-1";
};

}  // namespace kelmor::testing
