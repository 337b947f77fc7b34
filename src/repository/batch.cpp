// Catalog batches: cutting what changed since the last publication, validating a file
// from outside and merging it.

#include <sys/stat.h>

#include "base/format.hpp"
#include "repository/catalog_internal.hpp"

namespace kelmor::repository {

using base::Context;
using base::Errorf;
using base::fail;
using base::Result;
using base::Status;

namespace internal {

namespace {

// Every table a batch carries, with the columns copied (explicit lists, so extra
// columns in a foreign file are never read).
struct TableColumns {
  // Table name and comma-separated column list, pasted directly into the SQL text.
  const char* table;
  const char* columns;
};
// Apply copies only these tables from a batch; changes and inventory stay local to each catalog.
constexpr TableColumns kCopied[] = {
    {"nodes", "id,parent,name"},
    {"versions", "id,kind,size,mode,mtime,uid,gid,link,hash,pax,owner"},
    {"membership", "node,version,begin,\"end\""},
    {"snapshots", "seq,id,parent,status,data,baseline,wrapper"},
    {"locations", "snapshot,provider,data"},
    {"meta", "key,value"},
};
// ValidateCatalog needs every one of these tables with at least these columns, including the two
// that Apply never copies.
constexpr TableColumns kExpected[] = {
    {"nodes", "id,parent,name"},
    {"versions", "id,kind,size,mode,mtime,uid,gid,link,hash,pax,owner"},
    {"membership", "node,version,begin,\"end\""},
    {"snapshots", "seq,id,parent,status,data,baseline,wrapper"},
    {"locations", "snapshot,provider,data"},
    {"meta", "key,value"},
    {"changes", "kind,snapshot,provider"},
    {"inventory",
     "snapshot,path,parent,name,kind,size,mode,mtime,uid,gid,link,hash,archive,member,source,"
     "identity,source_identity,pax"},
};

// Keeps a file attached under "batch" and detaches it on every exit.
class Attached {
 public:
  // The database must outlive this object, which keeps only a reference to it.
  explicit Attached(Database& db) : db_(db) {}
  Status attach(const std::string& path) {
    TRY(db_.runOnce("ATTACH DATABASE ? AS batch", plainPath(path)));
    attached_ = true;
    return base::ok();
  }
  // Repeated calls are harmless: only the first detach after a successful attach runs DETACH.
  Status detach() {
    if (!attached_) return base::ok();
    attached_ = false;
    return db_.runOnce("DETACH DATABASE batch");
  }
  // The error is dropped here; callers that care call detach themselves and return its status.
  ~Attached() { (void)detach(); }

