// The SQLite handle: a fixed pool of connections with the pragmas of every
// connection, statement helpers and the settings table helpers.
// See database.hpp.
//
// Pool invariant: every connection is either in `idle` or leased by exactly
// one Conn; Close() waits for leased connections to come back. A link's
// statement cache is touched only by the Conn that leases it, so it needs no
// lock of its own.
#include "store/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "core/log.hpp"

namespace qv {

struct DbWatchers {
  struct Entry {
    uint64_t id;
    std::string table;
    RowChangeFn fn;
  };
  mutable std::shared_mutex mu;  // over list; a call of fn holds it shared
  std::vector<Entry> list;
  uint64_t next_id = 1;
  std::atomic<bool> any{false};  // list is not empty
  std::atomic<uint64_t> statements{0};

  bool Watched(const char* table) const {
    if (!any.load(std::memory_order_acquire) || table == nullptr) return false;
    std::shared_lock l(mu);
    for (const Entry& e : list)
      if (sqlite3_stricmp(e.table.c_str(), table) == 0) return true;
    return false;
  }
};

// One connection and its prepared statements by SQL text.
struct DbLink {
  // A row change the update hook saw, not reported yet.
  struct Pending {
    std::string table;
    RowChange change;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  sqlite3* db = nullptr;
  std::unordered_map<std::string, sqlite3_stmt*, Hash, std::equal_to<>> cache;
  DbWatchers* watch = nullptr;   // null for a connection of Open's own checks
  std::vector<Pending> pending;  // since the last report
  bool overflow = false;         // more than kReportedRows: every watcher hears kMany

  // After a statement: outside a transaction, what it (or the transaction
  // it ended) changed goes to the watchers.
  void Report() {
    if (watch == nullptr || (pending.empty() && !overflow) || !sqlite3_get_autocommit(db)) return;
    std::vector<Pending> rows;
    rows.swap(pending);
    const bool many = overflow;
    overflow = false;
    std::shared_lock l(watch->mu);
    for (const DbWatchers::Entry& e : watch->list) {
      if (many) {
        e.fn(RowChange{RowChange::kMany, 0});
        continue;
      }
      for (const Pending& p : rows)
        if (sqlite3_stricmp(p.table.c_str(), e.table.c_str()) == 0) e.fn(p.change);
    }
  }

