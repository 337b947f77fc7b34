// The restore of one output directory: its job and publication records, the checks made
// before anything is downloaded, the staged reconstruction and its publication, and the
// cancellation of unfinished restores.

#include "backup/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <set>

#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/result.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "fsutil/merge.hpp"
#include "model/codec.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;
namespace json = base::json;

namespace {

// Staging directories are created with this name prefix, and decodePublication accepts only a
// stage whose base name starts with it.
constexpr std::string_view kStagePrefix = ".kelmor-restore-";
// Job and publication records both match isTaskName; this prefix is what tells CancelRestore that
// a record is a publication.
constexpr std::string_view kPublicationPrefix = "restore-publication-";

// Closes a catalog when the scope ends.
struct CatalogCloser {
  // The guard holds a reference to the pointer, not the catalog, so it closes whatever the pointer
  // holds when the scope ends; a null pointer is skipped, and errors from Close are dropped.
  std::unique_ptr<repository::Cataloger>& c;
  ~CatalogCloser() {
    if (c) (void)c->Close();
  }
};

// A non-object yields null, so callers can probe any value, such as array elements in
// mergedDirectories, without checking its type first.
const json::Value* member(const json::Value& v, std::string_view key) {
  return v.is_object() ? json::find(v, key) : nullptr;
}

// A missing or non-text member reads as the empty text, so callers treat an empty result as
// absent.
std::string textOf(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key);
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

// --- the restore job ---

struct RestoreJob {
  // Retrievals is not interpreted here; a non-empty array is written back unchanged by jobJson.
  json::Value Retrievals = json::Value::array();  // kept as read
  std::string Tier;
  std::int64_t Days = 0;
  std::string Snapshot;
  std::string Output;
  std::vector<std::string> From;
  json::Value Requests = nullptr;
};

// Empty Retrievals are omitted, and an empty From or Requests is written as null.
json::Value jobJson(const RestoreJob& j) {
  json::Value v = json::Value::object();
  if (j.Retrievals.is_array() && !j.Retrievals.empty()) v["Retrievals"] = j.Retrievals;
  v["Tier"] = j.Tier;
  v["Days"] = j.Days;
  v["Snapshot"] = j.Snapshot;
  v["Output"] = j.Output;
  v["From"] = j.From.empty() ? json::Value(nullptr) : json::Value(j.From);
  v["Requests"] = j.Requests.is_array() && !j.Requests.empty() ? j.Requests : json::Value(nullptr);
  return v;
}

// Decoding is lenient: fields of the wrong type keep their defaults and non-text From entries are
// dropped. Only text that is not JSON, or not an object, fails.
Result<RestoreJob> decodeJob(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object())
    return fail("backup: unsupported or conflicting restore task");
  const json::Value& v = *parsed;
  RestoreJob j;
  if (const auto* r = member(v, "Retrievals"); r && r->is_array()) j.Retrievals = *r;
  if (const auto* r = member(v, "Requests"); r && r->is_array()) j.Requests = *r;
  j.Tier = textOf(v, "Tier");
  if (const auto* d = member(v, "Days"); d && d->is_number_integer())
    j.Days = d->get<std::int64_t>();
  j.Snapshot = textOf(v, "Snapshot");
  j.Output = textOf(v, "Output");
  if (const auto* f = member(v, "From"); f && f->is_array())
    for (const auto& e : *f)
      if (e.is_string()) j.From.push_back(e.get<std::string>());
  return j;
}

// The saved job of a path; nullopt when there is none.
Result<std::optional<RestoreJob>> readJob(const std::string& path) {
  auto text = internal::readFile(path);
  if (!text) {
    if (fsutil::isNotExist(text.error())) return std::optional<RestoreJob>();
    return fail(text.error());
  }
  return std::optional<RestoreJob>(TRY(decodeJob(*text)));
}

