// A backup run: inventory into a pending copy of the catalog, change detection, one
// encrypted archive, then the uploads and the commit of run_finish.cpp.

#include <algorithm>

#include "archive/create.hpp"
#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "backup/run_internal.hpp"
#include "backup/service.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/source.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;
using CatalogPtr = std::unique_ptr<repository::Cataloger>;

namespace {

// Spool limit used when neither the options nor the set give one: 128 × 1024 × 1024 bytes, that is
// 128 MiB.
constexpr std::int64_t kDefaultSpool = 128LL * 1024 * 1024;
// At most this many removed paths are quoted in the confirmation prompt; the count in the prompt
// still covers all of them.
constexpr std::size_t kRemovedSample = 10;

// Run settings after validateRun has merged the options over the set's stored values.
struct Validated {
  std::vector<std::string> destinations;
  bool chunked = false;
  std::int64_t spool = 0;
  std::int64_t level = 0;
  std::string mode;
};

// What change detection found.
struct RunChanges {
  // True when the run should produce a snapshot.
  bool changed = false;
  // Baseline paths now absent or of a different type.
  std::int64_t removed = 0;
  std::vector<std::string> sample;  // quoted paths
};

}  // namespace

// Splits on commas and drops empty items: "a,,b," gives {"a","b"}, and an empty list gives
// nothing.
std::vector<std::string> splitDestinations(std::string_view list) {
  std::vector<std::string> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string item(list.substr(0, comma));
    if (!item.empty()) out.push_back(std::move(item));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return out;
}

// Any catalog target other than the exact text "local" is refused, and the message names the
// configure command to run.
Status requireLocalCatalog(const Service& svc) {
  if (svc.Set.CatalogTo == "local") return base::ok();
  return fail(Errorf(
      "backup: keeping the catalog of %q on a remote is not available in this build yet; run "
      "kelmor configure %s --catalog-to local",
      svc.Set.Name, svc.Set.Name));
}

// The stage is used only in test builds, which read the stage name to stop at from the
// environment.
void faultPoint([[maybe_unused]] std::string_view stage) {
#ifdef KELMOR_TEST_HOOKS
  // Lets the tests stop a run dead at a named step, as a power loss would.
  if (const char* at = std::getenv("KELMOR_TEST_KILL_AT"); at && stage == at) ::raise(SIGKILL);
#endif
}

