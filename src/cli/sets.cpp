/*
 * Handles the create, configure and list commands for sets on top of the helpers in services.hpp.
 * Handlers resolve remote names to registry IDs, pick a catalog destination, validate options onto
 * a model::Set record, save it in the registry, and emit a "set" event. A catalog destination
 * other than empty or "local" is refused before the registry changes. create registers the set,
 * then opens and locks it, while configure opens and locks through requireSet and refuses while
 * work is pending.
 */
#include "cli/sets.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "archive/inventory.hpp"
#include "archive/names.hpp"
#include "backup/configure.hpp"
#include "backup/errors.hpp"
#include "backup/service.hpp"
#include "base/format.hpp"
#include "cli/app.hpp"
#include "cli/services.hpp"
#include "fsutil/file_info.hpp"
#include "logger/logger.hpp"
#include "model/codec.hpp"
#include "model/versions.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::cli {

using base::Errorf;
using base::fail;
using base::Result;
using base::Status;

namespace {

bool remoteCatalog(const std::string& catalogTo) {
  return !catalogTo.empty() && catalogTo != "local";
}

// Catalog publication to a remote is not in this build; refusing before anything is
// registered or changed keeps the set and its remotes consistent.
Status refuseRemoteCatalog(Runtime& rt, const std::string& catalogTo) {
  if (!remoteCatalog(catalogTo)) return base::ok();
  return fail(Errorf(
      "cli: keeping the catalog on remote %s is not available in this build yet; use "
      "--catalog-to local",
      remoteLabel(rt, catalogTo)));
}

base::json::Value setJson(const model::Set& set) { return model::toJson(set); }

}  // namespace

// Returns 0 when --spool-max is absent; callers treat 0 as leaving SpoolMax unchanged. A size is
// refused without chunking or below kMinSpoolMax.
Result<std::int64_t> spoolOption(Runtime& rt, bool allowed) {
  if (rt.env.spoolMax.empty()) return 0;
  if (!allowed) return fail("cli: --spool-max requires --chunked");
  std::int64_t spool = TRY(backup::ParseSpoolSize(rt.env.spoolMax));
  if (spool < backup::kMinSpoolMax) return fail("cli: spool requires at least 2MiB");
  return spool;
}

namespace {

// --storage-class and --incremental-storage-class onto the set record.
Status applyClassOptions(Runtime& rt, model::Set& set) {
  if (!rt.env.storageClass.empty()) {
    TRY(backup::validStorageClass(rt.env.storageClass));
    set.Class = rt.env.storageClass;
  }
  if (!rt.env.incrementalStorageClass.empty()) {
    TRY(backup::validStorageClass(rt.env.incrementalStorageClass));
    set.IncrementalClass = rt.env.incrementalStorageClass;
  }
  return base::ok();
}

}  // namespace

// "local" is kept literally, and a named remote is bound to its ID. Otherwise the first
// destination ID is used, and an empty string results when there is none.
Result<std::string> catalogDestination(Runtime& rt, const std::vector<std::string>& ids) {
  if (rt.env.catalogTo == "local") return std::string("local");
  if (!rt.env.catalogTo.empty()) {
    auto named = TRY(remoteIDs(rt, {rt.env.catalogTo}));
    return named.front();
  }
  return ids.empty() ? std::string() : ids.front();
}

// Map order puts names in sorted order. A path is ~-expanded and made absolute, and symlinks are
// resolved when it exists; a missing path is kept unresolved, and any other resolve error fails.
Result<std::vector<model::Root>> rootMappings(const std::map<std::string, std::string>& m) {
  std::vector<model::Root> roots;
  for (const auto& [name, path] : m) {
    if (name.find('/') != std::string::npos) return fail("cli: root name must be a basename");
    TRY(archive::SafeName(name));
    std::string abs = TRY(absolutePath(path));
    std::error_code ec;
    auto resolved = std::filesystem::canonical(abs, ec);
    if (!ec) {
      abs = resolved.string();
    } else if (ec != std::errc::no_such_file_or_directory) {
      return fail(base::sysError("resolve", abs, ec.value()));
    }
    roots.push_back(model::Root{abs, name});
  }
  return roots;
}

// args[0] is the set name and the rest are sources. The record is fully built and checked,
// including the remote-catalog refusal, before the registry is touched.
Status createSet(Runtime& rt, const std::vector<std::string>& args) {
  if (args.size() < 2)
    return fail("cli: create requires a set name and source paths; see kelmor help create");
  std::vector<std::string> sources(args.begin() + 1, args.end());
  auto roots = TRY(archive::Roots(sources));
  model::Set set = TRY(backup::NewSet(args[0], model::List<model::Root>(roots), rt.config));
  set.Chunked = rt.env.chunked;
  if (auto spool = TRY(spoolOption(rt, set.Chunked))) set.SpoolMax = spool;
  set.To = model::List<std::string>(TRY(remoteIDs(rt, rt.env.to.names())));
  set.CatalogTo = TRY(catalogDestination(rt, set.To));
  TRY(applyClassOptions(rt, set));
  TRY(refuseRemoteCatalog(rt, set.CatalogTo));
  // Only an existing set in the trash gets this message; other conflicts surface when Create
  // fails.
  if (auto existing = rt.registry->Set(rt.ctx, set.Name); existing && existing->Trash)
    return fail(Errorf("cli: set %s is in trash; run kelmor undelete %s or kelmor delete --now %s",
                       set.Name, set.Name, set.Name));
  if (auto st = rt.registry->Create(rt.ctx, set); !st)
    return fail(Errorf("cli: set already exists or cannot be registered: %w", st.error()));
  TRY(openSet(rt, set.ID));
  // The set is registered before it is opened and locked; scope releases the lock when the
  // function returns.
  SetScope scope{rt, TRY(lock(rt))};
  TRY(rt.service->RecordResult(rt.ctx, "create", std::nullopt));
  return rt.emit("set", setJson(rt.service->Set), Errorf("Created %q.", set.Name).message());
}