// Loads the job of an output, or starts one, and reconciles it with the options.
Result<RestoreJob> loadRestoreJob(const Service& svc, const std::string& path,
                                  const std::string& selection, const std::string& output,
                                  const std::vector<std::string>& from,
                                  const RetrievalOptions& options) {
  // Defaults: tier "bulk"; days from the option when positive, otherwise from the config's cold
  // days when positive, otherwise 3. For example, option 0 and config 0 give 3.
  std::string tier = options.Tier.empty() ? "bulk" : options.Tier;
  std::int64_t days = options.Days > 0           ? options.Days
                      : svc.Config.cold.days > 0 ? svc.Config.cold.days
                                                 : 3;
  auto saved = TRY(readJob(path));
  if (!saved) {
    RestoreJob j;
    j.Tier = tier;
    j.Days = days;
    j.Output = output;
    j.From = from;
    return j;
  }
  RestoreJob j = std::move(*saved);
  // The saved days take over when the caller asks for them or gives none. For example, saved 7 and
  // option 0 give 7. Saved 7 with option 5 keeps 5, which then conflicts below.
  if ((options.UseSavedDays || options.Days <= 0) && j.Days > 0) days = j.Days;
  // A saved job with an empty tier accepts any options.
  if (!j.Tier.empty() && (j.Tier != tier || j.Days != days))
    return fail("backup: retrieval options conflict with pending restore");
  // An empty selection or "latest" follows the saved snapshot. Only a different explicit selection
  // conflicts.
  if (!selection.empty() && selection != "latest" && selection != j.Snapshot)
    return fail("backup: snapshot conflicts with pending restore");
  // A given source list must match the saved one exactly, order included. An empty list always
  // accepts it.
  if (!from.empty() && from != j.From)
    return fail("backup: source order conflicts with pending restore");
  // The output is always stored as the absolute path the caller computed.
  j.Tier = tier;
  j.Days = days;
  j.Output = output;
  return j;
}

// --- the publication record ---

Result<RestorePublication> decodePublication(std::string_view text, const std::string& output) {
  // Only version 1 is accepted. The output must be the one expected, and the stage must be an
  // absolute path whose cleaned parent is that output and whose name carries the stage prefix, so
  // a record can only name a staging directory directly under its own output.
  const Error bad("backup: unsupported or conflicting restore publication");
  auto parsed = json::parse(text);
  if (!parsed || !parsed->is_object()) return fail(bad);
  const json::Value& v = *parsed;
  RestorePublication p;
  const auto* version = member(v, "version");
  if (!version || !version->is_number_integer() || version->get<std::int64_t>() != 1)
    return fail(bad);
  p.Snapshot = textOf(v, "snapshot");
  p.Output = textOf(v, "output");
  p.Stage = textOf(v, "stage");
  if (p.Output != output || !fsutil::isAbsolute(p.Stage) ||
      fsutil::dirName(fsutil::cleanPath(p.Stage)) != output ||
      !fsutil::baseName(p.Stage).starts_with(kStagePrefix))
    return fail(bad);
  return p;
}

// The publication of an output; nullopt when there is none.
Result<std::optional<RestorePublication>> readPublication(const std::string& path,
                                                          const std::string& output) {
  auto text = internal::readFile(path);
  if (!text) {
    if (fsutil::isNotExist(text.error())) return std::optional<RestorePublication>();
    return fail(text.error());
  }
  return std::optional<RestorePublication>(TRY(decodePublication(*text, output)));
}

Result<std::string> absoluteOutput(const std::string& output) {
  return fsutil::absolutePath(output);
}

// Modes that would keep the verification (or the merge) from reading the stage are
// applied only once the tree is published: until then the owner may read them.
struct HeldMode {
  std::string path;
  // The mode from the catalog, restored by releaseHeldModes once the tree is published.
  std::uint32_t perm = 0;  // the final permissions
  bool directory = false;
};

