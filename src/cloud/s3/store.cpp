/*
 * Implements the Store interface and its optional capabilities for S3-compatible services on top
 * of Client. An upload first hashes the file (SHA-256 plus a fingerprint of each part), then sends
 * it as one PutObject or as a parallel multipart upload. It then checks that the bytes sent were
 * the bytes hashed, that the file is untouched, and that a HEAD of the written version matches. A
 * storage-class change copies an object onto itself and carries over grants, lock, encryption,
 * tags and metadata. Downloads are pinned to the version and entity tag read by HEAD. A shared
 * TransferSlots bounds concurrent part requests, and most entry points pass their errors through
 * tag.
 */
#include "cloud/s3/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <optional>
#include <pugixml.hpp>
#include <sstream>
#include <thread>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "base/readahead.hpp"
#include "cloud/progress.hpp"
#include "cloud/s3/client.hpp"
#include "cloud/s3/fingerprint.hpp"
#include "logger/progress.hpp"

namespace kelmor::cloud::s3 {

using base::Errorf;
using base::fail;

// ---- slots and arithmetic ------------------------------------------------------------------

Status TransferSlots::acquire(const Context& ctx) {
  std::unique_lock lk(mu_);
  // Waits in 50 ms steps, because a cancelled context does not wake the condition variable; each
  // round checks for cancellation again.
  while (used_ >= capacity_) {
    if (ctx.cancelled()) return ctx.err();
    cv_.wait_for(lk, std::chrono::milliseconds(50));
  }
  // Also fails when a slot was free at once but the context is already cancelled.
  TRY(ctx.err());
  ++used_;
  return base::ok();
}

void TransferSlots::release() {
  {
    std::lock_guard lk(mu_);
    // Extra releases are ignored, so the count never goes below zero.
    if (used_ > 0) --used_;
  }
  cv_.notify_one();
}

int TransferSlots::inUse() const {
  std::lock_guard lk(mu_);
  return used_;
}

std::int64_t partSize(std::int64_t size, std::int64_t base) {
  // Grows the part once the base would need more than 9999 parts, keeping the count at most 10000.
  // For example, size 60000 with base 5 gives 12000 > 9999, so the part becomes (60000+9998)/9999
  // = 7 and partCount gives 8572 parts.
  if (size / base > 9999) return (size + 9998) / 9999;
  return base;
}

// Ceiling division: size 10 with part 4 gives 3 parts, the last one 2 long.
std::int64_t partCount(std::int64_t size, std::int64_t part) { return (size + part - 1) / part; }

bool isCold(const std::string& storageClass, const std::string& archiveStatus,
            const std::string& restore) {
  // Any non-empty archive status counts, whatever the class. An archival object stays cold until
  // its restore header reports ongoing-request="false", and an empty restore header also leaves it
  // cold.
  bool archival = storageClass == "GLACIER" || storageClass == "DEEP_ARCHIVE" || !archiveStatus.empty();
  return archival && restore.find("ongoing-request=\"false\"") == std::string::npos;
}

namespace {

// Watches one request body (a section of the file): progress that counts only bytes really
// sent, once each, even across retries and rewinds; and a fingerprint of the bytes the last
// attempt sent, checked against the one taken while hashing.
class UploadReader : public BodyObserver {
 public:
  // length is the section's size; sent() reports a fingerprint only once exactly that many bytes
  // went through in order.
  UploadReader(logger::Progress progress, std::int64_t length)
      : progress_(std::move(progress)), length_(length) {}
  void begin() override { sending_.store(true); }
  void end() override { sending_.store(false); }
  void read(std::int64_t pos, std::span<const unsigned char> bytes) override {
    std::lock_guard lk(mu_);
    position_ = pos + static_cast<std::int64_t>(bytes.size());
    // Only bytes past the highest position reached while an attempt is running are counted. After
    // a retry rewinds to 0, progress resumes only when the new attempt passes the old high-water
    // mark.
    if (sending_.load() && position_ > highWater_) {
      progress_.Add(position_ - highWater_);
      highWater_ = position_;
    }
    // A body goes out from its start on every attempt; bytes that do not continue the
    // fingerprint leave it unusable (the section is then read again to check it).
    if (pos == fingerprinted_) {
      fingerprint_.update(bytes);
      fingerprinted_ += static_cast<std::int64_t>(bytes.size());
    } else {
      broken_ = true;
    }
  }
  void seek(std::int64_t pos) override {
    std::lock_guard lk(mu_);
    position_ = pos;
    // Only a rewind to the start restarts the fingerprint. A seek elsewhere leaves it as it is,
    // and the next read from another position marks it broken.
    if (pos == 0) {
      fingerprint_.reset();
      fingerprinted_ = 0;
      broken_ = false;
    }
  }
  // The fingerprint of the section as sent, if every byte of it went through in order.
  std::optional<std::uint64_t> sent() {
    std::lock_guard lk(mu_);
    if (broken_ || fingerprinted_ != length_) return std::nullopt;
    return fingerprint_.value();
  }

 private:
  std::mutex mu_;
  logger::Progress progress_;
  std::int64_t length_;
  std::atomic<bool> sending_{false};
  std::int64_t position_ = 0;
  std::int64_t highWater_ = 0;
  Fingerprint fingerprint_;
  std::int64_t fingerprinted_ = 0;
  bool broken_ = false;
};

// The first pass over a file to upload: its SHA-256 and a fingerprint of each section
// (each part of a multipart upload, or the whole file).
struct Hashed {
  Digest digest;
  std::vector<std::uint64_t> sections;
};

// Fingerprints of consecutive sections of a stream that arrives in pieces of any length.
class SectionFingerprints {
 public:
  // section must be positive; with a section of 0 the loop in update would never advance.
  explicit SectionFingerprints(std::int64_t section) : section_(section) {}
  // Splits pieces at section boundaries. With section 4 and pieces of 3 and 6 bytes, the second
  // piece closes section 0 with 1 byte and section 1 with the next 4, and leaves 1 byte open.
  void update(std::span<const unsigned char> got) {
    while (!got.empty()) {
      auto take = static_cast<std::size_t>(
          std::min<std::int64_t>(static_cast<std::int64_t>(got.size()), section_ - inSection_));
      fp_.update(got.first(take));
      got = got.subspan(take);
      inSection_ += static_cast<std::int64_t>(take);
      if (inSection_ == section_) {
        done_.push_back(fp_.value());
        fp_.reset();
        inSection_ = 0;
      }
    }
  }
  std::vector<std::uint64_t> finish() {
    // A trailing partial section is added. An empty stream yields one fingerprint of no bytes, so
    // a zero-length file still has sections[0]. A stream that ends on a boundary adds nothing
    // more.
    if (inSection_ > 0 || done_.empty()) done_.push_back(fp_.value());
    return std::move(done_);
  }

