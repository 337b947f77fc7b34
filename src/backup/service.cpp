/*
 * Implements the set-level Service operations: opening a set and its directory, checking source
 * roots, opening the catalog bound to the set, and making scratch copies of the service. OpenSet
 * must run first, because path(), Catalog() and the observation files all resolve inside
 * Directory, which it sets from the set's identifier. Refresh asks each open store about every
 * stored copy of the completed snapshots and writes one JSON observation file per object. History
 * and observeLocation later read those files back and fold them into the catalog's locations
 * before handing each snapshot to a visitor.
 */
#include "backup/service.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <regex>

#include "archive/names.hpp"
#include "backup/files_internal.hpp"
#include "backup/layout.hpp"
#include "base/encoding.hpp"
#include "base/format.hpp"
#include "fsutil/file_info.hpp"
#include "fsutil/files.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;

// The regex is compiled once and accepts 1 to 80 characters. For example, "home-2" matches, while
// "_x" and an 81-character name do not.
bool ValidSetName(std::string_view name) {
  static const std::regex pattern("^[A-Za-z0-9][A-Za-z0-9_-]{0,79}$");
  return std::regex_match(name.begin(), name.end(), pattern);
}

Result<model::Set> NewSet(const std::string& name, const model::List<model::Root>& roots,
                          const config::Config& cfg) {
  if (!ValidSetName(name)) return fail(Errorf("backup: invalid set name %q", name));
  model::Set set;
  // The set directory below the state root is named by this random identifier, not by the set
  // name.
  set.ID = base::Uuid::random().toString();
  set.Name = name;
  set.Roots = roots;
  set.Compression = cfg.archive.compression;
  set.Level = cfg.archive.level;
  set.Prefix = cfg.archive.prefix;
  set.Class = cfg.backup.fullClass;
  set.IncrementalClass = cfg.backup.incrementalClass;
  set.Created = now();
  return set;
}

std::string Service::catalogPrefix() const { return trimPrefix(Config.catalog.prefix); }

std::string Service::discoveryPrefix() const {
  return trimPrefix(DiscoveryPrefix.empty() ? Config.catalog.prefix : DiscoveryPrefix);
}

std::string Service::path(std::string_view name) const { return fsutil::joinPath(Directory, name); }

cloud::Store* Service::store(const std::string& remote) const {
  auto it = Stores.find(remote);
  return it == Stores.end() ? nullptr : it->second.get();
}

Status Service::OpenSet(const Context& ctx, const std::string& name, const std::string& root) {
  if (!Registry) return fail(Errorf("backup: unknown set %q: no registry", name));
  auto set = Registry->Set(ctx, name);
  if (!set) return fail(Errorf("backup: unknown set %q: %w", name, set.error()));
  Set = std::move(*set);
  // This is captured before useLocator, which may apply a discovery record to Set, so it keeps the
  // catalog remote as opened.
  localAuthority_ = Set.CatalogTo;
  Directory = fsutil::joinPath(root, Set.ID);
  // The directory is created with mode 0700 before useLocator runs, since the catalog and
  // observation files live there.
  TRY(internal::makeDirs(Directory, 0700));
  auto st = useLocator(ctx);
  // A catalog conflict still leaves the set open. Any other locator failure is returned with Set
  // and Directory already assigned.
  if (!st && !st.error().is(ErrCatalogConflict)) return st;
  return base::ok();
}

namespace {

// The root rule of the inventory: "~" expanded, absolute, symlinks resolved.
Result<std::string> normaliseRoot(const std::string& path) {
  std::string p = TRY(fsutil::Expand(path));
  p = TRY(fsutil::absolutePath(p));
  char* resolved = ::realpath(p.c_str(), nullptr);
  // realpath needs the path to exist, so a missing root fails here with errno reported as an
  // "lstat" path error.
  if (!resolved) return fail(fsutil::pathError("lstat", p, errno));
  std::string out(resolved);
  ::free(resolved);
  return out;
}

}  // namespace

