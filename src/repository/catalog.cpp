#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>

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

constexpr const char* kSettings =
    "PRAGMA cache_size=-2048;"
    "PRAGMA temp_store=FILE;"
    "PRAGMA journal_mode=DELETE;";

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

constexpr int kPage = 128;

// The membership row that holds at snapshot sequence ?1.
#define KELMOR_HOLDS(m) m ".begin<=?1 AND (" m ".\"end\" IS NULL OR " m ".\"end\">?1)"

const std::string kTreeQuery =
    "WITH RECURSIVE walk(node,path,parent_path) AS ("
    " SELECT n.id,n.name,'' FROM nodes n JOIN membership m ON m.node=n.id"
    " WHERE n.parent=0 AND " KELMOR_HOLDS("m")
    " UNION ALL"
    " SELECT c.id,w.path||'/'||c.name,w.path FROM walk w JOIN nodes c ON c.parent=w.node"
    " JOIN membership m ON m.node=c.id WHERE " KELMOR_HOLDS("m")
    ")"
    " SELECT w.path AS path, w.parent_path AS parent, n.name AS name, v.kind AS kind,"
    " v.size AS size, v.mode AS mode, v.mtime AS mtime, v.uid AS uid, v.gid AS gid,"
    " v.link AS link, v.hash AS hash, COALESCE(a.id,'') AS archive,"
    " CASE WHEN COALESCE(a.wrapper,'')='' THEN w.path ELSE a.wrapper||'/'||w.path END AS member,"
    " '' AS source, '' AS identity, '' AS source_identity, v.pax AS pax,"
    " m.node AS node, m.version AS version"
    " FROM walk w JOIN nodes n ON n.id=w.node"
    " JOIN membership m ON m.node=w.node AND " KELMOR_HOLDS("m")
    " JOIN versions v ON v.id=m.version"
    " LEFT JOIN snapshots a ON a.seq=(CASE WHEN v.owner<?2 THEN ?2 ELSE v.owner END)";

#undef KELMOR_HOLDS

Result<std::string> hashBytes(const std::string& hex) {
  if (hex.empty()) return std::string();
  auto raw = base::hexDecode(hex);
  if (!raw) return fail(Errorf("catalog: invalid hash %q: %w", hex, raw.error()));
  return raw;
}

Blob blobOf(const std::string& bytes) { return Blob{base::asBytes(bytes)}; }

bool exists(const std::string& path, int* err) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  *err = errno;
  return false;
}

}  // namespace

std::string plainPath(const std::string& path) {
  if (path.starts_with("file:")) return "./" + path;
  return path;
}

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
  std::string hash = q.blob(c + 10);
  e.Hash = base::hexEncode(base::asBytes(hash));
  e.Archive = q.text(c + 11);
  e.Member = q.text(c + 12);
  e.Source = q.text(c + 13);
  e.Identity = q.text(c + 14);
  e.SourceIdentity = q.text(c + 15);
  e.PAX = TRY(model::decodePAX(q.text(c + 16)));
  return e;
}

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

// ---- meta and snapshots ----

Status Catalog::Close() {
  views_.clear();
  view_.clear();
  return db_->close();
}

Result<std::string> Catalog::GetMeta(const Context& ctx, const std::string& key) {
  TRY(ctx.err());
  auto v = db_->queryText("SELECT value FROM meta WHERE key=?", key);
  if (!v && v.error().is(ErrNoRows)) return std::string();
  return v;
}

Status Catalog::SetMeta(const Context& ctx, const std::string& key, const std::string& value) {
  TRY(ctx.err());
  return db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,?)", key, value);
}

Status Catalog::PutSnapshot(const Context& ctx, const model::Snapshot& s) {
  TRY(ctx.err());
  Transaction tx(*db_);
  TRY(tx.begin());
  TRY(
      db_->run("INSERT INTO snapshots(id,parent,status,data) VALUES(?,?,?,?) "
               "ON CONFLICT(id) DO UPDATE SET parent=excluded.parent, status=excluded.status, "
               "data=excluded.data",
               s.ID, s.Parent, s.Status.text, model::encode(s)));
  TRY(db_->run("INSERT OR IGNORE INTO changes(kind,snapshot,provider) VALUES('snapshot',?,'')",
               s.ID));
  return tx.commit();
}

