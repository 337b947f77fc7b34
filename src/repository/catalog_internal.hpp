#pragma once
// The SQLite catalog behind Cataloger, shared by the catalog, batch and maintenance
// sources of this module.

#include <map>
#include <memory>
#include <string>

#include "repository/catalog.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::repository::internal {

// Columns of an inventory row and of a tree table, in Entry field order.
inline constexpr const char* kEntryColumns =
    "path,parent,name,kind,size,mode,mtime,uid,gid,link,hash,archive,member,source,identity,"
    "source_identity,pax";

base::Result<model::Entry> readEntry(const Query& q, int first = 0);
base::Status stateProtocolCheck(Database& db);
// Opens a file from outside: read-only, on the plain path.
base::Result<std::unique_ptr<Database>> openReadOnly(const std::string& path);
// A path that SQLite takes as a file name even where it would accept URIs.
std::string plainPath(const std::string& path);
// Fails with "catalog: output exists" when anything is at path.
base::Status requireAbsent(const std::string& path);

class Catalog final : public Cataloger {
 public:
  explicit Catalog(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  base::Status Close() override;
  base::Result<std::string> GetMeta(const base::Context&, const std::string& key) override;
  base::Status SetMeta(const base::Context&, const std::string& key,
                       const std::string& value) override;
  base::Status PutSnapshot(const base::Context&, const model::Snapshot&) override;
  base::Result<model::Snapshot> Snapshot(const base::Context&, const std::string& id) override;
  base::Result<model::Snapshot> Latest(const base::Context&) override;
  base::Status EachSnapshot(const base::Context&, const SnapshotCallback&) override;
  base::Status EachSnapshotReverse(const base::Context&, const SnapshotCallback&) override;
  base::Status PutEntry(const base::Context&, const std::string& snapshot,
                        const model::Entry&) override;
  base::Status PutEntries(const base::Context&, const std::string& snapshot,
                          const std::vector<model::Entry>&) override;
  base::Status DeleteEntries(const base::Context&, const std::string& snapshot) override;
  base::Result<model::Entry> FirstIdentity(const base::Context&, const std::string& snapshot,
                                           const std::string& identity) override;
  base::Result<model::Entry> Entry(const base::Context&, const std::string& snapshot,
                                   const std::string& path) override;
  base::Status EachEntry(const base::Context&, const std::string& snapshot,
                         const EntryCallback&) override;
  base::Status EachDirectory(const base::Context&, const std::string& snapshot,
                             const EntryCallback&) override;
  base::Status PutLocation(const base::Context&, const model::Location&) override;
  base::Result<std::vector<model::Location>> Locations(const base::Context&,
                                                       const std::string& snapshot) override;
  base::Status Commit(const base::Context&, const model::Snapshot&, const std::string& wrapper,
                      bool makeHead) override;
  base::Status Vacuum(const base::Context&, const std::string& path) override;
  base::Status Export(const base::Context&, const std::string& path, bool full) override;
  base::Status Apply(const base::Context&, const std::string& path) override;

  Database& db() { return *db_; }
  // Leaves the unsynced write-ahead mode of inventory writes: the file is back to a
  // rollback journal with full syncs and everything written so far is on disk.
  base::Status durable();
  // Drops every materialised tree (after the tree tables changed underneath them).
  void clearViews();

 private:
  base::Result<bool> inInventory(const std::string& snapshot);
  // Inventory writes: write-ahead log, no sync per transaction.
  base::Status bulk();
  base::Status dropInventory(const std::string& snapshot);
  // Builds (or reuses) the snapshot's tree table and returns its name.
  base::Result<std::string> materialise(const std::string& snapshot);
  base::Status insertEntry(const std::string& snapshot, const model::Entry& e);
  base::Status eachPage(const base::Context&, const std::string& snapshot, bool directories,
                        const EntryCallback&);
  base::Status commitInventory(const base::Context&, const model::Snapshot& p, std::int64_t seq,
                               std::int64_t baseline, const std::string& base,
                               const std::string& wrapper, bool makeHead, bool hadHead);

  std::unique_ptr<Database> db_;
  std::string view_;
  std::map<std::string, std::string> views_;  // snapshot id -> tree table
  std::int64_t nextView_ = 0;
  bool bulk_ = false;
};

}  // namespace kelmor::repository::internal
