#pragma once
// Small database tools beside the registry and the catalog: an ordered, cycle-checked
// list of snapshots, and the checks and rewrites applied to state databases.

#include <functional>
#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/records.hpp"
#include "repository/catalog.hpp"

namespace kelmor::repository {

class SnapshotSequencer {
 public:
  virtual ~SnapshotSequencer() = default;
  // Fails with "catalog: cyclic snapshot ancestry at <id>" for a snapshot already there.
  virtual base::Status Append(const base::Context&, const model::Snapshot&) = 0;
  // From the last appended to the first, one row per query.
  virtual base::Status EachReverse(const base::Context&, const SnapshotCallback&) = 0;
  virtual base::Status Close() = 0;
};

// The file must be new; the caller deletes it afterwards.
base::Result<std::unique_ptr<SnapshotSequencer>> NewSnapshotSequence(const base::Context&,
                                                                     const std::string& path);

// Checks a registry or catalog file before the state migration moves it.
base::Status ValidateStateDatabase(const base::Context&, const std::string& path, bool registry);

// Rewrites the local archive paths recorded in a catalog after its directory moved from
// oldRoot to newRoot; all or nothing. Keys this program does not know are kept.
base::Status RelocateStateDatabase(const base::Context&, const std::string& catalogPath,
                                   const std::string& oldRoot, const std::string& newRoot);

// Whether a registry file holds nothing worth keeping.
base::Result<bool> StateRegistryEmpty(const base::Context&, const std::string& path);

// Keeps this computer's local paths when a catalog is replaced by a pulled one.
base::Status PreserveLocalPaths(const base::Context&, Cataloger& local, Cataloger& replacement);

// A compacted copy of the catalog at path (which must not exist), readable by the owner only.
base::Status Preserve(const base::Context&, Cataloger&, const std::string& path);

}  // namespace kelmor::repository
