/*
 * Implements a signed S3 HTTP client over a libcurl whose entry points are loaded at run time.
 * Client::create parses the endpoint into scheme, host and path prefix and sets up a curl share
 * object for connections, DNS and TLS sessions. Impl pools easy handles, builds URLs, computes
 * backoff and scrubs credentials from messages. send performs a buffered request with retries,
 * while open returns a StreamReader that drives curl's multi interface from read() and resumes a
 * broken download with a Range request. Both paths prepare each attempt through setup, which signs
 * the request and wires the read, seek, header, write and progress callbacks to one Attempt.
 */
#include "cloud/s3/client.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <pugixml.hpp>
#include <random>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "cloud/s3/curl_api.hpp"

namespace kelmor::cloud::s3 {

using base::Errorf;
using base::fail;

const ApiError* apiError(const base::Error& err) { return base::asError<ApiError>(err); }

std::string Response::header(std::string_view name) const {
  // A linear search that returns the first match, or an empty string. Names must be given in
  // lowercase, since headerCb stores them lowercased.
  for (const auto& [k, v] : headers)
    if (k == name) return v;
  return {};
}

bool isLoopbackHost(std::string_view host) {
  // Brackets are removed, so "[::1]" matches like "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  if (host.starts_with("127.")) {
    // Only a dotted IPv4 literal counts ("127.example.com" is a name).
    return std::all_of(host.begin(), host.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
  }
  return false;
}

namespace {

// libcurl's entry points; loaded by the first Client::create, before any handle exists.
struct {
  // Every cu-> call goes through curlTable(), so the table must already have been loaded by
  // Client::create.
  const CurlApi* operator->() const { return &curlTable(); }
} constexpr cu;

std::string lower(std::string_view s) {
  std::string out(s);
  // Each byte is cast to unsigned char before tolower, so values above 127 are valid arguments.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string amzNow() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  // UTC in the compact form used for x-amz-date; its 16 characters fit the 32-byte buffer.
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Transport failures worth another attempt.
bool retryableCurl(CURLcode c) {
  switch (c) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_WEIRD_SERVER_REPLY:
      return true;
    default:
      return false;
  }
}

bool retryableApi(const ApiError& e) {
  // Any 5xx or 429 is retried whatever its code, and the named codes are retried at any status.
  return e.status >= 500 || e.status == 429 || e.code == "SlowDown" ||
         e.code == "RequestTimeout" || e.code == "InternalError";
}

// The code S3 gives answers without a body (HEAD), as SDKs name them.
std::string codeForStatus(long status) {
  switch (status) {
    case 301: return "MovedPermanently";
    case 304: return "NotModified";
    case 400: return "BadRequest";
    case 403: return "Forbidden";
    case 404: return "NotFound";
    case 412: return "PreconditionFailed";
    // Other statuses fall back to their number, so 409 becomes "409".
    default: return std::to_string(status);
  }
}

}  // namespace

struct Client::Impl {
  ClientOptions opts;
  std::string scheme;
  std::string host;      // host[:port] as sent in the Host header
  std::string basePath;  // endpoint path prefix, without trailing slash
  bool pathStyle = true;
  std::string bucket;

  std::mutex poolMu;
  std::vector<CURL*> idle;
  CURLSH* share = nullptr;
  // One mutex per curl lock-data kind, indexed by that kind in the share lock callbacks.
  std::mutex shareMu[CURL_LOCK_DATA_LAST];

  std::mutex rngMu;
  // Guarded by rngMu because backoff may be called from several threads at once.
  std::mt19937_64 rng{std::random_device{}()};

  ~Impl() {
    for (CURL* h : idle) cu->easy_cleanup(h);
    if (share) cu->share_cleanup(share);
  }