Status configureSet(Runtime& rt, const std::vector<std::string>& args) {
  SetScope scope{rt, TRY(requireSet(rt, args))};
  backup::Service& svc = *rt.service;
  // Bringing a remote catalog up to date comes with catalog publication.
  TRY(refuseRemoteCatalog(rt, svc.Set.CatalogTo));
  // before keeps the unchanged record for SaveConfiguration to compare against.
  const model::Set before = svc.Set;
  model::Set set = svc.Set;

  if (rt.env.given("chunked")) set.Chunked = rt.env.chunked;
  if (auto spool = TRY(spoolOption(rt, set.Chunked))) set.SpoolMax = spool;
  if (svc.Pending())
    return fail(Errorf("%w: finish pending work before configuring", backup::ErrOperationPending));
  auto bindings = TRY(rootMappings(rt.env.root.entries()));

  if (rt.env.given("to")) {
    auto ids = TRY(remoteIDs(rt, rt.env.to.names()));
    // A set with an Authority may only name that one remote in --to.
    if (!set.Authority.empty() && (ids.size() != 1 || ids.front() != set.Authority))
      return fail("cli: incremental set destination changes require move");
    set.To = model::List<std::string>(ids);
  }
  if (rt.env.given("catalog-to")) {
    std::string next = TRY(catalogDestination(rt, set.To));
    if (next != set.CatalogTo) {
      auto catalog = TRY(svc.Catalog(rt.ctx));
      // A catalog with a remote_revision row has been published and cannot change destination;
      // ErrNoRows means it has not.
      auto published = catalog->GetMeta(rt.ctx, "remote_revision");
      (void)catalog->Close();
      if (published) return fail("cli: changing a published catalog remote requires move");
      if (!published.error().is(repository::ErrNoRows)) return fail(published.error());
      TRY(refuseRemoteCatalog(rt, next));
      set.CatalogTo = next;
    }
  }

  if (!rt.env.compression.empty()) set.Compression = rt.env.compression;
  // A level of 0 or below leaves the current level.
  if (rt.env.compressionLevel > 0) set.Level = rt.env.compressionLevel;
  if (!rt.env.prefix.empty()) set.Prefix = rt.env.prefix;
  TRY(applyClassOptions(rt, set));

  std::string baseline;
  if (!rt.env.baseline.empty()) {
    auto catalog = TRY(svc.Catalog(rt.ctx));
    // The catalog is closed before the lookup result is checked, so it closes on failure too.
    auto snap = backup::Resolve(rt.ctx, *catalog, rt.env.baseline);
    (void)catalog->Close();
    if (!snap) return fail(snap.error());
    if (snap->Status != model::StatusCompleted) return fail("cli: baseline is not completed");
    baseline = snap->ID;
  }

  // Root bindings are applied to the copy, which is saved to the registry before svc.Set is
  // replaced. The registry already holds the new record when SetBaseline and SaveConfiguration
  // run.
  TRY(backup::bindRootPaths(set, bindings));
  TRY(rt.registry->Save(rt.ctx, set));
  svc.Set = set;
  if (!baseline.empty()) TRY(backup::SetBaseline(rt.ctx, svc, baseline));
  TRY(svc.SaveConfiguration(rt.ctx, before));
  return rt.emit("set", setJson(svc.Set), "Configuration saved.");
}

Status listSets(Runtime& rt, const std::vector<std::string>& args) {
  TRY(count(args, 0));
  // --remote always ends in an error; binding the --from names first still reports unknown or
  // unconfigured remotes.
  if (rt.env.remote) {
    logger::Warn("list --remote is deprecated; use kelmor catalog sync, then kelmor status");
    if (rt.env.from.empty()) return fail("cli: remote discovery requires --from");
    auto ids = TRY(remoteIDs(rt, rt.env.from.names()));
    return fail(Errorf(
        "cli: finding sets on remote %s is not available in this build yet; list local sets "
        "with kelmor list and keep new catalogs with --catalog-to local",
        remoteLabel(rt, ids.front())));
  }
  bool any = false;
  TRY(rt.registry->Each(rt.ctx, [&](const model::Set& set) -> Status {
    // The header is printed only in plain mode, just before the first set.
    if (!any && !rt.env.jsonOutput()) TRY(rt.result(base::Sprintf("%-30s  %s", "SET", "ID")));
    any = true;
    std::string shown = set.Name;
    // A set named by its own ID with a remote catalog is shown as "(locked catalog)".
    if (set.Name == set.ID && remoteCatalog(set.CatalogTo)) shown = "(locked catalog)";
    return rt.emit("set", setJson(set),
                   base::Sprintf("%-30s  %s", logger::displayText(shown), set.ID));
  }));
  if (!any)
    return rt.result(
        "No sets found locally.\n  Find existing sets: kelmor catalog sync\n  Create a set:       "
        "kelmor create SET PATH... --to REMOTE");
  return base::ok();
}

}  // namespace kelmor::cli