// Sets the directory metadata of the snapshot under the stage, with owner read (and
// search) access kept, and gives unreadable files owner read access. Returns what must
// be narrowed after publication: files first, then directories deepest first.
Result<std::vector<HeldMode>> applyDirectoryMetadata(const Context& ctx,
                                                     repository::Cataloger& catalog,
                                                     const fsutil::DirHandle& stage,
                                                     const model::Snapshot& snapshot) {
  std::vector<HeldMode> held;
  TRY(catalog.EachEntry(ctx, snapshot.ID, [&](const model::Entry& e) -> Status {
    if (e.Type != model::kTypeFile && e.Type != model::kTypeHardlink) return base::ok();
    if (fsutil::Permissions(static_cast<std::uint32_t>(e.Mode)) & 0400) return base::ok();
    // lstat fails if the file is absent from the stage, which stops the walk before any mode is
    // recorded for it.
    auto info = TRY(stage.lstat(e.Path));
    // From the catalog, not the file: a resumed restore finds the file already readable.
    held.push_back({e.Path, fsutil::Permissions(static_cast<std::uint32_t>(e.Mode)), false});
    return stage.chmod(e.Path, info.perm() | 0400);
  }));
  TRY(catalog.EachDirectory(ctx, snapshot.ID, [&](const model::Entry& d) -> Status {
    const std::uint32_t perm = fsutil::Permissions(static_cast<std::uint32_t>(d.Mode));
    const std::uint32_t readable = perm | 0500;
    TRY(stage.setMetadata(d.Path, static_cast<std::uint32_t>(d.UID),
                          static_cast<std::uint32_t>(d.GID), readable,
                          base::Time::fromUnixNanos(d.ModTime)));
    // A directory that already has owner read and search keeps its final mode now and is not held.
    if (readable != perm) held.push_back({d.Path, perm, true});
    return base::ok();
  }));
  return held;
}

// Narrows the held modes under the published output. `skip` lists directories that
// existed in the output before the merge, which are not ours to change.
Status releaseHeldModes(const std::string& output, const std::vector<HeldMode>& held,
                        const std::set<std::string>& skip) {
  if (held.empty()) return base::ok();
  auto root = TRY(fsutil::DirHandle::open(output));
  for (const auto& h : held) {
    if (h.directory && skip.contains(h.path)) continue;
    auto info = TRY(root.lstat(h.path));
    // The set-user-ID and set-group-ID bits stay as the restore left them.
    const std::uint32_t perm = (info.perm() & 06000) | (h.perm & 01777);
    TRY(root.chmod(h.path, perm));
  }
  return base::ok();
}

// The directories a merge journal records as created by the merge.
Result<std::vector<std::string>> mergedDirectories(const std::string& journal) {
  std::vector<std::string> paths;
  auto text = internal::readFile(journal);
  if (!text) {
    if (fsutil::isNotExist(text.error())) return paths;
    return fail(text.error());
  }
  auto parsed = json::parse(*text);
  if (!parsed) return paths;  // the merge itself reports a damaged journal
  if (const auto* dirs = member(*parsed, "directories"); dirs && dirs->is_array())
    for (const auto& d : *dirs)
      if (std::string p = textOf(d, "path"); !p.empty()) paths.push_back(std::move(p));
  return paths;
}

// Removes a staging directory by its own path, and only while that path still names a
// directory: after a rename the path is gone, and nothing reached through the published
// output is ever removed.
void removeStage(const std::string& stage) {
  // Lstat does not follow symlinks, so a symlink left at the stage path is never followed into
  // removal.
  auto info = fsutil::Lstat(stage);
  if (!info || !info->isDir()) return;
  (void)fsutil::RemoveAll(stage);
}

// This matches restore-<hash>.json and restore-publication-<hash>.json. It does not match
// preserved copies, whose names end in ".cancelled-<stamp>".
bool isTaskName(std::string_view name) {
  return name.starts_with("restore-") && name.ends_with(".json");
}

}  // namespace

json::Value toJson(const RestoreCancellation& c) {
  json::Value v = json::Value::object();
  v["tasks"] = c.Tasks;
  // preserved_records is omitted when nothing was preserved.
  if (!c.PreservedRecords.empty()) v["preserved_records"] = c.PreservedRecords;
  return v;
}

json::Value toJson(const RestorePublication& p) {
  json::Value v = json::Value::object();
  v["version"] = p.Version;
  v["snapshot"] = p.Snapshot;
  v["output"] = p.Output;
  v["stage"] = p.Stage;
  return v;
}

