/*
 * Implements the helpers that sit on top of the Store interface. It defines the sentinel errors,
 * converts Object to and from JSON, and holds the static provider table and its
 * environment-variable credential lookup. It also provides algorithms written only against Store
 * and its optional interfaces: create-once, full paged listing, and counting or deleting versions.
 * Each optional interface is found with dynamic_cast at the point of use. Finally, it computes
 * SHA-256 digests of streams and files with a progress meter, titled from a label carried in the
 * Context.
 */
#include "cloud/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "cloud/progress.hpp"
#include "logger/progress.hpp"

namespace kelmor::cloud {

using base::Errorf;
using base::fail;
namespace json = base::json;

// Callers test errors against these by identity with is(), as create and deleteAll do with
// ErrObjectNotFound, so wrapping must keep them reachable.
const Error ErrObjectNotFound = Error::sentinel("cloud: object not found");
const Error ErrWriteConflict = Error::sentinel("cloud: conditional write conflict");
const Error ErrKeyExists = Error::sentinel("cloud: remote key already exists");
const Error ErrVersionsUnsupported =
    Error::sentinel("cloud: remote cannot list and delete object versions");

// The status test is a case-sensitive substring match, so any archive status containing DEEP
// counts, whatever the storage class.
bool Object::deepArchive() const {
  return storageClass == "DEEP_ARCHIVE" || archiveStatus.find("DEEP") != std::string::npos;
}

// Every field is written, even empty strings; an absent time becomes JSON null, which
// objectFromJson reads back as nullopt, so a round trip preserves the Object.
json::Value objectToJson(const Object& o) {
  auto time = [](const std::optional<base::Time>& t) -> json::Value {
    return t ? json::fromTime(*t) : json::Value(nullptr);
  };
  json::Value v = json::Value::object();
  v["ModifiedAt"] = time(o.modifiedAt);
  v["Key"] = o.key;
  v["Version"] = o.version;
  v["ETag"] = o.etag;
  v["Class"] = o.storageClass;
  v["Restore"] = o.restore;
  v["Hash"] = o.hash;
  v["Verification"] = o.verification;
  v["ArchiveStatus"] = o.archiveStatus;
  v["ObjectLockMode"] = o.objectLockMode;
  v["LegalHold"] = o.legalHold;
  v["RetainUntil"] = time(o.retainUntil);
  v["Size"] = o.size;
  v["Cold"] = o.cold;
  return v;
}

// A missing or null field keeps the Object default. A present field of the wrong type fails with
// its name. TRY stops at the first bad field, in the order listed below.
Result<Object> objectFromJson(const json::Value& v) {
  if (!v.is_object()) return fail("cloud: object record is not a JSON object");
  Object o;
  auto str = [&](const char* name, std::string& out) -> Status {
    const json::Value* f = json::find(v, name);
    if (!f || f->is_null()) return base::ok();
    if (!f->is_string()) return fail(Errorf("cloud: object field %s is not a string", name));
    out = f->get<std::string>();
    return base::ok();
  };
  auto time = [&](const char* name, std::optional<base::Time>& out) -> Status {
    const json::Value* f = json::find(v, name);
    if (!f || f->is_null()) return base::ok();
    out = TRY(json::toTime(*f));
    return base::ok();
  };
  TRY(time("ModifiedAt", o.modifiedAt));
  TRY(str("Key", o.key));
  TRY(str("Version", o.version));
  TRY(str("ETag", o.etag));
  TRY(str("Class", o.storageClass));
  TRY(str("Restore", o.restore));
  TRY(str("Hash", o.hash));
  TRY(str("Verification", o.verification));
  TRY(str("ArchiveStatus", o.archiveStatus));
  TRY(str("ObjectLockMode", o.objectLockMode));
  TRY(str("LegalHold", o.legalHold));
  TRY(time("RetainUntil", o.retainUntil));
  // Only a JSON integer is accepted; a float such as 12.0 is rejected rather than truncated.
  if (const json::Value* f = json::find(v, "Size"); f && !f->is_null()) {
    if (!f->is_number_integer()) return fail("cloud: object field Size is not an integer");
    o.size = f->get<std::int64_t>();
  }
  if (const json::Value* f = json::find(v, "Cold"); f && !f->is_null()) {
    if (!f->is_boolean()) return fail("cloud: object field Cold is not a boolean");
    o.cold = f->get<bool>();
  }
  return o;
}

const std::vector<Provider>& providers() {
  // A function-local static is built once, on first call, with thread-safe initialization.
  // Pointers returned by findProvider therefore stay valid for the rest of the process.
  static const std::vector<Provider> table = {
      Provider{
          .kind = "aws",
          .capabilities = {.conditionalWrites = true, .storageClasses = true, .coldRetrieval = true},
          .setupHint = " in [aws]/[remotes.NAME], or use AWS_BUCKET_NAME and AWS_REGION",
          .s3 = S3Dialect{.requireEndpoint = false, .normalizeRegion = true, .relaxedChecksums = false},
          .accessKeyVars = {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY"},
          .secretKeyVars = {"AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY"},
          .sessionTokenVars = {"AWS_SESSION_TOKEN"},
      },
      Provider{
          .kind = "b2",
          .capabilities = {},
          .setupHint = " in [b2]/[remotes.NAME], or use B2_BUCKET_NAME and B2_BUCKET_ENDPOINT",
          .s3 = S3Dialect{.requireEndpoint = true, .normalizeRegion = false, .relaxedChecksums = true},
          .accessKeyVars = {"B2_KEY_ID"},
          .secretKeyVars = {"B2_APPLICATION_KEY"},
          .sessionTokenVars = {},
      },
  };
  return table;
}

// Linear scan of the table; the comparison is exact, so "AWS" does not match "aws".
const Provider* findProvider(std::string_view kind) {
  for (const auto& p : providers())
    if (p.kind == kind) return &p;
  return nullptr;
}

bool supports(std::string_view kind) { return findProvider(kind) != nullptr; }

Capabilities capabilitiesOf(std::string_view kind) {
  const Provider* p = findProvider(kind);
  // An unknown kind yields all capabilities false rather than an error.
  return p ? p->capabilities : Capabilities{};
}

namespace {
// Returns the value of the earliest name in the list whose variable is set and non-empty; a
// set-but-empty variable falls through to the next name.
std::string firstSet(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    const char* v = std::getenv(n.c_str());
    if (v && *v) return v;
  }
  return {};
}

// Builds the list's label for error messages. For example, {A, B, C} gives "A (or B or C)", {A, B}
// gives "A (or B)", and an empty list gives "".
std::string describe(const std::vector<std::string>& names) {
  std::string out = names.empty() ? std::string() : names.front();
  if (names.size() > 1) {
    out += " (or ";
    for (std::size_t i = 1; i < names.size(); ++i) {
      if (i > 1) out += " or ";
      out += names[i];
    }
    out += ")";
  }
  return out;
}
}  // namespace

// Only the access and secret key lists are required; a session token is optional. Each unsatisfied
// list adds its label, comma-separated, so both missing for b2 reads "B2_KEY_ID,
// B2_APPLICATION_KEY".
Status validateCredentials(const Provider& p) {
  std::string missing;
  for (const auto* list : {&p.accessKeyVars, &p.secretKeyVars}) {
    if (!firstSet(*list).empty()) continue;
    if (!missing.empty()) missing += ", ";
    missing += describe(*list);
  }
  if (missing.empty()) return base::ok();
  return fail(Errorf(
      "cloud: %s credentials are missing: %s; set them in the environment or load them with "
      "--env FILE",
      p.kind, missing));
}

// Performs no checks of its own; any list with nothing set yields an empty string.
CredentialValues credentials(const Provider& p) {
  return {firstSet(p.accessKeyVars), firstSet(p.secretKeyVars), firstSet(p.sessionTokenVars)};
}

// Keeps the original message and passes err along as a wrapped error, attaching a copy of the
// written object so writtenObject can recover it later.
Error withWrittenObject(const Error& err, const Object& written) {
  auto d = std::make_shared<WrittenObject>();
  d->object = written;
  return Error::withDetail(err.message(), std::move(d), {err});
}

// Returns nullptr when err carries no WrittenObject detail.
const Object* writtenObject(const Error& err) {
  const WrittenObject* d = base::asError<WrittenObject>(err);
  return d ? &d->object : nullptr;
}

Result<Object> create(const Context& ctx, Store& store, const std::string& key,
                      const std::string& path, const std::string& storageClass) {
  // Heads the current version first. An existing object with the same hash and size is returned as
  // if just written, so a retried create succeeds. A different one fails with ErrKeyExists.
  auto existing = store.head(ctx, key, "");
  if (existing) {
    // The local file is hashed only when the key already exists.
    Digest local = TRY(hashFile(ctx, path));
    if (existing->hash == local.hex && existing->size == local.bytes) return *existing;
    return fail(Errorf("%w: %q", ErrKeyExists, key));
  }
  // Any head failure other than not-found aborts the create. Not-found continues to putNew when
  // the store offers it, which can still report ErrWriteConflict if the key appears in between;
  // otherwise it falls back to a plain put.
  if (!existing.error().is(ErrObjectNotFound)) return fail(existing.error());
  if (auto* c = dynamic_cast<Creator*>(&store)) return c->putNew(ctx, key, path, storageClass);
  return store.put(ctx, key, path, storageClass);
}

// Starts with an empty continuation and visits each page's objects in order. A visit error stops
// the walk and is returned as is.
Status list(const Context& ctx, Store& store, const std::string& prefix, const Visit& visit) {
  auto* lister = dynamic_cast<Lister*>(&store);
  if (!lister) return fail("cloud: remote does not support discovery");
  std::string after;
  for (;;) {
    ListPage page = TRY(lister->list(ctx, prefix, after));
    for (const auto& o : page.objects) TRY(visit(o));
    if (page.next.empty()) return base::ok();
    // A continuation that does not move forward would loop forever.
    if (!(page.next > after)) return fail("cloud: invalid listing continuation");
    after = page.next;
  }
}

namespace {
Result<std::vector<Object>> collectVersions(const Context& ctx, Store& store,
                                            const std::string& prefix, const Keep& keep,
                                            VersionStore*& vs) {
  // The out-parameter hands the cast interface back so deleteAll can delete through the same
  // VersionStore it listed.
  vs = dynamic_cast<VersionStore*>(&store);
  if (!vs) return fail(ErrVersionsUnsupported);
  std::vector<Object> out;
  auto st = vs->listVersions(ctx, prefix, [&](const Object& o) -> Status {
    // An empty keep excludes nothing; otherwise versions for which keep returns true are left out
    // of the result.
    if (!keep || !keep(o)) out.push_back(o);
    return base::ok();
  });
  if (!st) return fail(Errorf("cloud: list versions of %s: %w", prefix, st.error()));
  return out;
}
}  // namespace

// Sums the size of every listed version that keep does not exclude, as listVersions reports it;
// nothing is deleted.
Result<Freed> countAll(const Context& ctx, Store& store, const std::string& prefix,
                       const Keep& keep) {
  VersionStore* vs = nullptr;
  auto versions = TRY(collectVersions(ctx, store, prefix, keep, vs));
  Freed f;
  for (const auto& o : versions) {
    f.objects++;
    f.bytes += o.size;
  }
  return f;
}

// The full list is gathered before any deletion. A listing failure returns zero Freed.
DeleteAllResult deleteAll(const Context& ctx, Store& store, const std::string& prefix,
                          const Keep& keep) {
  VersionStore* vs = nullptr;
  auto versions = collectVersions(ctx, store, prefix, keep, vs);
  if (!versions) return {{}, versions.error()};
  Freed f;
  for (const auto& o : *versions) {
    auto st = vs->deleteVersion(ctx, o.key, o.version);
    // A version already gone counts as freed. Any other failure stops the loop and returns the
    // totals up to, but not including, that version.
    if (!st && !st.error().is(ErrObjectNotFound))
      return {f, Errorf("cloud: delete %s (%s): %w", o.key, o.version, st.error())};
    f.objects++;
    f.bytes += o.size;
  }
  return {f, std::nullopt};
}

// With no title, the label is built from the context, for example "Hashing archive for upload".
Result<Digest> hashReader(const Context& ctx, base::Reader& stream,
                          std::optional<std::int64_t> fileSize, const std::string& title) {
  std::string label =
      title.empty() ? "Hashing " + transferLabel(ctx) + " for upload" : title;
  auto meter = logger::StartProgress(ctx, label, fileSize.value_or(logger::kNoTotal));
  base::Sha256 h;
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  Digest d;
  for (;;) {
    // Cancellation is checked before every read, and the meter is finished on each exit path.
    if (auto st = ctx.err(); !st) {
      meter.Finish();
      return fail(st.error());
    }
    auto n = stream.read(buf);
    if (!n) {
      meter.Finish();
      return fail(n.error());
    }
    // A zero-byte read is taken as end of stream.
    if (*n == 0) break;
    h.update(std::span<const unsigned char>(buf.data(), *n));
    d.bytes += static_cast<std::int64_t>(*n);
    meter.Add(static_cast<std::int64_t>(*n));
  }
  meter.Finish();
  d.hex = h.finishHex();
  return d;
}

Result<Digest> hashFile(const Context& ctx, const std::string& path) {
  base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return fail(base::sysError("open", path, errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(base::sysError("stat", path, errno));
  base::FdReader r(fd.get(), ctx);
  std::optional<std::int64_t> size;
  // Only a regular file's size is passed as the meter total; a pipe or device is hashed with no
  // known total.
  if (S_ISREG(st.st_mode)) size = st.st_size;
  return hashReader(ctx, r, size);
}

// ---- progress and labels -------------------------------------------------------------------

base::Context withTransferLabel(const base::Context& ctx, std::string label) {
  // Returns a derived context carrying the label; the given context is left unchanged.
  return ctx.withValue(std::make_shared<TransferLabel>(TransferLabel{std::move(label)}));
}

std::string transferLabel(const base::Context& ctx) {
  auto l = ctx.value<TransferLabel>();
  // An absent or empty label falls back to "archive".
  return l && !l->text.empty() ? l->text : "archive";
}

}  // namespace kelmor::cloud
