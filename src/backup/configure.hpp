#pragma once
// Narrow changes to an open set's configuration: giving paths to its roots, and choosing
// the snapshot the next incremental builds on.

#include <string>
#include <vector>

#include "backup/service.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "model/records.hpp"

namespace kelmor::backup {

// Gives each named root of `set` the path of its binding. Every binding must name a root
// of the set ("backup: unknown root %q"); a root that already has another path is never
// rebound ("backup: bound sources cannot be replaced"). On failure `set` is unchanged.
Status bindRootPaths(model::Set& set, const std::vector<model::Root>& bindings);

// bindRootPaths on the open set, then saves it in the registry.
Status BindRoots(const Context& ctx, Service& svc, const std::vector<model::Root>& bindings);

// Makes the committed snapshot `selection` ("" or "latest": the latest one) the parent of
// the next incremental snapshot and marks the catalog for publication.
Status SetBaseline(const Context& ctx, Service& svc, const std::string& selection);

}  // namespace kelmor::backup