// When a publication of this output is pending, the restore must finish that snapshot: an empty
// selection or "latest" resolves to it, and any other explicit snapshot fails. With no record, the
// selection is returned as given.
Result<std::string> RestoreSelection(const Context& ctx, Service& svc, const std::string& selection,
                                     const std::string& output) {
  TRY(ctx.err());
  auto pub = TRY(readPublication(svc.path(restorePublicationName(output)), output));
  if (!pub) return selection;
  if (!selection.empty() && selection != "latest" && selection != pub->Snapshot)
    return fail("backup: another snapshot has pending restore publication");
  return pub->Snapshot;
}

Status CheckRestoreDestination(const Context& ctx, Service& svc, const std::string& selection,
                               const std::string& output) {
  // Lstat does not follow symlinks, so a symlink at the output path is rejected as not being a
  // directory. A missing output needs no checks.
  auto info = fsutil::Lstat(output);
  if (!info) {
    if (fsutil::isNotExist(info.error())) return base::ok();
    return fail(info.error());
  }
  if (!info->isDir())
    return fail(Errorf("backup: restore destination must be a directory, not a file or symlink: %s",
                       output));
  auto destination = TRY(fsutil::DirHandle::open(output));
  std::optional<fsutil::DirHandle> stage;
  std::string chosen = selection;
  if (auto pub = TRY(readPublication(svc.path(restorePublicationName(output)), output))) {
    // The recorded stage must still open; otherwise the check fails before the catalog is read.
    stage = TRY(fsutil::DirHandle::open(pub->Stage));
    if (!selection.empty() && selection != "latest" && selection != pub->Snapshot)
      return fail("backup: another snapshot has pending restore publication");
    chosen = pub->Snapshot;
  }
  auto catalog = TRY(svc.Catalog(ctx));
  CatalogCloser closer{catalog};
  const model::Snapshot snap = TRY(Resolve(ctx, *catalog, chosen));
  // Every entry of the snapshot is checked against the destination. The stage handle is passed
  // when a publication is pending, and null otherwise.
  return catalog->EachEntry(ctx, snap.ID, [&](const model::Entry& e) -> Status {
    return fsutil::CheckDestinationEntry(destination, e.Path, e.Type == model::kTypeDirectory,
                                         stage ? &*stage : nullptr);
  });
}

Result<bool> RestoreNeedsDownload(const Context& ctx, Service& svc, const std::string& selection,
                                  const std::string& output) {
  std::string chosen = selection;
  // A saved job's snapshot takes precedence over the selection.
  if (auto job = TRY(readJob(svc.path(restoreJobName(output)))); job && !job->Snapshot.empty())
    chosen = job->Snapshot;
  auto catalog = TRY(svc.Catalog(ctx));
  CatalogCloser closer{catalog};
  const model::Snapshot snap = TRY(Resolve(ctx, *catalog, chosen));
  auto chain = TRY(ancestry(ctx, svc, *catalog, snap));
  bool needed = false;
  TRY(chain->eachForward(ctx, [&](const model::Snapshot& s) -> Status {
    // Once one member of the chain has no local archive, the answer is fixed; the remaining
    // members are skipped by returning ok rather than by ending the walk.
    if (needed) return base::ok();
    needed = TRY(localArchive(ctx, svc, s)).Path.empty();
    return base::ok();
  }));
  TRY(chain->close());
  return needed;
}

