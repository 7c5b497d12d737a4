// The SQLite database: one file, one pool of connections, a small RAII layer
// over the raw API, and the record mapper every Part stores through.
//
// Every connection is opened with busy_timeout 5000 ms (tests shorten it),
// foreign_keys ON and a page cache of at most kPageCacheKiB (SQLite's own
// default is 2 MB a connection, which the pool would fill as the file grows
// with its sales and sessions: private memory of the process, while the
// kernel's page cache holds the file anyway); the file is switched to WAL
// once ("PRAGMA journal_mode" checked first).
// Each connection keeps its prepared statements by SQL text (at most
// kCachedStatements; a full cache is emptied and refilled), so a statement
// run again on that connection is bound and stepped without being parsed.
// A cached statement is reset and its bindings cleared after every run; a
// statement still running (the same SQL run again from inside its own row
// callback) is prepared afresh for the inner run.
// The handle is safe for every thread at once: each call leases a connection
// from the pool and gives it back; Transaction() keeps one connection for all
// statements of fn and wraps them in BEGIN IMMEDIATE ... COMMIT.
//
// Failing statements (with their SQL) and statements slower than 200 ms are
// reported as text on standard output, as the mapper's own warnings.
// A failed statement's status carries SQLite's own message. A UNIQUE index
// or a primary key that is taken already is made from kKeyTaken (code
// kConflict, 409), so a caller tells a taken name or number without reading
// the text; every other failure, a NOT NULL, CHECK or foreign-key constraint
// included (the program's own fault, not the caller's), has the code kError
// and answers as a storage failure.
//
// Watch() tells a cache of a table's rows which rows were written, whoever
// wrote them through this handle: SQLite's update hook collects the rows a
// statement changes, and they are reported once the statement (outside a
// transaction) or its transaction has ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/log.hpp"
#include "core/status.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

// A row with the same UNIQUE key or primary key exists already.
inline constexpr Reason kKeyTaken{Code::kConflict, "UNIQUE constraint failed"};

// A bound parameter or a column value: NULL, INTEGER, REAL or TEXT.
using SqlValue = std::variant<std::monostate, int64_t, double, std::string>;
using SqlParams = std::vector<SqlValue>;

// The current row of a running query; valid only inside the callback.
class Row {
 public:
  explicit Row(sqlite3_stmt* st) : st_(st) {}
  int Columns() const;
  std::string Name(int i) const;
  bool IsNull(int i) const;
  int64_t Int(int i) const;
  double Real(int i) const;
  std::string Text(int i) const;
  SqlValue Value(int i) const;
  int Index(std::string_view column) const;  // -1 when absent

 private:
  sqlite3_stmt* st_;
};

using RowFn = std::function<void(const Row&)>;

// A change to rows of a watched table (Database::Watch): one row by its
// rowid, or kMany when the rows are not named one by one (a statement that
// changed many rows of watched tables, or rows SQLite does not report by
// themselves: an INSERT's REPLACE conflict resolution removes rows silently,
// so an insert may stand for more).
struct RowChange {
  enum Kind : uint8_t { kInsert, kUpdate, kDelete, kMany };
  Kind kind = kMany;
  int64_t rowid = 0;
};
using RowChangeFn = std::function<void(const RowChange&)>;

class Database;
struct DbLink;      // a connection with its statement cache (database.cpp)
struct DbWatchers;  // the Watch registrations and the statement count (database.cpp)

// One leased connection. Returned to the pool when destroyed.
class Conn {
 public:
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  // Runs one statement; returns the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, const SqlParams& params = {});
  // Runs a query, calling each for every row.
  Status Query(std::string_view sql, const SqlParams& params, const RowFn& each);
  // Runs a script of statements without parameters (schema changes).
  Status ExecScript(std::string_view sql);
  int64_t LastInsertId() const;
  sqlite3* raw() const;

 private:
  friend class Database;
  Conn(Database* owner, DbLink* link) : owner_(owner), link_(link) {}
  Database* owner_;
  DbLink* link_;
};

class Database {
 public:
  // Opens (creating) the file; error "open database: <cause>". A statement
  // that finds the file locked by another connection waits busy_timeout for
  // it, then fails with "database is locked".
  static constexpr std::chrono::milliseconds kBusyTimeout{5000};
  static Result<std::unique_ptr<Database>> Open(const std::string& path, int pool_size = 4,
                                                std::chrono::milliseconds busy_timeout = kBusyTimeout);
  static constexpr size_t kCachedStatements = 64;  // per connection
  static constexpr int kPageCacheKiB = 512;        // per connection
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  Conn Acquire();  // waits for a free connection

  // Shortcuts that lease a connection for one statement.
  Result<int64_t> Exec(std::string_view sql, const SqlParams& params = {});
  Status Query(std::string_view sql, const SqlParams& params, const RowFn& each);

  // fn's statements as one transaction; rolled back when fn fails.
  Status Transaction(const std::function<Status(Conn&)>& fn);

  void Close();  // closes every connection; later calls fail

  // fn hears of the rows of `table` that statements of this handle insert,
  // update or delete, after the statement (outside a transaction) or the
  // transaction that made the change has ended, on the writing thread. A
  // transaction rolled back is reported too (a reported row may be
  // unchanged): a watcher drops what it kept, never trusts the report's
  // content. fn must not use the database nor call Watch/Unwatch. A DELETE
  // without WHERE on a watched table is carried out row by row so that its
  // rows are reported (register before such a statement is first prepared).
  // Writes by other processes are not seen. Returns the id for Unwatch,
  // which waits for a running call of fn to end.
  uint64_t Watch(std::string table, RowChangeFn fn);
  void Unwatch(uint64_t id);
  static constexpr size_t kReportedRows = 256;  // per statement or transaction; more is kMany

  // Statements run through this handle so far (for tests of paths that
  // must not use the database).
  uint64_t Statements() const;
  const std::string& path() const { return path_; }

 private:
  friend class Conn;
  struct Pool;
  explicit Database(std::string path);
  void Release(DbLink* link);
  std::string path_;
  std::unique_ptr<Pool> pool_;
  std::unique_ptr<DbWatchers> watchers_;
};

// The statement warnings go to standard output; tests may capture them
// (nullptr restores standard output). Warnings show the SQL text, never the
// bound values.
namespace dblog {
void SetSink(LogSink sink);
// Writes one warning about the statement `sql` (the mapper's "record not found").
void Warn(std::string_view what, std::string_view sql);
}  // namespace dblog

// Settings helpers: GetSetting answers "" (no error) for a missing key;
// SetSetting inserts or replaces value and category (empty texts included).
Result<std::string> GetSetting(Database& db, std::string_view key);
Status SetSetting(Database& db, std::string_view key, std::string_view value, std::string_view category);
// The same inside the caller's transaction.
Status SetSetting(Conn& c, std::string_view key, std::string_view value, std::string_view category);

}  // namespace qv
