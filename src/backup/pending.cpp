/*
 * Keeps the pending catalog, pending.db in the set directory, that holds one unfinished operation,
 * and moves its run request in and out of JSON. stageOperation and createPending make pending.db
 * as a vacuumed copy of the main catalog and record the operation name in its meta entries; the
 * work then writes into that copy. finishPending vacuums it into a completed copy, clears the
 * operation entries there, renames the copy over catalog.db and deletes pending.db. Abandon
 * renames pending.db aside instead, and discardPending deletes it. Whether work is pending depends
 * only on whether pending.db exists.
 */
#include "backup/pending.hpp"

#include <algorithm>

#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "cloud/store.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "model/codec.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;
namespace json = base::json;

// Fields at their defaults (chunked false, spool_max 0, auto_cleanup false) are left out, and an
// empty To is written as null; decodeRunRequest reads missing or null keys as those same defaults,
// so the request round-trips. For example, SpoolMax 0 writes no key and decodes back to 0.
json::Value toJson(const RunRequest& r) {
  json::Value v = json::Value::object();
  v["to"] = r.To.empty() ? json::Value(nullptr) : json::Value(r.To);
  v["incremental"] = r.Incremental;
  if (r.Chunked) v["chunked"] = true;
  if (r.SpoolMax != 0) v["spool_max"] = r.SpoolMax;
  if (r.AutoCleanup) v["auto_cleanup"] = true;
  v["Compression"] = r.Compression;
  v["Class"] = r.Class;
  v["Mode"] = r.Mode;
  v["Prefix"] = r.Prefix;
  v["Level"] = r.Level;
  return v;
}

// Only the keys toJson writes are read, with the same mixed spelling ("spool_max" but
// "Compression"); any other key is ignored. Each field may be missing or null and then keeps its
// default, but a value of the wrong type fails the whole request and names the key.
Result<RunRequest> decodeRunRequest(std::string_view text) {
  auto invalid = [](const std::string& why) {
    return fail(Errorf("backup: invalid pending run request: %s", why));
  };
  auto parsed = json::parse(text);
  // A parse failure is wrapped with %w, so callers can still match the underlying JSON error.
  if (!parsed) return fail(Errorf("backup: invalid pending run request: %w", parsed.error()));
  const json::Value& v = *parsed;
  if (!v.is_object()) return invalid("not an object");
  RunRequest r;
  auto text_ = [&](const char* key, std::string& out) -> Status {
    const json::Value* f = json::find(v, key);
    if (!f || f->is_null()) return base::ok();
    if (!f->is_string()) return invalid(std::string(key) + " is not a string");
    out = f->get<std::string>();
    return base::ok();
  };
  auto flag = [&](const char* key, bool& out) -> Status {
    const json::Value* f = json::find(v, key);
    if (!f || f->is_null()) return base::ok();
    if (!f->is_boolean()) return invalid(std::string(key) + " is not a boolean");
    out = f->get<bool>();
    return base::ok();
  };
  auto number = [&](const char* key, std::int64_t& out) -> Status {
    const json::Value* f = json::find(v, key);
    if (!f || f->is_null()) return base::ok();
    if (!f->is_number_integer()) return invalid(std::string(key) + " is not an integer");
    out = f->get<std::int64_t>();
    return base::ok();
  };
  // Every element must be a text; a single non-text element rejects the request rather than being
  // skipped.
  if (const json::Value* to = json::find(v, "to"); to && !to->is_null()) {
    if (!to->is_array()) return invalid("to is not a list");
    for (const auto& e : *to) {
      if (!e.is_string()) return invalid("to is not a list of texts");
      r.To.push_back(e.get<std::string>());
    }
  }
  TRY(flag("incremental", r.Incremental));
  TRY(flag("chunked", r.Chunked));
  TRY(number("spool_max", r.SpoolMax));
  TRY(flag("auto_cleanup", r.AutoCleanup));
  TRY(text_("Compression", r.Compression));
  TRY(text_("Class", r.Class));
  TRY(text_("Mode", r.Mode));
  TRY(text_("Prefix", r.Prefix));
  TRY(number("Level", r.Level));
  return r;
}

// Writes the operation name first, then the request, snapshot and wrapper, one SetMeta call each;
// the first failure stops the sequence.
Status writePendingRun(const Context& ctx, repository::Cataloger& pending, const PendingRun& run) {
  TRY(pending.SetMeta(ctx, kMetaOperation, kOperationRun));
  TRY(pending.SetMeta(ctx, kMetaRequest, json::dump(toJson(run.Request))));
  TRY(pending.SetMeta(ctx, kMetaPendingSnapshot, run.Snapshot));
  return pending.SetMeta(ctx, kMetaArchiveWrapper, run.Wrapper);
}

