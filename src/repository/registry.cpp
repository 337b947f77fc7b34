/*
 * Keeps the registry of sets, remotes and discovery locators in one SQLite database. Each record
 * is stored as its encoded JSON in a data column, next to the id and name columns used for lookup.
 * Registry wraps a Database and implements Registryor, and NewRegistryRepository opens the file,
 * applies kSchema and hands out the instance. Iterating methods either run one short query per row
 * or collect rows before decoding, so no statement stays open while decoding or while a callback
 * runs. Remove is the only write spanning several statements, and it runs in a transaction.
 */
#include "repository/registry.hpp"

#include "base/encoding.hpp"
#include "base/format.hpp"
#include "model/codec.hpp"
#include "repository/sqlite.hpp"

namespace kelmor::repository {

using base::Context;
using base::Errorf;
using base::fail;
using base::Result;

// Returned by Set when a non-UUID key matches the JSON name of more than one set.
const base::Error ErrAmbiguousSetName =
    base::Error::sentinel("registry: ambiguous set name; select a set UUID");
const base::Error ErrRemoteChanged = base::Error::sentinel("registry: remote location changed");

namespace {

// cache_size=-2048 caps the page cache at 2048 KiB. Every CREATE uses IF NOT EXISTS, so applying
// the schema to an existing registry leaves its tables and rows untouched. The composite key on
// discovery_replicas lets a locator be marked at most once per remote.
constexpr const char* kSchema =
    "PRAGMA cache_size=-2048;"
    "CREATE TABLE IF NOT EXISTS sets (id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL, "
    "data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS remotes (id TEXT PRIMARY KEY, name TEXT UNIQUE NOT NULL, "
    "data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS discovery (id TEXT PRIMARY KEY, set_id TEXT NOT NULL, "
    "data TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS discovery_replicas (locator TEXT NOT NULL, remote TEXT NOT NULL, "
    "PRIMARY KEY(locator,remote));";

class Registry final : public Registryor {
 public:
  explicit Registry(std::unique_ptr<Database> db) : db_(std::move(db)) {}

  base::Status Create(const Context& ctx, const model::Set& s) override {
    TRY(ctx.err());
    return db_->run("INSERT INTO sets(id,name,data) VALUES(?,?,?)", s.ID, s.Name, model::encode(s));
  }

  base::Status Save(const Context& ctx, const model::Set& s) override {
    TRY(ctx.err());
    // The name column is UNIQUE, so when a different id already holds this name, the set's own id
    // goes into that column instead. The JSON data keeps the real name, and Set counts JSON names
    // to detect the clash.
    std::string nameColumn = s.Name;
    auto other = db_->queryText("SELECT id FROM sets WHERE name=? AND id<>?", s.Name, s.ID);
    // ErrNoRows means no other set holds the name; any other error stops the save before the
    // update.
    if (other) {
      nameColumn = s.ID;
    } else if (!other.error().is(ErrNoRows)) {
      return fail(other.error());
    }
    return db_->run("UPDATE sets SET name=?, data=? WHERE id=?", nameColumn, model::encode(s),
                    s.ID);
  }

  Result<model::Set> Set(const Context& ctx, const std::string& key) override {
    TRY(ctx.err());
    // Only keys that do not parse as a UUID are checked for ambiguity. The check counts names in
    // the JSON data, because the name column may hold an id. Example: two sets whose JSON name is
    // "photos", one stored with name column "photos" and one with its id, give n=2 and fail.
    if (!base::Uuid::parse(key)) {
      auto n =
          TRY(db_->queryInt("SELECT COUNT(*) FROM sets WHERE json_extract(data,'$.name')=?", key));
      if (n > 1) return fail(Errorf("%w: %q", ErrAmbiguousSetName, key));
    }
    // LIMIT 1 picks a single row when the key is one set's name and another set's id.
    std::string data =
        TRY(db_->queryText("SELECT data FROM sets WHERE name=? OR id=? LIMIT 1", key, key));
    return model::decode<model::Set>(data);
  }

  base::Status Each(const Context& ctx, const SetCallback& fn) override {
    // Pages by the last name seen: starting from the empty string, each query fetches the first
    // name greater than it.
    std::string last;
    for (;;) {
      TRY(ctx.err());
      std::string name, data;
      {
        // The query lives only inside this block. Its statement is reset and back in the cache
        // before decoding and before fn runs, which lets fn use this registry.
        auto q =
            TRY(db_->query("SELECT name,data FROM sets WHERE name>? ORDER BY name LIMIT 1", last));
        if (!TRY(q.next())) return base::ok();
        name = q.text(0);
        data = q.text(1);
      }
      auto s = TRY(model::decode<model::Set>(data));
      TRY(fn(s));
      // last advances only after fn has returned for this set.
      last = std::move(name);
    }
  }

  Result<model::Remote> Remote(const Context& ctx, const std::string& key) override {
    TRY(ctx.err());
    std::string data =
        TRY(db_->queryText("SELECT data FROM remotes WHERE name=? OR id=? LIMIT 1", key, key));
    return model::decode<model::Remote>(data);
  }

