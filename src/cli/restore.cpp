/*
 * Runs the restore command, which either cancels unfinished restore tasks or restores one of a
 * set's snapshots into the --into directory. restoreSet goes through these steps in order: resolve
 * the set, load the catalog secret, pick the snapshot, check the destination, and open source
 * stores only when files must be downloaded. It then prepares the restore with the retrieval
 * options and runs it, asking for archive passphrases through a callback, and finally deletes the
 * job file. Results go out through rt.emit, as a JSON event or as human text.
 */
#include "cli/restore.hpp"

#include <unistd.h>

#include <cerrno>

#include "backup/layout.hpp"
#include "backup/restore.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "cli/services.hpp"
#include "fsutil/file_info.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Result;
using base::SecretBuffer;
using base::Sprintf;
using base::Status;

namespace {

Status cancelRestore(Runtime& rt, const std::vector<std::string>& args) {
  // Cancellation selects tasks only by --into, so snapshot or retrieval-request options are
  // rejected rather than silently ignored.
  if (rt.env.given("snapshot") || rt.env.requestRetrieval)
    return fail("cli: --cancel selects restore tasks by --into, not snapshot or retrieval flags");
  SetScope scope{rt, TRY(requireSet(rt, args))};
  std::string output;
  // Without --into the output stays empty; with it, the path is made absolute before it reaches
  // CancelRestore.
  if (!rt.env.into.empty()) output = TRY(absolutePath(rt.env.into));
  const backup::RestoreCancellation c = TRY(backup::CancelRestore(rt.ctx, *rt.service, output));
  std::string text = "No unfinished restore tasks found.";
  // With Tasks 1 this reads "Cancelled 1 restore task..."; with Tasks 3 it reads "Cancelled 3
  // restore tasks...".
  if (c.Tasks > 0)
    text = Sprintf("Cancelled %d %s. Restored and downloaded files were kept.", c.Tasks,
                   c.Tasks == 1 ? "restore task" : "restore tasks");
  return rt.emit("restore_cancelled", backup::toJson(c), text);
}

// The archive passphrase of a snapshot: its --archive-passphrase-file entry, else
// --passphrase-file, else a prompt naming the snapshot. Standard input is read once.
Result<SecretBuffer> archivePassphrase(Runtime& rt, const model::Snapshot& snapshot) {
  std::string file = rt.env.passphraseFile;
  const auto& perSnapshot = rt.env.archivePassphraseFiles.entries();
  // An entry keyed by this snapshot's ID overrides --passphrase-file.
  if (auto it = perSnapshot.find(snapshot.ID); it != perSnapshot.end()) file = it->second;
  // When a file is named, including "-", the prompt label is generic; only when there is no file
  // at all does the prompt name the snapshot.
  if (file == "-") return password(rt, file, "Archive passphrase", false);
  if (!file.empty()) return password(rt, file, "Archive passphrase", false);
  return password(rt, "", "Archive " + snapshot.ID + " passphrase", false);
}

}  // namespace

Status restoreSet(Runtime& rt, const std::vector<std::string>& args) {
  // --cancel is checked first, so it works without --into.
  if (rt.env.cancel) return cancelRestore(rt, args);
  if (rt.env.into.empty())
    return fail("cli: restore requires --into DIR, or --cancel to clear unfinished tasks");
  SetScope scope{rt, TRY(requireSet(rt, args))};
  backup::Service& svc = *rt.service;
  TRY(catalogSecretFor(rt, svc.Set.CatalogTo, false));

  // The absolute output path is computed once and the same value goes to every later step.
  const std::string output = TRY(absolutePath(rt.env.into));
  const std::string selection = TRY(backup::RestoreSelection(rt.ctx, svc, rt.env.snapshot, output));
  TRY(backup::CheckRestoreDestination(rt.ctx, svc, selection, output));
  std::vector<std::string> from;
  if (!rt.env.from.empty()) from = TRY(remoteIDs(rt, rt.env.from.names()));
  // Stores are opened only when files must be downloaded; with --from empty they come from the
  // set's To remotes, while from itself stays empty for PrepareRestore.
  if (TRY(backup::RestoreNeedsDownload(rt.ctx, svc, selection, output))) {
    std::vector<std::string> sources = from;
    if (sources.empty()) sources.assign(svc.Set.To.begin(), svc.Set.To.end());
    TRY(stores(rt, sources));
  }

  // The command-line retrieval settings are copied field by field into the backup options, with
  // defaultDays becoming UseSavedDays.
  const RetrievalOptions cli = TRY(retrieval(rt));
  backup::RetrievalOptions options;
  options.UseSavedDays = cli.defaultDays;
  options.Tier = cli.tier;
  options.Days = cli.days;
  options.Request = cli.request;
  options.Confirm = cli.confirm;
  const backup::PreparedRestore prepared =
      TRY(backup::PrepareRestore(rt.ctx, svc, selection, output, from, options));

  // Restore gets the passphrase lookup as a callback, so a prompt or file read happens only when
  // Restore asks for a given snapshot.
  auto passphrase = [&rt](const base::Context&, const model::Snapshot& s) {
    return archivePassphrase(rt, s);
  };
  TRY(backup::Restore(rt.ctx, svc, prepared.Snapshot, output, prepared.From, passphrase));
  // The job file is removed only after a successful restore; ENOENT is tolerated, so a job file
  // that is already gone is not an error.
  if (auto removed = ::unlink(prepared.JobPath.c_str()); removed != 0 && errno != ENOENT)
    return fail(fsutil::pathError("remove", prepared.JobPath, errno));

  base::json::Value data;
  data["snapshot"] = prepared.Snapshot;
  data["path"] = output;
  return rt.emit("restore", data, Sprintf("Restored %q to %q.", svc.Set.Name, output));
}

}  // namespace kelmor::cli