// Each root must have a path, a name that SafeName returns unchanged and that has no "/", and a
// path already in normal form. A stored path that no longer normalises to itself fails. Each pair
// is compared once, in both nesting directions, so "/data" and "/data/photos" are refused.
Status Service::ValidateRoots() const {
  const auto& roots = Set.Roots;
  if (roots.empty())
    return fail("backup: imported roots are not mapped; use configure --root NAME=PATH");
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const model::Root& r = roots[i];
    if (r.Path.empty()) return fail(Errorf("backup: root %q is not mapped", r.Name));
    auto safe = archive::SafeName(r.Name);
    if (!safe || *safe != r.Name || r.Name.find('/') != std::string::npos)
      return fail("backup: invalid registered root name");
    std::string normal = TRY(normaliseRoot(r.Path));
    if (normal != r.Path)
      return fail("backup: registered source mapping changed; use a different set");
    for (std::size_t j = 0; j < i; ++j) {
      const model::Root& e = roots[j];
      if (e.Name == r.Name || fsutil::pathWithin(r.Path, e.Path) ||
          fsutil::pathWithin(e.Path, r.Path))
        return fail("backup: source roots collide or overlap");
    }
  }
  return base::ok();
}

namespace {
// The set is taken by value, so clearing local paths leaves the caller's record intact. Because of
// this, a change that touches only paths never marks the catalog dirty.
std::string sharedConfiguration(model::Set set) {
  for (auto& r : set.Roots) r.Path.clear();
  return model::encode(set);
}
}  // namespace

Status Service::SaveConfiguration(const Context& ctx, const model::Set& set) {
  // When nothing shared changed, the catalog is not opened at all.
  if (sharedConfiguration(set) == sharedConfiguration(Set)) return base::ok();
  auto catalog = TRY(Catalog(ctx));
  auto st = catalog->SetMeta(ctx, "dirty", "configuration");
  // Close runs even when SetMeta failed. The SetMeta error is reported ahead of the close result.
  auto closed = catalog->Close();
  TRY(std::move(st));
  return closed;
}

// On first use the catalog records this set's ID under "set_id". Every later open must find the
// same ID. A failed binding closes the catalog before the error is returned.
Result<std::unique_ptr<repository::Cataloger>> Service::Catalog(const Context& ctx) {
  auto catalog = TRY(repository::NewCatalogRepository(ctx, path(kCatalogFile)));
  auto bind = [&]() -> Status {
    std::string owner = TRY(catalog->GetMeta(ctx, "set_id"));
    if (owner.empty()) return catalog->SetMeta(ctx, "set_id", Set.ID);
    if (owner != Set.ID) return fail("backup: catalog belongs to another set");
    return base::ok();
  };
  if (auto st = bind(); !st) {
    (void)catalog->Close();
    return fail(st.error());
  }
  return catalog;
}

// The copy shares the store pointers and the Registry pointer, and gets its own clone of the
// passphrase. Its cleanup captures the temporary path by value and ignores removal errors, and the
// caller must invoke it.
Result<ScratchService> Service::scratch(const std::string& name) const {
  std::string dir = TRY(internal::makeTempDir(Directory, std::string(kTempPrefix) + name + "-"));
  auto copy = std::make_unique<Service>();
  copy->Config = Config;
  copy->Budget = Budget;
  copy->Registry = Registry;
  copy->Set = Set;
  copy->Directory = dir;
  copy->Stores = Stores;
  copy->CatalogPassword = CatalogPassword.clone();
  copy->DiscoveryPrefix = DiscoveryPrefix;
  copy->localAuthority_ = localAuthority_;
  return ScratchService{std::move(copy), [dir] { (void)fsutil::RemoveAll(dir); }};
}

Error Service::remoteError(const Context& ctx, const std::string& remote, const Error& err) const {
  std::string label = remote;
  if (Registry) {
    // withoutCancel lets the label lookup run even when ctx is already cancelled. If the lookup
    // fails or the name is empty, the identifier is used as the label.
    auto r = Registry->Remote(ctx.withoutCancel(), remote);
    if (r && !r->Name.empty()) label = r->Name;
  }
  return Errorf("remote %q: %w", label, err);
}

Result<model::Snapshot> Resolve(const Context& ctx, repository::Cataloger& catalog,
                                const std::string& id) {
  if (id.empty() || id == "latest") return catalog.Latest(ctx);
  return catalog.Snapshot(ctx, id);
}

bool sameManifest(const model::Manifest& a, const model::Manifest& b) {
  return model::encode(a) == model::encode(b);
}

// For a chunked snapshot, chunk sizes are subtracted from snapshot.Size, and the remainder is the
// size expected at each top-level location. For example, Size 1000 with chunks of 400 and 500
// gives 100. A negative chunk size, or one larger than what remains, fails.
Result<std::vector<StoredCopy>> SnapshotCopies(const std::vector<model::Location>& locations,
                                               const model::Snapshot& snapshot) {
  std::int64_t remaining = snapshot.Size;
  if (snapshot.chunked()) {
    for (const auto& c : snapshot.Chunks) {
      if (c.Size < 0 || c.Size > remaining) return fail("backup: invalid chunked object sizes");
      remaining -= c.Size;
    }
  }
  std::vector<StoredCopy> out;
  for (const auto& l : locations) out.push_back({l, remaining, snapshot.Hash});
  if (snapshot.chunked()) {
    for (const auto& c : snapshot.Chunks)
      for (const auto& l : c.Locations) out.push_back({l, c.Size, c.Hash});
  }
  return out;
}

