/*
 * Wraps the SQLite C API for the repositories. Database owns the connection and a cache of
 * prepared statements keyed by SQL text. prepare hands out a Query that borrows a cached Statement
 * and marks it busy. A nested use of the same SQL, or any prepareOnce, gets a private Statement
 * owned by its Query. Releasing a Query resets the statement and clears its bindings so the cache
 * can hand it out again. Transaction brackets exec calls with BEGIN and COMMIT and rolls back when
 * left uncommitted. Errors carry a SqliteError detail with the result code.
 */
#include "repository/sqlite.hpp"

#include "base/format.hpp"

namespace kelmor::repository {

using base::Errorf;
using base::fail;

// Sentinel callers compare against with is() to tell an empty result from a failure.
const base::Error ErrNoRows = base::Error::sentinel("repository: no rows in result set");

namespace {

// Every SQLite failure becomes an error prefixed "sqlite: " with the numeric code attached as
// detail.
base::Error sqliteError(int code, std::string message) {
  auto detail = std::make_shared<SqliteError>();
  detail->code = code;
  return base::Error::withDetail("sqlite: " + message, std::move(detail));
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

// Marking the statement busy keeps prepare from handing it to a second query until this one is
// released.
Query::Query(Database& db, Statement* stmt, std::unique_ptr<Statement> owned)
    : db_(&db), stmt_(stmt), owned_(std::move(owned)) {
  stmt_->setBusy(true);
}

// Nulling the source's statement makes its destructor's release a no-op, so the statement is reset
// only once.
Query::Query(Query&& o) noexcept : db_(o.db_), stmt_(o.stmt_), owned_(std::move(o.owned_)) {
  o.stmt_ = nullptr;
}

Query::~Query() { release(); }

// Reset and cleared bindings return a cached statement ready for its next query. Resetting owned_
// finalizes a private one.
void Query::release() {
  if (!stmt_) return;
  sqlite3_reset(stmt_->raw());
  sqlite3_clear_bindings(stmt_->raw());
  stmt_->setBusy(false);
  stmt_ = nullptr;
  owned_.reset();
}

// SQLITE_ROW and SQLITE_DONE are the only non-error outcomes; any other code is turned into an
// error with the connection's message.
base::Result<bool> Query::next() {
  int rc = sqlite3_step(stmt_->raw());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(db_->error(rc));
}

// Steps until SQLITE_DONE, discarding any rows.
base::Status Query::run() {
  for (;;) {
    bool row = TRY(next());
    if (!row) return base::ok();
  }
}

bool Query::isNull(int col) const { return sqlite3_column_type(stmt_->raw(), col) == SQLITE_NULL; }

std::int64_t Query::integer(int col) const { return sqlite3_column_int64(stmt_->raw(), col); }

// A NULL column gives a null pointer and so an empty string. The byte count is read after the text
// conversion so it matches the UTF-8 form.
std::string Query::text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_->raw(), col);
  int n = sqlite3_column_bytes(stmt_->raw(), col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::string Query::blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_->raw(), col);
  int n = sqlite3_column_bytes(stmt_->raw(), col);
  return p ? std::string(static_cast<const char*>(p), static_cast<std::size_t>(n)) : std::string();
}

base::Status Query::bind(int idx, std::int64_t v) {
  int rc = sqlite3_bind_int64(stmt_->raw(), idx, v);
  if (rc != SQLITE_OK) return fail(db_->error(rc));
  return base::ok();
}

base::Status Query::bind(int idx, std::string_view v) {
  int rc =
      sqlite3_bind_text64(stmt_->raw(), idx, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return fail(db_->error(rc));
  return base::ok();
}

// An empty blob is bound through a pointer to a static byte, because a null pointer would bind SQL
// NULL instead of a zero-length blob.
base::Status Query::bind(int idx, Blob v) {
  static const unsigned char empty = 0;
  const void* p = v.bytes.empty() ? &empty : v.bytes.data();
  int rc = sqlite3_bind_blob64(stmt_->raw(), idx, p, v.bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return fail(db_->error(rc));
  return base::ok();
}

base::Status Query::bind(int idx, Null) {
  int rc = sqlite3_bind_null(stmt_->raw(), idx);
  if (rc != SQLITE_OK) return fail(db_->error(rc));
  return base::ok();
}

base::Result<std::unique_ptr<Database>> Database::open(const std::string& path, Options opts) {
  // NOMUTEX turns off SQLite's per-connection locking, so one connection must not be used from two
  // threads at once. With readOnly set, create is ignored.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  if (opts.readOnly)
    flags |= SQLITE_OPEN_READONLY;
  else
    flags |= SQLITE_OPEN_READWRITE | (opts.create ? SQLITE_OPEN_CREATE : 0);
  // A plain path is never read as a URI; a relative name that happens to begin with
  // "file:" is made explicit so a library built to accept URIs everywhere keeps it a path.
  std::string name = path;
  if (name.starts_with("file:")) name = "./" + name;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(name.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still return a handle that carries the message and must be closed;
    // close_v2 accepts null.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close_v2(raw);
    return fail(sqliteError(rc, base::Sprintf("open %s: %s", path, msg)));
  }
  std::unique_ptr<Database> db(new Database(raw, path));
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, opts.busyTimeoutMs);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(raw, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
  TRY(db->exec("PRAGMA trusted_schema=OFF"));
  return db;
}

Database::~Database() { (void)close(); }

// The cache is cleared first so cached statements are finalized before the connection closes. db_
// is nulled, so a second close returns ok.
base::Status Database::close() {
  cache_.clear();
  if (!db_) return base::ok();
  int rc = sqlite3_close_v2(db_);
  db_ = nullptr;
  if (rc != SQLITE_OK) return fail(sqliteError(rc, sqlite3_errstr(rc)));
  return base::ok();
}

// Prefers the connection's message and extended code, falling back to rc when the connection is
// gone or reports no error.
base::Error Database::error(int rc, std::string_view what) const {
  std::string msg = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  int code = db_ ? sqlite3_extended_errcode(db_) : rc;
  if (code == SQLITE_OK) code = rc;
  if (!what.empty()) msg = std::string(what) + ": " + msg;
  return sqliteError(code, std::move(msg));
}

base::Status Database::exec(std::string_view sql) {
  if (!db_) return fail("repository: database is closed");
  // Copied to get the NUL-terminated string sqlite3_exec needs.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    int code = sqlite3_extended_errcode(db_);
    return fail(sqliteError(code == SQLITE_OK ? rc : code, msg));
  }
  return base::ok();
}

// A cached statement is reused only when idle. Example: while Each's query on some SQL is open, a
// callback preparing the same SQL gets a private statement freed with its query, and the cache
// keeps the first.
base::Result<Query> Database::prepare(std::string_view sql) {
  if (!db_) return fail("repository: database is closed");
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second->busy()) return Query(*this, it->second.get(), nullptr);
  std::string key(sql);
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db_, key.data(), static_cast<int>(key.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  // SQL that is only whitespace or comments prepares to a null statement.
  if (!raw) return fail(Errorf("repository: empty statement %q", key));
  auto stmt = std::make_unique<Statement>(*this, raw);
  if (it != cache_.end()) {
    // The cached one is in use by an outer query: this one lives as long as its query.
    Statement* p = stmt.get();
    return Query(*this, p, std::move(stmt));
  }
  Statement* p = stmt.get();
  cache_.emplace(std::move(key), std::move(stmt));
  return Query(*this, p, nullptr);
}

// Never cached: the statement is finalized when its Query is released.
base::Result<Query> Database::prepareOnce(std::string_view sql) {
  if (!db_) return fail("repository: database is closed");
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  if (rc != SQLITE_OK) return fail(error(rc));
  if (!raw) return fail(Errorf("repository: empty statement %q", sql));
  auto stmt = std::make_unique<Statement>(*this, raw);
  Statement* p = stmt.get();
  return Query(*this, p, std::move(stmt));
}

// Drops idle cached statements whose SQL contains needle; busy ones stay until a later call.
void Database::forget(std::string_view needle) {
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (it->first.find(needle) != std::string::npos && !it->second->busy())
      it = cache_.erase(it);
    else
      ++it;
  }
}

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }
std::int64_t Database::lastInsertId() const { return sqlite3_last_insert_rowid(db_); }
// Autocommit off means a transaction is open on the connection.
bool Database::inTransaction() const { return db_ && !sqlite3_get_autocommit(db_); }