namespace {

// Whether some stored copy of a plain snapshot can be read now. Objects in cold storage
// would need a retrieval, which this build cannot request: they stop the restore here,
// before anything is downloaded.
Status checkReadable(const Context& ctx, Service& svc, repository::Cataloger& catalog,
                     const std::vector<std::string>& from, const model::Snapshot& snapshot) {
  // Chunked snapshots are rejected before any lookup. A local archive is enough on its own.
  // Otherwise the remotes are tried in the order of `from`, and for each one every completed
  // location it holds.
  if (snapshot.chunked())
    return fail(
        Errorf("backup: chunked snapshot %s cannot be restored in this build yet", snapshot.ID));
  if (!TRY(localArchive(ctx, svc, snapshot)).Path.empty()) return base::ok();
  const auto locations = TRY(catalog.Locations(ctx, snapshot.ID));
  std::optional<Error> last;
  bool cold = false;
  for (const auto& remote : from) {
    for (const auto& loc : locations) {
      if (loc.Provider != remote || loc.Status != model::StatusCompleted) continue;
      cloud::Store* store = svc.store(remote);
      if (!store) continue;
      auto head = store->head(ctx, loc.Key, loc.Version);
      if (!head) {
        // A cancelled context ends the check at once instead of being recorded as a remote error.
        TRY(ctx.err());
        last = svc.remoteError(ctx, remote, head.error());
        continue;
      }
      // The size must always match. The hash is compared only when the store reports one.
      if (head->size != snapshot.Size || (!head->hash.empty() && head->hash != snapshot.Hash)) {
        last = svc.remoteError(ctx, remote, Error("backup: registered object identity changed"));
        continue;
      }
      if (!head->cold) return base::ok();
      cold = true;
    }
  }
  // Cold storage outranks a recorded error, which outranks "no copy". For example, with from [a,
  // b], a cold and b failing, the cold-storage message is returned.
  if (cold)
    return fail(Errorf(
        "backup: snapshot %s is in cold storage; retrieval is not available in this build yet",
        snapshot.ID));
  if (last) return fail(*last);
  return fail(Errorf("backup: no registered readable copy of %s", snapshot.ID));
}

}  // namespace

Result<PreparedRestore> PrepareRestore(const Context& ctx, Service& svc,
                                       const std::string& selection, const std::string& output,
                                       const std::vector<std::string>& from,
                                       const RetrievalOptions& options) {
  // The job is keyed by the absolute output, so relative spellings of the same directory share one
  // job record.
  const std::string out = TRY(absoluteOutput(output));
  const std::string jobPath = svc.path(restoreJobName(out));
  RestoreJob job = TRY(loadRestoreJob(svc, jobPath, selection, out, from, options));

  auto catalog = TRY(svc.Catalog(ctx));
  CatalogCloser closer{catalog};
  // A snapshot already fixed by a saved job wins over the current selection.
  const model::Snapshot snap =
      TRY(Resolve(ctx, *catalog, job.Snapshot.empty() ? selection : job.Snapshot));
  job.Snapshot = snap.ID;
  // An empty source list becomes the set's destinations and is saved with the job.
  if (job.From.empty()) job.From.assign(svc.Set.To.begin(), svc.Set.To.end());

  auto chain = TRY(ancestry(ctx, svc, *catalog, snap));
  // Any member of the chain that is not readable stops preparation before the job is saved, so a
  // new job is written only when everything can be read.
  TRY(chain->eachForward(ctx, [&](const model::Snapshot& s) -> Status {
    return checkReadable(ctx, svc, *catalog, job.From, s);
  }));
  TRY(chain->close());
  job.Requests = nullptr;  // everything needed is readable now
  TRY(svc.saveJob(ctx, jobPath, jobJson(job)));
  return PreparedRestore{snap.ID, jobPath, job.From};
}

Status publishRestore(const Context& ctx, const std::string& stage, const std::string& output,
                      const std::string& publicationPath, const model::Snapshot& snapshot) {
  // When the output does not exist, PublishDir puts the whole stage in its place and no record is
  // written.
  auto info = fsutil::Lstat(output);
  if (!info) {
    if (!fsutil::isNotExist(info.error())) return fail(info.error());
    return fsutil::PublishDir(stage, output);
  }
  // An existing output must be the stage's parent. If the output appeared after the stage was made
  // beside it, publication stops.
  if (fsutil::dirName(stage) != output)
    return fail("backup: restore destination appeared during reconstruction");
  RestorePublication record{1, snapshot.ID, output, stage};
  // The record is written before the merge starts, so an interrupted merge leaves it behind for
  // the next restore to resume. It is removed only after the merge succeeds.
  TRY(fsutil::WriteAtomic(ctx, publicationPath, json::dump(toJson(record))));
  if (auto merged = fsutil::MergeDir(ctx, stage, output, publicationPath + ".merge"); !merged)
    return fail(
        Errorf("backup: restore publication incomplete; repeat restore to resume; verified staging "
               "at %s: %w",
               stage, merged.error()));
  return internal::removeFile(publicationPath);
}

