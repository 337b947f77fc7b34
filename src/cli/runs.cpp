/*
 * Runs the run and retry commands for one backup set, each scoped through SetScope. runBackup
 * checks whether the set has pending work and rejects chunked mode combined with kept archives,
 * --output or memory mode. It then opens the remotes it needs, fills RunOptions from the command
 * line and passes them to Service::Run. retryPending either finishes a pending run or repairs
 * registry copies, and fails when neither applies.
 */
#include "cli/runs.hpp"

#include "backup/service.hpp"
#include "base/format.hpp"
#include "cli/app.hpp"
#include "cli/services.hpp"
#include "cli/sets.hpp"
#include "fsutil/file_info.hpp"
#include "model/codec.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Status;

namespace {

// Opens the stores of the given remotes plus the catalog remote, and reads the catalog
// passphrase when the catalog needs one.
Status openRemotes(Runtime& rt, const std::vector<std::string>& ids) {
  // The order is fixed: open the stores, sync them, then load the catalog secret.
  TRY(stores(rt, ids));
  TRY(syncStores(rt));
  return catalogSecretFor(rt, rt.service->Set.CatalogTo, true);
}

}  // namespace

Status runBackup(Runtime& rt, const std::vector<std::string>& args) {
  SetScope scope{rt, TRY(requireSet(rt, args))};
  backup::Service& svc = *rt.service;
  const bool pending = svc.Pending();

  // An explicit --chunked, whether true or false, wins over the set's stored setting.
  const bool chunked = rt.env.given("chunked") ? rt.env.chunked : svc.Set.Chunked;
  if (chunked && (rt.env.keepArchive || !rt.env.output.empty() || rt.env.archiveMode == "memory"))
    return fail("cli: --chunked cannot use --keep-archive, --output or memory archive mode");
  // A spool limit is only demanded when the run is chunked or is resuming pending work.
  const std::int64_t spool = TRY(spoolOption(rt, chunked || pending));

  std::vector<std::string> to = TRY(remoteIDs(rt, rt.env.to.names()));
  std::vector<std::string> open = to;
  // A pending run opens the remotes the service says it needs, whatever --to says, though o.To
  // still carries --to.
  if (pending) {
    open = TRY(svc.RequiredRemotes(rt.ctx));
  } else {
    // A new run falls back to the set's own To remotes, and its roots are validated only in this
    // branch.
    if (open.empty()) open.assign(svc.Set.To.begin(), svc.Set.To.end());
    if (open.empty()) return fail("cli: --to is required at creation or run time");
    TRY(svc.ValidateRoots());
  }
  TRY(openRemotes(rt, open));

  backup::RunOptions o;
  o.To = to;
  o.Incremental = rt.env.incremental;
  o.Full = rt.env.full;
  o.KeepArchive = rt.env.keepArchive;
  // Chunked is left unset unless given, so Run applies the set's own setting.
  if (rt.env.given("chunked")) o.Chunked = rt.env.chunked;
  o.SpoolMax = spool;
  if (!rt.env.output.empty()) o.Output = TRY(absolutePath(rt.env.output));
  o.Compression = rt.env.compression;
  o.Class = rt.env.storageClass;
  o.Mode = rt.env.archiveMode;
  o.Prefix = rt.env.prefix;
  o.Level = rt.env.compressionLevel;
  // The confirm callback answers yes automatically when --assume-yes was given.
  o.Confirm = [&rt](const base::Context&, const std::string& question) {
    return confirm(rt, question, rt.env.assumeYes);
  };
  // A passphrase is asked for only when a new archive is needed; otherwise the run resumes and
  // just reports activity.
  if (TRY(svc.NeedsArchive(rt.ctx))) {
    o.Password = TRY(password(rt, rt.env.passphraseFile, "Archive passphrase", true));
  } else {
    TRY(rt.activity("Resuming previous run..."));
  }

  model::Snapshot snap = TRY(svc.Run(rt.ctx, std::move(o)));
  // An empty snapshot ID means Run found nothing to back up.
  if (snap.ID.empty())
    return rt.emit("no_changes", operationResult("run", "COMPLETED", svc.Set.ID, "", ""),
                   Errorf("No changes in %q; no snapshot created.", svc.Set.Name).message());
  std::string text = Errorf("Created snapshot %s of %q.", snap.ID, svc.Set.Name).message();
  // The archive is mentioned only if its file still exists on disk.
  if (auto info = fsutil::Lstat(snap.File); info)
    text += Errorf(" Archive kept at %q.", snap.File).message();
  return rt.emit("snapshot", model::toJson(snap), text);
}

Status retryPending(Runtime& rt, const std::vector<std::string>& args) {
  SetScope scope{rt, TRY(requireSet(rt, args))};
  backup::Service& svc = *rt.service;
  if (svc.Pending()) {
    // The archive is retained before the remotes are opened and the run is retried.
    if (rt.env.keepArchive) TRY(svc.RetainPendingArchive(rt.ctx));
    TRY(openRemotes(rt, TRY(svc.RequiredRemotes(rt.ctx))));
    if (!rt.env.archive.empty()) TRY(svc.Relocate(rt.ctx, TRY(absolutePath(rt.env.archive))));
    TRY(svc.Retry(rt.ctx));
    return rt.result(Errorf("Pending work completed for %q.", svc.Set.Name).message());
  }
  // With no pending run, a directory repair is the only other work retry can do.
  if (TRY(svc.DirectoryRepairPending(rt.ctx))) {
    TRY(svc.RepairRegistryCopies(rt.ctx));
    return rt.result(Errorf("Registry copies repaired for %q.", svc.Set.Name).message());
  }
  return fail("cli: no pending operation");
}

}  // namespace kelmor::cli