// Fails when any of the three entries cannot be read or the stored request does not decode; the
// operation entry itself is not checked here.
Result<PendingRun> readPendingRun(const Context& ctx, repository::Cataloger& pending) {
  PendingRun run;
  run.Request = TRY(decodeRunRequest(TRY(pending.GetMeta(ctx, kMetaRequest))));
  run.Snapshot = TRY(pending.GetMeta(ctx, kMetaPendingSnapshot));
  run.Wrapper = TRY(pending.GetMeta(ctx, kMetaArchiveWrapper));
  return run;
}

Status saveRunRequest(const Context& ctx, repository::Cataloger& pending,
                      const RunRequest& request) {
  return pending.SetMeta(ctx, kMetaRequest, json::dump(toJson(request)));
}

// Entries are set to the empty text rather than removed; callers compare the operation entry
// against the operation names, and the empty text matches none of them. The request,
// pending_snapshot and archive_wrapper entries are left untouched.
Status clearOperation(const Context& ctx, repository::Cataloger& catalog) {
  for (const char* key : {kMetaOperation, kMetaMoveTo, kMetaMoveSet, kMetaMoveRetrieval,
                          kMetaMoveMetadataReady, kMetaClassSnapshot, kMetaClassTarget})
    TRY(catalog.SetMeta(ctx, key, ""));
  return base::ok();
}

namespace {

using CatalogPtr = std::unique_ptr<repository::Cataloger>;

// Runs fn with the catalog and closes it in every case; the first error wins.
template <class F>
auto withClosed(CatalogPtr catalog, F&& fn) -> decltype(fn(*catalog)) {
  // fn runs first and Close always follows, even when fn failed. When both fail, fn's error is
  // returned and the close error is dropped.
  auto result = fn(*catalog);
  auto closed = catalog->Close();
  if (!result) return result;
  if (!closed) return fail(closed.error());
  return result;
}

}  // namespace

// Only the file's existence is checked; its contents are never opened here.
bool Service::Pending() const { return internal::exists(path(kPendingFile)); }

Result<CatalogPtr> Service::openPending(const Context& ctx) {
  // Opening a missing file would create an empty catalog and fake a pending operation.
  if (!Pending()) return fail("backup: no pending work");
  return repository::NewCatalogRepository(ctx, path(kPendingFile));
}

// Returns the catalog still open only when its operation is a run. Otherwise it is closed, and the
// result is either the error from reading the entry or ErrOperationPending naming the other
// operation.
Result<CatalogPtr> Service::openPendingRun(const Context& ctx) {
  CatalogPtr pending = TRY(openPending(ctx));
  auto operation = pending->GetMeta(ctx, kMetaOperation);
  if (operation && *operation == kOperationRun) return pending;
  (void)pending->Close();
  if (!operation) return fail(operation.error());
  return fail(
      Errorf("%w: %s; retry that operation or catalog abandon", ErrOperationPending, *operation));
}

// Refuses when pending.db already exists. Vacuum writes a compact copy of the main catalog to that
// path; if the copy then fails to open, it is removed so that Pending() does not report an
// operation that was never staged.
Result<CatalogPtr> Service::createPending(const Context& ctx, repository::Cataloger& catalog) {
  if (Pending()) return fail(Errorf("%w: another operation is pending", ErrOperationPending));
  const std::string file = path(kPendingFile);
  TRY(catalog.Vacuum(ctx, file));
  auto pending = repository::NewCatalogRepository(ctx, file);
  if (!pending) {
    (void)internal::removeFile(file);
    return fail(pending.error());
  }
  return pending;
}

// A null catalog is allowed. The close error is returned only when removing pending.db succeeds,
// and failure to remove its journal is ignored.
Status Service::discardPending(const Context& ctx, CatalogPtr pending) {
  (void)ctx;
  auto closed = pending ? pending->Close() : base::ok();
  TRY(internal::removeFile(path(kPendingFile)));
  (void)internal::removeFile(path(kPendingFile) + "-journal");
  return closed;
}

// Staging the same operation twice reopens the existing pending catalog instead of failing, so an
// interrupted command can be repeated. A different pending operation, or an error reading its
// name, closes the catalog and fails.
Result<CatalogPtr> Service::stageOperation(const Context& ctx, const std::string& operation) {
  if (Pending()) {
    CatalogPtr pending = TRY(openPending(ctx));
    auto current = pending->GetMeta(ctx, kMetaOperation);
    if (current && *current == operation) return pending;
    (void)pending->Close();
    if (!current) return fail(current.error());
    return fail(Errorf("%w: another operation is pending", ErrOperationPending));
  }
  CatalogPtr catalog = TRY(Catalog(ctx));
  // withClosed closes the main catalog whether or not the copy succeeds, so the catalog is never
  // left open after this step.
  CatalogPtr pending = TRY(withClosed(
      std::move(catalog), [&](repository::Cataloger& c) { return createPending(ctx, c); }));
  auto mark = [&]() -> Status {
    // The copy carries the main catalog's meta entries, so the operation entries are cleared
    // before the new operation name is set.
    TRY(clearOperation(ctx, *pending));
    return pending->SetMeta(ctx, kMetaOperation, operation);
  };
  if (auto st = mark(); !st) {
    (void)pending->Close();
    return fail(st.error());
  }
  return pending;
}