Status Restore(const Context& ctx, Service& svc, const std::string& selection,
               const std::string& output, const std::vector<std::string>& from,
               const RestorePassword& password) {
  if (output.empty() || !password)
    return fail("backup: restore output and password callback are required");
  // The output is made absolute before the publication record is looked up, so the record name
  // matches the one written before.
  const std::string out = TRY(absoluteOutput(output));
  const std::string chosen = TRY(RestoreSelection(ctx, svc, selection, out));
  TRY(CheckRestoreDestination(ctx, svc, chosen, out));

  auto catalog = TRY(svc.Catalog(ctx));
  CatalogCloser closer{catalog};
  const model::Snapshot snap = TRY(Resolve(ctx, *catalog, chosen));
  // Only committed snapshots are restored.
  if (snap.Status != model::StatusCompleted) return fail("backup: snapshot is not committed");
  auto chain = TRY(ancestry(ctx, svc, *catalog, snap));

  const std::string publicationPath = svc.path(restorePublicationName(out));
  std::string stage;
  bool resumed = false;
  // A resumed restore skips extraction but repeats the metadata step and verification on the
  // existing stage.
  if (auto pub = TRY(readPublication(publicationPath, out))) {
    // A previous restore verified this stage and stopped while merging it.
    stage = pub->Stage;
    resumed = true;
  } else {
    // The stage goes inside an existing output, or beside a missing one, which matches
    // publishRestore's check that an existing output is the stage's parent.
    const std::string parent = internal::exists(out) ? out : fsutil::dirName(out);
    stage = TRY(internal::makeTempDir(parent, std::string(kStagePrefix)));
  }
  // A stage whose merge has begun is kept with its record, so a verified tree is never lost.
  struct StageCleanup {
    std::string stage, record;
    // The stage is removed on every exit unless a publication record exists. After PublishDir the
    // stage path no longer exists, so removal does nothing. After a successful merge the record is
    // gone, so the stage is removed.
    ~StageCleanup() {
      if (!internal::exists(record)) removeStage(stage);
    }
  } cleanup{stage, publicationPath};

  auto root = TRY(fsutil::DirHandle::open(stage));
  if (!resumed) {
    // Each snapshot of the chain is extracted into the stage in the order eachForward gives.
    // Non-full snapshots prune the overlay before their archive is applied.
    TRY(chain->eachForward(ctx, [&](const model::Snapshot& s) -> Status {
      // An empty layout is accepted along with the two known ones.
      if (!s.Layout.empty() && s.Layout != model::kLayoutSingle &&
          s.Layout != model::kLayoutChunked)
        return fail(Errorf("backup: unsupported archive layout %q", s.Layout));
      // The checksum must be exactly 64 hex digits.
      if (s.Hash.size() != 64 || !base::hexDecode(s.Hash))
        return fail("backup: invalid archive checksum");
      if (s.chunked())
        return fail(
            Errorf("backup: chunked snapshot %s cannot be restored in this build yet", s.ID));
      const std::string file = TRY(archiveFile(ctx, svc, *catalog, from, s));
      if (!s.Full) TRY(pruneOverlay(ctx, *catalog, root, s));
      return restoreArchive(ctx, file, stage, password, s);
    }));
  }
  TRY(chain->close());

  // Modes are widened after all archives are in place and before verification, so verification can
  // read every file and directory.
  const auto held = TRY(applyDirectoryMetadata(ctx, *catalog, root, snap));
  TRY(verifyRestore(ctx, svc, *catalog, stage, snap));

  // Directories the output had before are not ours to change; those an interrupted
  // merge of this stage created are, and its journal names them.
  std::set<std::string> existing;
  // Directories that already existed in the output are collected here.
  if (internal::exists(out)) {
    auto destination = TRY(fsutil::DirHandle::open(out));
    for (const auto& h : held)
      if (h.directory && destination.lstat(h.path)) existing.insert(h.path);
    // Directories the interrupted merge created are removed from the skip set, so their modes are
    // still narrowed.
    for (const auto& created : TRY(mergedDirectories(publicationPath + ".merge")))
      existing.erase(created);
  }
  TRY(publishRestore(ctx, stage, out, publicationPath, snap));
  // Modes are narrowed only after publication, through the published output.
  return releaseHeldModes(out, held, existing);
}

