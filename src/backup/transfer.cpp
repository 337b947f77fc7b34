// Single-object transfers behind the upload and download commands, and the storage-class
// rule they share with runs.

#include <unistd.h>

#include <algorithm>
#include <thread>

#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "logger/progress.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;

namespace {

// Membership is by exact, case-sensitive string match.
const std::vector<std::string> kClasses = {
    "STANDARD",    "GLACIER",      "GLACIER_IR",         "ONEZONE_IA",
    "STANDARD_IA", "DEEP_ARCHIVE", "REDUCED_REDUNDANCY", "INTELLIGENT_TIERING"};

}  // namespace

Status validStorageClass(const std::string& storageClass) {
  if (std::find(kClasses.begin(), kClasses.end(), storageClass) == kClasses.end())
    return fail(Errorf("backup: unsupported AWS storage class %q", storageClass));
  return base::ok();
}

// STANDARD is always accepted. Any other class needs at least one destination with storage
// classes: an open store whose provider has them, or, when no store is open, a registry record
// whose kind has them. A registry lookup error counts as no support. For example, destinations
// ["a","b"], where "a" is open without classes and "b" is unopened but registered with classes,
// pass.
Status Service::checkClass(const Context& ctx, const std::vector<std::string>& destinations,
                           const std::string& storageClass) const {
  TRY(validStorageClass(storageClass));
  if (storageClass == "STANDARD") return base::ok();
  for (const auto& id : destinations) {
    if (cloud::Store* s = store(id); s && s->provider().capabilities.storageClasses)
      return base::ok();
    if (Registry && !store(id)) {
      auto r = Registry->Remote(ctx, id);
      if (r && cloud::capabilitiesOf(r->Kind).storageClasses) return base::ok();
    }
  }
  return fail("backup: storage class requires a destination with storage classes");
}

Status Service::Upload(const Context& ctx, const std::vector<std::string>& to,
                       const std::string& key, bool force, const std::string& file,
                       const std::string& storageClass) const {
  if (to.empty()) return fail("backup: --to is required");
  TRY(checkClass(ctx, to, storageClass));
  // Every remote is checked before anything is written, so a refusal writes nothing.
  for (const auto& id : to) {
    cloud::Store* s = store(id);
    if (!s) return fail(remoteError(ctx, id, Error("backup: remote unavailable")));
    if (force) continue;
    // A successful head means the key already exists. Only ErrObjectNotFound lets the upload go
    // ahead, and any other error stops it.
    auto existing = s->head(ctx, key, "");
    if (existing)
      return fail(
          remoteError(ctx, id, Error("backup: remote key exists; use --force for replacement")));
    if (!existing.error().is(cloud::ErrObjectNotFound))
      return fail(remoteError(ctx, id, existing.error()));
  }
  // Each thread writes only its own slot, so no lock is needed.
  std::vector<std::optional<Error>> errors(to.size());
  {
    // The jthreads join when this block ends. That keeps the by-reference captures valid and makes
    // errors complete before it is read.
    std::vector<std::jthread> tasks;
    tasks.reserve(to.size());
    for (std::size_t i = 0; i < to.size(); ++i) {
      tasks.emplace_back([&, i] {
        cloud::Store* s = store(to[i]);
        // Without force the write goes through cloud::create rather than put.
        auto written = force ? s->put(ctx, key, file, storageClass)
                             : cloud::create(ctx, *s, key, file, storageClass);
        if (!written)
          errors[i] = remoteError(ctx, to[i], Errorf("backup: upload: %w", written.error()));
      });
    }
  }
  std::vector<Error> failed;
  for (auto& e : errors)
    if (e) failed.push_back(*e);
  if (failed.empty()) return base::ok();
  // A single failure is returned as it is, and several are joined into one error.
  if (failed.size() == 1) return fail(failed.front());
  return fail(Error::join(failed));
}

namespace internal {

// Streams the body through progress counting and cancellation checks into a temporary file beside
// the output, hashing and counting bytes as it goes. The temporary file is removed on every exit,
// and removal errors are ignored. It is synced and closed before the size and optional hash are
// checked. The output appears only through Publish after both match. For example, an expected size
// of 10 with 9 bytes read fails with the mismatch message.
Status fetchVerified(const Context& ctx, cloud::Download& download, const std::string& output,
                     const std::string& label, std::int64_t size,
                     std::optional<std::string_view> hash, std::string_view mismatch) {
  auto [tmp, fd] = TRY(makeTempFile(fsutil::dirName(output), std::string(kTempPrefix)));
  struct Cleanup {
    std::string path;
    ~Cleanup() { (void)removeFile(path); }
  } cleanup{tmp};

  auto meter = logger::StartWorkerProgress(ctx, label, size, 1);
  logger::ProgressReader counted(*download.body, meter);
  fsutil::ContextReader reader(ctx, counted);
  base::Sha256 digest;
  std::vector<unsigned char> buf(base::kCopyBufferSize);
  std::int64_t total = 0;
  base::FdWriter writer(fd.get());
  auto copy = [&]() -> Status {
    for (;;) {
      std::size_t n = TRY(reader.read(buf));
      if (n == 0) return base::ok();
      std::span<const unsigned char> chunk(buf.data(), n);
      digest.update(chunk);
      total += static_cast<std::int64_t>(n);
      TRY(writer.write(chunk));
    }
  };
  Status copied = copy();
  // The meter finishes on success and stops on failure.
  copied ? meter.Finish() : meter.Stop();
  // The body is closed even after a copy failure. The copy error is reported before any close
  // error.
  Status closed = download.body->close();
  TRY(std::move(copied));
  TRY(std::move(closed));
  if (::fsync(fd.get()) != 0) return fail(fsutil::pathError("sync", tmp, errno));
  TRY(fd.close());
  // A body that differs from what was recorded is never published.
  if (total != size || (hash && digest.finishHex() != *hash))
    return fail(std::string(mismatch));
  return fsutil::Publish(tmp, output);
}

}  // namespace internal

Result<cloud::Object> Service::Download(const Context& ctx, const std::vector<std::string>& from,
                                        const std::string& key, const std::string& version,
                                        const std::string& output) const {
  if (from.empty()) return fail("backup: --from is required");
  // Lstat is used, so any existing entry, including a dangling symlink, refuses the download, as
  // does any stat error other than not-exist.
  if (auto info = fsutil::Lstat(output); info || !fsutil::isNotExist(info.error()))
    return fail("backup: output exists");
  std::optional<Error> last;
  // Remotes are tried in order and the first verified download wins. Every failed attempt sets
  // last, so it is always set when a non-empty list runs out.
  for (const auto& id : from) {
    cloud::Store* s = store(id);
    if (!s) {
      last = remoteError(ctx, id, Error("backup: remote unavailable"));
      continue;
    }
    auto download = s->get(ctx, key, version);
    if (!download) {
      last = remoteError(ctx, id, download.error());
      continue;
    }
    const cloud::Object& o = download->object;
    std::optional<std::string_view> hash;
    // An empty hash from the store means only the size is verified.
    if (!o.hash.empty()) hash = o.hash;
    if (auto st = internal::fetchVerified(ctx, *download, output, "Downloading", o.size, hash,
                                          "backup: downloaded object checksum mismatch");
        !st) {
      last = remoteError(ctx, id, st.error());
      // An interrupted command stops here instead of asking the next remote.
      if (ctx.cancelled()) break;
      continue;
    }
    return download->object;
  }
  return fail(*last);
}

}  // namespace kelmor::backup
