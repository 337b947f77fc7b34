// The second half of a run, shared with its resumption: verified uploads to every
// destination still missing a copy, the commit, the new catalog, and the local archive's
// removal. Also the resumption of a pending run.

#include <fcntl.h>

#include <mutex>
#include <optional>
#include <thread>

#include "archive/names.hpp"
#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/run_internal.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "base/io.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "logger/logger.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;
using CatalogPtr = std::unique_ptr<repository::Cataloger>;

namespace {

// SHA-256 and size of the local archive; a title shows a meter.
Result<cloud::Digest> hashArchive(const Context& ctx, const std::string& path,
                                  const std::string& title) {
  // Without a title the file is hashed directly; with one it is read through a descriptor so
  // hashReader can show progress against the file's size.
  if (title.empty()) return cloud::hashFile(ctx, path);
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return fail(fsutil::pathError("open", path, errno));
  base::Fd fd(raw);
  auto info = TRY(fsutil::Fstat(fd.get(), path));
  base::FdReader reader(fd.get(), ctx);
  return cloud::hashReader(ctx, reader, info.size, title);
}

bool sameArchive(const Result<cloud::Digest>& digest, const model::Snapshot& snap) {
  // A failed hash counts as a mismatch; both the hex digest and the byte count must equal the
  // snapshot's.
  return digest && digest->hex == snap.Hash && digest->bytes == snap.Size;
}

// Closes the pending catalog on every path that does not hand it on; the file stays.
struct ClosePending {
  CatalogPtr& pending;
  // Holds a reference, so once pending has been moved away it is null and no close happens.
  ~ClosePending() {
    if (pending) (void)pending->Close();
  }
};

}  // namespace

// A repeated call skips destinations that already have a completed location, so only the missing
// uploads run before the commit.
Status Service::finishRun(const Context& ctx, CatalogPtr pending, model::Snapshot snap) {
  ClosePending closer{pending};
  if (snap.chunked()) return fail("backup: chunked archives are not available in this build yet");
  PendingRun run = TRY(readPendingRun(ctx, *pending));
  // An incremental binds the set to its one destination; a resumed run may be the first
  // to get here.
  if (run.Request.Incremental && run.Request.To.size() == 1 &&
      (Set.Authority != run.Request.To.front() || Set.To.size() != 1 ||
       Set.To.front() != Set.Authority)) {
    // The set is rewritten and saved only when its authority or its To list differs from the
    // incremental's single destination.
    Set.Authority = run.Request.To.front();
    Set.To = model::List<std::string>(std::vector<std::string>{Set.Authority});
    TRY(Registry->Save(ctx, Set));
  }
  std::optional<fsutil::FileInfo> archiveInfo;
  // Taken before upload so RemoveUnchanged can compare against it later; a missing or non-regular
  // file means no cleanup happens.
  if (auto info = fsutil::Lstat(snap.File); info && info->isRegular()) archiveInfo = *info;

  // Destinations still without a verified copy; the archive must be the one recorded.
  std::vector<std::string> missing;
  auto locations = TRY(pending->Locations(ctx, snap.ID));
  for (const auto& dest : splitDestinations(snap.Destinations)) {
    bool done = std::any_of(locations.begin(), locations.end(), [&](const model::Location& l) {
      return l.Provider == dest && l.Status == model::StatusCompleted;
    });
    if (!done) missing.push_back(dest);
  }
  // The archive is rehashed only when something remains to upload.
  const bool hashed = !missing.empty();
  if (hashed) {
    if (!sameArchive(hashArchive(ctx, snap.File, "Checking archive before upload"), snap))
      return fail(
          "backup: completed encrypted archive is unavailable or changed; pending work retained");
    for (const auto& dest : missing)
      if (!store(dest)) return fail("backup: pending remote is unavailable");
  }

  // Every destination gets the same object key.
  const std::string key = archiveKey(Set.ID, snap.ID, snap.Compression);
  std::mutex recording;
  int recorded = 0;
  std::vector<std::optional<Error>> errors(missing.size());
  {
    // One thread per missing destination; the jthreads join when this block ends, before errors is
    // read.
    std::vector<std::jthread> tasks;
    tasks.reserve(missing.size());
    for (std::size_t i = 0; i < missing.size(); ++i) {
      // Each thread writes only its own errors slot; the catalog write and the counter are
      // serialized by recording.
      tasks.emplace_back([&, i] {
        const std::string& dest = missing[i];
        cloud::Store* s = store(dest);
        const std::string cls =
            s->provider().capabilities.storageClasses ? snap.InitialClass : "STANDARD";
        auto object = cloud::create(ctx, *s, key, snap.File, cls);
        if (!object) {
          errors[i] = remoteError(ctx, dest, object.error());
          return;
        }
        const base::Time at = now();
        model::Location l;
        l.Snapshot = snap.ID;
        l.Provider = dest;
        l.Key = key;
        l.Version = object->version;
        l.ETag = object->etag;
        l.InitialClass = cls;
        // The class reported by the store wins over the requested one when present.
        l.CurrentClass = l.ObservedClass =
            object->storageClass.empty() ? cls : object->storageClass;
        l.Cold = object->cold;
        l.Restore = object->restore;
        l.ArchiveStatus = object->archiveStatus;
        l.UploadedAt = object->modifiedAt ? *object->modifiedAt : at;
        l.ObservedAt = at;
        l.Verification = "sha256";
        l.Status = model::StatusCompleted;
        std::lock_guard lock(recording);
        if (auto st = pending->PutLocation(ctx, l); !st) {
          errors[i] = remoteError(ctx, dest, st.error());
          return;
        }
        // The test stop point fires after the first recorded location only, leaving a run with
        // some uploads done.
        if (++recorded == 1) faultPoint("between");
      });
    }
  }
  std::vector<Error> failed;
  for (auto& e : errors)
    if (e) failed.push_back(*e);
  // Any failure keeps the archive and pending catalog and is wrapped as ErrOperationPending, which
  // RecordResult saves as PAUSED.
  if (!failed.empty()) {
    Error joined = failed.size() == 1 ? failed.front() : Error::join(failed);
    return fail(Errorf("%w: upload failed; encrypted archive retained: %v", ErrOperationPending,
                       joined));
  }
  faultPoint("commit");

  snap.Status = model::StatusCompleted;
  // An empty stored wrapper falls back to the archive file's stem.
  const std::string wrapper =
      run.Wrapper.empty() ? archive::Stem(fsutil::baseName(snap.File)) : run.Wrapper;
  TRY(pending->Commit(ctx, snap, wrapper, true));
  TRY(finishPending(ctx, std::move(pending)));

  if (!run.Request.AutoCleanup || !archiveInfo) return base::ok();
  // When nothing was uploaded the archive was not hashed above, so it is checked now before
  // removal.
  if (!hashed && !sameArchive(hashArchive(ctx, snap.File, ""), snap)) {
    logger::Warn("Archive retained: local file changed or unavailable.");
    return base::ok();
  }
  // A failed removal only warns, since the commit has already succeeded.
  if (auto st = fsutil::RemoveUnchanged(snap.File, *archiveInfo); !st)
    logger::Warn(base::Sprintf("Archive retained: %v", st.error()));
  return base::ok();
}