namespace {

// Options win over the set's values, with zero or empty meaning unset: SpoolMax 0 in both gives
// kDefaultSpool, and Level 0 in the options takes the set's level.
Result<Validated> validateRun(const Context& ctx, const Service& svc, const RunOptions& o) {
  Validated v;
  v.chunked = o.Chunked.value_or(svc.Set.Chunked);
  v.spool = o.SpoolMax != 0 ? o.SpoolMax : (svc.Set.SpoolMax != 0 ? svc.Set.SpoolMax : kDefaultSpool);
  // Only an explicit --spool-max demands chunked mode; the derived spool value is ignored when not
  // chunked.
  if (!v.chunked && o.SpoolMax > 0) return fail("backup: --spool-max requires --chunked");
  if (v.chunked) {
    if (o.KeepArchive || !o.Output.empty() || o.Mode == "memory")
      return fail(
          "backup: chunked mode cannot use --keep-archive, --output or memory archive mode");
    if (v.spool < kMinSpoolMax) return fail("backup: chunked spool requires at least 2MiB");
  }
  if (o.Incremental && o.Full) return fail("backup: --full and --incremental are mutually exclusive");
  // An explicit --to replaces the set's destinations rather than adding to them.
  v.destinations = o.To.empty() ? std::vector<std::string>(svc.Set.To.begin(), svc.Set.To.end())
                                : o.To;
  if (v.destinations.empty()) return fail("backup: --to is required at creation or run time");
  // Once a set has an authority, every run must target exactly that one remote.
  if (!svc.Set.Authority.empty() &&
      (v.destinations.size() != 1 || v.destinations.front() != svc.Set.Authority))
    return fail("backup: incremental set is bound to one remote; use move to switch");
  if (o.Incremental && v.destinations.size() != 1)
    return fail("backup: incrementals require exactly one authoritative remote");
  TRY(svc.ValidateRoots());
  // Each destination must resolve to a store before any snapshot or catalog copy is made.
  for (const auto& id : v.destinations)
    if (!svc.store(id)) return fail("backup: selected remote is unavailable");
  v.level = o.Level > 0 ? o.Level : svc.Set.Level;
  v.mode = !o.Mode.empty() ? o.Mode : svc.Config.archive.mode;
  (void)ctx;
  return v;
}

// The storage class configured for a remote's name, with [aws] and [b2] as defaults.
std::string configuredClass(const Context& ctx, const Service& svc, const std::string& id) {
  // Returns empty when the registry, the remote or its config entry is missing, so newSnapshot
  // moves on to the next destination.
  if (!svc.Registry) return {};
  auto remote = svc.Registry->Remote(ctx, id);
  if (!remote) return {};
  if (auto it = svc.Config.remotes.find(remote->Name); it != svc.Config.remotes.end())
    return it->second.storageClass;
  return {};
}

bool hasStorageClasses(const Context& ctx, const Service& svc, const std::string& id) {
  // A live store's provider answers first; otherwise the remote's kind in the registry decides.
  if (cloud::Store* s = svc.store(id)) return s->provider().capabilities.storageClasses;
  if (!svc.Registry) return false;
  auto remote = svc.Registry->Remote(ctx, id);
  return remote && cloud::capabilitiesOf(remote->Kind).storageClasses;
}

// Builds the snapshot record without storing it; Run writes it into the pending catalog.
Result<model::Snapshot> newSnapshot(const Context& ctx, const Service& svc,
                                    repository::Cataloger& catalog, const RunOptions& o,
                                    const Validated& v) {
  model::Snapshot s;
  s.Version = 1;
  s.Set = svc.Set.ID;
  s.ID = base::Uuid::random().toString();
  s.Full = !o.Incremental;
  s.Roots = svc.Set.Roots;
  s.Compression = o.Compression.empty() ? svc.Set.Compression : o.Compression;
  if (v.chunked) {
    s.Layout = model::kLayoutChunked;
    s.Version = 2;
  }
  s.Created = now();
  s.Status = model::StatusRunning;
  s.Destinations = base::join(v.destinations, ",");

  // An incremental needs a committed latest snapshot as parent, and every snapshot in the catalog
  // must be completed and held completed on the one destination, or the run fails naming the
  // missing snapshot.
  if (o.Incremental) {
    auto baseline = catalog.Latest(ctx);
    if (!baseline)
      return fail(Errorf("backup: incremental requires a committed baseline: %w", baseline.error()));
    const std::string& only = v.destinations.front();
    TRY(catalog.EachSnapshot(ctx, [&](const model::Snapshot& snap) -> Status {
      if (snap.Status != model::StatusCompleted)
        return fail("backup: uncommitted snapshot cannot establish authority");
      auto locations = TRY(catalog.Locations(ctx, snap.ID));
      bool held = std::any_of(locations.begin(), locations.end(), [&](const model::Location& l) {
        return l.Provider == only && l.Status == model::StatusCompleted;
      });
      if (!held)
        return fail(Errorf(
            "backup: selected remote lacks historical archive %s; move the complete set first",
            snap.ID));
      return base::ok();
    }));
    s.Parent = baseline->ID;
  }

  // Class precedence: the option, then the set's incremental class for incrementals, then the
  // set's class, then the configured class of the first destination that supports classes and has
  // one, then STANDARD.
  std::string cls = svc.Set.Class;
  if (o.Incremental && !svc.Set.IncrementalClass.empty()) cls = svc.Set.IncrementalClass;
  if (!o.Class.empty()) cls = o.Class;
  for (std::size_t i = 0; cls.empty() && i < v.destinations.size(); ++i)
    if (hasStorageClasses(ctx, svc, v.destinations[i]))
      cls = configuredClass(ctx, svc, v.destinations[i]);
  if (cls.empty()) cls = "STANDARD";
  s.InitialClass = cls;
  TRY(svc.checkClass(ctx, v.destinations, cls));

  std::string file = o.Output;
  if (file.empty()) {
    std::string prefix = o.Prefix.empty() ? svc.Set.Prefix : o.Prefix;
    // Without --output the name is prefix, set name and a new ID, then the compression suffix and
    // ".gpg", later made absolute.
    file = prefix + "-" + svc.Set.Name + "-" + newID(s.Created) + archiveSuffix(s.Compression) +
           ".gpg";
  }
  s.File = TRY(fsutil::absolutePath(file));
  // Any existing entry at the path, or an Lstat error other than not-exist, refuses the run so no
  // file is overwritten.
  if (auto info = fsutil::Lstat(s.File); info || !fsutil::isNotExist(info.error()))
    return fail("backup: archive output exists");
  return s;
}

// Compares the new inventory with the baseline.
Result<RunChanges> detectChanges(const Context& ctx, repository::Cataloger& pending,
                                 model::Snapshot& snap) {
  RunChanges c;
  // A full run always makes a snapshot; only an incremental compares its entries.
  c.changed = snap.Full;
  // An empty parent means a full run, so no comparison is made.
  if (snap.Parent.empty()) return c;
  TRY(pending.EachEntry(ctx, snap.ID, [&](const model::Entry& e) -> Status {
    // Once one change is found the rest of the entries are still visited but no longer compared.
    if (c.changed) return base::ok();
    if (TRY(archive::Changed(ctx, pending, snap.ID, snap.Parent, e))) c.changed = true;
    return base::ok();
  }));
  // Walks the parent's entries; a path that is still present with the same type is skipped,
  // anything else counts as removed.
  TRY(pending.EachEntry(ctx, snap.Parent, [&](const model::Entry& p) -> Status {
    TRY(ctx.err());
    auto here = pending.Entry(ctx, snap.ID, p.Path);
    bool missing = false;
    if (!here) {
      // Only a no-rows result means the path is gone; any other lookup error aborts detection.
      if (!here.error().is(repository::ErrNoRows)) return fail(here.error());
      missing = true;
    } else if (here->Type == p.Type) {
      return base::ok();
    }
    ++c.removed;
    if (c.sample.size() < kRemovedSample) c.sample.push_back(base::quote(p.Path));
    c.changed = true;
    // Only a real removal, not a type change, marks the snapshot as carrying a deletions member.
    if (missing) snap.DeletionsMember = std::string(archive::kDeletionsMember);
    return base::ok();
  }));
  return c;
}

std::vector<model::Root> rootsOf(const model::Set& set) {
  return std::vector<model::Root>(set.Roots.begin(), set.Roots.end());
}

}  // namespace