  // Reuses the most recently returned handle. With an empty pool, a fresh handle is created
  // outside the lock, and the result may be null.
  CURL* take() {
    {
      std::lock_guard lk(poolMu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return cu->easy_init();
  }
  void give(CURL* h) {
    if (!h) return;
    std::lock_guard lk(poolMu);
    idle.push_back(h);
  }

  // Virtual-hosted style puts the bucket in the host name; path style keeps it in the path, as
  // pathFor does.
  std::string hostFor() const { return pathStyle ? host : bucket + "." + host; }
  std::string pathFor(const std::string& key) const {
    std::string p = basePath;
    if (pathStyle) p += "/" + uriEncode(bucket, false);
    if (!key.empty()) p += "/" + uriEncode(key, true);
    // With no base path, no path-style bucket and no key, the path is "/".
    if (p.empty()) p = "/";
    return p;
  }

  std::chrono::milliseconds backoff(int attempt) {
    // Exponential with jitter: a random delay in [d/2, d].
    auto d = opts.retryBase * (1LL << std::min(attempt - 1, 20));
    if (d > opts.retryCap) d = opts.retryCap;
    std::lock_guard lk(rngMu);
    // For d = 400 ms, the delay is drawn uniformly from 200 to 400 ms.
    std::uniform_int_distribution<long long> dist(d.count() / 2, std::max<long long>(d.count(), 1));
    return std::chrono::milliseconds(dist(rng));
  }

  std::string redact(std::string text) const {
    auto scrub = [&](std::string_view secret) {
      // Values shorter than four characters are skipped, so an empty or tiny credential does not
      // mangle ordinary text.
      if (secret.size() < 4) return;
      for (std::size_t p; (p = text.find(secret)) != std::string::npos;)
        text.replace(p, secret.size(), "[redacted]");
    };
    scrub(opts.secretKey.view());
    scrub(opts.sessionToken.view());
    scrub(opts.accessKey);
    return text;
  }
};

namespace {

// One attempt's state, seen by the curl callbacks.
struct Attempt {
  Client::Impl* impl = nullptr;
  const Request* req = nullptr;
  const Context* ctx = nullptr;
  // Offset of the next body byte to send; seekCb moves it when curl rewinds.
  std::int64_t pos = 0;  // body offset
  // Set by readCb so transportError reports the file failure instead of curl's generic abort text.
  int readErrno = 0;
  bool readShort = false;
  Response resp;
  std::string* sink = nullptr;  // where body bytes go (buffered requests)
  // Streaming: body bytes go to the stream's buffer, with flow control.
  std::string* streamBuf = nullptr;
  std::size_t* streamPos = nullptr;
  bool* paused = nullptr;
};

std::size_t bodyLength(const Request& r) {
  // A file body is a window of length bytes starting at file->offset in fd.
  return r.file ? static_cast<std::size_t>(r.file->length) : r.body.size();
}

size_t readCb(char* dst, size_t size, size_t n, void* ud) {
  auto* a = static_cast<Attempt*>(ud);
  const Request& r = *a->req;
  std::int64_t total = static_cast<std::int64_t>(bodyLength(r));
  // Never past the body's end; curl's buffer size caps the rest.
  std::size_t want = std::min<std::int64_t>(static_cast<std::int64_t>(size * n), total - a->pos);
  // Returning 0 tells curl the body is complete.
  if (want == 0) return 0;
  std::size_t got = 0;
  if (r.file) {
    ssize_t k;
    do {
      // pread reads at offset + pos without moving the descriptor's position, and is retried on
      // EINTR.
      k = ::pread(r.file->fd, dst, want, r.file->offset + a->pos);
    } while (k < 0 && errno == EINTR);
    if (k < 0) {
      a->readErrno = errno;
      return CURL_READFUNC_ABORT;
    }
    // End of file before the declared length aborts the upload rather than sending a short body.
    if (k == 0) {
      a->readShort = true;
      return CURL_READFUNC_ABORT;
    }
    got = static_cast<std::size_t>(k);
  } else {
    std::memcpy(dst, r.body.data() + a->pos, want);
    got = want;
  }
  // The observer sees each chunk with its offset, so after a seek it sees the same bytes again.
  if (r.observer)
    r.observer->read(a->pos, {reinterpret_cast<const unsigned char*>(dst), got});
  a->pos += static_cast<std::int64_t>(got);
  return got;
}

int seekCb(void* ud, curl_off_t offset, int origin) {
  auto* a = static_cast<Attempt*>(ud);
  // Only absolute seeks inside the body are accepted; otherwise curl is told that seeking is
  // impossible.
  if (origin != SEEK_SET || offset < 0 ||
      offset > static_cast<curl_off_t>(bodyLength(*a->req)))
    return CURL_SEEKFUNC_CANTSEEK;
  a->pos = offset;
  if (a->req->observer) a->req->observer->seek(offset);
  return CURL_SEEKFUNC_OK;
}

size_t headerCb(char* data, size_t size, size_t n, void* ud) {
  auto* a = static_cast<Attempt*>(ud);
  std::string_view line(data, size * n);
  // Each status line starts a fresh header set, so only the last response's headers are kept.
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue, say): start over.
    a->resp.headers.clear();
    return size * n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * n;
  // Names are lowercased here, which Response::header relies on.
  std::string name = lower(line.substr(0, colon));
  std::string_view v = line.substr(colon + 1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ')) v.remove_suffix(1);
  a->resp.headers.emplace_back(std::move(name), std::string(v));
  return size * n;
}

// Buffered answers over 64 MiB fail the transfer, while 1 MiB of unread stream data pauses it.
constexpr std::size_t kMaxBufferedAnswer = 64 << 20;
constexpr std::size_t kStreamHighWater = 1 << 20;
// Socket and file I/O per call: libcurl's defaults (16 KiB in, 64 KiB out) cost a system call
// and, for downloads, a poll per small chunk, which dominated a profile of many 4 MiB GETs.
constexpr long kTransferBuffer = 256 * 1024;

size_t writeCb(char* data, size_t size, size_t n, void* ud) {
  auto* a = static_cast<Attempt*>(ud);
  std::size_t len = size * n;
  if (a->streamBuf) {
    // With 1 MiB or more unread, curl is paused and this chunk is not taken; curl hands it over
    // again once StreamReader::read resumes the transfer.
    if (a->streamBuf->size() - *a->streamPos >= kStreamHighWater) {
      *a->paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    // A fully consumed buffer is emptied before appending, so it does not grow with the whole
    // download.
    if (*a->streamPos == a->streamBuf->size()) {
      a->streamBuf->clear();
      *a->streamPos = 0;
    }
    a->streamBuf->append(data, len);
    return len;
  }
  // Returning fewer bytes than were given makes curl fail the transfer with a write error.
  if (a->sink->size() + len > kMaxBufferedAnswer) return 0;  // fails the transfer
  a->sink->append(data, len);
  return len;
}

int progressCb(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(ud);
  // A non-zero return aborts the transfer with CURLE_ABORTED_BY_CALLBACK, which send and begin map
  // back to the context's error.
  return a->ctx->cancelled() ? 1 : 0;
}

// Prepares a handle for one attempt; returns the header list to free afterwards.
curl_slist* setup(CURL* h, Client::Impl& impl, Attempt& a, char* errbuf,
                  const HeaderList& extraHeaders) {
  const Request& r = *a.req;
  // A pooled handle may carry the previous request's options, so all of them are cleared before
  // this attempt's are set.
  cu->easy_reset(h);
  std::string path = impl.pathFor(r.key);
  std::string q = canonicalQuery(r.query);
  std::string hostHeader = impl.hostFor();
  std::string url = impl.scheme + "://" + hostHeader + path + (q.empty() ? "" : "?" + q);

  std::string payload = r.payloadHash;
  // A caller-supplied hash wins. Otherwise a file body is sent unsigned, so it is not read twice,
  // and an in-memory body is hashed here.
  if (payload.empty())
    payload = r.file ? std::string(kUnsignedPayload) : base::sha256Hex(r.body);
  // The date is taken per attempt, so each retry is signed with a fresh time.
  std::string date = amzNow();
  SigningRequest sr;
  sr.method = r.method;
  sr.path = path;
  sr.query = r.query;
  sr.headers = r.headers;
  for (const auto& h2 : extraHeaders) sr.headers.push_back(h2);
  // host, x-amz-date, x-amz-content-sha256 and the token join the signed headers, so the signature
  // covers them.
  sr.headers.emplace_back("host", hostHeader);
  sr.headers.emplace_back("x-amz-date", date);
  sr.headers.emplace_back("x-amz-content-sha256", payload);
  if (!impl.opts.sessionToken.empty())
    sr.headers.emplace_back("x-amz-security-token", std::string(impl.opts.sessionToken.view()));
  sr.payloadHash = payload;
  std::string auth = authorization(impl.opts.accessKey, impl.opts.secretKey.view(),
                                   impl.opts.region, date, sr);

  curl_slist* list = nullptr;
  for (const auto& [k, v] : sr.headers) {
    std::string line = k + ": " + v;
    list = cu->slist_append(list, line.c_str());
    // curl copies each header line, so the local copy is wiped at once.
    base::secureWipe(line.data(), line.size());
  }
  std::string authLine = "Authorization: " + auth;
  list = cu->slist_append(list, authLine.c_str());
  // Headers with no value stop curl from adding its own Expect and Accept. Content-Type is
  // suppressed the same way unless the request set one.
  list = cu->slist_append(list, "Expect:");
  list = cu->slist_append(list, "Accept:");
  bool typed = std::any_of(sr.headers.begin(), sr.headers.end(),
                           [](const auto& kv) { return lower(kv.first) == "content-type"; });
  if (!typed) list = cu->slist_append(list, "Content-Type:");

  cu->easy_setopt(h, CURLOPT_URL, url.c_str());
  cu->easy_setopt(h, CURLOPT_HTTPHEADER, list);
  cu->easy_setopt(h, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  // NOSIGNAL keeps curl from using signals, which matters when handles run on several threads.
  cu->easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  cu->easy_setopt(h, CURLOPT_SHARE, impl.share);
  cu->easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  cu->easy_setopt(h, CURLOPT_CONNECTTIMEOUT, impl.opts.connectTimeoutSeconds);
  // A transfer slower than 1 byte per second for stallSeconds ends as a timeout, which
  // retryableCurl treats as retryable.
  cu->easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  cu->easy_setopt(h, CURLOPT_LOW_SPEED_TIME, impl.opts.stallSeconds);
  cu->easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  cu->easy_setopt(h, CURLOPT_BUFFERSIZE, kTransferBuffer);
  cu->easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kTransferBuffer);
  // Redirects are not followed, so a 3xx answer reaches the callers as an error answer.
  cu->easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  cu->easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  cu->easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // SSL_CERT_FILE and SSL_CERT_DIR, when set and non-empty, replace curl's default CA locations.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca && *ca)
    cu->easy_setopt(h, CURLOPT_CAINFO, ca);
  if (const char* dir = std::getenv("SSL_CERT_DIR"); dir && *dir)
    cu->easy_setopt(h, CURLOPT_CAPATH, dir);
  cu->easy_setopt(h, CURLOPT_HEADERFUNCTION, headerCb);
  cu->easy_setopt(h, CURLOPT_HEADERDATA, &a);
  cu->easy_setopt(h, CURLOPT_WRITEFUNCTION, writeCb);
  cu->easy_setopt(h, CURLOPT_WRITEDATA, &a);
  cu->easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  cu->easy_setopt(h, CURLOPT_XFERINFOFUNCTION, progressCb);
  cu->easy_setopt(h, CURLOPT_XFERINFODATA, &a);

  // HEAD sets NOBODY. PUT and POST stream the body through readCb with seek support. Any other
  // method except GET is sent as a custom verb with no body.
  if (r.method == "HEAD") {
    cu->easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "PUT" || r.method == "POST") {
    cu->easy_setopt(h, CURLOPT_READFUNCTION, readCb);
    cu->easy_setopt(h, CURLOPT_READDATA, &a);
    cu->easy_setopt(h, CURLOPT_SEEKFUNCTION, seekCb);
    cu->easy_setopt(h, CURLOPT_SEEKDATA, &a);
    auto len = static_cast<curl_off_t>(bodyLength(r));
    if (r.method == "PUT") {
      cu->easy_setopt(h, CURLOPT_UPLOAD, 1L);
      cu->easy_setopt(h, CURLOPT_INFILESIZE_LARGE, len);
    } else {
      cu->easy_setopt(h, CURLOPT_POST, 1L);
      cu->easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, len);
    }
  } else if (r.method != "GET") {
    cu->easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // The signature strings are wiped before returning; only the header list, released through
  // freeHeaders, still holds them.
  base::secureWipe(authLine.data(), authLine.size());
  base::secureWipe(auth.data(), auth.size());
  return list;
}

void freeHeaders(curl_slist* list) {
  // Every header line is wiped before the list is freed.
  for (curl_slist* p = list; p; p = p->next) base::secureWipe(p->data, std::strlen(p->data));
  cu->slist_free_all(list);
}

// The error of an answer with status >= 300.
base::Error answerError(const Client::Impl& impl, const Request& r, const Response& resp) {
  auto d = std::make_shared<ApiError>();
  d->operation = r.operation;
  d->status = resp.status;
  pugi::xml_document doc;
  // The XML body's Error element supplies the code, message and request id; an empty or unparsable
  // body leaves them empty.
  if (!resp.body.empty() && doc.load_buffer(resp.body.data(), resp.body.size())) {
    auto e = doc.child("Error");
    d->code = e.child_value("Code");
    d->message = e.child_value("Message");
    d->requestId = e.child_value("RequestId");
  }
  // HEAD answers have no body, so the code comes from the status (404 gives "NotFound") and the
  // request id from the header.
  if (d->code.empty()) d->code = codeForStatus(resp.status);
  if (d->requestId.empty()) d->requestId = resp.header("x-amz-request-id");
  std::string msg = "cloud: s3 " + r.operation;
  if (!r.key.empty()) msg += " " + base::quote(r.key);
  msg += ": api error " + d->code;
  if (!d->message.empty()) msg += ": " + d->message;
  msg += " (HTTP " + std::to_string(resp.status) + ")";
  // The message passes through redact in case the server echoed a credential.
  return base::Error::withDetail(impl.redact(msg), std::move(d));
}

base::Error transportError(const Client::Impl& impl, const Request& r, CURLcode code,
                           const char* errbuf, const Attempt& a) {
  std::string msg = "cloud: s3 " + r.operation;
  if (!r.key.empty()) msg += " " + base::quote(r.key);
  if (a.readErrno) return base::Error(msg + ": read body: " + base::errnoText(a.readErrno));
  if (a.readShort) return base::Error(msg + ": read body: file is shorter than expected");
  msg += ": ";
  // curl's error buffer is used when it was filled; otherwise the generic text for the code.
  msg += (errbuf && *errbuf) ? errbuf : cu->easy_strerror(code);
  return base::Error(impl.redact(msg));
}

base::Error exhausted(const Request& r, int attempts, const base::Error& last) {
  std::string what = "cloud: s3 " + r.operation;
  if (!r.key.empty()) what += " " + base::quote(r.key);
  return Errorf("%s failed after %d attempts: %w", what, attempts, last);
}

}  // namespace

Client::Client(std::unique_ptr<Impl> impl, std::string bucket)
    : impl_(std::move(impl)), bucket_(std::move(bucket)) {}
Client::~Client() = default;

std::string Client::redact(std::string text) const { return impl_->redact(std::move(text)); }

Result<std::unique_ptr<Client>> Client::create(ClientOptions opts, std::string bucket) {
  // loadCurl must succeed before any cu-> call, including the share set-up below.
  TRY(loadCurl());
  auto impl = std::make_unique<Impl>();
  impl->bucket = bucket;
  // An empty region defaults to us-east-1, which also names the default host.
  if (opts.region.empty()) opts.region = "us-east-1";
  if (opts.endpoint.empty()) {
    // With no endpoint, the regional AWS host is used, with the bucket in the host name.
    impl->scheme = "https";
    impl->host = "s3." + opts.region + ".amazonaws.com";
    impl->pathStyle = false;
  } else {
    std::string ep = opts.endpoint;
    auto sep = ep.find("://");
    // A scheme-less endpoint is treated as https; "store.example:9000/s3/" gives host
    // "store.example:9000" and basePath "/s3" once the trailing slash is removed.
    if (sep == std::string::npos) {
      impl->scheme = "https";
    } else {
      impl->scheme = lower(ep.substr(0, sep));
      ep = ep.substr(sep + 3);
    }
    if (impl->scheme != "https" && impl->scheme != "http")
      return fail(Errorf("cloud: unsupported endpoint scheme %q", impl->scheme));
    auto slash = ep.find('/');
    impl->host = ep.substr(0, slash);
    if (slash != std::string::npos) impl->basePath = ep.substr(slash);
    while (!impl->basePath.empty() && impl->basePath.back() == '/') impl->basePath.pop_back();
    // An '@' in the host would carry user information, so it is rejected.
    if (impl->host.empty() || impl->host.find('@') != std::string::npos)
      return fail(Errorf("cloud: invalid endpoint %q", opts.endpoint));
    std::string hostOnly = impl->host;
    if (hostOnly.starts_with("[")) {
      hostOnly = hostOnly.substr(0, hostOnly.find(']') + 1);
    } else if (auto c = hostOnly.rfind(':'); c != std::string::npos) {
      hostOnly = hostOnly.substr(0, c);
    }
    // Plain http is accepted only for loopback hosts or with allowInsecureHttp.
    if (impl->scheme == "http" && !isLoopbackHost(hostOnly) && !opts.allowInsecureHttp)
      return fail(Errorf(
          "cloud: refusing plain http endpoint %q: credentials and data would travel "
          "unencrypted; use https or set allow_insecure_http explicitly",
          opts.endpoint));
  }
  // The share object lets this client's handles reuse connections, DNS results and TLS sessions;
  // its callbacks lock the matching shareMu entry.
  impl->share = cu->share_init();
  cu->share_setopt(impl->share, CURLSHOPT_LOCKFUNC,
                    +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
                      static_cast<Impl*>(p)->shareMu[d].lock();
                    });
  cu->share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
    static_cast<Impl*>(p)->shareMu[d].unlock();
  });
  // The Impl pointer stays valid because Impl lives on the heap and is only moved as a unique_ptr
  // into the Client.
  cu->share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  cu->share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  cu->share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  cu->share_setopt(impl->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  // opts is moved only now, after its region default was filled in.
  impl->opts = std::move(opts);
  return std::unique_ptr<Client>(new Client(std::move(impl), std::move(bucket)));
}

Result<Response> Client::send(const Context& ctx, const Request& req) {
  Impl& impl = *impl_;
  std::optional<base::Error> last;
  // maxAttempts counts the first try; with 1 there is no retry.
  for (int attempt = 1; attempt <= impl.opts.maxAttempts; ++attempt) {
    if (attempt > 1) {
      // The wait before attempt n uses backoff(n-1); if the context ends during the wait, its
      // error is returned.
      if (ctx.waitFor(impl.backoff(attempt - 1))) return fail(ctx.err().error());
    }
    TRY(ctx.err());
    Attempt a;
    a.impl = &impl;
    a.req = &req;
    a.ctx = &ctx;
    std::string body;
    a.sink = &body;
    char errbuf[CURL_ERROR_SIZE] = {0};
    CURL* h = impl.take();
    if (!h) return fail("cloud: cannot create an HTTP handle");
    // The observer is reset to offset 0 at each attempt, since the body is read again from the
    // start.
    if (req.observer) req.observer->seek(0);
    curl_slist* hdrs = setup(h, impl, a, errbuf, {});
    if (req.observer) req.observer->begin();
    CURLcode rc = cu->easy_perform(h);
    if (req.observer) req.observer->end();
    long status = 0;
    cu->easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // The header list is detached from the handle before it is freed, so the pooled handle keeps
    // no pointer to it.
    cu->easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    freeHeaders(hdrs);
    // The handle goes back to the pool even after a failed transfer.
    impl.give(h);
    // An abort by progressCb caused by cancellation returns the context's error without a retry.
    if (rc == CURLE_ABORTED_BY_CALLBACK && ctx.cancelled()) return fail(ctx.err().error());
    if (rc != CURLE_OK) {
      last = transportError(impl, req, rc, errbuf, a);
      // A non-retryable transport error ends at once; others go on to the next attempt, with last
      // kept.
      if (!retryableCurl(rc)) return fail(*last);
      continue;
    }
    a.resp.status = status;
    a.resp.body = std::move(body);
    // 3xx answers count as errors too, since redirects are not followed.
    if (status >= 300) {
      last = answerError(impl, req, a.resp);
      if (!retryableApi(*apiError(*last))) return fail(*last);
      continue;
    }
    return std::move(a.resp);
  }
  // When every attempt failed, the last error is wrapped with the attempt count; with a single
  // attempt it is returned unwrapped.
  if (impl.opts.maxAttempts > 1) return fail(exhausted(req, impl.opts.maxAttempts, *last));
  return fail(*last);
}

// A download in progress: curl's multi interface is driven from read(), so the body
// flows at the pace of the reader with at most about 1 MiB buffered.
class StreamReader : public ObjectReader {
 public:
  StreamReader(Client::Impl& impl, const Context& ctx, Request req)
      : impl_(impl), ctx_(ctx), req_(std::move(req)) {}
  ~StreamReader() override { stop(); }