 private:
  Database& db_;
  bool attached_ = false;
};

}  // namespace

// A full export writes a complete copy through Vacuum. Otherwise it writes only rows past the
// synced_* markers recorded by MarkSynced, plus the snapshots and locations listed in changes.
Status Catalog::Export(const Context& ctx, const std::string& path, bool full) {
  if (full) return Vacuum(ctx, path);
  TRY(ctx.err());
  // Leaves write-ahead mode, so the attached file and main share the rollback journal and full
  // syncs.
  TRY(durable());
  {
    // Opening and closing the file through NewCatalogRepository gives it the schema and the
    // version '2' meta row before rows are copied in.
    auto batch = TRY(NewCatalogRepository(ctx, path));
    TRY(batch->Close());
  }
  // Detaching does not depend on the request's context: a cancelled command still
  // releases the file.
  Attached att(*db_);
  TRY(att.attach(path));
  // The closing parenthesis and key are added per statement, so each copy compares against one
  // stored marker value.
  const std::string marker = "(SELECT value FROM main.meta WHERE key=";
  // A membership row goes out when it began after the last sync, or when it has been closed since.
  // Apply then replaces the older open copy of that row, keyed by node and begin.
  const std::string copies[] = {
      "INSERT INTO batch.nodes(id,parent,name) SELECT id,parent,name FROM main.nodes WHERE id>" +
          marker + "'synced_nodes')",
      "INSERT INTO batch.versions(id,kind,size,mode,mtime,uid,gid,link,hash,pax,owner) "
      "SELECT id,kind,size,mode,mtime,uid,gid,link,hash,pax,owner FROM main.versions WHERE id>" +
          marker + "'synced_versions')",
      "INSERT INTO batch.membership(node,version,begin,\"end\") "
      "SELECT node,version,begin,\"end\" FROM main.membership WHERE begin>" +
          marker + "'synced_snapshots') OR \"end\">" + marker + "'synced_snapshots')",
      "INSERT INTO batch.snapshots(seq,id,parent,status,data,baseline,wrapper) "
      "SELECT seq,id,parent,status,data,baseline,wrapper FROM main.snapshots WHERE id IN "
      "(SELECT snapshot FROM main.changes WHERE kind='snapshot')",
      "INSERT INTO batch.locations(snapshot,provider,data) "
      "SELECT l.snapshot,l.provider,l.data FROM main.locations l JOIN main.changes c "
      "ON c.kind='location' AND c.snapshot=l.snapshot AND c.provider=l.provider",
      "INSERT OR REPLACE INTO batch.meta(key,value) SELECT key,value FROM main.meta",
  };
  for (const auto& sql : copies) {
    TRY(ctx.err());
    TRY(db_->runOnce(sql));
  }
  // Detach is called explicitly so its error reaches the caller instead of being dropped in the
  // destructor.
  return att.detach();
}

// The file is validated before it is attached. Its rows are then merged in one transaction, so an
// error part way leaves main without a partial batch.
Status Catalog::Apply(const Context& ctx, const std::string& path) {
  TRY(ValidateCatalog(ctx, path));
  TRY(durable());
  Attached att(*db_);
  TRY(att.attach(path));
  {
    Transaction tx(*db_);
    TRY(tx.begin());
    // INSERT OR REPLACE overwrites rows that already exist by primary key, including meta values
    // such as head and the synced_* markers.
    for (const auto& t : kCopied) {
      TRY(ctx.err());
      TRY(db_->runOnce(std::string("INSERT OR REPLACE INTO main.") + t.table + "(" + t.columns +
                       ") SELECT " + t.columns + " FROM batch." + t.table));
    }
    // The transaction closes within this scope, before detach, because SQLite refuses to DETACH a
    // database while a transaction is open.
    TRY(tx.commit());
  }
  // Cached tree tables were built from the membership before the merge, so they are dropped.
  clearViews();
  return att.detach();
}

}  // namespace internal

// Records the highest node, version and snapshot sequence as the synced_* markers and empties
// changes. The next incremental Export then carries only what follows.
Status MarkSynced(const Context& ctx, Cataloger& cataloger) {
  // Only the concrete catalog exposes its database; any other Cataloger is refused.
  auto* c = dynamic_cast<internal::Catalog*>(&cataloger);
  if (!c) return fail("catalog: unsupported repository");
  TRY(ctx.err());
  TRY(c->durable());
  Database& db = c->db();
  Transaction tx(db);
  TRY(tx.begin());
  struct Marker {
    const char* key;
    const char* query;
  } markers[] = {
      {"synced_nodes", "SELECT COALESCE(MAX(id),0) FROM nodes"},
      {"synced_versions", "SELECT COALESCE(MAX(id),0) FROM versions"},
      {"synced_snapshots", "SELECT COALESCE(MAX(seq),0) FROM snapshots"},
  };
  // COALESCE turns an empty table into marker 0, so every later row counts as new.
  for (const auto& m : markers) {
    std::int64_t n = TRY(db.queryInt(m.query));
    TRY(db.run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", m.key, std::to_string(n)));
  }
  // Marker writes and the clearing of changes share one transaction, so they land together or not
  // at all.
  TRY(db.run("DELETE FROM changes"));
  return tx.commit();
}

// Checks a catalog file opened read-only before it is used. It rejects views, triggers and virtual
// tables, a failed quick check, a schema version other than "2", an unsupported state protocol,
// and any expected table that lacks a listed column.
Status ValidateCatalog(const Context& ctx, const std::string& path) {
  TRY(ctx.err());
  auto db = TRY(internal::openReadOnly(path));
  // Views and triggers run stored SQL on reads and writes. A failed count query is rejected the
  // same way as a nonzero count.
  auto objects =
      db->queryInt("SELECT COUNT(*) FROM sqlite_schema WHERE type IN ('view','trigger')");
  if (!objects || *objects != 0)
    return fail("catalog: schema contains unsupported executable objects");
  if (auto st = quickCheck(*db); !st)
    return fail(Errorf("catalog: invalid SQLite database: %v", st.error()));
  auto version = db->queryText("SELECT value FROM meta WHERE key='version'");
  std::string v = version ? *version : std::string();
  // A missing version row gives an empty string and fails here with that empty value quoted.
  if (v != "2") return fail(Errorf("catalog: unsupported schema %q", v));
  TRY(internal::stateProtocolCheck(*db));
  for (const auto& t : internal::kExpected) {
    // LIMIT 0 reads no rows, yet the statement still fails to prepare when a table or one of its
    // listed columns is missing.
    auto q = db->query(std::string("SELECT ") + t.columns + " FROM main." + t.table + " LIMIT 0");
    if (!q) return fail(Errorf("catalog: unexpected schema of table %s: %w", t.table, q.error()));
  }
  // Virtual tables run module code on every read; a catalog never has one.
  auto modules = TRY(db->queryInt(
      "SELECT COUNT(*) FROM sqlite_schema WHERE type='table' AND sql LIKE 'CREATE VIRTUAL%'"));
  if (modules != 0) return fail("catalog: schema contains unsupported executable objects");
  // The status of close is returned, so a close failure also fails validation.
  return db->close();
}

// Unlike Catalog::GetMeta, a missing key is returned as the query's error rather than an empty
// string.
Result<std::string> ReadCatalogMeta(const Context& ctx, const std::string& path,
                                    const std::string& key) {
  TRY(ctx.err());
  auto db = TRY(internal::openReadOnly(path));
  return db->queryText("SELECT value FROM meta WHERE key=?", key);
}

}  // namespace kelmor::repository