  // Makes room in a full cache: every statement not running now goes (a
  // running one belongs to an outer run of the same connection).
  void Evict() {
    for (auto it = cache.begin(); it != cache.end();) {
      if (sqlite3_stmt_busy(it->second)) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->second);
      it = cache.erase(it);
    }
  }
  void Drop(std::string_view sql) {
    auto it = cache.find(sql);
    if (it == cache.end()) return;
    sqlite3_finalize(it->second);
    cache.erase(it);
  }
  void CloseDb() {
    for (auto& [sql, st] : cache) sqlite3_finalize(st);
    cache.clear();
    sqlite3_close_v2(db);
    db = nullptr;
  }
};

namespace {

constexpr auto kSlowStatement = std::chrono::milliseconds(200);

std::mutex g_warn_mu;
LogSink g_warn_sink;

std::string Now() {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char ts[32];
  std::strftime(ts, sizeof ts, "%Y/%m/%d %H:%M:%S", &tm);
  return ts;
}

// The mapper's own warnings: text lines on standard output. Only the SQL
// text is shown, never the bound values (they may be password hashes,
// tokens or keys).
void Warn(std::string_view what, std::chrono::steady_clock::duration took, int64_t rows, std::string_view sql) {
  char timing[64];
  std::snprintf(timing, sizeof timing, "[%.3fms] [rows:%lld] ", std::chrono::duration<double, std::milli>(took).count(),
                static_cast<long long>(rows));
  std::string line = Now() + " " + std::string(what) + "\n" + timing + std::string(sql);
  LogSink sink;
  {
    std::lock_guard l(g_warn_mu);
    sink = g_warn_sink;
  }
  if (sink) {
    sink(line);
    return;
  }
  line += '\n';
  ssize_t unused = ::write(STDOUT_FILENO, line.data(), line.size());
  (void)unused;
}

// A statement for `sql` on the link: the cached one when it is idle, else a
// fresh one (cached unless the cached one is still running). *cached tells
// which; a fresh uncached statement is the caller's to finalize.
int Prepare(DbLink& link, std::string_view sql, sqlite3_stmt** out, bool* cached) {
  *out = nullptr;
  *cached = false;
  auto it = link.cache.find(sql);
  if (it != link.cache.end() && !sqlite3_stmt_busy(it->second)) {
    *out = it->second;
    *cached = true;
    return SQLITE_OK;
  }
  int rc = sqlite3_prepare_v2(link.db, sql.data(), static_cast<int>(sql.size()), out, nullptr);
  if (rc != SQLITE_OK || *out == nullptr || it != link.cache.end()) return rc;
  if (link.cache.size() >= Database::kCachedStatements) link.Evict();
  if (link.cache.size() >= Database::kCachedStatements) return rc;  // all running: not kept
  link.cache.emplace(std::string(sql), *out);
  *cached = true;
  return rc;
}

// Runs one statement (bound, stepped to the end); `each` sees every row.
Status Run(DbLink* link, std::string_view sql, const SqlParams& params, const RowFn* each, int64_t* changed) {
  if (link == nullptr || link->db == nullptr) return Status::Error("sql: database is closed");
  if (link->watch) link->watch->statements.fetch_add(1, std::memory_order_relaxed);
  sqlite3* db = link->db;
  auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  bool cached = false;
  int rc = Prepare(*link, sql, &st, &cached);
  int64_t rows = 0;
  // Gives the statement back: a cached one reset with its bindings cleared
  // (so it holds no read snapshot and no value of this run), else finalized.
  auto done = [&] {
    if (st == nullptr) return;
    if (cached) {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    } else {
      sqlite3_finalize(st);
    }
  };
  auto fail = [&] {
    std::string msg = sqlite3_errmsg(db);
    const int extended = sqlite3_extended_errcode(db);
    if (cached) {
      link->Drop(sql);  // a statement that failed is parsed afresh next time
    } else if (st) {
      sqlite3_finalize(st);
    }
    Warn(msg, std::chrono::steady_clock::now() - start, rows, sql);
    // A taken key is the caller's conflict; a NOT NULL, CHECK or foreign-key
    // failure is the program's own fault, a storage failure like any other.
    if (extended == SQLITE_CONSTRAINT_UNIQUE || extended == SQLITE_CONSTRAINT_PRIMARYKEY)
      return Status::Of(kKeyTaken, std::move(msg));
    return Status::Error(std::move(msg));
  };
  if (rc != SQLITE_OK) return fail();
  if (st == nullptr) return Status();  // empty statement
  for (size_t i = 0; i < params.size(); ++i) {
    int idx = static_cast<int>(i + 1);
    const auto& p = params[i];
    if (std::holds_alternative<std::monostate>(p)) {
      rc = sqlite3_bind_null(st, idx);
    } else if (auto* n = std::get_if<int64_t>(&p)) {
      rc = sqlite3_bind_int64(st, idx, *n);
    } else if (auto* d = std::get_if<double>(&p)) {
      rc = sqlite3_bind_double(st, idx, *d);
    } else {
      const auto& s = std::get<std::string>(p);
      rc = sqlite3_bind_text(st, idx, s.data(), static_cast<int>(s.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return fail();
  }
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    ++rows;
    if (each) (*each)(Row(st));
  }
  if (rc != SQLITE_DONE) return fail();
  done();
  int64_t n = sqlite3_changes64(db);
  if (changed) *changed = n;
  auto took = std::chrono::steady_clock::now() - start;
  if (took > kSlowStatement) Warn("SLOW SQL >= 200ms", took, each ? rows : n, sql);
  return Status();
}

Status Pragma(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "error";
    sqlite3_free(err);
    return Status::Error(m);
  }
  return Status();
}

// SQLite's update hook: the row changes of watched tables, kept on the link.
void OnRowChange(void* arg, int op, const char*, const char* table, sqlite3_int64 rowid) {
  auto* link = static_cast<DbLink*>(arg);
  if (link->overflow || !link->watch->Watched(table)) return;
  if (link->pending.size() >= Database::kReportedRows) {
    link->overflow = true;
    link->pending.clear();
    return;
  }
  RowChange::Kind kind = op == SQLITE_INSERT   ? RowChange::kInsert
                         : op == SQLITE_DELETE ? RowChange::kDelete
                                               : RowChange::kUpdate;
  link->pending.push_back({table, RowChange{kind, rowid}});
}

// A DELETE without WHERE empties a table without naming its rows to the
// update hook (the truncate optimisation); SQLITE_IGNORE for the delete of
// a watched table turns the optimisation off and the delete still runs.
int Authorize(void* arg, int action, const char* table, const char*, const char*, const char*) {
  if (action != SQLITE_DELETE) return SQLITE_OK;
  return static_cast<DbWatchers*>(arg)->Watched(table) ? SQLITE_IGNORE : SQLITE_OK;
}

}  // namespace

namespace dblog {
void SetSink(LogSink sink) {
  std::lock_guard l(g_warn_mu);
  g_warn_sink = std::move(sink);
}
void Warn(std::string_view what, std::string_view sql) { qv::Warn(what, {}, 0, sql); }
}  // namespace dblog

// ---- Row ------------------------------------------------------------------

int Row::Columns() const { return sqlite3_column_count(st_); }
std::string Row::Name(int i) const {
  const char* n = sqlite3_column_name(st_, i);
  return n ? n : "";
}
bool Row::IsNull(int i) const { return sqlite3_column_type(st_, i) == SQLITE_NULL; }
int64_t Row::Int(int i) const { return sqlite3_column_int64(st_, i); }
double Row::Real(int i) const { return sqlite3_column_double(st_, i); }
std::string Row::Text(int i) const {
  const unsigned char* t = sqlite3_column_text(st_, i);
  if (!t) return "";
  return std::string(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st_, i)));
}
SqlValue Row::Value(int i) const {
  switch (sqlite3_column_type(st_, i)) {
    case SQLITE_NULL: return std::monostate{};
    case SQLITE_INTEGER: return Int(i);
    case SQLITE_FLOAT: return Real(i);
    default: return Text(i);
  }
}
int Row::Index(std::string_view column) const {
  int n = Columns();
  for (int i = 0; i < n; ++i) {
    const char* c = sqlite3_column_name(st_, i);
    if (c && sqlite3_stricmp(c, std::string(column).c_str()) == 0) return i;
  }
  return -1;
}