  // Runs attempts until a good answer's first bytes (or its end) arrived.
  Status start(Response* head) {
    std::optional<base::Error> last;
    for (;;) {
      ++attempts_;
      if (attempts_ > 1 && ctx_.waitFor(impl_.backoff(attempts_ - 1))) return fail(ctx_.err().error());
      TRY(ctx_.err());
      auto st = begin();
      if (st) {
        // head gets the status and headers; its body stays empty, because streamed bytes go to
        // buf_.
        if (head) *head = att_.resp;
        return base::ok();
      }
      last = st.error();
      // start ends at the first non-retryable failure. attempts_ is shared with later resumes, so
      // maxAttempts bounds the whole download.
      if (!retryable_ || attempts_ >= impl_.opts.maxAttempts) break;
    }
    // The error is wrapped with the attempt count only when a retry actually happened.
    if (attempts_ > 1 && retryable_) return fail(exhausted(req_, attempts_, *last));
    return fail(*last);
  }

  Result<std::size_t> read(std::span<unsigned char> out) override {
    for (;;) {
      if (pos_ < buf_.size()) {
        // Buffered bytes are served first; delivered_ counts everything handed out, which is where
        // a resume restarts.
        std::size_t n = std::min(out.size(), buf_.size() - pos_);
        std::memcpy(out.data(), buf_.data() + pos_, n);
        pos_ += n;
        delivered_ += static_cast<std::int64_t>(n);
        // Once drained, the buffer is reset and a transfer paused by writeCb is continued.
        if (pos_ == buf_.size()) {
          buf_.clear();
          pos_ = 0;
          if (paused_) {
            paused_ = false;
            cu->easy_pause(easy_, CURLPAUSE_CONT);
          }
        }
        return n;
      }
      // After stop, whether from the end, close or a cancelled pump, reads return 0.
      if (!easy_) return std::size_t{0};
      if (done_) {
        // The body is complete when curl ended cleanly and, if a length is known, all of it
        // reached the reader; a clean end short of that length is treated as a loss.
        if (result_ == CURLE_OK && (expected_ < 0 || delivered_ >= expected_)) {
          stop();
          return std::size_t{0};
        }
        // Lost mid-body: resume from what the reader already has.
        auto st = resume();
        if (!st) return fail(st.error());
        continue;
      }
      // Nothing is buffered and curl is not done, so it is driven further and the loop repeats.
      auto st = pump();
      if (!st) return fail(st.error());
    }
  }

