/*
 * Changes an open set's root paths and the catalog's baseline. BindRoots binds a copy and saves it
 * to the registry before it replaces svc.Set, so the set in memory changes only once it is saved.
 * SetBaseline resolves the selection, writes three catalog keys and closes the catalog on every
 * path.
 */
#include "backup/configure.hpp"

#include <algorithm>

#include "base/format.hpp"

namespace kelmor::backup {

using base::Errorf;
using base::fail;

Status bindRootPaths(model::Set& set, const std::vector<model::Root>& bindings) {
  // Working on a copy leaves set untouched when a later binding fails.
  model::Set bound = set;
  for (const auto& b : bindings) {
    auto it = std::find_if(bound.Roots.begin(), bound.Roots.end(),
                           [&](const model::Root& r) { return r.Name == b.Name; });
    if (it == bound.Roots.end()) return fail(Errorf("backup: unknown root %q", b.Name));
    // A root may get the path it already has, so a repeated binding with the same path passes and
    // one with a different path fails.
    if (!it->Path.empty() && it->Path != b.Path)
      return fail("backup: bound sources cannot be replaced");
    it->Path = b.Path;
  }
  set = std::move(bound);
  return base::ok();
}

Status BindRoots(const Context& ctx, Service& svc, const std::vector<model::Root>& bindings) {
  if (!svc.Registry) return fail("backup: no registry");
  model::Set set = svc.Set;
  TRY(bindRootPaths(set, bindings));
  TRY(svc.Registry->Save(ctx, set));
  svc.Set = std::move(set);
  return base::ok();
}

Status SetBaseline(const Context& ctx, Service& svc, const std::string& selection) {
  auto catalog = TRY(svc.Catalog(ctx));
  auto snap = Resolve(ctx, *catalog, selection);
  // The failure becomes a status instead of an early return, so the catalog is still closed.
  Status st = snap ? base::ok() : Status(fail(snap.error()));
  if (st && snap->Status != model::StatusCompleted) st = fail("backup: baseline must be completed");
  // The dirty mark goes first: should a later write fail, the catalog is still published
  // rather than carrying a changed head nobody else will see.
  if (st) st = catalog->SetMeta(ctx, "dirty", "baseline");
  if (st) st = catalog->SetMeta(ctx, "baseline_changed", "true");
  if (st) st = catalog->SetMeta(ctx, "head", snap->ID);
  Status closed = catalog->Close();
  // An earlier failure wins over a failure to close.
  TRY(std::move(st));
  return closed;
}

}  // namespace kelmor::backup