// ---- pool -----------------------------------------------------------------

struct Database::Pool {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<DbLink*> idle;
  std::deque<DbLink> links;  // every connection; addresses stay put
  size_t total = 0;
  bool closed = false;
};

Database::Database(std::string path)
    : path_(std::move(path)), pool_(std::make_unique<Pool>()), watchers_(std::make_unique<DbWatchers>()) {}

Database::~Database() { Close(); }

static Result<sqlite3*> OpenOne(const std::string& path, std::chrono::milliseconds busy_timeout) {
  sqlite3* db = nullptr;
  int rc =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string m = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Status::Error(m);
  }
  sqlite3_extended_result_codes(db, 0);
  const std::string busy = "PRAGMA busy_timeout = " + std::to_string(busy_timeout.count());
  if (Status s = Pragma(db, busy.c_str()); !s.ok()) {
    sqlite3_close_v2(db);
    return s;
  }
  if (Status s = Pragma(db, "PRAGMA foreign_keys = ON"); !s.ok()) {
    sqlite3_close_v2(db);
    return s;
  }
  const std::string cache = "PRAGMA cache_size = -" + std::to_string(Database::kPageCacheKiB);
  if (Status s = Pragma(db, cache.c_str()); !s.ok()) {
    sqlite3_close_v2(db);
    return s;
  }
  return db;
}