 private:
  std::int64_t section_;
  std::int64_t inSection_ = 0;
  Fingerprint fp_;
  std::vector<std::uint64_t> done_;
};

// The file being hashed; its errors name the pass.
class HashSource : public base::Reader {
 public:
  explicit HashSource(int fd) : fd_(fd) {}
  // Retries reads interrupted by a signal. A return of 0 means end of file and ends the hashing
  // loop.
  Result<std::size_t> read(std::span<unsigned char> buf) override {
    for (;;) {
      ssize_t k = ::read(fd_, buf.data(), buf.size());
      if (k >= 0) return static_cast<std::size_t>(k);
      if (errno != EINTR)
        return fail(Errorf("cloud: read file for hashing: %s", base::errnoText(errno)));
    }
  }

 private:
  int fd_;
};

// Large reads: this pass is most of an upload's processor time, and each read is a call.
constexpr std::size_t kHashBuffer = 256 * 1024;

// From this size on, a second thread reads ahead while this one runs SHA-256, so the pass
// lasts about as long as the hash alone; a multipart upload can start no sooner. Smaller
// files are not worth a thread.
constexpr std::int64_t kReadAheadFrom = 8 << 20;
// With read-ahead the pieces are 1 MiB, and at most two are kept ahead of the hashing thread.
constexpr std::size_t kAheadBlock = 1 << 20;
constexpr std::size_t kAheadDepth = 2;

Result<Hashed> hashSections(const Context& ctx, int fd, std::int64_t size, std::int64_t section) {
  auto meter = logger::StartProgress(ctx, "Hashing " + transferLabel(ctx) + " for upload", size);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  HashSource file(fd);
  std::optional<base::ReadAhead> ahead;
  // The read-ahead reads through the same HashSource, so its errors carry the same wording.
  if (size >= kReadAheadFrom) ahead.emplace(file, kAheadBlock, kAheadDepth, ctx);
  // One buffer per transfer thread, kept: a new one would be zeroed and faulted in for
  // every object.
  thread_local std::vector<unsigned char> buf(kHashBuffer);
  // A zero-length span marks the end of the file in both paths.
  auto next = [&]() -> Result<std::span<const unsigned char>> {
    if (ahead) return ahead->next(kAheadBlock);
    std::size_t k = TRY(file.read(buf));
    return std::span<const unsigned char>(buf.data(), k);
  };
  // Runs as an immediately invoked lambda so that meter.Finish below also runs when hashing fails
  // or is cancelled.
  auto result = [&]() -> Result<Hashed> {
    base::Sha256 sha;
    SectionFingerprints sections(section);
    Hashed out;
    for (;;) {
      TRY(ctx.err());
      auto got = TRY(next());
      if (got.empty()) break;
      sha.update(got);
      sections.update(got);
      // The bytes actually read, compared by upload with the size fstat gave, so a file that grew
      // or shrank is caught.
      out.digest.bytes += static_cast<std::int64_t>(got.size());
      meter.Add(static_cast<std::int64_t>(got.size()));
    }
    out.sections = sections.finish();
    out.digest.hex = sha.finishHex();
    return out;
  }();
  meter.Finish();
  return result;
}

// The fingerprint of a section as the file holds it now.
Result<std::uint64_t> fingerprintSection(const Context& ctx, int fd, std::int64_t offset,
                                         std::int64_t length) {
  std::vector<unsigned char> buf(kHashBuffer);
  Fingerprint fp;
  while (length > 0) {
    TRY(ctx.err());
    ssize_t k = ::pread(fd, buf.data(),
                        static_cast<std::size_t>(std::min<std::int64_t>(length, kHashBuffer)), offset);
    // An interrupted pread is retried without moving offset.
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(Errorf("cloud: read file for checking: %s", base::errnoText(errno)));
    if (k == 0) break;
    fp.update({buf.data(), static_cast<std::size_t>(k)});
    offset += k;
    length -= k;
  }
  // Reaching end of file before the section's length means the file is now shorter than when it
  // was hashed.
  if (length > 0) return fail("cloud: source changed during upload");
  return fp.value();
}

Result<base::Time> parseHttpDate(const std::string& s) {
  std::tm tm{};
  // The trailing zone name is not parsed; timegm reads the fields as UTC.
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S", &tm);
  if (!end) return fail(Errorf("cloud: invalid time %q", s));
  base::Time t;
  t.sec = timegm(&tm);
  t.nsec = 0;
  return t;
}

// An empty or unparsable time yields no time rather than an error; http selects the HTTP date
// form, otherwise RFC 3339.
std::optional<base::Time> optTime(const std::string& s, bool http) {
  if (s.empty()) return std::nullopt;
  auto t = http ? parseHttpDate(s) : base::parseRFC3339(s);
  if (!t) return std::nullopt;
  return *t;
}

struct LocalFile {
  base::Fd fd;
  std::int64_t size = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime {};
};

// The identity and mtime come from fstat on the descriptor that was opened, so the later check by
// path compares against the very file that was read.
Result<LocalFile> openLocal(const std::string& path) {
  LocalFile f;
  f.fd = base::Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.fd) return fail(base::sysError("open", path, errno));
  struct stat st{};
  if (::fstat(f.fd.get(), &st) != 0) return fail(base::sysError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(Errorf("cloud: %s is not a regular file", path));
  f.size = st.st_size;
  f.dev = st.st_dev;
  f.ino = st.st_ino;
  f.mtime = st.st_mtim;
  return f;
}

Request makeRequest(std::string operation, std::string method, std::string key) {
  Request r;
  r.operation = std::move(operation);
  r.method = std::move(method);
  r.key = std::move(key);
  return r;
}

std::string xmlText(const pugi::xml_node& n, const char* name) { return n.child_value(name); }

// Returns the document it was given so that callers can TRY it; a parse failure names the
// operation.
Result<pugi::xml_document*> parseXml(pugi::xml_document& doc, const std::string& body,
                                     const char* what) {
  if (!doc.load_buffer(body.data(), body.size()))
    return fail(Errorf("cloud: malformed %s answer", what));
  return &doc;
}

// Some operations answer 200 with an <Error> document.
Status embeddedError(const std::string& body, const std::string& operation, const std::string& key) {
  pugi::xml_document doc;
  // An unparsable body or one without a root Error element is taken as success, since such
  // operations return other documents on success.
  if (!doc.load_buffer(body.data(), body.size())) return base::ok();
  auto e = doc.child("Error");
  if (!e) return base::ok();
  auto d = std::make_shared<ApiError>();
  d->operation = operation;
  d->code = e.child_value("Code");
  d->message = e.child_value("Message");
  d->status = 200;
  std::string msg = "cloud: s3 " + operation + " " + base::quote(key) + ": api error " + d->code;
  if (!d->message.empty()) msg += ": " + d->message;
  return fail(Error::withDetail(msg, std::move(d)));
}

// Escapes the characters that matter inside element text, as used for entity tags in the
// completion document.
std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Entity tags are quoted strings on the wire; some servers leave the quotes off the ones in
// XML answers (copy and completion results), so those are brought to the quoted form that
// HEAD answers and If-Match conditions use.
std::string quotedEtag(std::string etag) {
  // Examples: abc becomes "abc"; "abc", W/"abc" and an empty tag stay as they are.
  if (etag.empty() || etag.front() == '"' || etag.starts_with("W/")) return etag;
  return "\"" + etag + "\"";
}

// Wraps the value in double quotes and backslash-escapes quotes and backslashes, as in a"b to
// "a\"b".
std::string quoteGrantValue(const std::string& v) {
  std::string out = "\"";
  for (char c : v) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

class S3Store final : public Store,
                      public Creator,
                      public Deleter,
                      public Lister,
                      public VersionStore,
                      public ClassChanger,
                      public VersionRestorer,
                      public TemporaryWriteChecker {
 public:
  // limit may be null, in which case only workers bounds the parallel part transfers.
  S3Store(std::unique_ptr<Client> client, std::string bucket, int workers, const Provider& provider,
          std::shared_ptr<TransferSlots> limit)
      : client_(std::move(client)),
        bucket_(std::move(bucket)),
        workers_(workers),
        provider_(provider),
        limit_(std::move(limit)) {}

  const Provider& provider() const override { return provider_; }

  Result<Object> head(const Context& ctx, const std::string& key,
                      const std::string& version) override {
    return tag(headObject(ctx, key, version, ""));
  }

  Result<Download> get(const Context& ctx, const std::string& key,
                       const std::string& version) override {
    return tag(getImpl(ctx, key, version));
  }

  Result<Object> put(const Context& ctx, const std::string& key, const std::string& path,
                     const std::string& storageClass) override {
    return tag(upload(ctx, key, path, storageClass, false));
  }

  Result<Object> putNew(const Context& ctx, const std::string& key, const std::string& path,
                        const std::string& storageClass) override {
    return tag(upload(ctx, key, path, storageClass, true));
  }

  Status remove(const Context& ctx, const std::string& key) override {
    Request r = makeRequest("DeleteObject", "DELETE", key);
    return tag(dropBody(client_->send(ctx, r)));
  }

  Status deleteVersion(const Context& ctx, const std::string& key,
                       const std::string& version) override {
    Request r = makeRequest("DeleteObject", "DELETE", key);
    if (!version.empty()) r.query.emplace_back("versionId", version);
    return tag(dropBody(client_->send(ctx, r)));
  }

  Result<ListPage> list(const Context& ctx, const std::string& prefix,
                        const std::string& after) override {
    return tag(listImpl(ctx, prefix, after));
  }

  Status listVersions(const Context& ctx, const std::string& prefix, const Visit& visit) override {
    return tag(listVersionsImpl(ctx, prefix, visit));
  }

  Result<Object> copyClass(const Context& ctx, const std::string& key, const std::string& version,
                           const std::string& storageClass) override {
    return tag(copyClassImpl(ctx, key, version, storageClass));
  }

  Status restoreVersion(const Context& ctx, const std::string& key, const std::string& version,
                        std::int32_t days, const std::string& tier) override {
    return tag(restoreImpl(ctx, key, version, days, tier));
  }

  Status checkTemporaryWrites(const Context& ctx) override {
    // Reads the bucket's object-lock configuration; the empty value yields the bare "object-lock"
    // query parameter.
    Request r = makeRequest("GetObjectLockConfiguration", "GET", "");
    r.query.emplace_back("object-lock", "");
    auto resp = client_->send(ctx, r);
    if (!resp) {
      const ApiError* e = apiError(resp.error());
      // A bucket with no lock configuration cannot hold back deletion, so both spellings of "not
      // found" are accepted. Any other failure stops the check.
      if (e && (e->code == "ObjectLockConfigurationNotFoundError" ||
                e->code == "NoSuchObjectLockConfiguration"))
        return base::ok();
      return fail(Errorf("cloud: cannot verify temporary objects can be deleted before check: %w",
                         resp.error()));
    }
    pugi::xml_document doc;
    if (!doc.load_buffer(resp->body.data(), resp->body.size()))
      return fail("cloud: cannot verify temporary objects can be deleted before check: "
                  "malformed object lock configuration");
    auto ret = doc.child("ObjectLockConfiguration").child("Rule").child("DefaultRetention");
    if (ret) {
      long days = std::atol(ret.child_value("Days"));
      long years = std::atol(ret.child_value("Years"));
      // A default rule with either a positive Days or a positive Years would keep temporary
      // objects from being deleted. A rule with both zero or absent passes.
      if (days > 0 || years > 0)
        return fail(Errorf(
            "cloud: check refused temporary upload: bucket has default %s Object Lock retention",
            std::string(ret.child_value("Mode"))));
    }
    return base::ok();
  }

 private:
  // Lets callers recognise a missing object and a failed create-only condition.
  static Error classify(const Error& err) {
    // Errors other than ApiErrors pass through unchanged. Matched codes are wrapped so that
    // callers can test for ErrObjectNotFound or ErrWriteConflict.
    const ApiError* e = apiError(err);
    if (!e) return err;
    if (e->code == "404" || e->code == "NotFound" || e->code == "NoSuchKey")
      return Error::withDetail(err.message(), nullptr, {err, ErrObjectNotFound});
    if (e->code == "PreconditionFailed" || e->code == "ConditionalRequestConflict")
      return Error::withDetail(err.message(), nullptr, {err, ErrWriteConflict});
    return err;
  }
  static Status dropBody(Result<Response> r) {
    if (!r) return fail(r.error());
    return base::ok();
  }
  template <class T>
  static Result<T> tag(Result<T> r) {
    if (r) return r;
    Error e = classify(r.error());
    // Keep what a failed write still knows about the written object.
    if (const Object* w = writtenObject(r.error()); w && !writtenObject(e))
      e = withWrittenObject(e, *w);
    return fail(e);
  }

  // Without a shared limit, this only checks cancellation, and release does nothing.
  Status acquire(const Context& ctx) { return limit_ ? limit_->acquire(ctx) : ctx.err(); }
  void release() {
    if (limit_) limit_->release();
  }
  // The cap on concurrent parts: the shared slot capacity when one exists, otherwise the store's
  // worker count.
  int slotCap() const { return limit_ ? limit_->capacity() : workers_; }

  Result<Object> headObject(const Context& ctx, const std::string& key, const std::string& version,
                            const std::string& etag, Response* full = nullptr) {
    Request r = makeRequest("HeadObject", "HEAD", key);
    if (!version.empty()) r.query.emplace_back("versionId", version);
    // With an entity tag the HEAD is conditional, so an object replaced since fails instead of
    // describing a different object.
    if (!etag.empty()) r.headers.emplace_back("if-match", etag);
    Response resp = TRY(client_->send(ctx, r));
    Object o;
    o.key = key;
    o.version = resp.header("x-amz-version-id");
    o.etag = resp.header("etag");
    o.storageClass = resp.header("x-amz-storage-class");
    // An absent class header is treated as STANDARD.
    if (o.storageClass.empty()) o.storageClass = "STANDARD";
    o.restore = resp.header("x-amz-restore");
    o.hash = resp.header("x-amz-meta-sha256");
    o.archiveStatus = resp.header("x-amz-archive-status");
    o.objectLockMode = resp.header("x-amz-object-lock-mode");
    o.legalHold = resp.header("x-amz-object-lock-legal-hold");
    o.retainUntil = optTime(resp.header("x-amz-object-lock-retain-until-date"), false);
    // A missing content-length gives 0 through atoll.
    o.size = std::atoll(resp.header("content-length").c_str());
    o.modifiedAt = optTime(resp.header("last-modified"), true);
    o.cold = isCold(o.storageClass, o.archiveStatus, o.restore);
    if (full) *full = std::move(resp);
    return o;
  }

  Result<Download> getImpl(const Context& ctx, const std::string& key, const std::string& version) {
    Object o = TRY(headObject(ctx, key, version, ""));
    // A cold object is refused here before any GET, so no download is started for it.
    if (o.cold) return fail(Errorf("cloud: %s requires explicit cold request before download", key));
    Request r = makeRequest("GetObject", "GET", key);
    if (!o.version.empty()) r.query.emplace_back("versionId", o.version);
    // The GET names the exact version and entity tag from the HEAD, so the body streamed belongs
    // to the object described by o.
    r.headers.emplace_back("if-match", o.etag);
    auto body = TRY(client_->open(ctx, r));
    return Download{std::move(body), std::move(o)};
  }

  Result<Object> upload(const Context& ctx, const std::string& key, const std::string& path,
                        const std::string& storageClass, bool createOnly) {
    // Create-only is dropped silently for providers without conditional writes; those uploads
    // overwrite.
    createOnly = createOnly && provider_.capabilities.conditionalWrites;
    LocalFile f = TRY(openLocal(path));
    const std::int64_t size = f.size;
    // Multipart from kMinPartSize bytes up. A smaller file is one section of its own size, at
    // least 1, so an empty file still has a valid section length.
    const bool multi = size > kMinPartSize - 1;
    // The same partSize call that multipart makes, so the hashed sections line up exactly with the
    // parts uploaded.
    const std::int64_t section = multi ? partSize(size, kMinPartSize) : std::max<std::int64_t>(size, 1);
    Hashed hashed = TRY(hashSections(ctx, f.fd.get(), size, section));
    const Digest& digest = hashed.digest;
    if (digest.bytes != size) return fail("cloud: source changed during hashing");
    std::string cls = provider_.capabilities.storageClasses ? storageClass : "";

    int meterWorkers = 1;
    if (multi) {
      std::int64_t parts = partCount(size, section);
      // The progress display gets as many lanes as parts can run at once. For example, 3 parts
      // with 8 workers and 4 slots gives 3.
      meterWorkers = static_cast<int>(std::min<std::int64_t>({parts, workers_, slotCap()}));
    }
    std::string label = transferLabel(ctx);
    logger::Progress own;
    // A caller-supplied meter is reused and left open; only a meter started here is finished by
    // finishMeter.
    logger::Progress meter = logger::UploadProgressFrom(ctx);
    if (!meter) {
      own = logger::StartWorkerProgress(ctx, "Uploading " + label + " to " + provider_.kind, size,
                                        meterWorkers);
      meter = own;
    }
    auto finishMeter = [&] { own.Finish(); };

    // Whether the bytes a request sent are the ones hashed: the fingerprint taken while
    // sending, or (when the sending read the section out of order) the section read again.
    const int fd = f.fd.get();
    auto sentAsHashed = [&](const Context& c, UploadReader& tracker, std::int64_t index,
                            std::int64_t first, std::int64_t len) -> Result<bool> {
      std::optional<std::uint64_t> sent = tracker.sent();
      if (!sent) sent = TRY(fingerprintSection(c, fd, first, len));
      // index is 0-based: part number N is checked against sections[N-1].
      return *sent == hashed.sections[static_cast<std::size_t>(index)];
    };

    // The raw 32-byte digest, base64-encoded for the checksum header of a single PutObject.
    std::string raw = TRY(base::hexDecode(digest.hex));
    Result<Object> written = [&]() -> Result<Object> {
      if (multi) {
        Request create = makeRequest("CreateMultipartUpload", "POST", key);
        create.query.emplace_back("uploads", "");
        if (!cls.empty()) create.headers.emplace_back("x-amz-storage-class", cls);
        // Parts travel with the default UNSIGNED-PAYLOAD hash, so the whole file's SHA-256 is kept
        // only as metadata, checked after the upload.
        create.headers.emplace_back("x-amz-meta-sha256", digest.hex);
        return multipart(ctx, key, size, kMinPartSize, std::move(create), createOnly,
                         [&](const Context& c, const std::string& uploadId, int number,
                             std::int64_t first, std::int64_t len) -> Result<std::string> {
                           // One tracker per part, so each part's fingerprint restarts with that
                           // part; all parts feed the one meter.
                           UploadReader tracker(meter, len);
                           Request part = makeRequest("UploadPart", "PUT", key);
                           part.query.emplace_back("partNumber", std::to_string(number));
                           part.query.emplace_back("uploadId", uploadId);
                           part.file = FileSection{fd, first, len};
                           part.observer = &tracker;
                           Response resp = TRY(client_->send(c, part));
                           // A changed part fails the upload before it is completed.
                           if (!TRY(sentAsHashed(c, tracker, number - 1, first, len)))
                             return fail("cloud: source changed during upload");
                           return resp.header("etag");
                         });
      }
      // A single PutObject takes a slot like any part; it is released right after the send, before
      // the slower checks.
      TRY(acquire(ctx));
      UploadReader tracker(meter, size);
      Request r = makeRequest("PutObject", "PUT", key);
      if (!cls.empty()) r.headers.emplace_back("x-amz-storage-class", cls);
      r.headers.emplace_back("x-amz-meta-sha256", digest.hex);
      r.headers.emplace_back("x-amz-checksum-sha256", base::base64Encode(base::asBytes(raw)));
      if (createOnly) r.headers.emplace_back("if-none-match", "*");
      r.file = FileSection{fd, 0, size};
      // Signing the real SHA-256 means the request is accepted only if the body matches what was
      // hashed.
      r.payloadHash = digest.hex;
      r.observer = &tracker;
      auto resp = client_->send(ctx, r);
      release();
      if (!resp) return fail(resp.error());
      Object o;
      o.key = key;
      o.version = resp->header("x-amz-version-id");
      o.etag = resp->header("etag");
      auto same = sentAsHashed(ctx, tracker, 0, 0, size);
      // The object already exists on the store at this point, so failures here carry it along for
      // the caller.
      if (!same) return fail(withWrittenObject(same.error(), o));
      if (!*same) return fail(withWrittenObject(Error("cloud: source changed during upload"), o));
      return o;
    }();
    finishMeter();
    if (!written) return fail(written.error());

    // The bytes sent were the bytes hashed; the file must also still be the same file, not
    // touched since (a write that put back the same bytes still counts as a change).
    auto check = [&]() -> Status {
      struct stat st{};
      // The size and content checks cannot catch a write that restores the same bytes; a changed
      // inode, device, size or nanosecond mtime does.
      if (::stat(path.c_str(), &st) != 0 || st.st_dev != f.dev || st.st_ino != f.ino ||
          st.st_size != size || st.st_mtim.tv_sec != f.mtime.tv_sec ||
          st.st_mtim.tv_nsec != f.mtime.tv_nsec)
        return fail("cloud: source changed during upload");
      return base::ok();
    };
    if (auto st = check(); !st) return fail(withWrittenObject(st.error(), *written));
    auto verified = verifyResult(ctx, *written, size);
    if (!verified) return fail(withWrittenObject(verified.error(), *written));
    // A HEAD without the metadata hash is accepted; a present hash must equal the digest computed
    // here.
    if (!verified->hash.empty() && verified->hash != digest.hex)
      return fail(withWrittenObject(Error("cloud: uploaded metadata hash mismatch"), *written));
    return verified;
  }

  Result<Object> verifyResult(const Context& ctx, const Object& written, std::int64_t size) {
    if (written.etag.empty()) return fail("cloud: response has no object ETag");
    // Reads the written version back, conditional on its entity tag.
    Object got = TRY(headObject(ctx, written.key, written.version, written.etag));
    if (got.etag != written.etag || (!written.version.empty() && got.version != written.version) ||
        got.size != size)
      return fail("cloud: returned object identity or size does not match response");
    // Records that the object was checked by identity, size and tag, not by reading its content
    // back.
    got.verification = "metadata";
    return got;
  }

  using PartFn = std::function<Result<std::string>(const Context&, const std::string& uploadId,
                                                   int number, std::int64_t first,
                                                   std::int64_t len)>;

  Result<Object> multipart(const Context& ctx, const std::string& key, std::int64_t size,
                           std::int64_t base, Request create, bool createOnly, const PartFn& part) {
    // Zero workers would leave the part loop without a thread, and a zero size would have no
    // parts.
    if (workers_ <= 0 || size <= 0) return fail("cloud: invalid multipart workers or object size");
    Response created = TRY(client_->send(ctx, create));
    pugi::xml_document doc;
    doc.load_buffer(created.body.data(), created.body.size());
    std::string uploadId = doc.child("InitiateMultipartUploadResult").child_value("UploadId");
    if (uploadId.empty()) return fail("cloud: missing multipart upload ID");

    auto result = [&]() -> Result<Object> {
      // partSize with the same size and base as the caller's, so upload's per-part hashes index
      // the same parts.
      const std::int64_t p = partSize(size, base);
      const std::int64_t parts = partCount(size, p);
      // A child context, so the first failed part can stop the others without cancelling the
      // caller.
      Context child = ctx.withCancel();
      std::vector<std::string> etags(static_cast<std::size_t>(parts));
      std::mutex mu;
      std::optional<Error> first;
      auto record = [&](const Error& e) {
        std::lock_guard lk(mu);
        if (!first) first = e;
        // Cancelling the child makes the other workers skip every remaining index, and acquire
        // calls that are waiting return.
        child.cancel();
      };
      std::atomic<std::int64_t> next{0};
      int n = static_cast<int>(std::min<std::int64_t>({parts, workers_, slotCap()}));
      auto worker = [&] {
        for (;;) {
          // Each index is claimed once. Indices keep being claimed after a failure, so every
          // worker reaches the end and returns.
          std::int64_t i = next.fetch_add(1);
          if (i >= parts) return;
          // A skipped part records nothing; when only the caller was cancelled, the ctx.err check
          // after the join turns that into a failure.
          if (child.cancelled()) continue;
          if (auto st = acquire(child); !st) {
            std::lock_guard lk(mu);
            if (!first) first = st.error();
            continue;
          }
          std::int64_t off = i * p;
          // The last part is shorter. For example size 10 and p 4 give parts at 0, 4 and 8 of
          // lengths 4, 4 and 2.
          std::int64_t len = std::min(size, off + p) - off;
          auto etag = part(child, uploadId, static_cast<int>(i + 1), off, len);
          release();
          // An empty tag cannot be listed in the completion, so it counts as a failed part.
          if (etag && etag->empty()) etag = fail(Error("cloud: missing multipart part ETag"));
          if (!etag) {
            record(etag.error());
            continue;
          }
          etags[static_cast<std::size_t>(i)] = *etag;
        }
      };
      std::vector<std::thread> threads;
      // The calling thread is one of the n workers, so n-1 extra threads are started.
      for (int t = 1; t < n; ++t) threads.emplace_back(worker);
      worker();
      for (auto& t : threads) t.join();
      if (first) return fail(*first);
      TRY(ctx.err());

      std::string xml = "<CompleteMultipartUpload>";
      // Parts are listed in ascending number with the tag each one returned, numbered from 1.
      for (std::size_t i = 0; i < etags.size(); ++i)
        xml += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" +
               xmlEscape(etags[i]) + "</ETag></Part>";
      xml += "</CompleteMultipartUpload>";
      Request done = makeRequest("CompleteMultipartUpload", "POST", key);
      done.query.emplace_back("uploadId", uploadId);
      done.headers.emplace_back("content-type", "application/xml");
      if (createOnly) done.headers.emplace_back("if-none-match", "*");
      done.body = std::move(xml);
      Response resp = TRY(client_->send(ctx, done));
      // Completion can answer 200 with an Error document, so success needs a check of the body
      // too.
      TRY(embeddedError(resp.body, "CompleteMultipartUpload", key));
      pugi::xml_document d2;
      d2.load_buffer(resp.body.data(), resp.body.size());
      Object o;
      o.key = key;
      o.version = resp.header("x-amz-version-id");
      // The completion result's tag is preferred; the ETag header is the fallback when the XML has
      // none.
      o.etag = quotedEtag(d2.child("CompleteMultipartUploadResult").child_value("ETag"));
      if (o.etag.empty()) o.etag = resp.header("etag");
      if (o.etag.empty() && !o.version.empty()) {
        // radosgw 16 completes with an empty entity tag; the version id still names exactly
        // the object written, so its tag is read back and verified like any other.
        Object h = TRY(headObject(ctx, key, o.version, ""));
        o.etag = h.etag;
      }
      return o;
    }();
    if (!result) {
      // Best effort, and on its own clock: the caller may already be cancelled.
      Context abortCtx = ctx.withoutCancel().withTimeout(std::chrono::seconds(30));
      Request abort = makeRequest("AbortMultipartUpload", "DELETE", key);
      abort.query.emplace_back("uploadId", uploadId);
      (void)client_->send(abortCtx, abort);
    }
    return result;
  }

  Result<ListPage> listImpl(const Context& ctx, const std::string& prefix, const std::string& after) {
    Request r = makeRequest("ListObjectsV2", "GET", "");
    r.query.emplace_back("list-type", "2");
    r.query.emplace_back("prefix", prefix);
    if (!after.empty()) r.query.emplace_back("start-after", after);
    // At most 1000 keys a page. next is the last key of a truncated page and is passed back as
    // start-after; an empty truncated page yields no next.
    r.query.emplace_back("max-keys", "1000");
    Response resp = TRY(client_->send(ctx, r));
    pugi::xml_document doc;
    TRY(parseXml(doc, resp.body, "ListObjectsV2"));
    auto root = doc.child("ListBucketResult");
    ListPage page;
    for (auto c : root.children("Contents")) {
      Object o;
      o.key = xmlText(c, "Key");
      o.etag = xmlText(c, "ETag");
      o.size = std::atoll(c.child_value("Size"));
      o.modifiedAt = optTime(xmlText(c, "LastModified"), false);
      o.storageClass = xmlText(c, "StorageClass");
      page.objects.push_back(std::move(o));
    }
    if (std::string(root.child_value("IsTruncated")) == "true" && !page.objects.empty())
      page.next = page.objects.back().key;
    return page;
  }

  Status listVersionsImpl(const Context& ctx, const std::string& prefix, const Visit& visit) {
    std::string keyMarker, versionMarker;
    for (;;) {
      Request r = makeRequest("ListObjectVersions", "GET", "");
      r.query.emplace_back("versions", "");
      r.query.emplace_back("prefix", prefix);
      if (!keyMarker.empty()) r.query.emplace_back("key-marker", keyMarker);
      if (!versionMarker.empty()) r.query.emplace_back("version-id-marker", versionMarker);
      // 0 leaves max-keys out, so the server's default page size applies.
      if (versionPageSize_ > 0) r.query.emplace_back("max-keys", std::to_string(versionPageSize_));
      Response resp = TRY(client_->send(ctx, r));
      pugi::xml_document doc;
      TRY(parseXml(doc, resp.body, "ListObjectVersions"));
      auto root = doc.child("ListVersionsResult");
      for (auto v : root.children("Version")) {
        Object o;
        o.key = xmlText(v, "Key");
        o.version = xmlText(v, "VersionId");
        o.size = std::atoll(v.child_value("Size"));
        TRY(visit(o));
      }
      // Delete markers are visited after all versions of the page, without size, so visit does not
      // see the page in key order.
      for (auto m : root.children("DeleteMarker")) {
        Object o;
        o.key = xmlText(m, "Key");
        o.version = xmlText(m, "VersionId");
        TRY(visit(o));
      }
      if (std::string(root.child_value("IsTruncated")) != "true") return base::ok();
      std::string nk = root.child_value("NextKeyMarker");
      std::string nv = root.child_value("NextVersionIdMarker");
      // A continuation that is empty or repeats the previous markers would loop for ever, so it
      // ends the listing with an error.
      if (nk.empty() || (nk == keyMarker && nv == versionMarker))
        return fail("cloud: invalid listing continuation");
      keyMarker = nk;
      versionMarker = nv;
    }
  }

  Result<HeaderList> grantHeaders(const Context& ctx, const std::string& key,
                                  const std::string& version) {
    Request r = makeRequest("GetObjectAcl", "GET", key);
    r.query.emplace_back("acl", "");
    if (!version.empty()) r.query.emplace_back("versionId", version);
    Response resp = TRY(client_->send(ctx, r));
    pugi::xml_document doc;
    TRY(parseXml(doc, resp.body, "GetObjectAcl"));
    auto root = doc.child("AccessControlPolicy");
    std::string owner = root.child("Owner").child_value("ID");
    std::vector<pugi::xml_node> grants;
    for (auto g : root.child("AccessControlList").children("Grant")) grants.push_back(g);
    // An ACL that only gives the owner full control yields no grant headers, leaving the copy with
    // the default ACL.
    if (grants.size() == 1 && std::string(grants[0].child_value("Permission")) == "FULL_CONTROL" &&
        grants[0].child("Grantee") && owner == grants[0].child("Grantee").child_value("ID"))
      return HeaderList{};
    // Only these four permissions are reproduced; any other permission in the ACL fails the copy.
    std::vector<std::pair<std::string, std::string>> byPerm = {
        {"READ", ""}, {"READ_ACP", ""}, {"WRITE_ACP", ""}, {"FULL_CONTROL", ""}};
    for (auto g : grants) {
      auto grantee = g.child("Grantee");
      if (!grantee) return fail("cloud: missing ACL grantee");
      std::string type = grantee.attribute("xsi:type").value();
      std::string entry;
      if (type == "Group") entry = "uri=" + quoteGrantValue(grantee.child_value("URI"));
      else if (type == "CanonicalUser") entry = "id=" + quoteGrantValue(grantee.child_value("ID"));
      else if (type == "AmazonCustomerByEmail")
        entry = "emailAddress=" + quoteGrantValue(grantee.child_value("EmailAddress"));
      else return fail("cloud: unsupported ACL grantee");
      std::string perm = g.child_value("Permission");
      auto it = std::find_if(byPerm.begin(), byPerm.end(), [&](auto& p) { return p.first == perm; });
      if (it == byPerm.end()) return fail("cloud: unsupported ACL permission");
      if (!it->second.empty()) it->second += ",";
      // Grantees with the same permission share one header. For example a group and a user with
      // READ give x-amz-grant-read: uri="…",id="…".
      it->second += entry;
    }
    static const std::pair<const char*, const char*> names[] = {
        {"READ", "x-amz-grant-read"},
        {"READ_ACP", "x-amz-grant-read-acp"},
        {"WRITE_ACP", "x-amz-grant-write-acp"},
        {"FULL_CONTROL", "x-amz-grant-full-control"}};
    HeaderList out;
    // Headers are emitted in the order of this table, not in the order of the grants.
    for (const auto& [perm, header] : names)
      for (const auto& [p, v] : byPerm)
        if (p == perm && !v.empty()) out.emplace_back(header, v);
    return out;
  }

  Result<Object> copyClassImpl(const Context& ctx, const std::string& key,
                               const std::string& version, const std::string& storageClass) {
    Object source = TRY(headObject(ctx, key, version, ""));
    // Already in the target class: the source is returned with no copy and no verification.
    if (source.storageClass == storageClass) return source;
    if (source.cold) return fail("cloud: cold source requires explicit restoration");
    Object current = TRY(headObject(ctx, key, "", ""));
    // The copy replaces the key's current version, so it goes ahead only when that current version
    // is the source named.
    if (current.version != source.version || current.etag != source.etag) {
      // An earlier run may have finished the copy before it was interrupted.
      if (current.storageClass == storageClass && !current.hash.empty() &&
          current.hash == source.hash && current.size == source.size)
        return current;
      return fail("cloud: current key differs from the registered source; refusing to replace it");
    }
    std::string v = version.empty() ? source.version : version;
    // The bucket and key are encoded together with keepSlash false, so every '/' in them is sent
    // as %2F.
    std::string copySource = uriEncode(bucket_ + "/" + key, false);
    if (!v.empty()) copySource += "?versionId=" + uriEncode(v, false);

    Response full;
    // Conditional on the source tag; its response supplies the lock, encryption, content and
    // metadata headers copied below.
    TRY(headObject(ctx, key, v, source.etag, &full));
    HeaderList grants = TRY(grantHeaders(ctx, key, v));
    HeaderList common = grants;
    auto pass = [&](const char* from, const char* to) {
      if (auto val = full.header(from); !val.empty()) common.emplace_back(to, val);
    };
    pass("x-amz-object-lock-mode", "x-amz-object-lock-mode");
    pass("x-amz-object-lock-retain-until-date", "x-amz-object-lock-retain-until-date");
    pass("x-amz-object-lock-legal-hold", "x-amz-object-lock-legal-hold");
    pass("x-amz-server-side-encryption", "x-amz-server-side-encryption");
    pass("x-amz-server-side-encryption-aws-kms-key-id", "x-amz-server-side-encryption-aws-kms-key-id");
    pass("x-amz-server-side-encryption-bucket-key-enabled",
         "x-amz-server-side-encryption-bucket-key-enabled");

    Object written;
    if (source.size <= maxSingleCopy_) {
      Request r = makeRequest("CopyObject", "PUT", key);
      r.headers = common;
      r.headers.emplace_back("x-amz-copy-source", copySource);
      // The copy is conditional on the same entity tag, so a source replaced after the checks
      // above fails instead of being copied.
      r.headers.emplace_back("x-amz-copy-source-if-match", source.etag);
      r.headers.emplace_back("x-amz-storage-class", storageClass);
      // A single CopyObject copies user metadata and tags itself. The multipart branch has to pass
      // them explicitly.
      r.headers.emplace_back("x-amz-metadata-directive", "COPY");
      r.headers.emplace_back("x-amz-tagging-directive", "COPY");
      Response resp = TRY(client_->send(ctx, r));
      TRY(embeddedError(resp.body, "CopyObject", key));
      pugi::xml_document doc;
      doc.load_buffer(resp.body.data(), resp.body.size());
      auto res = doc.child("CopyObjectResult");
      if (!res) return fail("cloud: missing copy result");
      written.key = key;
      written.version = resp.header("x-amz-version-id");
      written.etag = quotedEtag(res.child_value("ETag"));
    } else {
      Request tags = makeRequest("GetObjectTagging", "GET", key);
      tags.query.emplace_back("tagging", "");
      if (!v.empty()) tags.query.emplace_back("versionId", v);
      Response tr = TRY(client_->send(ctx, tags));
      pugi::xml_document tdoc;
      TRY(parseXml(tdoc, tr.body, "GetObjectTagging"));
      std::string tagging;
      for (auto t : tdoc.child("Tagging").child("TagSet").children("Tag")) {
        if (!tagging.empty()) tagging += "&";
        // Tags go into the x-amz-tagging header as an encoded query string: key=value pairs joined
        // by '&'.
        tagging += uriEncode(t.child_value("Key"), false) + "=" + uriEncode(t.child_value("Value"), false);
      }
      Request create = makeRequest("CreateMultipartUpload", "POST", key);
      create.query.emplace_back("uploads", "");
      create.headers = common;
      create.headers.emplace_back("x-amz-storage-class", storageClass);
      for (const char* h : {"content-type", "content-encoding", "content-language",
                            "content-disposition", "cache-control", "expires"})
        if (auto val = full.header(h); !val.empty()) create.headers.emplace_back(h, val);
      if (!tagging.empty()) create.headers.emplace_back("x-amz-tagging", tagging);
      for (const auto& [name, val] : full.headers)
        if (name.starts_with("x-amz-meta-")) create.headers.emplace_back(name, val);
      // A copy, so that every part request uses the source tag from the first HEAD.
      std::string etag = source.etag;
      written = TRY(multipart(
          ctx, key, source.size, copyPartSize_, std::move(create), false,
          [&](const Context& c, const std::string& uploadId, int number, std::int64_t first,
              std::int64_t len) -> Result<std::string> {
            Request part = makeRequest("UploadPartCopy", "PUT", key);
            part.query.emplace_back("partNumber", std::to_string(number));
            part.query.emplace_back("uploadId", uploadId);
            part.headers.emplace_back("x-amz-copy-source", copySource);
            part.headers.emplace_back("x-amz-copy-source-if-match", etag);
            // Ranges are inclusive: first 0 and len 5 give bytes=0-4.
            part.headers.emplace_back("x-amz-copy-source-range",
                                      "bytes=" + std::to_string(first) + "-" +
                                          std::to_string(first + len - 1));
            Response resp = TRY(client_->send(c, part));
            TRY(embeddedError(resp.body, "UploadPartCopy", key));
            pugi::xml_document pd;
            pd.load_buffer(resp.body.data(), resp.body.size());
            auto res = pd.child("CopyPartResult");
            if (!res) return fail("cloud: missing multipart copy result");
            return quotedEtag(res.child_value("ETag"));
          }));
    }
    Object verified = TRY(verifyResult(ctx, written, source.size));
    // The copy is accepted only once a HEAD shows the requested class; otherwise the written
    // object is reported with the error.
    if (verified.storageClass != storageClass)
      return fail(withWrittenObject(Error("cloud: class verification failed"), verified));
    return verified;
  }

  Status restoreImpl(const Context& ctx, const std::string& key, const std::string& version,
                     std::int32_t days, const std::string& tier) {
    // Days must be positive and the tier one of the three names, before any request is made.
    if (days <= 0 || (tier != "Standard" && tier != "Bulk" && tier != "Expedited"))
      return fail("cloud: invalid cold restoration days or tier");
    Object o = TRY(headObject(ctx, key, version, ""));
    bool tiering = o.storageClass == "INTELLIGENT_TIERING";
    // Only GLACIER, DEEP_ARCHIVE, or Intelligent-Tiering with an archive status can be restored.
    if (!(o.storageClass == "GLACIER" || o.storageClass == "DEEP_ARCHIVE" ||
          (tiering && !o.archiveStatus.empty())))
      return fail("cloud: object is not in a cold archive tier");
    if (tier == "Expedited" && o.deepArchive())
      return fail("cloud: expedited retrieval is unavailable for Deep Archive");
    Request r = makeRequest("RestoreObject", "POST", key);
    r.query.emplace_back("restore", "");
    if (!o.version.empty()) r.query.emplace_back("versionId", o.version);
    r.headers.emplace_back("content-type", "application/xml");
    std::string xml = "<RestoreRequest>";
    // Days is left out for Intelligent-Tiering objects and sent for the others.
    if (!tiering) xml += "<Days>" + std::to_string(days) + "</Days>";
    xml += "<GlacierJobParameters><Tier>" + tier + "</Tier></GlacierJobParameters></RestoreRequest>";
    r.body = std::move(xml);
    TRY(client_->send(ctx, r));
    return base::ok();
  }

  std::unique_ptr<Client> client_;
  std::string bucket_;
  int workers_;
  // A reference to the provider found by newStore; the store keeps no copy.
  const Provider& provider_;
  std::shared_ptr<TransferSlots> limit_;

 public:
  // Public so that newStore can set them after construction; 0 leaves ListObjectVersions at the
  // server's page size.
  int versionPageSize_ = 0;
  std::int64_t maxSingleCopy_ = kMaxSingleCopy;
  std::int64_t copyPartSize_ = kCopyPartSize;
};

}  // namespace

Result<std::unique_ptr<Store>> newStore(const Context& ctx, int workers,
                                        std::shared_ptr<TransferSlots> limit,
                                        const std::string& kind, const std::string& bucket,
                                        const std::string& region, const std::string& endpoint,
                                        const StoreOptions& options) {
  // Both counts must be positive, since they bound the part threads and slots, and the copy part
  // size may not be below kMinPartSize.
  if (workers <= 0 || (limit && limit->capacity() <= 0))
    return fail("cloud: workers and transfer buffer capacity must be positive");
  if (options.maxSingleCopy <= 0 || options.copyPartSize < kMinPartSize)
    return fail("cloud: invalid copy limits");
  if (bucket.empty()) return fail(Errorf("cloud: %s bucket is not configured", kind));
  const Provider* p = findProvider(kind);
  if (!p) return fail(Errorf("cloud: unknown provider %q", kind));
  if (!p->s3) return fail(Errorf("cloud: %s is not S3-compatible", kind));
  if (p->s3->requireEndpoint && endpoint.empty()) {
    // The provider name is upper-cased only for the message.
    std::string upper = kind;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return fail(Errorf("cloud: %s endpoint is required", upper));
  }
  std::string reg = region;
  // For providers that ask for it, surrounding whitespace is trimmed and the region is
  // lower-cased: " EU-West-1\n" becomes "eu-west-1".
  if (p->s3->normalizeRegion) {
    auto b = reg.find_first_not_of(" \t\r\n\v\f");
    auto e = reg.find_last_not_of(" \t\r\n\v\f");
    reg = b == std::string::npos ? std::string() : reg.substr(b, e - b + 1);
    for (auto& c : reg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  TRY(validateCredentials(*p));
  TRY(ctx.err());
  CredentialValues cred = credentials(*p);
  ClientOptions co;
  co.region = reg;
  co.endpoint = endpoint;
  co.accessKey = cred.accessKey;
  // The secrets move into SecretBuffers, and the plain strings they came from are wiped at once.
  co.secretKey = base::SecretBuffer(cred.secretKey);
  co.sessionToken = base::SecretBuffer(cred.sessionToken);
  base::secureWipe(cred.secretKey.data(), cred.secretKey.size());
  base::secureWipe(cred.sessionToken.data(), cred.sessionToken.size());
  // Attempts, retry cap and connect timeout keep the ClientOptions defaults; only these options
  // come from the store options.
  co.allowInsecureHttp = options.allowInsecureHttp;
  co.retryBase = options.retryBase;
  co.stallSeconds = options.stallSeconds;
  auto client = TRY(Client::create(std::move(co), bucket));
  auto store = std::make_unique<S3Store>(std::move(client), bucket, workers, *p, std::move(limit));
  store->versionPageSize_ = options.versionPageSize;
  store->maxSingleCopy_ = options.maxSingleCopy;
  store->copyPartSize_ = options.copyPartSize;
  return std::unique_ptr<Store>(std::move(store));
}

}  // namespace kelmor::cloud::s3
