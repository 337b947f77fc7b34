/*
 * Implements the SQLite catalog: snapshot and location records stored as JSON, a per-snapshot
 * inventory table filled while a run is in progress, and a shared tree of nodes, versions and
 * membership ranges keyed by snapshot sequence. PutEntries fills inventory in write-ahead mode;
 * every other write first calls durable() to return to full syncs and the rollback journal. Commit
 * turns a snapshot's inventory into tree rows, reusing nodes and versions from its base snapshot
 * where nothing changed, and then drops that inventory. Reads of a committed snapshot materialise
 * its tree into a cached temporary table; those tables are dropped whenever the tree changes.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "model/codec.hpp"
#include "repository/catalog_internal.hpp"

namespace kelmor::repository {

using base::Context;
using base::Errorf;
using base::fail;
using base::Result;
using base::Status;
using model::Entry;

namespace internal {

namespace {

// Tree tables of large snapshots live in temporary files; the larger temporary cache and
// pages keep building and sorting them from going back and forth to those files. Zeroing
// the pages of a dropped tree table would rewrite it whole, in a file that is deleted
// anyway.
constexpr const char* kSettings =
    "PRAGMA cache_size=-16384;"
    "PRAGMA temp_store=FILE;"
    "PRAGMA journal_mode=DELETE;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA temp.page_size=65536;"
    "PRAGMA temp.cache_size=-16384;"
    "PRAGMA temp.secure_delete=OFF;";

// A snapshots row with baseline 0 has not been committed yet. A membership row with "end" NULL is
// still open. Changes lists the snapshots and locations still to be exported. The version row is
// inserted only when meta lacks one.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "INSERT INTO meta(key,value) SELECT 'version','2' "
    "WHERE NOT EXISTS (SELECT 1 FROM meta WHERE key='version');"
    "CREATE TABLE IF NOT EXISTS snapshots (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE, "
    "parent TEXT, status TEXT, data TEXT, baseline INTEGER NOT NULL DEFAULT 0, "
    "wrapper TEXT NOT NULL DEFAULT '');"
    "CREATE TABLE IF NOT EXISTS nodes (id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "parent INTEGER NOT NULL, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS node_children ON nodes(parent,name);"
    "CREATE TABLE IF NOT EXISTS versions (id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT, "
    "size INTEGER, mode INTEGER, mtime INTEGER, uid INTEGER, gid INTEGER, link TEXT, hash BLOB, "
    "pax TEXT, owner INTEGER);"
    "CREATE TABLE IF NOT EXISTS membership (node INTEGER, version INTEGER, begin INTEGER, "
    "\"end\" INTEGER, PRIMARY KEY(node,begin)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS membership_active ON membership(\"end\",node);"
    "CREATE TABLE IF NOT EXISTS changes (kind TEXT, snapshot TEXT, provider TEXT, "
    "PRIMARY KEY(kind,snapshot,provider)) WITHOUT ROWID;"
    "CREATE TABLE IF NOT EXISTS locations (snapshot TEXT, provider TEXT, data TEXT, "
    "PRIMARY KEY(snapshot,provider));"
    "CREATE TABLE IF NOT EXISTS inventory (snapshot TEXT, path TEXT, parent TEXT, name TEXT, "
    "kind TEXT, size INTEGER, mode INTEGER, mtime INTEGER, uid INTEGER, gid INTEGER, link TEXT, "
    "hash BLOB, archive TEXT, member TEXT, source TEXT, identity TEXT, source_identity TEXT, "
    "pax TEXT, PRIMARY KEY(snapshot,path)) WITHOUT ROWID;"
    "CREATE INDEX IF NOT EXISTS inventory_identity ON inventory(snapshot,identity,path);";

// Rows per query page when walking inventory or tree tables.
constexpr int kPage = 128;

// The membership row that holds at snapshot sequence ?1.
#define KELMOR_HOLDS(m) m ".begin<=?1 AND (" m ".\"end\" IS NULL OR " m ".\"end\">?1)"

// The version and name found while walking are carried along, so the result needs only
// the version row and the archive snapshot.
const std::string kTreeQuery =
    "WITH RECURSIVE walk(node,version,path,parent_path,name) AS ("
    " SELECT n.id,m.version,n.name,'',n.name FROM nodes n JOIN membership m ON m.node=n.id"
    " WHERE n.parent=0 AND " KELMOR_HOLDS("m")
    " UNION ALL"
    " SELECT c.id,m.version,w.path||'/'||c.name,w.path,c.name FROM walk w"
    " JOIN nodes c ON c.parent=w.node JOIN membership m ON m.node=c.id WHERE " KELMOR_HOLDS("m")
    ")"
    " SELECT w.path AS path, w.parent_path AS parent, w.name AS name, v.kind AS kind,"
    " v.size AS size, v.mode AS mode, v.mtime AS mtime, v.uid AS uid, v.gid AS gid,"
    " v.link AS link, v.hash AS hash, COALESCE(a.id,'') AS archive,"
    " CASE WHEN COALESCE(a.wrapper,'')='' THEN w.path ELSE a.wrapper||'/'||w.path END AS member,"
    " '' AS source, '' AS identity, '' AS source_identity, v.pax AS pax"
    " FROM walk w JOIN versions v ON v.id=w.version"
    " LEFT JOIN snapshots a ON a.seq=(CASE WHEN v.owner<?2 THEN ?2 ELSE v.owner END)";

#undef KELMOR_HOLDS

// An empty hash stays empty; any other text must be valid hex and becomes its raw bytes for a BLOB
// column.
Result<std::string> hashBytes(const std::string& hex) {
  if (hex.empty()) return std::string();
  auto raw = base::hexDecode(hex);
  if (!raw) return fail(Errorf("catalog: invalid hash %q: %w", hex, raw.error()));
  return raw;
}

Blob blobOf(const std::string& bytes) { return Blob{base::asBytes(bytes)}; }

// Follows symlinks. The errno is stored only on failure, so the caller must read err only when
// this returns false.
bool exists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

}  // namespace

// SQLite reads a name beginning "file:" as a URI; the "./" prefix makes it an ordinary relative
// path.
std::string plainPath(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

// Succeeds only when lstat reports ENOENT. An existing entry, including a dangling symlink, and
// any other stat error both fail.
Status requireAbsent(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 || errno != ENOENT) return fail("catalog: output exists");
  return base::ok();
}

Result<std::unique_ptr<Database>> openReadOnly(const std::string& path) {
  Database::Options o;
  o.readOnly = true;
  return Database::open(path, o);
}

// Reads 17 columns starting at c, in the order path, parent, name, kind, size, mode, mtime, uid,
// gid, link, hash, archive, member, source, identity, source_identity, pax, which kTreeQuery also
// produces.
Result<Entry> readEntry(const Query& q, int c) {
  Entry e;
  e.Path = q.text(c + 0);
  e.Parent = q.text(c + 1);
  e.Name = q.text(c + 2);
  e.Type = q.text(c + 3);
  e.Size = q.integer(c + 4);
  e.Mode = q.integer(c + 5);
  e.ModTime = q.integer(c + 6);
  e.UID = q.integer(c + 7);
  e.GID = q.integer(c + 8);
  e.Link = q.text(c + 9);
  // Hashes are stored as raw bytes and handed back as hex, the reverse of hashBytes.
  std::string hash = q.blob(c + 10);
  e.Hash = base::hexEncode(base::asBytes(hash));
  e.Archive = q.text(c + 11);
  e.Member = q.text(c + 12);
  e.Source = q.text(c + 13);
  e.Identity = q.text(c + 14);
  e.SourceIdentity = q.text(c + 15);
  std::string pax = q.text(c + 16);
  // A stored "null" leaves PAX as an empty map; any other text must decode as a JSON object.
  if (pax != "null") e.PAX = TRY(model::decodePAX(pax));
  return e;
}

// A missing row or an empty value is accepted. Any other value must parse as decimal and be a
// supported state version.
Status stateProtocolCheck(Database& db) {
  auto v = db.queryText("SELECT value FROM meta WHERE key='state_protocol'");
  if (!v) {
    if (v.error().is(ErrNoRows)) return base::ok();
    return fail(Errorf("catalog: read state protocol: %w", v.error()));
  }
  if (v->empty()) return base::ok();
  auto parsed = model::ParseStateVersion(*v);
  if (!parsed) return fail(Errorf("catalog: %w", parsed.error()));
  return base::ok();
}

// ---- write modes ----

// Inventory rows are bulk data that only a run in progress needs: a run whose archive
// never completed is set aside and started again from a fresh copy of the catalog. They
// are written in write-ahead mode without a sync per batch. The log keeps the file
// consistent through a crash or power loss, which can at worst lose the last batches.
// A file system without shared memory keeps the rollback journal and full syncs.
Status Catalog::bulk() {
  if (bulk_) return base::ok();
  // SQLite answers with the journal mode actually in effect, which stays the old one where
  // write-ahead mode is unavailable.
  std::string mode = TRY(db_->queryText("PRAGMA main.journal_mode=WAL"));
  // bulk_ stays false in that case, so later calls try again and durable() has nothing to undo.
  if (mode != "wal") return base::ok();
  bulk_ = true;
  // NORMAL skips the sync per commit in WAL mode; the large autocheckpoint keeps checkpoints rare
  // while inventory is written.
  TRY(db_->exec("PRAGMA main.synchronous=NORMAL;PRAGMA main.wal_autocheckpoint=32768"));
  return base::ok();
}

// Every other write must survive a crash once it returns. The log is checkpointed into
// the file with full syncs, which also makes every inventory batch before it durable,
// and the file goes back to the rollback journal, so that copies made from it and
// readers elsewhere see an ordinary database.
Status Catalog::durable() {
  if (!bulk_) return base::ok();
  // Full syncs are set before leaving WAL, so the checkpoint done by the mode switch is itself
  // synced.
  TRY(db_->exec("PRAGMA main.synchronous=FULL"));
  std::string mode = TRY(db_->queryText("PRAGMA main.journal_mode=DELETE"));
  // On failure bulk_ stays true, so the next durable() call tries the switch again.
  if (mode != "delete") return fail(Errorf("catalog: cannot leave write-ahead mode (%s)", mode));
  bulk_ = false;
  return base::ok();
}

// ---- meta and snapshots ----

Status Catalog::Close() {
  // The temporary tree tables disappear with the connection, so only the names are forgotten.
  views_.clear();
  view_.clear();
  // The connection is closed even when the return to the rollback journal fails; that earlier
  // error takes precedence over the close result.
  auto synced = durable();
  auto closed = db_->close();
  if (!synced) return synced;
  return closed;
}

Result<std::string> Catalog::GetMeta(const Context& ctx, const std::string& key) {
  TRY(ctx.err());
  auto v = db_->queryText("SELECT value FROM meta WHERE key=?", key);
  // A missing key reads as an empty string; other query errors pass through.
  if (!v && v.error().is(ErrNoRows)) return std::string();
  return v;
}

Status Catalog::SetMeta(const Context& ctx, const std::string& key, const std::string& value) {
  TRY(ctx.err());
  TRY(durable());
  // Runs outside any transaction, so the write is committed by the time it returns.
  return db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", key, value);
}

Status Catalog::PutSnapshot(const Context& ctx, const model::Snapshot& s) {
  TRY(ctx.err());
  TRY(durable());
  Transaction tx(*db_);
  TRY(tx.begin());
  // The upsert keeps seq, baseline and wrapper of an existing row. A snapshot already committed
  // therefore keeps its place and stays committed when its record is rewritten.
  TRY(
      db_->run("INSERT INTO snapshots(id,parent,status,data) VALUES(?,?,?,?) "
               "ON CONFLICT(id) DO UPDATE SET parent=excluded.parent, status=excluded.status, "
               "data=excluded.data",
               s.ID, s.Parent, s.Status.text, model::encode(s)));
  // Queues the snapshot for the next incremental Export; the primary key makes repeated puts a
  // single entry.
  TRY(db_->run("INSERT OR IGNORE INTO changes(kind,snapshot,provider) VALUES('snapshot',?,'')",
               s.ID));
  return tx.commit();
}

Result<model::Snapshot> Catalog::Snapshot(const Context& ctx, const std::string& id) {
  TRY(ctx.err());
  // An unknown id returns the query's no-row error, which is not mapped to anything else.
  std::string data = TRY(db_->queryText("SELECT data FROM snapshots WHERE id=?", id));
  return model::decode<model::Snapshot>(data);
}

Result<model::Snapshot> Catalog::Latest(const Context& ctx) {
  std::string head = TRY(GetMeta(ctx, "head"));
  // No head yet is reported as ErrNoRows; Commit relies on that when it finds no base for a full
  // snapshot.
  if (head.empty()) return fail(ErrNoRows);
  return Snapshot(ctx, head);
}

Status Catalog::EachSnapshot(const Context& ctx, const SnapshotCallback& fn) {
  // Walks by seq with one query per row. Each query is closed before the callback runs, so the
  // callback may read or write the catalog.
  std::int64_t last = 0;
  for (;;) {
    TRY(ctx.err());
    std::string data;
    {
      auto q =
          TRY(db_->query("SELECT seq,data FROM snapshots WHERE seq>? ORDER BY seq LIMIT 1", last));
      // No row past last ends the walk successfully.
      if (!TRY(q.next())) return base::ok();
      last = q.integer(0);
      data = q.text(1);
    }
    TRY(fn(TRY(model::decode<model::Snapshot>(data))));
  }
}

Status Catalog::EachSnapshotReverse(const Context& ctx, const SnapshotCallback& fn) {
  // Starting at the int64 maximum includes every seq, because AUTOINCREMENT keeps them positive.
  std::int64_t last = std::numeric_limits<std::int64_t>::max();
  for (;;) {
    TRY(ctx.err());
    std::string data;
    {
      auto q = TRY(
          db_->query("SELECT seq,data FROM snapshots WHERE seq<? ORDER BY seq DESC LIMIT 1", last));
      if (!TRY(q.next())) return base::ok();
      last = q.integer(0);
      data = q.text(1);
    }
    TRY(fn(TRY(model::decode<model::Snapshot>(data))));
  }
}

// ---- inventory ----

Status Catalog::insertEntry(const std::string& snapshot, const model::Entry& e) {
  // The PAX map is stored in its canonical encoded form; commitInventory compares that text byte
  // for byte.
  std::string hash = TRY(hashBytes(e.Hash));
  return db_->run(
      "INSERT OR REPLACE INTO inventory(snapshot,path,parent,name,kind,size,mode,mtime,uid,gid,"
      "link,hash,archive,member,source,identity,source_identity,pax) "
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
      snapshot, e.Path, e.Parent, e.Name, e.Type, e.Size, e.Mode, e.ModTime, e.UID, e.GID, e.Link,
      blobOf(hash), e.Archive, e.Member, e.Source, e.Identity, e.SourceIdentity,
      model::encodePAX(e.PAX));
}

Status Catalog::PutEntry(const Context& ctx, const std::string& snapshot, const model::Entry& e) {
  return PutEntries(ctx, snapshot, {e});
}

Status Catalog::PutEntries(const Context& ctx, const std::string& snapshot,
                           const std::vector<model::Entry>& entries) {
  TRY(ctx.err());
  // Inventory writes take the write-ahead mode described above bulk(); a later durable() makes
  // them durable.
  TRY(bulk());
  Transaction tx(*db_);
  TRY(tx.begin());
  for (const auto& e : entries) TRY(insertEntry(snapshot, e));
  // The marker "inventory:<id>" = "true" sends reads of this snapshot to the inventory table
  // instead of the tree.
  TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,'true')", "inventory:" + snapshot));
  return tx.commit();
}

Status Catalog::DeleteEntries(const Context& ctx, const std::string& snapshot) {
  TRY(ctx.err());
  TRY(durable());
  Transaction tx(*db_);
  TRY(tx.begin());
  TRY(dropInventory(snapshot));
  // An empty marker, rather than no marker, also reads as not in inventory, so Entry and the walks
  // fall back to the committed tree.
  TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,'')", "inventory:" + snapshot));
  return tx.commit();
}

Result<model::Entry> Catalog::FirstIdentity(const Context& ctx, const std::string& snapshot,
                                            const std::string& identity) {
  TRY(ctx.err());
  // The lowest path wins when several entries share an identity; the inventory_identity index
  // serves both the filter and the order.
  auto q =
      TRY(db_->query(std::string("SELECT ") + kEntryColumns +
                         " FROM inventory WHERE snapshot=? AND identity=? ORDER BY path LIMIT 1",
                     snapshot, identity));
  if (!TRY(q.next())) return fail(ErrNoRows);
  return readEntry(q);
}

// Clearing the whole table frees its pages without copying them into the rollback
// journal, where deleting row by row would copy every one; other snapshots' rows rule
// that out. Zeroing the freed pages would copy them all the same, so it is left out
// here: the rows are the snapshot's own tree, which stays in the file anyway, and copies
// of the catalog never carry free pages.
Status Catalog::dropInventory(const std::string& snapshot) {
  // Two range probes, on ids before and after this one, find whether any other snapshot has
  // inventory rows.
  bool others = false;
  for (const char* sql : {"SELECT 1 FROM inventory WHERE snapshot<? LIMIT 1",
                          "SELECT 1 FROM inventory WHERE snapshot>? LIMIT 1"}) {
    auto q = TRY(db_->query(sql, snapshot));
    if (TRY(q.next())) others = true;
  }
  // Rows of other snapshots remain, so only this snapshot's rows are deleted, one by one.
  if (others) return db_->run("DELETE FROM inventory WHERE snapshot=?", snapshot);
  // The prior setting is saved as a number so it can be put back exactly.
  std::int64_t secure = TRY(db_->queryInt("PRAGMA main.secure_delete"));
  TRY(db_->exec("PRAGMA main.secure_delete=FAST"));
  auto st = db_->run("DELETE FROM inventory");
  // The setting is restored even when the delete failed; a delete error is reported ahead of a
  // restore error.
  auto restored = db_->exec("PRAGMA main.secure_delete=" + std::to_string(secure));
  if (!st) return st;
  return restored;
}

Result<bool> Catalog::inInventory(const std::string& snapshot) {
  auto v = db_->queryText("SELECT value FROM meta WHERE key=?", "inventory:" + snapshot);
  if (!v) {
    if (v.error().is(ErrNoRows)) return false;
    return fail(v.error());
  }
  // Only the exact value "true" counts; an empty marker from DeleteEntries reads as false.
  return *v == "true";
}

// ---- tree reads ----

void Catalog::clearViews() {
  // Drop errors are ignored so that every table is still forgotten and both maps are emptied.
  for (const auto& [id, table] : views_) {
    (void)db_->exec("DROP TABLE IF EXISTS temp." + table);
    db_->forget(table);
  }
  views_.clear();
  view_.clear();
}

Result<std::string> Catalog::materialise(const std::string& snapshot) {
  // A cache hit also makes that table the current one, which protects it from the next eviction.
  if (auto it = views_.find(snapshot); it != views_.end()) {
    view_ = it->second;
    return it->second;
  }
  std::int64_t seq = 0, baseline = 0;
  {
    // Only completed snapshots have a tree; any other status, or an unknown id, gives ErrNoRows.
    auto q = TRY(db_->query("SELECT seq,baseline FROM snapshots WHERE id=? AND status=?", snapshot,
                            model::StatusCompleted.text));
    if (!TRY(q.next())) return fail(ErrNoRows);
    seq = q.integer(0);
    baseline = q.integer(1);
  }
  // At most two tree tables are kept. With two cached, the one that is not current is dropped
  // first. For example, after trees of A and then B, a read of C drops A and keeps B.
  if (views_.size() > 1) {
    for (auto it = views_.begin(); it != views_.end(); ++it) {
      if (it->second == view_) continue;
      TRY(db_->exec("DROP TABLE IF EXISTS temp." + it->second));
      db_->forget(it->second);
      views_.erase(it);
      break;
    }
  }
  // The counter only grows, so a name is never reused within a connection even after its table is
  // dropped.
  std::string table = "tree_" + std::to_string(++nextView_);
  // ?1 is the snapshot's seq and ?2 its baseline. Versions owned before the baseline are
  // attributed to the baseline snapshot's archive.
  TRY(db_->runOnce("CREATE TEMP TABLE " + table + " AS " + kTreeQuery, seq, baseline));
  // The unique index serves the path lookups in Entry and the keyset pages in eachPage.
  TRY(db_->exec("CREATE UNIQUE INDEX temp." + table + "_path ON " + table + "(path)"));
  view_ = table;
  views_[snapshot] = table;
  return table;
}

Result<model::Entry> Catalog::Entry(const Context& ctx, const std::string& snapshot,
                                    const std::string& path) {
  TRY(ctx.err());
  // A snapshot still in progress is read from its inventory rows; a committed one is read from its
  // tree.
  if (TRY(inInventory(snapshot))) {
    auto q = TRY(db_->query(
        std::string("SELECT ") + kEntryColumns + " FROM inventory WHERE snapshot=? AND path=?",
        snapshot, path));
    if (!TRY(q.next())) return fail(ErrNoRows);
    return readEntry(q);
  }
  std::string table = TRY(materialise(snapshot));
  auto q = TRY(db_->query(
      std::string("SELECT ") + kEntryColumns + " FROM " + table + " WHERE path=?", path));
  if (!TRY(q.next())) return fail(ErrNoRows);
  return readEntry(q);
}

Status Catalog::eachPage(const Context& ctx, const std::string& snapshot, bool directories,
                         const EntryCallback& fn) {
  // Checked once per walk, so a walk started on inventory stays on it.
  bool inventory = TRY(inInventory(snapshot));
  std::string cursor;
  bool first = true;
  for (;;) {
    TRY(ctx.err());
    // Looked up again for every page: a callback may have materialised other snapshots.
    std::string source = inventory ? std::string("inventory") : TRY(materialise(snapshot));
    std::string sql = std::string("SELECT ") + kEntryColumns + " FROM " + source + " WHERE ";
    if (inventory) sql += "snapshot=?2 AND ";
    // Directories come in descending path order, children before their parents; the first page
    // uses ?1=?1 because the cursor is still empty. Other entries start after the empty cursor,
    // which precedes every path.
    if (directories)
      sql += first ? "kind='directory' AND ?1=?1 ORDER BY path DESC"
                   : "kind='directory' AND path<?1 ORDER BY path DESC";
    else
      sql += "path>?1 ORDER BY path";
    sql += " LIMIT " + std::to_string(kPage);
    std::vector<model::Entry> page;
    {
      // The cursor is ?1 and the snapshot ?2, matching the numbered placeholders built above.
      auto q = TRY(inventory ? db_->query(sql, cursor, snapshot) : db_->query(sql, cursor));
      while (TRY(q.next())) page.push_back(TRY(readEntry(q)));
    }
    if (page.empty()) return base::ok();
    // The next page begins strictly past the last path delivered, so each path is visited once
    // even when a page boundary falls between siblings.
    cursor = page.back().Path;
    first = false;
    // The page is collected and its query closed before callbacks run, so a callback may use the
    // catalog, including reading other snapshots.
    for (const auto& e : page) TRY(fn(e));
  }
}

Status Catalog::EachEntry(const Context& ctx, const std::string& snapshot,
                          const EntryCallback& fn) {
  return eachPage(ctx, snapshot, false, fn);
}

Status Catalog::EachDirectory(const Context& ctx, const std::string& snapshot,
                              const EntryCallback& fn) {
  return eachPage(ctx, snapshot, true, fn);
}

// ---- locations ----

Status Catalog::PutLocation(const Context& ctx, const model::Location& l) {
  TRY(ctx.err());
  TRY(durable());
  Transaction tx(*db_);
  TRY(tx.begin());
  // Replacing by (snapshot, provider) keeps one location per snapshot and remote; the change row
  // queues it for the next Export.
  TRY(db_->run("INSERT OR REPLACE INTO locations(snapshot,provider,data) VALUES(?,?,?)", l.Snapshot,
               l.Provider, model::encode(l)));
  TRY(db_->run("INSERT OR IGNORE INTO changes(kind,snapshot,provider) VALUES('location',?,?)",
               l.Snapshot, l.Provider));
  return tx.commit();
}

Result<std::vector<model::Location>> Catalog::Locations(const Context& ctx,
                                                        const std::string& snapshot) {
  TRY(ctx.err());
  std::vector<std::string> rows;
  {
    // All rows are read before any is decoded, so the query is closed even when decoding fails
    // part way.
    auto q =
        TRY(db_->query("SELECT data FROM locations WHERE snapshot=? ORDER BY provider", snapshot));
    while (TRY(q.next())) rows.push_back(q.text(0));
  }
  std::vector<model::Location> out;
  for (const auto& data : rows) out.push_back(TRY(model::decode<model::Location>(data)));
  return out;
}

// ---- commit ----

Status Catalog::Commit(const Context& ctx, const model::Snapshot& p, const std::string& wrapper,
                       bool makeHead) {
  TRY(ctx.err());
  // Reads seq and baseline; a baseline of 1 or more means the snapshot has already been committed.
  auto committed = [&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
    auto q = TRY(db_->query("SELECT seq,baseline FROM snapshots WHERE id=?", p.ID));
    if (!TRY(q.next())) return fail(ErrNoRows);
    return std::pair{q.integer(0), q.integer(1)};
  };
  // Committing twice is a no-op: the second call returns before PutSnapshot and leaves the stored
  // record as it is.
  if (auto row = committed(); row && row->second >= 1) return base::ok();
  TRY(PutSnapshot(ctx, p));
  auto [seq, current] = TRY(committed());
  // Checked again after PutSnapshot, whose upsert never changes the baseline.
  if (current >= 1) return base::ok();

  std::string base;
  bool hadHead = false;
  // A full snapshot is its own baseline, so every version it refers to maps to its archive in the
  // tree query.
  std::int64_t baseline = seq;
  // A full snapshot takes the head as its base when one exists, so unchanged paths reuse existing
  // nodes and versions; with no head it builds every node anew.
  if (p.Full) {
    auto head = Latest(ctx);
    if (head) {
      base = head->ID;
      hadHead = true;
    } else if (!head.error().is(ErrNoRows)) {
      return fail(head.error());
    }
  } else {
    // Whether a head existed decides below whether this snapshot becomes head without makeHead.
    hadHead = !TRY(GetMeta(ctx, "head")).empty();
    base = p.Parent;
    // An incremental snapshot inherits its parent's baseline; an unknown parent fails here with
    // the query's error.
    baseline = TRY(db_->queryInt("SELECT baseline FROM snapshots WHERE id=?", p.Parent));
  }
  auto st = commitInventory(ctx, p, seq, baseline, base, wrapper, makeHead, hadHead);
  (void)db_->exec("DROP TABLE IF EXISTS temp.desired");
  // The temporary table of desired rows is removed whether or not the commit succeeded.
  db_->forget("desired");
  if (!st) return st;
  // Only a successful commit changes the tree, so only then are the cached tree tables dropped.
  clearViews();
  return base::ok();
}

namespace {

// Node of every inventory path that may still be a parent. Paths come in byte order, so
// once the walk has passed P + "0" (the character after "/") it has passed everything
// below P, and P is dropped: the map holds little more than the current ancestry.
class ParentNodes {
 public:
  // Every 4096 additions the map is swept against the path just added.
  void add(const std::string& path, std::int64_t node) {
    nodes_.emplace(path, node);
    if (++added_ % 4096 == 0) sweep(path);
  }
  const std::int64_t* find(const std::string& path) const {
    auto it = nodes_.find(path);
    return it == nodes_.end() ? nullptr : &it->second;
  }

 private:
  // A path is kept only when it is the current path, or a prefix of it followed by a byte below
  // '0'. With P = "a", current "a.txt" keeps "a", because "a/b" sorts after "a.txt"; current "a0"
  // drops "a".
  void sweep(const std::string& current) {
    std::erase_if(nodes_, [&](const auto& kv) {
      const std::string& p = kv.first;
      // A path that is not a prefix of the current one lies wholly behind the walk, so it is
      // dropped too.
      return p != current &&
             !(current.starts_with(p) && static_cast<unsigned char>(current[p.size()]) < '0');
    });
  }
  std::unordered_map<std::string, std::int64_t> nodes_;
  std::uint64_t added_ = 0;
};

}  // namespace

Status Catalog::commitInventory(const Context& ctx, const model::Snapshot& p, std::int64_t seq,
                                std::int64_t baseline, const std::string& base,
                                const std::string& wrapper, bool makeHead, bool hadHead) {
  // The base tree is read where it is stored: a path's base entry is the child of its
  // parent's node with the same name that holds at the base's sequence number. A parent
  // that got a new node has no such child, so everything below it gets new nodes too.
  std::int64_t baseSeq = 0;
  // Without a base, baseSeq stays 0 and no base lookups are made.
  if (!base.empty()) {
    auto q = TRY(db_->query("SELECT seq FROM snapshots WHERE id=? AND status=?", base,
                            model::StatusCompleted.text));
    if (!TRY(q.next())) return fail(ErrNoRows);
    baseSeq = q.integer(0);
  }
  // A table left by an earlier failed commit is dropped before a fresh one is created.
  TRY(db_->exec("DROP TABLE IF EXISTS temp.desired"));
  db_->forget("desired");
  TRY(db_->exec(
      "CREATE TEMP TABLE desired(node INTEGER PRIMARY KEY, version INTEGER NOT NULL)"));

  // ?1 parent node, ?2 name, ?3 base seq. It finds the child holding at the base together with its
  // version, for reuse and comparison.
  constexpr const char* kBaseQuery =
      "SELECT n.id,v.id,v.kind,v.size,v.mode,v.mtime,v.uid,v.gid,v.link,v.hash,v.pax "
      "FROM nodes n JOIN membership m ON m.node=n.id JOIN versions v ON v.id=m.version "
      "WHERE n.parent=?1 AND n.name=?2 AND m.begin<=?3 AND (m.\"end\" IS NULL OR m.\"end\">?3) "
      "LIMIT 1";
  // Reads inventory in path order, so a parent path is always seen before the paths below it.
  const std::string pageQuery =
      "SELECT path,parent,name,kind,size,mode,mtime,uid,gid,link,hash,pax,archive "
      "FROM inventory WHERE snapshot=? AND path>? ORDER BY path LIMIT " +
      std::to_string(kPage);
  struct Row {
    std::string path, parent, name, kind;
    std::int64_t size, mode, mtime, uid, gid;
    std::string link, hash, pax, archive;
  };

  // Every node, version, membership and snapshot change and the inventory drop commit together; an
  // error part way leaves the tree as it was.
  Transaction tx(*db_);
  TRY(tx.begin());
  ParentNodes parents;
  std::string cursor;
  std::vector<Row> page;
  page.reserve(kPage);
  for (;;) {
    TRY(ctx.err());
    page.clear();
    {
      auto q = TRY(db_->query(pageQuery, p.ID, cursor));
      while (TRY(q.next())) {
        // PAX text not in canonical form would never equal the stored version's text, and every
        // changed path would get a new version.
        std::string pax = q.text(11);
        // Stored by PutEntries in canonical form; anything else is brought to it.
        if (pax != "null") pax = model::encodePAX(TRY(model::decodePAX(pax)));
        page.push_back(Row{q.text(0), q.text(1), q.text(2), q.text(3), q.integer(4),
                           q.integer(5), q.integer(6), q.integer(7), q.integer(8), q.text(9),
                           q.blob(10), std::move(pax), q.text(12)});
      }
    }
    if (page.empty()) break;
    cursor = page.back().path;
    for (const auto& e : page) {
      std::int64_t parentNode = 0;
      // An entry with no parent path is a root and hangs under node 0, where the tree query
      // starts.
      if (!e.parent.empty()) {
        const std::int64_t* pn = parents.find(e.parent);
        // The parent must have been added earlier in this walk; byte order guarantees this when
        // the inventory is complete.
        if (!pn)
          return fail(Errorf("catalog: missing parent for %q: %w", e.path, ErrNoRows));
        parentNode = *pn;
      }
      std::int64_t node = 0, version = 0;
      bool same = false;
      if (!base.empty()) {
        auto q = TRY(db_->query(kBaseQuery, parentNode, e.name, baseSeq));
        // A base child of a different kind is not reused, so the path gets a new node.
        if (TRY(q.next()) && q.text(2) == e.kind) {
          node = q.integer(0);
          version = q.integer(1);
          // Compares all stored attributes, including raw hash bytes and canonical PAX text,
          // against the base version.
          same = q.integer(3) == e.size && q.integer(4) == e.mode && q.integer(5) == e.mtime &&
                 q.integer(6) == e.uid && q.integer(7) == e.gid && q.text(8) == e.link &&
                 q.blob(9) == e.hash && q.text(10) == e.pax;
        }
      }
      // No reusable base child: a new node is made and gets a fresh version below.
      if (node == 0) {
        TRY(db_->run("INSERT INTO nodes(parent,name) VALUES(?,?)", parentNode, e.name));
        node = db_->lastInsertId();
        version = 0;
      }
      // An incremental snapshot whose archive holds this path's content needs a version it owns,
      // even when the attributes are unchanged.
      bool stored = !p.Full && e.archive == p.ID;
      // The new version records this snapshot's seq as owner, which the tree query uses to pick
      // its archive.
      if (version == 0 || !same || stored) {
        TRY(db_->run(
            "INSERT INTO versions(kind,size,mode,mtime,uid,gid,link,hash,pax,owner) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            e.kind, e.size, e.mode, e.mtime, e.uid, e.gid, e.link, blobOf(e.hash), e.pax, seq));
        version = db_->lastInsertId();
      }
      // desired ends up with exactly one version per node of this snapshot's tree.
      TRY(db_->run("INSERT INTO desired(node,version) VALUES(?,?)", node, version));
      // Recorded for every path, since any entry may turn out to be a parent.
      parents.add(e.path, node);
    }
  }

  // Open membership rows that are not desired end at this seq, so they hold for earlier snapshots
  // only.
  TRY(db_->run(
      "UPDATE membership SET \"end\"=? WHERE \"end\" IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM desired d WHERE d.node=membership.node AND d.version=membership.version)",
      seq));
  // Desired pairs without an open row start at this seq; pairs already open simply continue.
  TRY(
      db_->run("INSERT INTO membership(node,version,begin,\"end\") SELECT d.node,d.version,?,NULL "
               "FROM desired d WHERE NOT EXISTS (SELECT 1 FROM membership m "
               "WHERE m.node=d.node AND m.version=d.version AND m.\"end\" IS NULL)",
               seq));
  // The stored record is marked COMPLETED here, which makes the snapshot readable as a tree by
  // materialise.
  model::Snapshot done = p;
  done.Status = model::StatusCompleted;
  TRY(db_->run("UPDATE snapshots SET status=?, data=?, baseline=?, wrapper=? WHERE id=?",
               done.Status.text, model::encode(done), baseline, wrapper, p.ID));
  // The first snapshot becomes head even without makeHead.
  if (makeHead || !hadHead)
    TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES('head',?)", p.ID));
  // Inventory and its marker go away in the same transaction as the tree rows, so reads switch
  // from one to the other at once.
  TRY(dropInventory(p.ID));
  TRY(db_->run("DELETE FROM meta WHERE key=?", "inventory:" + p.ID));
  return tx.commit();
}

Status Catalog::Vacuum(const Context& ctx, const std::string& path) {
  TRY(ctx.err());
  // VACUUM INTO needs a path that does not yet exist; requireAbsent refuses even a dangling
  // symlink.
  TRY(requireAbsent(path));
  // The copy is written with this connection's sync setting and journal mode.
  TRY(durable());
  return db_->run("VACUUM INTO ?", plainPath(path));
}

}  // namespace internal

// Opens or creates a catalog file. A non-empty existing file must already carry schema version 2
// and a valid state protocol, and it is closed untouched otherwise. An empty or new file gets the
// settings and the full schema.
Result<std::unique_ptr<Cataloger>> NewCatalogRepository(const Context& ctx,
                                                        const std::string& path) {
  TRY(ctx.err());
  int err = 0;
  // A missing file is fine; any other stat error is reported with its errno text.
  bool present = internal::exists(path, &err);
  if (!present && err != ENOENT)
    return fail(Errorf("catalog: examine %s: %s", path, std::strerror(err)));
  struct stat st {};
  // An empty file is treated like a new one, since it has no meta table to check.
  bool nonEmpty = present && ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  auto db = TRY(Database::open(path));
  // The checks run before the schema statements, which would otherwise add tables and a version
  // row to a file of another format.
  if (nonEmpty) {
    auto version = db->queryText("SELECT value FROM meta WHERE key='version'");
    if (!version || *version != "2") {
      (void)db->close();
      return fail("catalog: existing database is not schema version 2; it was left unchanged");
    }
    if (auto st2 = internal::stateProtocolCheck(*db); !st2) {
      (void)db->close();
      return fail(st2.error());
    }
  }
  if (auto st2 = db->exec(std::string(internal::kSettings) + internal::kSchema); !st2) {
    (void)db->close();
    return fail(st2.error());
  }
  // Read again after the schema statements, which insert version '2' only when no version row
  // exists.
  auto version = db->queryText("SELECT value FROM meta WHERE key='version'");
  std::string v = version ? *version : std::string();
  if (v != "2") {
    (void)db->close();
    return fail(Errorf("catalog: unsupported schema %q", v));
  }
  return std::unique_ptr<Cataloger>(std::make_unique<internal::Catalog>(std::move(db)));
}

}  // namespace kelmor::repository