// The file holds the operator's password hash and the PPPoE secrets: it is
// the owner's alone. SQLite makes the -wal and -shm files with the mode of
// the database file; files an older version left more open are narrowed.
static void OwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;  // the open below reports why
  (void)::fchmod(fd, 0600);
  ::close(fd);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) (void)::chmod((path + suffix).c_str(), 0600);
}

Result<std::unique_ptr<Database>> Database::Open(const std::string& path, int pool_size,
                                                 std::chrono::milliseconds busy_timeout) {
  OwnerOnly(path);
  if (pool_size < 1) pool_size = 1;
  if (busy_timeout.count() < 0) busy_timeout = std::chrono::milliseconds(0);
  std::unique_ptr<Database> d(new Database(path));
  for (int i = 0; i < pool_size; ++i) {
    auto c = OpenOne(path, busy_timeout);
    if (!c.ok()) return c.status().Wrap("open database");
    if (i == 0) {
      // The journal mode belongs to the file: switch it once; a failure
      // leaves the previous mode in place.
      std::string mode;
      RowFn read = [&](const Row& r) { mode = r.Text(0); };
      DbLink first;
      first.db = *c;
      (void)Run(&first, "PRAGMA journal_mode", {}, &read, nullptr);
      if (sqlite3_stricmp(mode.c_str(), "wal") != 0) {
        (void)Run(&first, "PRAGMA journal_mode=WAL", {}, nullptr, nullptr);
      }
      // Make sure the file really is a database before the caller goes on.
      Status s = Run(&first, "SELECT count(*) FROM sqlite_master", {}, nullptr, nullptr);
      for (auto& [sql, st] : first.cache) sqlite3_finalize(st);
      if (!s.ok()) {
        sqlite3_close_v2(*c);
        return s.Wrap("open database");
      }
    }
    DbLink& link = d->pool_->links.emplace_back();
    link.db = *c;
    link.watch = d->watchers_.get();
    sqlite3_update_hook(link.db, OnRowChange, &link);
    sqlite3_set_authorizer(link.db, Authorize, link.watch);
    d->pool_->idle.push_back(&link);
    d->pool_->total++;
  }
  return d;
}

Conn Database::Acquire() {
  std::unique_lock l(pool_->mu);
  pool_->cv.wait(l, [&] { return pool_->closed || !pool_->idle.empty(); });
  if (pool_->closed) return Conn(this, nullptr);
  DbLink* link = pool_->idle.front();
  pool_->idle.pop_front();
  return Conn(this, link);
}

void Database::Release(DbLink* link) {
  if (link == nullptr) return;
  {
    std::lock_guard l(pool_->mu);
    pool_->idle.push_back(link);
  }
  pool_->cv.notify_all();
}

void Database::Close() {
  std::unique_lock l(pool_->mu);
  if (pool_->closed && pool_->total == 0) return;
  pool_->closed = true;
  pool_->cv.notify_all();
  // Wait for leased connections; they come back when their Conn dies.
  pool_->cv.wait(l, [&] { return pool_->idle.size() == pool_->total; });
  for (DbLink* link : pool_->idle) link->CloseDb();
  pool_->idle.clear();
  pool_->total = 0;
}

Result<int64_t> Database::Exec(std::string_view sql, const SqlParams& params) {
  Conn c = Acquire();
  return c.Exec(sql, params);
}

Status Database::Query(std::string_view sql, const SqlParams& params, const RowFn& each) {
  Conn c = Acquire();
  return c.Query(sql, params, each);
}