// No pending catalog means a new archive is needed; a pending operation other than a run needs
// none.
Result<bool> Service::NeedsArchive(const Context& ctx) {
  if (!Pending()) return true;
  CatalogPtr pending = TRY(openPending(ctx));
  ClosePending closer{pending};
  if (TRY(pending->GetMeta(ctx, kMetaOperation)) != kOperationRun) return false;
  model::Snapshot snap = TRY(pending->Snapshot(ctx, TRY(pending->GetMeta(ctx, kMetaPendingSnapshot))));
  // Neither hash nor ready file means the archive was never completed.
  return snap.Hash.empty() && snap.ReadyFile.empty();
}

Result<model::Snapshot> Service::resumeRun(const Context& ctx, RunOptions options) {
  TRY(requireLocalCatalog(*this));
  CatalogPtr pending = TRY(openPendingRun(ctx));
  ClosePending closer{pending};
  PendingRun run = TRY(readPendingRun(ctx, *pending));
  // Options that conflict with the stored request stop the resume before anything changes.
  if (conflictsWith(options, run.Request)) return fail("backup: options conflict with pending run");
  model::Snapshot snap = TRY(pending->Snapshot(ctx, run.Snapshot));
  if (!options.Output.empty() && TRY(fsutil::absolutePath(options.Output)) != snap.File)
    return fail("backup: output conflicts with pending run");
  if (run.Request.Chunked) {
    if (options.KeepArchive || !options.Output.empty())
      return fail("backup: chunked mode cannot retain a complete local archive");
    return fail("backup: chunked archives are not available in this build yet");
  }
  // On resume --keep-archive can only turn cleanup off, and the change is saved in the pending
  // catalog.
  if (options.KeepArchive && run.Request.AutoCleanup) {
    run.Request.AutoCleanup = false;
    TRY(saveRunRequest(ctx, *pending, run.Request));
  }

  if (!snap.Hash.empty() || !snap.ReadyFile.empty()) {
    if (!snap.ReadyFile.empty()) {
      // The archive was complete but never reached its final name.
      if (sameArchive(hashArchive(ctx, snap.ReadyFile, ""), snap)) {
        TRY(fsutil::Publish(snap.ReadyFile, snap.File));
        snap.ReadyFile.clear();
        TRY(pending->PutSnapshot(ctx, snap));
      }
    }
    TRY(finishRun(ctx, std::move(pending), snap));
    snap.Status = model::StatusCompleted;
    return snap;
  }

  // The archive was never finished: set the old attempt aside and start again with the
  // same request.
  if (options.Password.empty())
    return fail("backup: interrupted archive creation requires a passphrase; repeat run");
  TRY(pending->Close());
  pending.reset();
  // The pending catalog is moved aside under a fresh name, and the same request is replayed as a
  // new run with the recorded output path.
  TRY(internal::renamePath(path(kPendingFile), path(interruptedCatalogName(newID()))));
  RunOptions again;
  again.To = run.Request.To;
  again.Incremental = run.Request.Incremental;
  again.Output = snap.File;
  again.AutoCleanup = run.Request.AutoCleanup;
  again.Compression = run.Request.Compression;
  again.Class = run.Request.Class;
  again.Mode = run.Request.Mode;
  again.Level = run.Request.Level;
  again.Prefix = run.Request.Prefix;
  again.Password = std::move(options.Password);
  again.Confirm = std::move(options.Confirm);
  return Run(ctx, std::move(again));
}

}  // namespace kelmor::backup
