/*
 * Runs an end-to-end access test against a store and reports each stage as a named step.
 * checkAccess hashes the local file, checks temporary-write retention when the store offers that
 * check, and confirms the key is free. It then uploads the file, verifies the object's metadata
 * and bytes by version, and deletes the object it created. Optional store capabilities are found
 * with dynamic_cast, and steps that are never reached stay SKIPPED. Failures after the upload are
 * collected rather than returned at once, so cleanup still runs, and they are joined into the
 * result's error.
 */
#include "cloud/check.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"

namespace kelmor::cloud {

using base::Errorf;

base::json::Value checkReportToJson(const CheckReport& r) {
  base::json::Value v = base::json::Value::object();
  base::json::Value steps = base::json::Value::array();
  for (const auto& s : r.steps) {
    base::json::Value j = base::json::Value::object();
    j["name"] = s.name;
    j["status"] = s.status;
    // Empty details are omitted, while the status is always present.
    if (!s.detail.empty()) j["detail"] = s.detail;
    steps.push_back(std::move(j));
  }
  v["steps"] = std::move(steps);
  // temporary_key and version_id appear only once an object was actually written.
  if (!r.temporaryKey.empty()) v["temporary_key"] = r.temporaryKey;
  if (!r.versionId.empty()) v["version_id"] = r.versionId;
  v["bytes"] = r.bytes;
  return v;
}

namespace {
// The values double as indices into CheckReport::steps, which checkAccess fills in this same
// order.
enum Step { kSafety, kWrite, kMetadata, kRead, kCleanup };

void mark(CheckReport& r, Step s, const std::optional<Error>& err, const std::string& okDetail) {
  // An error wins over okDetail; with no error the step is OK and carries okDetail, which may be
  // empty.
  r.steps[s].status = err ? "FAILED" : "OK";
  r.steps[s].detail = err ? err->message() : okDetail;
}

std::optional<Error> joined(const std::vector<Error>& errs) {
  if (errs.empty()) return std::nullopt;
  // A single error is returned as it is, so it is not wrapped by join.
  if (errs.size() == 1) return errs.front();
  return Error::join(errs);
}
}  // namespace

CheckResult checkAccess(const Context& ctx, Store& store, const std::string& key,
                        const std::string& path) {
  CheckResult out;
  CheckReport& r = out.report;
  for (const char* n : {"Safety", "Write", "Metadata", "Read", "Cleanup"}) r.steps.push_back({n});
  auto local = hashFile(ctx, path);
  // If the local file cannot be hashed, every step stays SKIPPED and no request is made.
  if (!local) {
    out.error = local.error();
    return out;
  }
  r.bytes = local->bytes;

  if (auto* c = dynamic_cast<TemporaryWriteChecker*>(&store)) {
    auto st = c->checkTemporaryWrites(ctx);
    if (!st) {
      mark(r, kSafety, st.error(), "");
      out.error = st.error();
      return out;
    }
    mark(r, kSafety, std::nullopt, "temporary objects are not subject to default retention");
  } else {
    // Without the capability, Safety stays SKIPPED but its detail says why, and the check goes on.
    r.steps[kSafety].detail = "retention metadata is unavailable";
  }

  auto probe = store.head(ctx, key, "");
  // HEAD without a version: an existing object stops the check before any write, so nothing is
  // ever replaced.
  if (probe) {
    Error e("cloud: test key already exists; refusing to replace it");
    mark(r, kWrite, e, "");
    out.error = e;
    return out;
  }
  // Any HEAD failure other than not-found is charged to Metadata, because the key's state is
  // unknown.
  if (!probe.error().is(ErrObjectNotFound)) {
    mark(r, kMetadata, probe.error(), "");
    out.error = probe.error();
    return out;
  }

  std::vector<Error> errs;
  auto* creator = dynamic_cast<Creator*>(&store);
  // putNew is used when the store can create an object without replacing one; otherwise the check
  // falls back to a plain put.
  auto wrote = creator ? creator->putNew(ctx, key, path, "STANDARD")
                       : store.put(ctx, key, path, "STANDARD");
  mark(r, kWrite, wrote ? std::nullopt : std::optional<Error>(wrote.error()),
       "temporary object uploaded");
  Object written;
  bool armed = false;
  if (wrote) {
    written = *wrote;
  } else if (const Object* w = writtenObject(wrote.error()); w && !w->key.empty()) {
    written = *w;
  }
  if (!written.key.empty()) {
    armed = true;
    r.temporaryKey = key;
    r.versionId = written.version;
  }
  if (!wrote) errs.push_back(wrote.error());

  // Metadata and Read are tried only after a successful write; otherwise they stay SKIPPED.
  if (wrote) {
    auto meta = [&]() -> Status {
      Object h = TRY(store.head(ctx, key, written.version));
      // Size, ETag and version must all match what the upload reported.
      if (h.size != local->bytes || h.etag != written.etag || h.version != written.version)
        return base::fail("cloud: test object metadata differs");
      return base::ok();
    }();
    mark(r, kMetadata, meta ? std::nullopt : std::optional<Error>(meta.error()),
         "uploaded object metadata verified");
    if (!meta) errs.push_back(meta.error());

    auto read = [&]() -> Status {
      Download d = TRY(store.get(ctx, key, written.version));
      base::Sha256 h;
      std::vector<unsigned char> buf(base::kCopyBufferSize);
      // Reading stops one byte past the local size, so a longer object shows up as a size mismatch
      // without reading all of it. For 10 local bytes the limit is 11, and an 11-byte body gives
      // total 11, which differs from 10.
      std::int64_t total = 0, limit = local->bytes + 1;
      Status st = base::ok();
      while (total < limit) {
        std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(buf.size(), limit - total));
        auto n = d.body->read(std::span<unsigned char>(buf.data(), want));
        if (!n) {
          st = base::fail(n.error());
          break;
        }
        if (*n == 0) break;
        h.update(std::span<const unsigned char>(buf.data(), *n));
        total += static_cast<std::int64_t>(*n);
      }
      (void)d.body->close();
      TRY(st);
      if (d.object.etag != written.etag || d.object.version != written.version ||
          total != local->bytes || h.finishHex() != local->hex)
        return base::fail("cloud: check round-trip verification failed");
      return base::ok();
    }();
    mark(r, kRead, read ? std::nullopt : std::optional<Error>(read.error()),
         "downloaded bytes match the uploaded bytes");
    if (!read) errs.push_back(read.error());
  }