Status Database::Transaction(const std::function<Status(Conn&)>& fn) {
  Conn c = Acquire();
  if (c.raw() == nullptr) return Status::Error("sql: database is closed");
  if (Status s = c.ExecScript("BEGIN IMMEDIATE"); !s.ok()) return s;
  Status s = fn(c);
  if (!s.ok()) {
    (void)c.ExecScript("ROLLBACK");
    return s;
  }
  if (Status cs = c.ExecScript("COMMIT"); !cs.ok()) {
    (void)c.ExecScript("ROLLBACK");
    return cs;
  }
  return Status();
}

uint64_t Database::Watch(std::string table, RowChangeFn fn) {
  std::unique_lock l(watchers_->mu);
  const uint64_t id = watchers_->next_id++;
  watchers_->list.push_back({id, std::move(table), std::move(fn)});
  watchers_->any.store(true, std::memory_order_release);
  return id;
}

void Database::Unwatch(uint64_t id) {
  std::unique_lock l(watchers_->mu);
  std::erase_if(watchers_->list, [&](const DbWatchers::Entry& e) { return e.id == id; });
  watchers_->any.store(!watchers_->list.empty(), std::memory_order_release);
}

uint64_t Database::Statements() const { return watchers_->statements.load(std::memory_order_relaxed); }

// ---- Conn -----------------------------------------------------------------

Conn::Conn(Conn&& o) noexcept : owner_(o.owner_), link_(o.link_) { o.link_ = nullptr; }

Conn::~Conn() {
  if (link_ && owner_) owner_->Release(link_);
}

sqlite3* Conn::raw() const { return link_ ? link_->db : nullptr; }

Result<int64_t> Conn::Exec(std::string_view sql, const SqlParams& params) {
  int64_t n = 0;
  Status s = Run(link_, sql, params, nullptr, &n);
  if (link_) link_->Report();
  if (!s.ok()) return s;
  return n;
}

Status Conn::Query(std::string_view sql, const SqlParams& params, const RowFn& each) {
  Status s = Run(link_, sql, params, &each, nullptr);
  if (link_) link_->Report();
  return s;
}

Status Conn::ExecScript(std::string_view sql) {
  sqlite3* db = raw();
  if (db == nullptr) return Status::Error("sql: database is closed");
  auto start = std::chrono::steady_clock::now();
  std::string text(sql);
  char* err = nullptr;
  if (link_->watch) link_->watch->statements.fetch_add(1, std::memory_order_relaxed);
  const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err);
  link_->Report();
  if (rc != SQLITE_OK) {
    std::string m = err ? err : sqlite3_errmsg(db);
    sqlite3_free(err);
    Warn(m, std::chrono::steady_clock::now() - start, 0, sql);
    return Status::Error(m);
  }
  return Status();
}

int64_t Conn::LastInsertId() const { return raw() ? sqlite3_last_insert_rowid(raw()) : 0; }

// ---- settings -------------------------------------------------------------

Result<std::string> GetSetting(Database& db, std::string_view key) {
  std::string value;
  Status s = db.Query("SELECT value FROM settings WHERE key = ? LIMIT 1", {std::string(key)},
                      [&](const Row& r) { value = r.Text(0); });
  if (!s.ok()) return s;
  return value;
}

Status SetSetting(Database& db, std::string_view key, std::string_view value, std::string_view category) {
  Conn c = db.Acquire();
  return SetSetting(c, key, value, category);
}

Status SetSetting(Conn& c, std::string_view key, std::string_view value, std::string_view category) {
  auto r = c.Exec(
      "INSERT INTO settings (key, value, category) VALUES (?, ?, ?) "
      "ON CONFLICT(key) DO UPDATE SET value = excluded.value, category = excluded.category",
      {std::string(key), std::string(value), std::string(category)});
  return r.status();
}

}  // namespace qv