Status Service::observeLocation(const Context& ctx, const std::string& snapshot,
                                model::Location& location) const {
  // Cancellation is checked first, so a long History walk stops between locations.
  TRY(ctx.err());
  std::string file =
      path(observationName(snapshot, location.Provider, location.Key, location.Version));
  auto text = internal::readFile(file);
  auto pathSafe = [](const std::string& s) {
    return s.find('/') == std::string::npos && s.find('\\') == std::string::npos;
  };
  // The legacy file name is tried only when the current file is missing and the snapshot and
  // provider contain no path separator.
  if (!text && fsutil::isNotExist(text.error()) && pathSafe(snapshot) &&
      pathSafe(location.Provider)) {
    file = path(legacyObservationName(snapshot, location.Provider));
    text = internal::readFile(file);
  }
  if (!text) {
    // With no observation file at all, the location is left unchanged.
    if (fsutil::isNotExist(text.error())) return base::ok();
    return fail(text.error());
  }
  // The file's modification time serves as the observation time.
  auto info = TRY(fsutil::Stat(file));
  auto value = base::json::parse(*text);
  if (!value) return fail(Errorf("backup: observation %s: %w", file, value.error()));
  cloud::Object observed = TRY(cloud::objectFromJson(*value));
  // An observation for another key, another non-empty version, or one older than what the location
  // already holds is ignored.
  if (observed.key != location.Key) return base::ok();
  if (!observed.version.empty() && observed.version != location.Version) return base::ok();
  if (location.ObservedAt && info.modTime < *location.ObservedAt) return base::ok();
  location.ObservedAt = info.modTime;
  location.ObservedClass = observed.storageClass;
  location.CurrentClass = observed.storageClass;
  location.Cold = observed.cold;
  location.Restore = observed.restore;
  location.ArchiveStatus = observed.archiveStatus;
  return base::ok();
}

// Only completed snapshots are visited. Observations update a copy of the snapshot and the fetched
// locations, top-level and chunk alike. The catalog is closed after the walk, and a walk error
// takes precedence over the close result.
Status Service::History(const Context& ctx, const HistoryVisit& visit) {
  auto catalog = TRY(Catalog(ctx));
  auto st = catalog->EachSnapshotReverse(ctx, [&](const model::Snapshot& s) -> Status {
    if (s.Status != model::StatusCompleted) return base::ok();
    model::Snapshot snap = s;
    std::vector<model::Location> locations = TRY(catalog->Locations(ctx, snap.ID));
    for (auto& l : locations) TRY(observeLocation(ctx, snap.ID, l));
    for (auto& c : snap.Chunks)
      for (auto& l : c.Locations) TRY(observeLocation(ctx, snap.ID, l));
    return visit(locations, snap);
  });
  auto closed = catalog->Close();
  TRY(std::move(st));
  return closed;
}

Status Service::Refresh(const Context& ctx) {
  return History(
      ctx,
      [&](const std::vector<model::Location>& locations, const model::Snapshot& snap) -> Status {
        auto copies = TRY(SnapshotCopies(locations, snap));
        for (const auto& copy : copies) {
          const model::Location& l = copy.Location;
          cloud::Store* s = store(l.Provider);
          // Copies on remotes without an open store are skipped rather than failing the refresh.
          if (!s) continue;
          auto object = s->head(ctx, l.Key, l.Version);
          if (!object) return fail(remoteError(ctx, l.Provider, object.error()));
          // Size must match exactly. The hash is compared only when the store reports one.
          if (object->size != copy.Size || (!object->hash.empty() && object->hash != copy.Hash))
            return fail("backup: registered object identity changed");
          // Filling an empty key keeps the written observation from being ignored by the key check
          // in observeLocation.
          if (object->key.empty()) object->key = l.Key;
          TRY(saveJob(ctx, path(observationName(snap.ID, l.Provider, l.Key, l.Version)),
                      cloud::objectToJson(*object)));
        }
        return base::ok();
      });
}

Status Service::saveJob(const Context& ctx, const std::string& file,
                        const base::json::Value& value) const {
  return fsutil::WriteAtomic(ctx, file, base::json::dump(value));
}

}  // namespace kelmor::backup