  Status close() override {
    stop();
    return base::ok();
  }

 private:
  Status begin() {
    // Any previous transfer is torn down first, because begin serves both the first attempt and
    // every resume.
    stop();
    att_ = Attempt{};
    att_.impl = &impl_;
    att_.req = &req_;
    att_.ctx = &ctx_;
    att_.streamBuf = &buf_;
    att_.streamPos = &pos_;
    att_.paused = &paused_;
    buf_.clear();
    // Room for the high-water mark and one more chunk, so the buffer never regrows.
    buf_.reserve(kStreamHighWater + static_cast<std::size_t>(kTransferBuffer));
    pos_ = 0;
    paused_ = false;
    done_ = false;
    errbuf_[0] = 0;
    retryable_ = false;
    easy_ = impl_.take();
    multi_ = cu->multi_init();
    HeaderList extra;
    // A resume asks only for the bytes the reader lacks; after 5000 delivered bytes the header is
    // "bytes=5000-".
    if (delivered_ > 0) extra.emplace_back("range", "bytes=" + std::to_string(delivered_) + "-");
    hdrs_ = setup(easy_, impl_, att_, errbuf_, extra);
    cu->multi_add_handle(multi_, easy_);
    // Drive until the answer's status is known and body bytes (or the end) arrived.
    while (!done_ && buf_.empty()) TRY(pump());
    long status = 0;
    cu->easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    att_.resp.status = status;
    if (done_ && result_ != CURLE_OK) {
      if (result_ == CURLE_ABORTED_BY_CALLBACK && ctx_.cancelled()) return fail(ctx_.err().error());
      // Only a transport error with a retryable code allows another attempt.
      retryable_ = retryableCurl(result_);
      auto e = transportError(impl_, req_, result_, errbuf_, att_);
      stop();
      return fail(e);
    }
    if (status >= 300) {
      // Error answers are small; gather the rest of it.
      while (!done_) TRY(pump());
      att_.resp.body = buf_;
      auto e = answerError(impl_, req_, att_.resp);
      retryable_ = retryableApi(*apiError(e));
      stop();
      return fail(e);
    }
    // A resume must answer 206; a 200 would restart the body at byte 0 and repeat data already
    // delivered.
    if (delivered_ > 0 && status != 206) {
      stop();
      return fail(Errorf("cloud: s3 %s %q: resumed download answered HTTP %d", req_.operation,
                         req_.key, status));
    }
    // expected_ comes from the first answer only, so the smaller Content-Length of a partial
    // answer does not replace the full size that delivered_ is compared against.
    if (expected_ < 0) {
      curl_off_t len = -1;
      cu->easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
      if (len >= 0) expected_ = len;
    }
    return base::ok();
  }