Result<RestoreCancellation> CancelRestore(const Context& ctx, Service& svc, std::string output) {
  // An empty output selects every restore task in the set directory. Otherwise only the job and
  // publication records of that output are selected, and othersLeft notes that other restore tasks
  // remain.
  if (!output.empty()) output = TRY(absoluteOutput(output));
  const std::string jobName = output.empty() ? "" : restoreJobName(output);
  const std::string pubName = output.empty() ? "" : restorePublicationName(output);

  std::vector<std::string> selected;
  bool othersLeft = false;
  for (const auto& entry : TRY(fsutil::ReadDir(ctx, svc.Directory))) {
    if (!isTaskName(entry.name)) continue;
    if (!output.empty() && entry.name != jobName && entry.name != pubName) {
      othersLeft = true;
      continue;
    }
    selected.push_back(entry.name);
  }
  // Sorted so the records are renamed in a fixed order.
  std::sort(selected.begin(), selected.end());

  std::set<std::string> destinations;
  for (const auto& name : selected) {
    const std::string path = svc.path(name);
    auto info = TRY(fsutil::Lstat(path));
    // Every selected record is checked before anything is renamed, so one invalid record cancels
    // nothing.
    if (!info.isRegular())
      return fail(Errorf("backup: restore task must be a regular file: %s", path));
    const std::string text = TRY(internal::readFile(path));
    if (name.starts_with(kPublicationPrefix)) {
      const Error bad("backup: unsupported or conflicting restore publication");
      auto parsed = json::parse(text);
      if (!parsed || !parsed->is_object()) return fail(bad);
      const std::string out = textOf(*parsed, "output");
      if (textOf(*parsed, "snapshot").empty() || !fsutil::isAbsolute(out)) return fail(bad);
      TRY(decodePublication(text, out));
      if (name != restorePublicationName(out))
        return fail("backup: restore publication identity mismatch");
      destinations.insert(out);
    } else {
      const Error bad("backup: unsupported or conflicting restore task");
      auto parsed = json::parse(text);
      // A job record must have no "version" key, which keeps a publication record from passing as
      // a job.
      if (!parsed || !parsed->is_object() || member(*parsed, "version")) return fail(bad);
      auto job = decodeJob(text);
      if (!job || job->Snapshot.empty() || !fsutil::isAbsolute(job->Output) ||
          name != restoreJobName(job->Output))
        return fail(bad);
      destinations.insert(job->Output);
    }
  }

  bool withResult = false;
  // The saved operation result is included only when no other restore tasks remain, and either
  // everything was cancelled or this output had records.
  if (!othersLeft && (output.empty() || !selected.empty())) {
    auto saved = TRY(ReadOperationResult(svc.Directory));
    withResult = saved && saved->Result.Operation == "restore";
  }
  RestoreCancellation result;
  // With nothing to cancel, the result reports zero tasks.
  if (selected.empty() && !withResult) return result;
  TRY(ctx.err());

  if (withResult) selected.push_back(std::string(kOperationResultFile));
  const std::string stamp = newID();
  for (const auto& name : selected) {
    // Records are renamed aside, not deleted, and share one stamp. For example,
    // restore-<hash>.json becomes restore-<hash>.json.cancelled-<stamp>.
    const std::string kept = name + ".cancelled-" + stamp;
    // On failure, the error lists the records already preserved, so the partial state can be
    // found.
    if (auto st = internal::renamePath(svc.path(name), svc.path(kept)); !st) {
      std::string done;
      for (const auto& p : result.PreservedRecords) done += (done.empty() ? "" : ", ") + p;
      return fail(Errorf("backup: preserve cancelled restore task: %w%s", st.error(),
                         done.empty() ? std::string() : "; preserved " + done));
    }
    result.PreservedRecords.push_back(kept);
  }
  // Tasks counts distinct outputs, so the job and publication of one output count once. Renaming
  // only the operation result counts as one task.
  result.Tasks = destinations.empty() ? 1 : static_cast<std::int64_t>(destinations.size());
  return result;
}

}  // namespace kelmor::backup
