#pragma once
// A thin RAII layer over SQLite's C API: one connection per database file, prepared
// statements cached by their SQL text, every value bound as a parameter.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"

namespace kelmor::repository {

// The one error a single-row lookup gives when it finds nothing; test it by identity.
extern const base::Error ErrNoRows;

// Typed detail of an error that SQLite reported (found with base::asError).
struct SqliteError : base::ErrorDetail {
  int code = 0;  // extended result code
  bool constraint() const { return (code & 0xff) == SQLITE_CONSTRAINT; }
};

// A value bound to a statement parameter.
struct Blob {
  std::span<const unsigned char> bytes;
};
struct Null {};

class Database;

// One prepared statement. A Query borrows it and resets it when done, so the same
// SQL can be prepared once and used for the life of the connection.
class Statement {
 public:
  Statement(Database& db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  sqlite3_stmt* raw() const { return stmt_; }
  bool busy() const { return busy_; }
  void setBusy(bool b) { busy_ = b; }

 private:
  Database& db_;
  sqlite3_stmt* stmt_;
  bool busy_ = false;
};

// The rows of one execution of a statement. Reset (and its bindings cleared) when it
// is destroyed, so nothing stays open on the connection.
class Query {
 public:
  Query(Database& db, Statement* stmt, std::unique_ptr<Statement> owned);
  Query(Query&& o) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();

  // Steps to the next row: true when one is available, false at the end.
  base::Result<bool> next();
  // Runs to completion, ignoring any rows.
  base::Status run();

  bool isNull(int col) const;
  std::int64_t integer(int col) const;
  std::string text(int col) const;
  std::string blob(int col) const;

  // Binding (indices from 1).
  base::Status bind(int idx, std::int64_t v);
  base::Status bind(int idx, int v) { return bind(idx, static_cast<std::int64_t>(v)); }
  base::Status bind(int idx, bool v) { return bind(idx, static_cast<std::int64_t>(v ? 1 : 0)); }
  base::Status bind(int idx, std::string_view v);
  base::Status bind(int idx, const std::string& v) { return bind(idx, std::string_view(v)); }
  base::Status bind(int idx, const char* v) { return bind(idx, std::string_view(v)); }
  base::Status bind(int idx, Blob v);
  base::Status bind(int idx, Null);

 private:
  void release();
  Database* db_;
  Statement* stmt_;
  std::unique_ptr<Statement> owned_;
};

class Database {
 public:
  struct Options {
    bool readOnly = false;  // SQLITE_OPEN_READONLY on the plain path
    bool create = true;     // create the file when absent (ignored when read-only)
    int busyTimeoutMs = 5000;
  };

  // Opens one connection. Every connection refuses schema tricks of a hostile file:
  // defensive mode on, schema-embedded functions and virtual tables not trusted.
  static base::Result<std::unique_ptr<Database>> open(const std::string& path, Options opts);
  static base::Result<std::unique_ptr<Database>> open(const std::string& path) {
    return open(path, Options{});
  }
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  const std::string& path() const { return path_; }
  sqlite3* raw() const { return db_; }

  // Runs SQL text without parameters (may hold several statements).
  base::Status exec(std::string_view sql);

  // Prepares (or reuses) a statement and binds the arguments in order.
  template <class... A>
  base::Result<Query> query(std::string_view sql, const A&... args) {
    Query q = TRY(prepare(sql));
    int idx = 0;
    base::Status st = base::ok();
    ((st ? (st = q.bind(++idx, args), 0) : 0), ...);
    if (!st) return std::unexpected(st.error());
    return q;
  }
  // Runs a statement with arguments to completion.
  template <class... A>
  base::Status run(std::string_view sql, const A&... args) {
    Query q = TRY(query(sql, args...));
    return q.run();
  }
  // First column of the first row; ErrNoRows when there is none.
  template <class... A>
  base::Result<std::int64_t> queryInt(std::string_view sql, const A&... args) {
    Query q = TRY(query(sql, args...));
    if (!TRY(q.next())) return base::fail(ErrNoRows);
    return q.integer(0);
  }
  template <class... A>
  base::Result<std::string> queryText(std::string_view sql, const A&... args) {
    Query q = TRY(query(sql, args...));
    if (!TRY(q.next())) return base::fail(ErrNoRows);
    return q.text(0);
  }

  // Runs a statement that is not kept for reuse (its SQL names a temporary object).
  template <class... A>
  base::Status runOnce(std::string_view sql, const A&... args) {
    Query q = TRY(prepareOnce(sql));
    int idx = 0;
    base::Status st = base::ok();
    ((st ? (st = q.bind(++idx, args), 0) : 0), ...);
    if (!st) return st;
    return q.run();
  }
  // Drops the cached statements whose SQL mentions the given text (a dropped table).
  void forget(std::string_view needle);

  std::int64_t changes() const;
  std::int64_t lastInsertId() const;
  bool inTransaction() const;

  // Drops the cached statements and closes the connection.
  base::Status close();

  // An error value for the connection's last failure.
  base::Error error(int rc, std::string_view what = {}) const;

 private:
  friend class Query;
  Database(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  base::Result<Query> prepare(std::string_view sql);
  base::Result<Query> prepareOnce(std::string_view sql);

  sqlite3* db_;
  std::string path_;
  // Looked up by the SQL text as given, without copying it.
  struct SqlHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::unique_ptr<Statement>, SqlHash, std::equal_to<>> cache_;
};

// BEGIN on construction by begin(); rolled back on destruction unless committed.
class Transaction {
 public:
  explicit Transaction(Database& db) : db_(db) {}
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  base::Status begin(bool immediate = false);
  base::Status commit();
  void rollback();

 private:
  Database& db_;
  bool active_ = false;
};

// "PRAGMA quick_check": success when it answers "ok"; otherwise an error whose text is
// the query's error or the first line the check reported.
base::Status quickCheck(Database& db);

}  // namespace kelmor::repository