Status Service::finishPending(const Context& ctx, CatalogPtr pending) {
  // Each call gets a fresh name from newID, so a leftover copy from an earlier attempt cannot
  // collide with this one.
  const std::string copy = path(completedCatalogName(newID()));
  // The guard removes the copy and its journal on every exit. After a successful rename the copy
  // path no longer exists, and the ignored removal does nothing.
  struct RemoveCopy {
    std::string file;
    ~RemoveCopy() {
      (void)internal::removeFile(file);
      (void)internal::removeFile(file + "-journal");
    }
  } removeCopy{copy};

  // When the vacuum fails, pending.db stays on disk, so the operation can still be finished or
  // abandoned later.
  if (auto st = pending->Vacuum(ctx, copy); !st) {
    (void)pending->Close();
    return st;
  }
  // The operation entries are cleared in the copy, not in pending.db, so the catalog that takes
  // over catalog.db carries no pending operation.
  auto cleared = [&]() -> Status {
    CatalogPtr finished = TRY(repository::NewCatalogRepository(ctx, copy));
    return withClosed(std::move(finished),
                      [&](repository::Cataloger& c) { return clearOperation(ctx, c); });
  }();
  // pending.db is closed whatever happened to the copy. The error from clearing is reported before
  // the close error.
  auto closed = pending->Close();
  TRY(std::move(cleared));
  TRY(std::move(closed));

  const std::string catalog = path(kCatalogFile);
  // A hot journal left by a crash belongs to the old catalog; let SQLite roll it back
  // there, so it is never applied to the new file that takes the name.
  if (internal::exists(catalog + "-journal")) {
    CatalogPtr old = TRY(repository::NewCatalogRepository(ctx, catalog));
    TRY(old->Close());
  }
  // The new catalog takes its name only after it is complete and cleared. The directory is synced
  // before pending.db is removed, so a crash in between leaves pending.db still present rather
  // than losing it before the rename is durable.
  TRY(internal::renamePath(copy, catalog));
  TRY(fsutil::syncDir(Directory));
  TRY(internal::removeFile(path(kPendingFile)));
  return base::ok();
}

// Returns the remotes needed to finish the pending operation, without duplicates, in first-seen
// order, with empty names skipped. For a run, these are the snapshot's destinations that have no
// completed location. For a move, they are the set's destinations plus move_to. For a
// storage-class change, they are the remotes whose kind supports storage classes. The catalog
// remote is added in every case unless it is "local".
Result<std::vector<std::string>> Service::RequiredRemotes(const Context& ctx) {
  CatalogPtr pending = TRY(openPending(ctx));
  auto remotes = withClosed(
      std::move(pending), [&](repository::Cataloger& p) -> Result<std::vector<std::string>> {
        std::vector<std::string> out;
        auto add = [&](const std::string& id) {
          if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
        };
        std::string operation = TRY(p.GetMeta(ctx, kMetaOperation));
        if (operation == kOperationRun) {
          std::string id = TRY(p.GetMeta(ctx, kMetaPendingSnapshot));
          model::Snapshot snap = TRY(p.Snapshot(ctx, id));
          auto locations = TRY(p.Locations(ctx, id));
          // Destinations is a comma list. For example, "a,,b" gives "a", an empty name that add
          // skips, and then "b". With a completed location only for "a", the result is just "b".
          std::string_view rest = snap.Destinations;
          while (!rest.empty()) {
            auto comma = rest.find(',');
            std::string dest(rest.substr(0, comma));
            rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
            bool done = std::any_of(locations.begin(), locations.end(), [&](const auto& l) {
              return l.Provider == dest && l.Status == model::StatusCompleted;
            });
            if (!done) add(dest);
          }
        } else if (operation == kOperationMove) {
          for (const auto& id : Set.To) add(id);
          add(TRY(p.GetMeta(ctx, kMetaMoveTo)));
        } else if (operation == kOperationStorageClass) {
          // The remotes with storage classes that hold a copy of the snapshot being changed.
          std::string id = TRY(p.GetMeta(ctx, kMetaClassSnapshot));
          auto locations = TRY(p.Locations(ctx, id));
          for (const auto& l : locations) {
            // Without a registry, no storage-class remotes are added. A provider the registry
            // cannot resolve is skipped silently.
            if (!Registry) break;
            auto remote = Registry->Remote(ctx, l.Provider);
            if (remote && cloud::capabilitiesOf(remote->Kind).storageClasses) add(l.Provider);
          }
        }
        if (Set.CatalogTo != "local") add(Set.CatalogTo);
        return out;
      });
  return remotes;
}