Result<model::Snapshot> Catalog::Snapshot(const Context& ctx, const std::string& id) {
  TRY(ctx.err());
  std::string data = TRY(db_->queryText("SELECT data FROM snapshots WHERE id=?", id));
  return model::decode<model::Snapshot>(data);
}

Result<model::Snapshot> Catalog::Latest(const Context& ctx) {
  std::string head = TRY(GetMeta(ctx, "head"));
  if (head.empty()) return fail(ErrNoRows);
  return Snapshot(ctx, head);
}

Status Catalog::EachSnapshot(const Context& ctx, const SnapshotCallback& fn) {
  std::int64_t last = 0;
  for (;;) {
    TRY(ctx.err());
    std::string data;
    {
      auto q =
          TRY(db_->query("SELECT seq,data FROM snapshots WHERE seq>? ORDER BY seq LIMIT 1", last));
      if (!TRY(q.next())) return base::ok();
      last = q.integer(0);
      data = q.text(1);
    }
    TRY(fn(TRY(model::decode<model::Snapshot>(data))));
  }
}

Status Catalog::EachSnapshotReverse(const Context& ctx, const SnapshotCallback& fn) {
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
  Transaction tx(*db_);
  TRY(tx.begin());
  for (const auto& e : entries) TRY(insertEntry(snapshot, e));
  TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,'true')", "inventory:" + snapshot));
  return tx.commit();
}

Status Catalog::DeleteEntries(const Context& ctx, const std::string& snapshot) {
  TRY(ctx.err());
  Transaction tx(*db_);
  TRY(tx.begin());
  TRY(db_->run("DELETE FROM inventory WHERE snapshot=?", snapshot));
  TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES(?,'')", "inventory:" + snapshot));
  return tx.commit();
}

Result<model::Entry> Catalog::FirstIdentity(const Context& ctx, const std::string& snapshot,
                                            const std::string& identity) {
  TRY(ctx.err());
  auto q =
      TRY(db_->query(std::string("SELECT ") + kEntryColumns +
                         " FROM inventory WHERE snapshot=? AND identity=? ORDER BY path LIMIT 1",
                     snapshot, identity));
  if (!TRY(q.next())) return fail(ErrNoRows);
  return readEntry(q);
}

Result<bool> Catalog::inInventory(const std::string& snapshot) {
  auto v = db_->queryText("SELECT value FROM meta WHERE key=?", "inventory:" + snapshot);
  if (!v) {
    if (v.error().is(ErrNoRows)) return false;
    return fail(v.error());
  }
  return *v == "true";
}

// ---- tree reads ----

void Catalog::clearViews() {
  for (const auto& [id, table] : views_) {
    (void)db_->exec("DROP TABLE IF EXISTS temp." + table);
    db_->forget(table);
  }
  views_.clear();
  view_.clear();
}

Result<std::string> Catalog::materialise(const std::string& snapshot) {
  if (auto it = views_.find(snapshot); it != views_.end()) {
    view_ = it->second;
    return it->second;
  }
  std::int64_t seq = 0, baseline = 0;
  {
    auto q = TRY(db_->query("SELECT seq,baseline FROM snapshots WHERE id=? AND status=?", snapshot,
                            model::StatusCompleted.text));
    if (!TRY(q.next())) return fail(ErrNoRows);
    seq = q.integer(0);
    baseline = q.integer(1);
  }
  if (views_.size() > 1) {
    for (auto it = views_.begin(); it != views_.end(); ++it) {
      if (it->second == view_) continue;
      TRY(db_->exec("DROP TABLE IF EXISTS temp." + it->second));
      db_->forget(it->second);
      views_.erase(it);
      break;
    }
  }
  std::string table = "tree_" + std::to_string(++nextView_);
  TRY(db_->runOnce("CREATE TEMP TABLE " + table + " AS " + kTreeQuery, seq, baseline));
  TRY(db_->exec("CREATE UNIQUE INDEX temp." + table + "_path ON " + table + "(path)"));
  view_ = table;
  views_[snapshot] = table;
  return table;
}

