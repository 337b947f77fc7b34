#pragma once
// Starts the test S3 server (scripts/test-s3-server) on a free loopback port with its data in
// a temporary directory, waits until it answers, and always stops it again: the destructor
// kills its process group, and --exit-on-stdin-eof stops it even if the test process dies.
//
//   kelmor::testing::S3TestServer s3({.buckets = {"bkt"}, .b2Buckets = {"b2bkt"}});
//   s3.endpoint(); s3.admin("POST", "/_admin/faults", R"({"operation":"PutObject","action":"503"})");

#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace kelmor::testing {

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
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 30L);
    curl_slist* hs = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
    if (!body.empty() || method == "POST" || method == "PUT") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
      static_cast<std::string*>(u)->append(d, s * n);
      return s * n;
    });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a.body);
    CURLcode rc = curl_easy_perform(h);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.status);
    curl_slist_free_all(hs);
    curl_easy_cleanup(h);
    if (rc != CURLE_OK) throw std::runtime_error("admin request failed: " + std::string(curl_easy_strerror(rc)));
    return a;
  }

  void reset() const { admin("POST", "/_admin/reset"); }

 private:
  void start() {
    char tmpl[] = "/tmp/kelmor-s3-XXXXXX";
    if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    data_ = tmpl;
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    std::string script = std::string(KELMOR_SOURCE_DIR) + "/scripts/test-s3-server";
    std::vector<std::string> args = {script, "--port", "0", "--data", data_, "--access-key",
                                     opts_.accessKey, "--secret-key", opts_.secretKey,
                                     "--exit-on-stdin-eof"};
    for (const auto& b : opts_.buckets) args.insert(args.end(), {"--bucket", b});
    for (const auto& b : opts_.b2Buckets) args.insert(args.end(), {"--b2-bucket", b});
    args.insert(args.end(), opts_.extraArgs.begin(), opts_.extraArgs.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    int rc = posix_spawn(&pid_, script.c_str(), &fa, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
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
    curl_global_init(CURL_GLOBAL_DEFAULT);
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

}  // namespace kelmor::testing
