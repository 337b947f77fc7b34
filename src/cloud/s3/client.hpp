#pragma once
// A small S3 client: libcurl transport (HTTP/1.1, connection reuse, TLS verified against
// the system store), SigV4 signing, retries with back-off, bodies streamed from file
// sections and downloads streamed to the reader. Nothing holds a whole object in memory.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/secret.hpp"
#include "cloud/s3/sigv4.hpp"
#include "cloud/store.hpp"

namespace kelmor::cloud::s3 {

struct ClientOptions {
  std::string region;
  std::string endpoint;  // empty: AWS, virtual-hosted addressing; else path-style
  std::string accessKey;
  base::SecretBuffer secretKey;
  base::SecretBuffer sessionToken;
  // Plain http:// is accepted only on loopback unless this is set.
  bool allowInsecureHttp = false;
  int maxAttempts = 5;
  std::chrono::milliseconds retryBase{200};
  std::chrono::milliseconds retryCap{10000};
  long connectTimeoutSeconds = 30;
  // A transfer that moves no byte for this long is dropped (and retried).
  long stallSeconds = 60;
};

// An S3 error answer (or an HTTP status without one), with the provider's text.
struct ApiError : base::ErrorDetail {
  std::string operation;
  std::string code;
  std::string message;
  std::string requestId;
  long status = 0;
};
const ApiError* apiError(const base::Error& err);

// Watches a request body: begin/end bracket each attempt that carries it, read reports
// the bytes taken from offset pos (as they go out), seek a rewind. Used for progress that
// never counts twice and to check what was sent against what was hashed.
class BodyObserver {
 public:
  virtual ~BodyObserver() = default;
  virtual void begin() = 0;
  virtual void end() = 0;
  virtual void read(std::int64_t pos, std::span<const unsigned char> bytes) = 0;
  virtual void seek(std::int64_t pos) = 0;
};

// A section of an open file sent as a request body; re-read from its start on a retry.
struct FileSection {
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct Request {
  std::string operation;  // S3 operation name, for errors
  std::string method = "GET";
  std::string key;  // empty: the bucket itself
  HeaderList query;
  HeaderList headers;
  std::string body;                 // small in-memory body (XML)
  std::optional<FileSection> file;  // or a file section
  std::string payloadHash;          // default: SHA-256 of body, UNSIGNED-PAYLOAD for files
  BodyObserver* observer = nullptr;
};

struct Response {
  long status = 0;
  HeaderList headers;  // names in lower case
  std::string body;
  std::string header(std::string_view name) const;
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> create(ClientOptions opts, std::string bucket);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends a request and reads its (small) answer; error answers become ApiErrors.
  Result<Response> send(const Context& ctx, const Request& req);
  // Starts a download and returns once its headers arrived; the body streams through
  // the reader. A connection lost mid-body resumes with a Range request (pin the
  // entity tag with If-Match so the resumed bytes are the same object's).
  Result<std::unique_ptr<ObjectReader>> open(const Context& ctx, const Request& req,
                                             Response* head = nullptr);

  const std::string& bucket() const { return bucket_; }
  // Replaces credential text in a message (defence in depth for server echoes).
  std::string redact(std::string text) const;

  struct Impl;

 private:
  explicit Client(std::unique_ptr<Impl> impl, std::string bucket);
  std::unique_ptr<Impl> impl_;
  std::string bucket_;
  friend class StreamReader;
};

// Whether an endpoint host is a loopback name or address.
bool isLoopbackHost(std::string_view host);

}  // namespace kelmor::cloud::s3