  if (armed) {
    // Runs even when the command is being cancelled, on its own clock.
    Context cctx = ctx.withoutCancel().withTimeout(std::chrono::seconds(30));
    auto cleanup = [&]() -> Status {
      // With no version to target, the current object must still match what was written before a
      // delete by key, so a replacement made by someone else is not removed.
      if (written.version.empty()) {
        Object cur = TRY(store.head(cctx, key, ""));
        if (cur.etag != written.etag || cur.size != local->bytes)
          return base::fail("cloud: temporary object changed; refusing to delete it");
      }
      // Deleting the written version is preferred; a plain delete by key is the fallback.
      if (auto* vd = dynamic_cast<VersionDeleter*>(&store)) return vd->deleteVersion(cctx, key, written.version);
      if (auto* d = dynamic_cast<Deleter*>(&store)) return d->remove(cctx, key);
      return base::fail("cloud: remote cannot delete owned temporary objects");
    }();
    mark(r, kCleanup, cleanup ? std::nullopt : std::optional<Error>(cleanup.error()),
         "owned temporary object removed");
    // The cleanup error names the key and version so the leftover object can be found.
    if (!cleanup)
      errs.push_back(Errorf("cloud: test object remains at %s (version %s): %w", key,
                            written.version, cleanup.error()));
  }
  // Errors are joined in step order: write, metadata, read, cleanup.
  out.error = joined(errs);
  return out;
}

}  // namespace kelmor::cloud