  Status resume() {
    std::optional<base::Error> last;
    // A clean curl end that came short of the length is reported as a partial file.
    auto lost = transportError(impl_, req_, result_ == CURLE_OK ? CURLE_PARTIAL_FILE : result_,
                               errbuf_, att_);
    // A non-retryable transport error ends the download at once.
    if (result_ != CURLE_OK && !retryableCurl(result_)) return fail(lost);
    last = lost;
    // Counting continues from start's attempts, so the cap covers the whole download.
    while (attempts_ < impl_.opts.maxAttempts) {
      ++attempts_;
      if (ctx_.waitFor(impl_.backoff(attempts_ - 1))) return fail(ctx_.err().error());
      auto st = begin();
      if (st) return base::ok();
      last = st.error();
      if (!retryable_) return fail(*last);
    }
    return fail(exhausted(req_, attempts_, *last));
  }

  Status pump() {
    int running = 0;
    // Runs whatever transfer work is ready; writeCb fills buf_ during this call.
    CURLMcode mc = cu->multi_perform(multi_, &running);
    if (mc != CURLM_OK) return fail(Errorf("cloud: s3 %s: %s", req_.operation, cu->multi_strerror(mc)));
    int left = 0;
    while (CURLMsg* m = cu->multi_info_read(multi_, &left)) {
      // Only the done message matters; read and begin check its result.
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // Waits up to 100 ms for socket activity only when there is nothing to hand out and curl is
    // not paused.
    if (!done_ && buf_.size() == pos_ && !paused_) {
      cu->multi_poll(multi_, nullptr, 0, 100, nullptr);
    }
    // Cancellation is checked after every pump; the transfer is stopped and the context's error
    // returned.
    if (ctx_.cancelled()) {
      auto e = ctx_.err();
      stop();
      return e;
    }
    return base::ok();
  }

  void stop() {
    if (multi_) {
      // The easy handle leaves the multi handle before the multi handle is cleaned up.
      if (easy_) cu->multi_remove_handle(multi_, easy_);
      cu->multi_cleanup(multi_);
      multi_ = nullptr;
    }
    if (easy_) {
      // Headers are detached before the handle is pooled or destroyed, then freed below.
      cu->easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
      // A handle whose transfer was cut short may hold a half-read connection; drop it.
      if (!(done_ && result_ == CURLE_OK)) {
        cu->easy_cleanup(easy_);
      } else {
        // Only a transfer that finished cleanly returns its handle to the pool.
        impl_.give(easy_);
      }
      easy_ = nullptr;
    }
    if (hdrs_) {
      freeHeaders(hdrs_);
      hdrs_ = nullptr;
    }
  }

  Client::Impl& impl_;
  Context ctx_;
  Request req_;
  Attempt att_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* hdrs_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::string buf_;
  // Read position in buf_; writeCb resets it together with the buffer.
  std::size_t pos_ = 0;
  bool paused_ = false;
  bool done_ = false;
  bool retryable_ = false;
  CURLcode result_ = CURLE_OK;
  int attempts_ = 0;
  // Bytes handed to the reader over all attempts; the Range start of a resume.
  std::int64_t delivered_ = 0;
  // Total body size from the first answer's Content-Length, -1 when unknown.
  std::int64_t expected_ = -1;
};

Result<std::unique_ptr<ObjectReader>> Client::open(const Context& ctx, const Request& req,
                                                   Response* head) {
  // The request and context are copied into the reader, but impl_ is a reference, so the Client
  // must outlive the reader.
  auto r = std::make_unique<StreamReader>(*impl_, ctx, req);
  // A failed start destroys the reader, whose destructor stops any transfer.
  TRY(r->start(head));
  return std::unique_ptr<ObjectReader>(std::move(r));
}

}  // namespace kelmor::cloud::s3