// An existing pending catalog is resumed instead of starting a new run; options are validated only
// for a fresh run.
Result<model::Snapshot> Service::Run(const Context& ctx, RunOptions options) {
  TRY(requireLocalCatalog(*this));
  if (Pending()) return resumeRun(ctx, std::move(options));
  const Validated v = TRY(validateRun(ctx, *this, options));
  if (v.chunked) return fail("backup: chunked archives are not available in this build yet");

  // The first run's destinations become the set's stored default.
  if (Set.To.empty()) {
    Set.To = model::List<std::string>(v.destinations);
    TRY(Registry->Save(ctx, Set));
  }

  CatalogPtr catalog = TRY(Catalog(ctx));
  auto made = newSnapshot(ctx, *this, *catalog, options, v);
  if (!made) {
    (void)catalog->Close();
    return fail(made.error());
  }
  model::Snapshot snap = std::move(*made);
  // The pending copy is attempted before Close, and both results are checked afterwards, so the
  // committed catalog is closed whichever step fails.
  auto copied = createPending(ctx, *catalog);
  auto closed = catalog->Close();
  CatalogPtr pending = TRY(std::move(copied));
  if (!closed) {
    (void)discardPending(ctx, std::move(pending));
    return fail(closed.error());
  }

  // Until the archive is complete the pending catalog must not outlive a failure: the
  // next run would otherwise find a half-made run to resume.
  bool archiveComplete = false;
  // Declared after pending and archiveComplete, so it runs on every return; it uses a context
  // without cancellation so a cancelled run still discards its pending catalog.
  struct Discard {
    Service& svc;
    const Context& ctx;
    CatalogPtr& pending;
    bool& keep;
    ~Discard() {
      if (!keep && pending) (void)svc.discardPending(ctx.withoutCancel(), std::move(pending));
    }
  } discard{*this, ctx, pending, archiveComplete};

  RunRequest request;
  request.To = v.destinations;
  request.Incremental = options.Incremental;
  request.Chunked = v.chunked;
  request.SpoolMax = options.SpoolMax;
  // The local archive is removed after upload unless --keep-archive or --output was given, or the
  // caller asked for cleanup explicitly.
  request.AutoCleanup = options.AutoCleanup || (!options.KeepArchive && options.Output.empty());
  request.Compression = snap.Compression;
  request.Class = snap.InitialClass;
  request.Mode = v.mode;
  request.Prefix = options.Prefix;
  request.Level = v.level;
  const std::string wrapper = archive::Stem(fsutil::baseName(snap.File));
  // The request and the snapshot are stored before inventory, so resumeRun can rebuild the run
  // from the pending catalog alone.
  TRY(writePendingRun(ctx, *pending, PendingRun{request, snap.ID, wrapper}));
  TRY(pending->PutSnapshot(ctx, snap));

  // The run never archives its own output or the state it keeps.
  const std::vector<std::string> exclusions{snap.File, fsutil::dirName(Directory)};
  auto sources = fsutil::NewSourceReader();
  faultPoint("inventory");
  TRY(archive::InventorySources(ctx, *sources, *pending, snap.ID, Budget.hashWorkers,
                                rootsOf(Set), exclusions));
  RunChanges changes = TRY(detectChanges(ctx, *pending, snap));
  if (changes.removed > 0) {
    // Removals need an answer: with no Confirm callback the run stops with
    // ErrConfirmationRequired, which RecordResult leaves unrecorded.
    if (!options.Confirm) return fail(ErrConfirmationRequired);
    TRY(options.Confirm(ctx, base::Sprintf("%d removed or type-changed paths:\n%s\nRecord changes?",
                                           changes.removed, base::join(changes.sample, "\n"))));
  }
  // With nothing changed the sources are still checked, an empty snapshot is returned, and the
  // guard discards the pending catalog because archiveComplete is false.
  if (!changes.changed) {
    TRY(archive::ValidateSources(ctx, *pending, snap.ID, {}));
    TRY(archive::validateTree(ctx, *sources, *pending, snap.ID, rootsOf(Set), exclusions));
    return model::Snapshot{};
  }
  // Stored again because detectChanges may have set DeletionsMember.
  TRY(pending->PutSnapshot(ctx, snap));

  archive::Options ao;
  ao.Timestamp = snap.Created;
  ao.Sources = sources.get();
  ao.Output = snap.File;
  ao.Compression = snap.Compression;
  ao.Mode = v.mode;
  ao.Level = static_cast<int>(v.level);
  ao.Password = &options.Password;
  ao.Budget = Budget;
  ao.Manifest = snap.manifest();
  ao.Catalog = pending.get();
  ao.Exclusions = exclusions;
  // Called once the archive is complete under a temporary path; saving hash, size and ReadyFile
  // here lets resumeRun publish it if the process stops before Create returns.
  ao.OnReady = [&](const Context& c, const std::string& digest, std::int64_t size,
                   const std::string& path) -> Status {
    faultPoint("archive");
    snap.Hash = digest;
    snap.Size = size;
    snap.ReadyFile = path;
    TRY(pending->PutSnapshot(c, snap));
    archiveComplete = true;
    faultPoint("ready");
    return base::ok();
  };
  archive::Created created = TRY(archive::Create(ctx, std::move(ao)));
  // The digest and size returned by Create replace the OnReady values, and clearing ReadyFile
  // records that the archive is at its final name.
  snap.Hash = created.digest;
  snap.Size = created.size;
  snap.ReadyFile.clear();
  TRY(pending->PutSnapshot(ctx, snap));
  // From here a failure keeps the pending catalog, so a failed upload can be resumed.
  archiveComplete = true;
  faultPoint("uploads");
  // finishRun takes ownership of the pending catalog and closes or finishes it.
  TRY(finishRun(ctx, std::move(pending), snap));
  snap.Status = model::StatusCompleted;
  return snap;
}

}  // namespace kelmor::backup