Result<model::Entry> Catalog::Entry(const Context& ctx, const std::string& snapshot,
                                    const std::string& path) {
  TRY(ctx.err());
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
  bool inventory = TRY(inInventory(snapshot));
  std::string cursor;
  bool first = true;
  for (;;) {
    TRY(ctx.err());
    // Looked up again for every page: a callback may have materialised other snapshots.
    std::string source = inventory ? std::string("inventory") : TRY(materialise(snapshot));
    std::string sql = std::string("SELECT ") + kEntryColumns + " FROM " + source + " WHERE ";
    if (inventory) sql += "snapshot=?2 AND ";
    if (directories)
      sql += first ? "kind='directory' AND ?1=?1 ORDER BY path DESC"
                   : "kind='directory' AND path<?1 ORDER BY path DESC";
    else
      sql += "path>?1 ORDER BY path";
    sql += " LIMIT " + std::to_string(kPage);
    std::vector<model::Entry> page;
    {
      auto q = TRY(inventory ? db_->query(sql, cursor, snapshot) : db_->query(sql, cursor));
      while (TRY(q.next())) page.push_back(TRY(readEntry(q)));
    }
    if (page.empty()) return base::ok();
    cursor = page.back().Path;
    first = false;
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
  Transaction tx(*db_);
  TRY(tx.begin());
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
  auto committed = [&]() -> Result<std::pair<std::int64_t, std::int64_t>> {
    auto q = TRY(db_->query("SELECT seq,baseline FROM snapshots WHERE id=?", p.ID));
    if (!TRY(q.next())) return fail(ErrNoRows);
    return std::pair{q.integer(0), q.integer(1)};
  };
  if (auto row = committed(); row && row->second >= 1) return base::ok();
  TRY(PutSnapshot(ctx, p));
  auto [seq, current] = TRY(committed());
  if (current >= 1) return base::ok();

  std::string base;
  bool hadHead = false;
  std::int64_t baseline = seq;
  if (p.Full) {
    auto head = Latest(ctx);
    if (head) {
      base = head->ID;
      hadHead = true;
    } else if (!head.error().is(ErrNoRows)) {
      return fail(head.error());
    }
  } else {
    hadHead = !TRY(GetMeta(ctx, "head")).empty();
    base = p.Parent;
    baseline = TRY(db_->queryInt("SELECT baseline FROM snapshots WHERE id=?", p.Parent));
  }
  auto st = commitInventory(ctx, p, seq, baseline, base, wrapper, makeHead, hadHead);
  (void)db_->exec("DROP TABLE IF EXISTS temp.desired");
  db_->forget("desired");
  if (!st) return st;
  clearViews();
  return base::ok();
}

Status Catalog::commitInventory(const Context& ctx, const model::Snapshot& p, std::int64_t seq,
                                std::int64_t baseline, const std::string& base,
                                const std::string& wrapper, bool makeHead, bool hadHead) {
  std::string tree;
  if (!base.empty()) tree = TRY(materialise(base));
  TRY(db_->exec("DROP TABLE IF EXISTS temp.desired"));
  db_->forget("desired");
  TRY(db_->exec("CREATE TEMP TABLE desired(path TEXT PRIMARY KEY, node INTEGER, version INTEGER)"));

  const std::string baseQuery =
      tree.empty() ? std::string()
                   : "SELECT t.node,t.version,t.kind,t.size,t.mode,t.mtime,t.uid,t.gid,t.link,"
                     "t.hash,t.pax,n.parent FROM " +
                         tree + " t JOIN nodes n ON n.id=t.node WHERE t.path=?";
  const std::string pageQuery = std::string("SELECT ") + kEntryColumns +
                                " FROM inventory WHERE snapshot=? AND path>? ORDER BY path LIMIT " +
                                std::to_string(kPage);

  Transaction tx(*db_);
  TRY(tx.begin());
  std::string cursor;
  for (;;) {
    TRY(ctx.err());
    std::vector<model::Entry> page;
    {
      auto q = TRY(db_->query(pageQuery, p.ID, cursor));
      while (TRY(q.next())) page.push_back(TRY(readEntry(q)));
    }
    if (page.empty()) break;
    cursor = page.back().Path;
    for (const auto& e : page) {
      std::int64_t parentNode = 0;
      if (!e.Parent.empty()) {
        auto pn = db_->queryInt("SELECT node FROM desired WHERE path=?", e.Parent);
        if (!pn) return fail(Errorf("catalog: missing parent for %q: %w", e.Path, pn.error()));
        parentNode = *pn;
      }
      std::string hash = TRY(hashBytes(e.Hash));
      std::string pax = model::encodePAX(e.PAX);
      std::int64_t node = 0, version = 0;
      bool same = false;
      if (!tree.empty()) {
        auto q = TRY(db_->query(baseQuery, e.Path));
        if (TRY(q.next()) && q.text(2) == e.Type) {
          node = q.integer(0);
          version = q.integer(1);
          same = q.integer(3) == e.Size && q.integer(4) == e.Mode && q.integer(5) == e.ModTime &&
                 q.integer(6) == e.UID && q.integer(7) == e.GID && q.text(8) == e.Link &&
                 q.blob(9) == hash && q.text(10) == pax;
          if (q.integer(11) != parentNode) node = version = 0;
        }
      }
      if (node == 0) {
        TRY(db_->run("INSERT INTO nodes(parent,name) VALUES(?,?)", parentNode, e.Name));
        node = db_->lastInsertId();
        version = 0;
      }
      bool stored = !p.Full && e.Archive == p.ID;
      if (version == 0 || !same || stored) {
        TRY(db_->run(
            "INSERT INTO versions(kind,size,mode,mtime,uid,gid,link,hash,pax,owner) "
            "VALUES(?,?,?,?,?,?,?,?,?,?)",
            e.Type, e.Size, e.Mode, e.ModTime, e.UID, e.GID, e.Link, blobOf(hash), pax, seq));
        version = db_->lastInsertId();
      }
      TRY(db_->run("INSERT INTO desired(path,node,version) VALUES(?,?,?)", e.Path, node, version));
    }
  }

  TRY(db_->exec("CREATE INDEX temp.desired_pair ON desired(node,version)"));
  TRY(db_->run(
      "UPDATE membership SET \"end\"=? WHERE \"end\" IS NULL AND NOT EXISTS "
      "(SELECT 1 FROM desired d WHERE d.node=membership.node AND d.version=membership.version)",
      seq));
  TRY(
      db_->run("INSERT INTO membership(node,version,begin,\"end\") SELECT d.node,d.version,?,NULL "
               "FROM desired d WHERE NOT EXISTS (SELECT 1 FROM membership m "
               "WHERE m.node=d.node AND m.version=d.version AND m.\"end\" IS NULL)",
               seq));
  model::Snapshot done = p;
  done.Status = model::StatusCompleted;
  TRY(db_->run("UPDATE snapshots SET status=?, data=?, baseline=?, wrapper=? WHERE id=?",
               done.Status.text, model::encode(done), baseline, wrapper, p.ID));
  if (makeHead || !hadHead)
    TRY(db_->run("INSERT OR REPLACE INTO meta(key,value) VALUES('head',?)", p.ID));
  TRY(db_->run("DELETE FROM inventory WHERE snapshot=?", p.ID));
  TRY(db_->run("DELETE FROM meta WHERE key=?", "inventory:" + p.ID));
  return tx.commit();
}

Status Catalog::Vacuum(const Context& ctx, const std::string& path) {
  TRY(ctx.err());
  TRY(requireAbsent(path));
  return db_->run("VACUUM INTO ?", plainPath(path));
}

}  // namespace internal

Result<std::unique_ptr<Cataloger>> NewCatalogRepository(const Context& ctx,
                                                        const std::string& path) {
  TRY(ctx.err());
  int err = 0;
  bool present = internal::exists(path, &err);
  if (!present && err != ENOENT)
    return fail(Errorf("catalog: examine %s: %s", path, std::strerror(err)));
  struct stat st {};
  bool nonEmpty = present && ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
  auto db = TRY(Database::open(path));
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
  auto version = db->queryText("SELECT value FROM meta WHERE key='version'");
  std::string v = version ? *version : std::string();
  if (v != "2") {
    (void)db->close();
    return fail(Errorf("catalog: unsupported schema %q", v));
  }
  return std::unique_ptr<Cataloger>(std::make_unique<internal::Catalog>(std::move(db)));
}

}  // namespace kelmor::repository