  Result<model::Remote> BindRemote(const Context& ctx, const model::Remote& r) override {
    // Lookup order is the remote's identity, matched as id or name, then its configured name.
    std::string identity = r.Identity();
    auto byID = Remote(ctx, identity);
    if (byID) return byID;
    if (!byID.error().is(ErrNoRows)) return byID;
    auto byName = Remote(ctx, r.Name);
    // When neither lookup finds a row, the remote is inserted with its identity as id.
    if (!byName) {
      if (!byName.error().is(ErrNoRows)) return byName;
      model::Remote bound = r;
      bound.ID = identity;
      TRY(db_->run("INSERT INTO remotes(id,name,data) VALUES(?,?,?)", identity, bound.Name,
                   model::encode(bound)));
      return bound;
    }
    // A row found by name is reused only when kind, bucket, endpoint and region all match; any
    // difference means the name now refers to another location.
    if (byName->Kind == r.Kind && byName->Bucket == r.Bucket && byName->Endpoint == r.Endpoint &&
        byName->Region == r.Region)
      return byName;
    return fail(
        Errorf("%w: remote %q; use a new remote name and explicit move", ErrRemoteChanged, r.Name));
  }

  Result<std::map<std::string, model::Locator>> Locators(const Context& ctx,
                                                         const std::string& setID) override {
    TRY(ctx.err());
    // Rows are gathered and the query released before any decoding.
    std::vector<std::pair<std::string, std::string>> rows;
    {
      auto q = TRY(db_->query("SELECT id,data FROM discovery WHERE set_id=? ORDER BY id", setID));
      while (TRY(q.next())) rows.emplace_back(q.text(0), q.text(1));
    }
    std::map<std::string, model::Locator> out;
    for (auto& [id, data] : rows) {
      auto loc = TRY(model::decode<model::Locator>(data));
      // Every record's version is validated on read, and one invalid record fails the whole call.
      if (auto v = loc.Version.Validate(); !v)
        return fail(Errorf("registry: read discovery record: %w", v.error()));
      out.emplace(id, std::move(loc));
    }
    return out;
  }

  base::Status PutLocator(const Context& ctx, const std::string& id,
                          const model::Locator& loc) override {
    TRY(ctx.err());
    // Validating before insert keeps stored records readable by Locators.
    if (auto v = loc.Version.Validate(); !v)
      return fail(Errorf("registry: store discovery record: %w", v.error()));
    return db_->run(
        "INSERT INTO discovery(id,set_id,data) VALUES(?,?,?) ON CONFLICT(id) DO NOTHING", id,
        loc.Set, model::encode(loc));
  }

  Result<bool> LocatorReplicated(const Context& ctx, const std::string& id,
                                 const std::string& replica) override {
    TRY(ctx.err());
    auto q = TRY(
        db_->query("SELECT 1 FROM discovery_replicas WHERE locator=? AND remote=?", id, replica));
    return TRY(q.next());
  }

  base::Status MarkLocatorReplicated(const Context& ctx, const std::string& id,
                                     const std::string& replica) override {
    TRY(ctx.err());
    // INSERT OR IGNORE makes a repeated mark succeed without change.
    return db_->run("INSERT OR IGNORE INTO discovery_replicas(locator,remote) VALUES(?,?)", id,
                    replica);
  }

  base::Status ForgetLocatorReplicas(const Context& ctx, const std::string& replica) override {
    TRY(ctx.err());
    return db_->run("DELETE FROM discovery_replicas WHERE remote=?", replica);
  }

  base::Status Remove(const Context& ctx, const std::string& setID) override {
    TRY(ctx.err());
    Transaction tx(*db_);
    TRY(tx.begin());
    // Replica marks are deleted first because the subquery reaches them through discovery rows
    // that the next statement removes. An early return leaves tx uncommitted, and its destructor
    // rolls back.
    TRY(
        db_->run("DELETE FROM discovery_replicas WHERE locator IN "
                 "(SELECT id FROM discovery WHERE set_id=?)",
                 setID));
    TRY(db_->run("DELETE FROM discovery WHERE set_id=?", setID));
    TRY(db_->run("DELETE FROM sets WHERE id=?", setID));
    return tx.commit();
  }

  base::Status Close() override { return db_->close(); }

 private:
  std::unique_ptr<Database> db_;
};

}  // namespace

// The schema runs on every open. If it fails, the connection is closed before the error is
// returned.
Result<std::unique_ptr<Registryor>> NewRegistryRepository(const Context& ctx,
                                                          const std::string& path) {
  TRY(ctx.err());
  // Commands running side by side share the registry under the shared state lock; a
  // busy timeout lets a concurrent write wait briefly instead of failing.
  auto db = TRY(Database::open(path));
  if (auto st = db->exec(kSchema); !st) {
    (void)db->close();
    return fail(st.error());
  }
  return std::unique_ptr<Registryor>(std::make_unique<Registry>(std::move(db)));
}

}  // namespace kelmor::repository
