#pragma once
// The catalog of one backup set: its snapshots, their stored copies and the file tree
// of every committed snapshot, kept as nodes, versions and membership spans.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "model/records.hpp"

namespace kelmor::repository {

using SnapshotCallback = std::function<base::Status(const model::Snapshot&)>;
using EntryCallback = std::function<base::Status(const model::Entry&)>;

class Cataloger {
 public:
  virtual ~Cataloger() = default;
  virtual base::Status Close() = 0;

  // A missing key reads as the empty text.
  virtual base::Result<std::string> GetMeta(const base::Context&, const std::string& key) = 0;
  virtual base::Status SetMeta(const base::Context&, const std::string& key,
                               const std::string& value) = 0;

  virtual base::Status PutSnapshot(const base::Context&, const model::Snapshot&) = 0;
  // ErrNoRows when absent.
  virtual base::Result<model::Snapshot> Snapshot(const base::Context&, const std::string& id) = 0;
  // The head snapshot; ErrNoRows when there is none.
  virtual base::Result<model::Snapshot> Latest(const base::Context&) = 0;
  // Ascending / descending sequence order, one row per query (callbacks may use the catalog).
  virtual base::Status EachSnapshot(const base::Context&, const SnapshotCallback&) = 0;
  virtual base::Status EachSnapshotReverse(const base::Context&, const SnapshotCallback&) = 0;

  // Inventory of a snapshot that is not yet committed. Inventory batches are written
  // without a sync of their own: a power loss can drop the last ones, never corrupt the
  // file. Every other write, and Close, first makes everything before it durable.
  virtual base::Status PutEntry(const base::Context&, const std::string& snapshot,
                                const model::Entry&) = 0;
  virtual base::Status PutEntries(const base::Context&, const std::string& snapshot,
                                  const std::vector<model::Entry>&) = 0;
  virtual base::Status DeleteEntries(const base::Context&, const std::string& snapshot) = 0;
  // The inventory entry with that identity and the smallest path (inventory only).
  virtual base::Result<model::Entry> FirstIdentity(const base::Context&,
                                                   const std::string& snapshot,
                                                   const std::string& identity) = 0;

  // Tree reads: from the inventory while the snapshot has one, otherwise from the
  // committed tree. ErrNoRows for a missing path or unknown snapshot.
  virtual base::Result<model::Entry> Entry(const base::Context&, const std::string& snapshot,
                                           const std::string& path) = 0;
  // Ascending byte order of Path, in pages; callbacks may read other snapshots.
  virtual base::Status EachEntry(const base::Context&, const std::string& snapshot,
                                 const EntryCallback&) = 0;
  // Directories only, descending byte order (contents before their directory).
  virtual base::Status EachDirectory(const base::Context&, const std::string& snapshot,
                                     const EntryCallback&) = 0;

  virtual base::Status PutLocation(const base::Context&, const model::Location&) = 0;
  virtual base::Result<std::vector<model::Location>> Locations(const base::Context&,
                                                               const std::string& snapshot) = 0;

  // Folds the snapshot's inventory into the tree; committing twice changes nothing.
  virtual base::Status Commit(const base::Context&, const model::Snapshot&,
                              const std::string& wrapper, bool makeHead) = 0;
  // A compacted copy of the whole database at a path that must not exist.
  virtual base::Status Vacuum(const base::Context&, const std::string& path) = 0;

  // A full copy, or a batch of what changed since the last MarkSynced.
  virtual base::Status Export(const base::Context&, const std::string& path, bool full) = 0;
  // Validates a batch or copy and merges it, all or nothing.
  virtual base::Status Apply(const base::Context&, const std::string& path) = 0;
};

// Opens (creating if needed) a catalog. An existing file must be schema version 2 with a
// supported state protocol; otherwise it is left unchanged.
base::Result<std::unique_ptr<Cataloger>> NewCatalogRepository(const base::Context&,
                                                              const std::string& path);

// Records that everything in the catalog is published: synced markers advance and the
// change journal empties.
base::Status MarkSynced(const base::Context&, Cataloger&);

// Checks a catalog or batch file from outside before any query trusts it.
base::Status ValidateCatalog(const base::Context&, const std::string& path);

// One meta value of a catalog file opened read-only; ErrNoRows when absent.
base::Result<std::string> ReadCatalogMeta(const base::Context&, const std::string& path,
                                          const std::string& key);

}  // namespace kelmor::repository