// Turns auto-cleanup off in the stored request, so a resumed run sees the changed request. It is
// refused for any operation other than a run, and for chunked runs.
Status Service::RetainPendingArchive(const Context& ctx) {
  CatalogPtr pending = TRY(openPending(ctx));
  return withClosed(std::move(pending), [&](repository::Cataloger& p) -> Status {
    if (TRY(p.GetMeta(ctx, kMetaOperation)) != kOperationRun)
      return fail("backup: --keep-archive requires a pending run");
    RunRequest request = TRY(decodeRunRequest(TRY(p.GetMeta(ctx, kMetaRequest))));
    if (request.Chunked) return fail("backup: --keep-archive is unavailable for chunked runs");
    request.AutoCleanup = false;
    return saveRunRequest(ctx, p, request);
  });
}

// Points the pending snapshot at an archive at another path. The file is accepted only when its
// SHA hex and byte count both equal the snapshot's Hash and Size. A path that cannot be made
// absolute gets the same mismatch message.
Status Service::Relocate(const Context& ctx, const std::string& file) {
  CatalogPtr pending = TRY(openPending(ctx));
  return withClosed(std::move(pending), [&](repository::Cataloger& p) -> Status {
    PendingRun run = TRY(readPendingRun(ctx, p));
    model::Snapshot snap = TRY(p.Snapshot(ctx, run.Snapshot));
    if (snap.chunked() || run.Request.Chunked)
      return fail("backup: chunked runs cannot relocate a complete archive");
    auto absolute = fsutil::absolutePath(file);
    if (!absolute) return fail("backup: relocated archive checksum mismatch");
    auto digest = cloud::hashFile(ctx, *absolute);
    if (!digest || digest->hex != snap.Hash || digest->bytes != snap.Size)
      return fail("backup: relocated archive checksum mismatch");
    snap.File = *absolute;
    // ReadyFile is cleared and auto-cleanup switched off, as in RetainPendingArchive, before the
    // snapshot row is written back.
    snap.ReadyFile.clear();
    run.Request.AutoCleanup = false;
    TRY(saveRunRequest(ctx, p, run.Request));
    return p.PutSnapshot(ctx, snap);
  });
}

// Before closing pending.db, this works out whether the operation is a chunked run and, if so,
// where its chunk spool is. The pending snapshot identifier must parse as a UUID before it becomes
// part of that spool path.
Status Service::Abandon(const Context& ctx) {
  if (!Pending()) return fail("backup: no pending work");
  CatalogPtr pending = TRY(openPending(ctx));
  std::string spool;
  auto noted = [&]() -> Status {
    if (TRY(pending->GetMeta(ctx, kMetaOperation)) != kOperationRun) return base::ok();
    std::string request = TRY(pending->GetMeta(ctx, kMetaRequest));
    if (request.empty() || !TRY(decodeRunRequest(request)).Chunked) return base::ok();
    std::string id = TRY(pending->GetMeta(ctx, kMetaPendingSnapshot));
    if (!base::Uuid::parse(id)) return fail("backup: invalid pending snapshot identity");
    spool = path(chunkSpoolName(id));
    return base::ok();
  }();
  // The catalog is closed before the rename in every case. An error from the inspection is
  // reported before a close error.
  auto closed = pending->Close();
  TRY(std::move(noted));
  TRY(std::move(closed));
  // The catalog is kept under an abandoned-<stamp>.db name rather than deleted. The spool is
  // removed only after that rename succeeds.
  TRY(internal::renamePath(path(kPendingFile), path(abandonedCatalogName(newID()))));
  if (!spool.empty()) TRY(fsutil::RemoveAll(spool));
  return base::ok();
}

// The operation name is read and the catalog closed before resumeRun is called. Only runs can be
// resumed. The other known operations get an explicit "not available" error, and an empty or
// unrecognised name is reported as unknown.
Status Service::Retry(const Context& ctx) {
  CatalogPtr pending = TRY(openPending(ctx));
  std::string operation = TRY(withClosed(std::move(pending), [&](repository::Cataloger& p) {
    return p.GetMeta(ctx, kMetaOperation);
  }));
  if (operation == kOperationRun) {
    TRY(resumeRun(ctx, RunOptions{}));
    return base::ok();
  }
  if (operation == kOperationPush || operation == kOperationMove ||
      operation == kOperationStorageClass)
    return fail(
        Errorf("backup: finishing a pending %s is not available in this build yet", operation));
  return fail("backup: unknown pending operation");
}

}  // namespace kelmor::backup