Transaction::~Transaction() { rollback(); }

// BEGIN IMMEDIATE takes the write lock at once instead of at the first write.
base::Status Transaction::begin(bool immediate) {
  TRY(db_.exec(immediate ? "BEGIN IMMEDIATE" : "BEGIN"));
  active_ = true;
  return base::ok();
}

base::Status Transaction::commit() {
  if (!active_) return fail("repository: no transaction to commit");
  auto st = db_.exec("COMMIT");
  if (!st) {
    // A failed COMMIT is rolled back here, so the transaction never stays half open.
    rollback();
    return st;
  }
  active_ = false;
  return base::ok();
}

// active_ is cleared first so repeated calls do nothing. ROLLBACK is issued only while SQLite
// still reports an open transaction, since it may already have ended one itself.
void Transaction::rollback() {
  if (!active_) return;
  active_ = false;
  if (db_.inTransaction()) (void)db_.exec("ROLLBACK");
}

base::Status quickCheck(Database& db) {
  auto q = db.query("PRAGMA quick_check");
  if (!q) return fail(q.error());
  auto row = q->next();
  if (!row) return fail(row.error());
  if (!*row) return fail("no result");
  std::string first = q->text(0);
  if (first != "ok") return fail(first);
  return base::ok();
}

}  // namespace kelmor::repository
