/*
 * Provides Sequence, an append-only list of snapshots in a fresh SQLite file that rejects a
 * repeated id and is read back newest first. Free functions validate a registry or catalog file,
 * rewrite absolute archive paths after a directory move, and decide whether a registry holds
 * anything. Others carry local paths into a pulled catalog and write a compacted copy readable
 * only by its owner. Path rewriting keeps a generic JSON form of each snapshot beside the typed
 * decode, so keys the model does not know survive. Every iteration runs one short query per row
 * and releases it before decoding or calling back.
 */
#include "repository/sequence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "base/format.hpp"
#include "base/json.hpp"
#include "model/codec.hpp"
#include "repository/catalog_internal.hpp"

namespace kelmor::repository {

using base::Context;
using base::Errorf;
using base::fail;
using base::Result;
using base::Status;
namespace fs = std::filesystem;
namespace json = base::json;

namespace {

class Sequence final : public SnapshotSequencer {
 public:
  explicit Sequence(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  Status Append(const Context& ctx, const model::Snapshot& s) override {
    TRY(ctx.err());
    // A row with this id means the snapshot was appended before, which is reported as cyclic
    // ancestry; ErrNoRows is the normal case.
    auto seen = db_->queryInt("SELECT 1 FROM sequence WHERE id=?", s.ID);
    if (seen) return fail(Errorf("catalog: cyclic snapshot ancestry at %s", s.ID));
    if (!seen.error().is(ErrNoRows)) return fail(seen.error());
    return db_->run("INSERT INTO sequence(id,data) VALUES(?,?)", s.ID, model::encode(s));
  }

  Status EachReverse(const Context& ctx, const SnapshotCallback& fn) override {
    // n is the INTEGER PRIMARY KEY, which SQLite assigns increasing on insert. Walking n downward
    // from the int64 maximum therefore visits snapshots newest first, one row per query.
    std::int64_t last = std::numeric_limits<std::int64_t>::max();
    for (;;) {
      TRY(ctx.err());
      std::string data;
      {
        auto q =
            TRY(db_->query("SELECT n,data FROM sequence WHERE n<? ORDER BY n DESC LIMIT 1", last));
        if (!TRY(q.next())) return base::ok();
        last = q.integer(0);
        data = q.text(1);
      }
      TRY(fn(TRY(model::decode<model::Snapshot>(data))));
    }
  }

  Status Close() override { return db_->close(); }

 private:
  std::unique_ptr<Database> db_;
};

// Accepts version 2 or lower with an empty, single or chunked layout; anything else stops
// validation and relocation.
bool supportedFormat(const model::Manifest& m) {
  return m.Version <= 2 && (m.Layout.empty() || m.Layout == model::kLayoutSingle ||
                            m.Layout == model::kLayoutChunked);
}

const char* kUnsupportedFormat = "catalog: unsupported snapshot format; state left unchanged";

// P moved from under oldRoot to under newRoot; paths elsewhere stay as they are.
std::string relocate(const std::string& p, const fs::path& oldRoot, const fs::path& newRoot) {
  fs::path path(p);
  // Relative paths are never rewritten.
  if (!path.is_absolute()) return p;
  // Example: p "/old/a/b.tar" with oldRoot "/old" and newRoot "/new" gives rel "a/b.tar" and
  // "/new/a/b.tar". p "/other/x" gives "../other/x" and is returned unchanged. p equal to oldRoot
  // gives "." and becomes newRoot.
  fs::path rel = path.lexically_normal().lexically_relative(oldRoot.lexically_normal());
  std::string r = rel.generic_string();
  // An empty result means no relative path could be formed, so p stays as it is.
  if (r.empty() || r == ".." || r.starts_with("../")) return p;
  fs::path out = r == "." ? newRoot : newRoot / rel;
  // Trailing slashes are trimmed, but a bare "/" is kept.
  std::string s = out.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Relocates a "file"-like member of a generic JSON object; true when it changed.
bool relocateKey(json::Value& obj, const char* key, const fs::path& oldRoot,
                 const fs::path& newRoot) {
  // Non-objects, missing keys and non-string values are left alone and report no change.
  if (!obj.is_object()) return false;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return false;
  std::string before = it->get<std::string>();
  std::string after = relocate(before, oldRoot, newRoot);
  if (after == before) return false;
  *it = after;
  return true;
}

}  // namespace

Result<std::unique_ptr<SnapshotSequencer>> NewSnapshotSequence(const Context& ctx,
                                                               const std::string& path) {
  TRY(ctx.err());
  auto db = TRY(Database::open(path));
  // The CREATE TABLE has no IF NOT EXISTS, so a file that already holds a sequence table fails
  // here and is closed.
  if (auto st = db->exec("PRAGMA cache_size=-2048;"
                         "CREATE TABLE sequence (n INTEGER PRIMARY KEY, id TEXT UNIQUE NOT NULL, "
                         "data TEXT NOT NULL);");
      !st) {
    (void)db->close();
    return fail(st.error());
  }
  return std::unique_ptr<SnapshotSequencer>(std::make_unique<Sequence>(std::move(db)));
}

Status ValidateStateDatabase(const Context& ctx, const std::string& path, bool registry) {
  TRY(ctx.err());
  // Opened read-only, so validation never writes.
  auto db = TRY(internal::openReadOnly(path));
  if (auto st = quickCheck(*db); !st)
    return fail(Errorf("repository: invalid state database %s: %v", path, st.error()));
  if (registry) {
    // LIMIT 0 returns no rows, but the query fails when the table or one of the listed columns is
    // missing.
    for (const char* sql :
         {"SELECT id,name,data FROM sets LIMIT 0", "SELECT id,name,data FROM remotes LIMIT 0"}) {
      auto q = db->query(sql);
      if (!q) return fail(Errorf("repository: unsupported registry: %w", q.error()));
    }
    return db->close();
  }
  // A missing meta row or any query error leaves v empty, which fails the check like any value
  // other than "2".
  auto version = db->queryText("SELECT value FROM meta WHERE key='version'");
  std::string v = version ? *version : std::string();
  if (v != "2")
    return fail(Errorf("catalog: unsupported catalog version %q; state left unchanged", v));
  std::vector<std::string> rows;
  {
    // Rows are collected and the query released before decoding; one unsupported snapshot fails
    // the whole check.
    auto q = TRY(db->query("SELECT data FROM snapshots ORDER BY seq"));
    while (TRY(q.next())) rows.push_back(q.text(0));
  }
  for (const auto& data : rows) {
    auto s = TRY(model::decode<model::Snapshot>(data));
    if (!supportedFormat(s)) return fail(kUnsupportedFormat);
  }
  return db->close();
}

Status RelocateStateDatabase(const Context& ctx, const std::string& catalogPath,
                             const std::string& oldRoot, const std::string& newRoot) {
  TRY(ctx.err());
  Database::Options o;
  // With create=false, a missing catalog is an open error rather than a new empty file.
  o.create = false;
  auto db = TRY(Database::open(catalogPath, o));
  // An early return leaves tx uncommitted, and its destructor rolls back every update made so far.
  Transaction tx(*db);
  TRY(tx.begin());
  const fs::path from(oldRoot), to(newRoot);
  // Pages by seq starting from 0, each query released before its row is rewritten.
  std::int64_t last = 0;
  for (;;) {
    TRY(ctx.err());
    std::string data;
    {
      auto q =
          TRY(db->query("SELECT seq,data FROM snapshots WHERE seq>? ORDER BY seq LIMIT 1", last));
      if (!TRY(q.next())) break;
      last = q.integer(0);
      data = q.text(1);
    }
    // The generic form keeps keys this program does not know.
    auto generic = json::parse(data);
    if (!generic) return fail(base::Error::wrap("model: decode", generic.error()));
    // The typed decode only checks the format; the rewrite is applied to the generic form.
    auto s = TRY(model::decode<model::Snapshot>(data));
    if (!supportedFormat(s)) return fail(kUnsupportedFormat);
    bool changed = relocateKey(*generic, "file", from, to);
    // The call sits before || changed so every key is relocated even after an earlier one changed.
    changed = relocateKey(*generic, "ready_file", from, to) || changed;
    if (generic->is_object()) {
      // The file member of each chunk object is relocated too; non-object elements are skipped by
      // relocateKey.
      if (auto chunks = generic->find("chunks"); chunks != generic->end() && chunks->is_array())
        for (auto& c : *chunks) changed = relocateKey(c, "file", from, to) || changed;
    }
    // Rows with no changed path are left as they are.
    if (changed)
      TRY(db->run("UPDATE snapshots SET data=? WHERE seq=?", json::dump(*generic), last));
  }
  TRY(tx.commit());
  return db->close();
}

Result<bool> StateRegistryEmpty(const Context& ctx, const std::string& path) {
  TRY(ctx.err());
  // A plain open first turns an unreadable file into its own error before SQLite sees it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Errorf("repository: registry is not readable: %s", path));
  ::close(fd);
  // Validation also requires the sets and remotes tables with their columns.
  TRY(ValidateStateDatabase(ctx, path, true));
  auto db = TRY(internal::openReadOnly(path));
  static const std::set<std::string> known = {"sets", "remotes", "discovery", "discovery_replicas"};
  std::vector<std::string> tables;
  {
    // Any view, trigger or table outside the four known names means there is something to keep, so
    // the answer is false. Early returns leave db to be closed by its destructor.
    auto q = TRY(
        db->query("SELECT type,name FROM sqlite_schema WHERE type IN ('table','view','trigger') "
                  "AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\' ORDER BY name"));
    while (TRY(q.next())) {
      std::string name = q.text(1);
      if (q.text(0) != "table" || !known.contains(name)) return false;
      tables.push_back(name);
    }
  }
  // A single row in any known table makes the registry non-empty.
  for (const auto& t : tables) {
    // t is one of the four fixed names above.
    auto q = TRY(db->query("SELECT 1 FROM \"" + t + "\" LIMIT 1"));
    if (TRY(q.next())) return false;
  }
  TRY(db->close());
  return true;
}

Status PreserveLocalPaths(const Context& ctx, Cataloger& local, Cataloger& replacement) {
  // Only a catalog of the internal type exposes the database the rewrite below writes to.
  auto* repl = dynamic_cast<internal::Catalog*>(&replacement);
  if (!repl) return fail("catalog: local paths require a catalog repository");
  TRY(repl->durable());
  return replacement.EachSnapshot(ctx, [&](const model::Snapshot& pulled) -> Status {
    model::Snapshot s = pulled;
    // A pulled snapshot absent locally gets empty paths; any other lookup error stops the walk.
    auto mine = local.Snapshot(ctx, s.ID);
    if (!mine && !mine.error().is(ErrNoRows)) return fail(mine.error());
    // The same id with a different hash or size is refused.
    if (mine && (mine->Hash != s.Hash || mine->Size != s.Size))
      return fail(Errorf("catalog: snapshot identity differs for %s", s.ID));
    s.File = mine ? mine->File : std::string();
    s.ReadyFile = mine ? mine->ReadyFile : std::string();
    // Chunk files carry over by position only where the hashes match. Example: pulled chunks A,B,C
    // against local A,X keep chunk 0's file and clear chunks 1 and 2.
    for (std::size_t i = 0; i < s.Chunks.size(); ++i) {
      s.Chunks[i].File.clear();
      if (mine && i < mine->Chunks.size() && mine->Chunks[i].Hash == s.Chunks[i].Hash)
        s.Chunks[i].File = mine->Chunks[i].File;
    }
    // Not journaled as a change: local paths are never published.
    return repl->db().run("UPDATE snapshots SET data=? WHERE id=?", model::encode(s), s.ID);
  });
}

Status Preserve(const Context& ctx, Cataloger& catalog, const std::string& path) {
  // Vacuum writes the compacted copy, then chmod restricts it to owner read and write. A chmod
  // failure is reported with errno's text.
  TRY(catalog.Vacuum(ctx, path));
  if (::chmod(path.c_str(), 0600) != 0)
    return fail(Errorf("catalog: preserve %s: %s", path, std::strerror(errno)));
  return base::ok();
}

}  // namespace kelmor::repository
