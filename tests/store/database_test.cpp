// The database handle on real files: pragmas, pool, transactions, settings
// helpers, statement warnings, and the migration of fresh and existing files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <set>
#include <thread>

#include "store/config.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using test::TempDir;

// Opens quelvano.db inside the directory with the given pool size. A failed open is recorded
// through EXPECT_OK and returns nullptr, so each caller follows with ASSERT_TRUE on the pointer
// and stops there.
std::unique_ptr<Database> OpenIn(const TempDir& dir, int pool = 4) {
  auto r = Database::Open((dir / "quelvano.db").string(), pool);
  EXPECT_OK(r);
  return r.ok() ? std::move(r).value() : nullptr;
}

// Returns the text of column 0 of the last row the query yields, or an empty string when it yields
// no rows. The SQL is attached to any failure message so the failing query can be found.
std::string One(Database& db, const std::string& sql) {
  std::string v;
  EXPECT_OK(db.Query(sql, {}, [&](const Row& r) { v = r.Text(0); })) << sql;
  return v;
}

// Lists schema object names of one type, leaving out SQLite's internal objects such as
// sqlite_sequence and automatic indexes. The query status is discarded, so a failed query gives an
// empty set and every later count check fails by name instead.
std::set<std::string> Names(Database& db, const std::string& type) {
  std::set<std::string> out;
  (void)db.Query("SELECT name FROM sqlite_master WHERE type = ? AND name NOT LIKE 'sqlite_%'", {type},
                 [&](const Row& r) { out.insert(r.Text(0)); });
  return out;
}

// The journal mode belongs to the file and is read once; foreign_keys, busy_timeout and cache_size
// are settings of each connection, so each leased connection has to be checked on its own.
TEST(Database, EveryConnectionHasItsPragmasAndTheFileIsWal) {
  TempDir dir;
  auto db = OpenIn(dir, 3);
  ASSERT_TRUE(db);
  EXPECT_EQ(One(*db, "PRAGMA journal_mode"), "wal");
  // Lease all three connections at once and check each.
  std::vector<Conn> conns;
  for (int i = 0; i < 3; ++i) conns.push_back(db->Acquire());
  for (auto& c : conns) {
    std::string fk, busy, cache;
    ASSERT_OK(c.Query("PRAGMA foreign_keys", {}, [&](const Row& r) { fk = r.Text(0); }));
    ASSERT_OK(c.Query("PRAGMA busy_timeout", {}, [&](const Row& r) { busy = r.Text(0); }));
    ASSERT_OK(c.Query("PRAGMA cache_size", {}, [&](const Row& r) { cache = r.Text(0); }));
    // SQLite turns foreign-key enforcement off on every new connection by default, so "1" here
    // means the pool turned it on for this connection too.
    EXPECT_EQ(fk, "1");
    // A busy timeout of 5000 ms lets a connection wait up to five seconds for a locked file before
    // failing; the concurrent-writer test depends on this.
    EXPECT_EQ(busy, "5000");
    EXPECT_EQ(cache, "-512");  // KiB: the pool's page caches stay small as the file grows
  }
}

// The database and its -wal and -shm are the owner's alone, whatever the
// umask, and a file an older version left readable is narrowed.
TEST(Database, FilesAreOwnerOnly) {
  // Reads the permission bits, setuid, setgid and sticky included, as an int such as 0600. A
  // missing file gives -1, so later loops can skip files that are absent.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  };
  TempDir dir;
  // With a zero umask nothing the process creates is narrowed by the mask, so a file that comes
  // out 0600 was narrowed by the database code itself.
  const mode_t old_mask = ::umask(0);
  {
    auto db = OpenIn(dir);
    ::umask(old_mask);
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->Exec("CREATE TABLE t (v TEXT)").ok());
    ASSERT_TRUE(db->Exec("INSERT INTO t VALUES ('secret')").ok());
    // The insert above makes SQLite create the -wal and -shm files while the handle is open, so
    // all three exist to be checked.
    for (const char* name : {"quelvano.db", "quelvano.db-wal", "quelvano.db-shm"})
      EXPECT_EQ(mode(dir / name), 0600) << name;
  }
  ::umask(old_mask);
  // Once the first handle is gone, every file that still exists is widened to 0644 to stand for a
  // readable file left behind. Files that closing removed are skipped, because SQLite may delete
  // -wal and -shm on the last close.
  for (const char* name : {"quelvano.db", "quelvano.db-wal", "quelvano.db-shm"}) {
    if (mode(dir / name) >= 0) {
      ASSERT_EQ(::chmod((dir / name).c_str(), 0644), 0) << name;
    }
  }
  // An empty -wal is written and widened whatever the close left, so the reopen always meets a
  // group-readable WAL file that it has to narrow.
  const std::string wal = dir.Write("quelvano.db-wal", "");
  ASSERT_EQ(::chmod(wal.c_str(), 0644), 0);
  auto again = OpenIn(dir);
  ASSERT_TRUE(again);
  EXPECT_EQ(mode(dir / "quelvano.db"), 0600);
  EXPECT_EQ(mode(dir / "quelvano.db-wal"), 0600);
}

// Two kinds of failure are covered: a parent directory that does not exist, and a file that exists
// but holds 4096 bytes of 'x' instead of a database. rfind(prefix, 0) == 0 is the starts-with
// check for the shared "open database: " prefix.
TEST(Database, OpenFailuresAreReported) {
  TempDir dir;
  auto missing = Database::Open((dir / "no" / "such" / "dir.db").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message().rfind("open database: ", 0), 0u);
  // SQLite reads the file header only on first use, so this case fails at Open only if Open
  // touches the file before it returns.
  auto garbage = Database::Open(dir.Write("junk.db", std::string(4096, 'x')));
  ASSERT_FALSE(garbage.ok());
  EXPECT_EQ(garbage.status().message().rfind("open database: ", 0), 0u) << garbage.status().message();
}

// A non-OK Status from the callback is returned unchanged and undoes everything the callback
// wrote; an OK Status commits all of it.
TEST(Database, TransactionCommitsOrRollsBackAsAWhole) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  ASSERT_OK(db->Exec("CREATE TABLE t (v INTEGER)"));
  // The insert inside succeeds, so a count of 0 afterwards can only come from the rollback.
  Status failed = db->Transaction([](Conn& c) -> Status {
    if (auto r = c.Exec("INSERT INTO t VALUES (1)"); !r.ok()) return r.status();
    return Status::Error("changed my mind");
  });
  EXPECT_EQ(failed.message(), "changed my mind");
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM t"), "0");
  ASSERT_TRUE(db->Transaction([](Conn& c) -> Status {
                  for (int i = 0; i < 3; ++i)
                    if (auto r = c.Exec("INSERT INTO t VALUES (?)", {int64_t{i}}); !r.ok()) return r.status();
                  return Status();
                }).ok());
  // The committed values are 0, 1 and 2, so their sum 3 shows that all three inserts landed
  // together.
  EXPECT_EQ(One(*db, "SELECT SUM(v) FROM t"), "3");
}

// Only a taken UNIQUE or primary key is a conflict (the caller's: a name or
// number in use), told apart by identity, so no caller reads SQLite's words
// for it; a NOT NULL, CHECK or foreign-key failure is the program's own
// fault and a storage failure like any other.
TEST(Database, ATakenKeyIsAConflictAndOtherConstraintsAreStorageFailures) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // Table p gives the foreign key in t something to point at, and its INTEGER PRIMARY KEY gives
  // the second taken-key case.
  ASSERT_OK(db->Exec("CREATE TABLE p (id INTEGER PRIMARY KEY)"));
  ASSERT_OK(db->Exec(
      "CREATE TABLE t (k TEXT UNIQUE, n INTEGER NOT NULL DEFAULT 0 CHECK (n >= 0), p INTEGER REFERENCES p(id))"));
  ASSERT_OK(db->Exec("INSERT INTO p VALUES (1)"));
  ASSERT_OK(db->Exec("INSERT INTO t (k) VALUES ('a')"));
  struct Case {
    const char* sql;
    bool key_taken;
    const char* words;  // the start of SQLite's message, kept as it is
  };
  // The explicit NULL for n in the third case does not take the DEFAULT, so NOT NULL fires. Row 2
  // in the fifth case has no parent in p, so the foreign key fails.
  for (const Case& c : {Case{"INSERT INTO t (k) VALUES ('a')", true, "UNIQUE constraint failed: t.k"},
                        Case{"INSERT INTO p VALUES (1)", true, "UNIQUE constraint failed: p.id"},
                        Case{"INSERT INTO t (k, n) VALUES ('b', NULL)", false, "NOT NULL constraint failed"},
                        Case{"INSERT INTO t (k, n) VALUES ('c', -1)", false, "CHECK constraint failed"},
                        Case{"INSERT INTO t (k, p) VALUES ('d', 2)", false, "FOREIGN KEY constraint failed"}}) {
    auto r = db->Exec(c.sql);
    ASSERT_FALSE(r.ok()) << c.sql;
    // The code and the kKeyTaken identity must agree: kConflict together with kKeyTaken for a
    // taken key, plain kError with no identity otherwise.
    EXPECT_EQ(r.status().code(), c.key_taken ? Code::kConflict : Code::kError) << c.sql;
    EXPECT_EQ(r.status().Is(kKeyTaken), c.key_taken) << c.sql;
    EXPECT_EQ(r.status().message().rfind(c.words, 0), 0u) << r.status().message();
  }
  // A failure that has nothing to do with constraints, here an unknown column, must not carry the
  // taken-key identity either.
  EXPECT_FALSE(db->Exec("SELECT nothing FROM t").status().Is(kKeyTaken));
  // Only the first 'a' row is left, so none of the failing inserts wrote anything.
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM t"), "1");
}

// Eight threads run 25 transactions each, 200 in all, through four pooled connections. Each
// transaction reads the count and inserts it as the next value, so two transactions that
// interleave would insert the same number.
TEST(Database, ConcurrentWritersAllLand) {
  TempDir dir;
  auto db = OpenIn(dir, 4);
  ASSERT_TRUE(db);
  ASSERT_OK(db->Exec("CREATE TABLE t (v INTEGER)"));
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 25; ++k) {
        Status s = db->Transaction([&](Conn& c) -> Status {
          int64_t n = 0;
          if (Status q = c.Query("SELECT COUNT(*) FROM t", {}, [&](const Row& r) { n = r.Int(0); }); !q.ok()) return q;
          return c.Exec("INSERT INTO t VALUES (?)", {n}).status();
        });
        if (!s.ok()) ++failures;
      }
    });
  for (auto& t : ts) t.join();
  // No transaction may fail: a writer waiting for the lock relies on the busy timeout instead of
  // getting a busy error.
  EXPECT_EQ(failures.load(), 0);
  // BEGIN IMMEDIATE serialises the read-then-write: every value is distinct.
  EXPECT_EQ(One(*db, "SELECT COUNT(DISTINCT v) FROM t"), "200");
}

// Statements are kept prepared per connection (one connection here, so
// every run after the first reuses the statement): a reused statement must
// carry nothing of its last run, and a running one must never be reset,
// finalized or evicted under its own row callback.
TEST(StatementCache, AReusedStatementKeepsNoValueOrSnapshotOfItsLastRun) {
  TempDir dir;
  // A pool of one connection sends every statement through the same connection and so through the
  // same cached statements.
  auto db = OpenIn(dir, 1);
  ASSERT_TRUE(db);
  // Bindings of the last run are cleared: an unbound parameter is NULL.
  std::vector<std::string> seen;
  // The first run binds 7 to ?1 and the second binds nothing. If the old binding were kept, the
  // second run would read "7" instead of "null".
  for (const SqlParams& p : {SqlParams{int64_t{7}}, SqlParams{}}) {
    ASSERT_OK(db->Query("SELECT coalesce(?1, 'null')", p, [&](const Row& r) { seen.push_back(r.Text(0)); }));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"7", "null"}));

  // A write through a second handle is seen by the reused read (no snapshot
  // held since the last run), also after the table was dropped and made
  // again with other columns.
  ASSERT_OK(db->Exec("CREATE TABLE t (v INTEGER)"));
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM t"), "0");
  // A second Database handle on the same file writes from outside the first handle's pool.
  auto other = OpenIn(dir, 1);
  ASSERT_TRUE(other);
  ASSERT_OK(other->Exec("INSERT INTO t VALUES (1)"));
  // The COUNT statement prepared by the run above is reused here and must see the row the other
  // handle committed.
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM t"), "1");
  EXPECT_EQ(One(*db, "SELECT * FROM t"), "1");
  ASSERT_OK(other->Exec("DROP TABLE t"));
  ASSERT_OK(other->Exec("CREATE TABLE t (name TEXT)"));
  ASSERT_OK(other->Exec("INSERT INTO t VALUES ('new')"));
  // The same reused SELECT * now meets a dropped and recreated table with a TEXT column, and it
  // returns "new" instead of failing or reading the old layout.
  EXPECT_EQ(One(*db, "SELECT * FROM t"), "new");

  // A run that failed leaves the statement usable for the next one.
  ASSERT_OK(db->Exec("CREATE TABLE u (k TEXT UNIQUE)"));
  const char* insert = "INSERT INTO u VALUES (?)";
  ASSERT_OK(db->Exec(insert, {std::string("a")}));
  // The duplicate fails partway through its run; the next call reuses the same cached INSERT and
  // must still succeed.
  auto dup = db->Exec(insert, {std::string("a")});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().code(), Code::kConflict);
  ASSERT_OK(db->Exec(insert, {std::string("b")}));
  EXPECT_EQ(One(*db, "SELECT group_concat(k, ',') FROM u"), "a,b");
}

TEST(StatementCache, StatementsRunFromInsideARowCallbackLeaveTheOuterRunWhole) {
  TempDir dir;
  auto db = OpenIn(dir, 1);
  ASSERT_TRUE(db);
  ASSERT_OK(db->Exec("CREATE TABLE t (v INTEGER)"));
  for (int64_t v : {1, 2, 3}) ASSERT_OK(db->Exec("INSERT INTO t VALUES (?)", {v}));
  const std::string outer_sql = "SELECT v FROM t ORDER BY v";
  struct Case {
    const char* name;
    int distinct_inner;  // other statements run per outer row (more than the cache holds evicts)
    bool same_sql;       // the outer statement's own SQL run again inside
  };
  const Case cases[] = {
      {"same SQL nested", 0, true},
      {"cache overflows while the outer statement runs", static_cast<int>(Database::kCachedStatements) + 5, false},
      {"both", static_cast<int>(Database::kCachedStatements) + 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The lease is held across the nested queries so that every inner run uses the same connection
    // as the outer one.
    Conn conn = db->Acquire();
    std::vector<int64_t> outer;
    int64_t inner_sum = 0, inner_rows = 0;
    ASSERT_OK(conn.Query(outer_sql, {}, [&](const Row& r) {
      outer.push_back(r.Int(0));
      if (c.same_sql) {
        // The outer statement is in the middle of its rows. If this inner run with identical SQL
        // reset that shared statement, the outer run would restart or end early and would not
        // yield 1, 2, 3.
        EXPECT_OK(conn.Query(outer_sql, {}, [&](const Row& in) {
          inner_sum += in.Int(0);
          ++inner_rows;
        }));
      }
      for (int k = 0; k < c.distinct_inner; ++k) {
        int64_t got = -1;
        // Each k builds a different SQL text, and checking its value shows that each statement ran
        // through to its row.
        EXPECT_OK(conn.Query("SELECT " + std::to_string(k), {}, [&](const Row& in) { got = in.Int(0); }));
        EXPECT_EQ(got, k);
      }
    }));
    EXPECT_EQ(outer, (std::vector<int64_t>{1, 2, 3}));
    if (c.same_sql) {
      // Each of the 3 outer rows runs an inner query that reads 3 rows, giving 9 rows, and the sum
      // is 3 × (1+2+3) = 18.
      EXPECT_EQ(inner_rows, 9);
      EXPECT_EQ(inner_sum, 18);
    }
  }
}

// After Close, both Exec and Transaction must come back as failing Statuses rather than use the
// closed connections.
TEST(Database, ClosedHandleFailsInsteadOfCrashing) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  db->Close();
  auto r = db->Exec("SELECT 1");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(db->Transaction([](Conn&) { return Status(); }).ok());
}

TEST(Database, FailedStatementsAreReportedWithSqlButNotValues) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // The capture collects the database stream's log lines for as long as it lives, so only lines
  // from this statement are seen.
  test::LogCapture log(test::LogStream::kDatabase);
  auto r = db->Exec("INSERT INTO nowhere (secret) VALUES (?)", {std::string("hunter2")});
  std::vector<std::string> lines = log.Lines();
  ASSERT_FALSE(r.ok());
  // The returned message is SQLite's text alone, with no prefix added.
  EXPECT_EQ(r.status().message(), "no such table: nowhere");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("no such table: nowhere"), std::string::npos);
  EXPECT_NE(lines[0].find("INSERT INTO nowhere (secret) VALUES (?)"), std::string::npos);
  // The log line carries the SQL with its placeholder, but never the bound value.
  EXPECT_EQ(lines[0].find("hunter2"), std::string::npos);
}

TEST(Settings, GetMissingIsEmptyAndSetReplacesEvenWithEmpty) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // Migrate with AddStoreTables creates the settings table that the helpers read and write.
  ASSERT_OK(Migrate(*db, {AddStoreTables}));
  auto missing = GetSetting(*db, "dmzHostIP");
  ASSERT_OK(missing);
  // A key that is absent is not an error: GetSetting returns OK with an empty string.
  EXPECT_EQ(*missing, "");
  ASSERT_OK(SetSetting(*db, "dmzHostIP", "10.0.0.50", "firewall"));
  EXPECT_EQ(GetSetting(*db, "dmzHostIP").value(), "10.0.0.50");
  // Setting an empty value and category overwrites the existing row; it does not delete or skip
  // it, so exactly one row remains.
  ASSERT_OK(SetSetting(*db, "dmzHostIP", "", ""));
  auto row = First<Settings>(*db, "key = ?", {std::string("dmzHostIP")});
  ASSERT_OK(row);
  EXPECT_EQ(row->Value, "");
  EXPECT_EQ(row->Category, "");
  EXPECT_EQ(Count<Settings>(*db).value(), 1);
}

TEST(Settings, GetReportsRealErrors) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  test::LogCapture quiet(test::LogStream::kDatabase);
  // Without a settings table the query fails, and GetSetting must pass that error on instead of
  // reporting a missing key. The capture keeps the failure line out of the output.
  auto r = GetSetting(*db, "x");  // no settings table yet
  EXPECT_FALSE(r.ok());
}

TEST(Migration, FreshFileGetsTheSharedTablesIndexesAndReferences) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  ASSERT_OK(Migrate(*db, {AddStoreTables}));
  auto tables = Names(*db, "table");
  for (const char* t : {"clients", "sessions", "transactions", "timer_rates", "vouchers", "settings", "sales_dailies"})
    EXPECT_TRUE(tables.count(t)) << t;
  auto idx = Names(*db, "index");
  for (const char* i :
       {"idx_clients_mac", "idx_clients_device_fingerprint", "idx_sessions_client_id", "idx_sessions_mac",
        "idx_sessions_is_active", "idx_transactions_session_id", "idx_transactions_mac", "idx_vouchers_code",
        "idx_vouchers_is_used", "idx_vouchers_batch_id", "idx_settings_category", "idx_sales_dailies_date"})
    EXPECT_TRUE(idx.count(i)) << i;
  EXPECT_EQ(One(*db, "SELECT \"unique\" FROM pragma_index_list('clients') WHERE name = 'idx_clients_mac'"), "1");
  // These two checks show the chain transactions → sessions → clients through id columns.
  EXPECT_EQ(One(*db, "SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list('sessions')"), "clients.id");
  EXPECT_EQ(One(*db, "SELECT \"table\" || '.' || \"to\" FROM pragma_foreign_key_list('transactions')"), "sessions.id");
  // The declared column types are kept as written, "datetime" and "numeric".
  EXPECT_EQ(One(*db, "SELECT type FROM pragma_table_info('sessions') WHERE name = 'started_at'"), "datetime");
  EXPECT_EQ(One(*db, "SELECT type FROM pragma_table_info('sessions') WHERE name = 'is_active'"), "numeric");
  // Raw SQL that leaves out defaulted columns gets the declared defaults.
  ASSERT_OK(db->Exec("INSERT INTO sales_dailies (date) VALUES ('2026-06-08')"));
  // Both defaults are zero, and the sum reads "0.0", so at least one of the two columns stores its
  // default as a real.
  EXPECT_EQ(One(*db, "SELECT coin_total + total_sessions FROM sales_dailies"), "0.0");
  // References are enforced.
  test::LogCapture quiet(test::LogStream::kDatabase);
  Session orphan;
  // No client has id 999, so inserting this session breaks the sessions → clients reference.
  orphan.ClientID = 999;
  orphan.MAC = "AA:BB:CC:DD:EE:FF";
  orphan.Type = "coin";
  orphan.StartedAt = orphan.ExpiresAt = Time::Now();
  Status s = Insert(*db, orphan);
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.message().find("FOREIGN KEY"), std::string::npos) << s.message();
}

// The numbers give the order, whichever library added its tables first.
TEST(Migration, TablesMigrateInTheOrderOfTheirNumbers) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // Builds a table with a single integer primary key column, enough to give it a place in the
  // schema.
  auto table = [](const char* name) {
    ColumnSchema id;
    id.name = "id";
    id.type = "integer";
    id.flags = kPrimaryKey;
    return TableSchema{name, {id}};
  };
  TableList tables;
  // The tables are added in the order 3, 1, 2. The rowid of sqlite_master follows creation order,
  // so reading by rowid shows the order Migrate used. sqlite_sequence is left out because SQLite
  // creates it on its own.
  tables.Add(3, table("third")).Add(1, table("first")).Add(2, table("second"));
  ASSERT_OK(Migrate(*db, tables));
  EXPECT_EQ(One(*db,
                "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master WHERE type = 'table' AND name "
                "<> 'sqlite_sequence' ORDER BY rowid)"),
            "first,second,third");
}

TEST(Migration, SecondRunAddsNothingAndOldTablesGainColumns) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  // An older file: clients without the later columns, holding a row.
  ASSERT_OK(db->Exec("CREATE TABLE clients (id integer PRIMARY KEY AUTOINCREMENT, mac text NOT NULL)"));
  ASSERT_OK(db->Exec("INSERT INTO clients (mac) VALUES ('AA:BB:CC:DD:EE:01')"));
  ASSERT_OK(Migrate(*db, {AddStoreTables}));
  // The full schema SQL is captured after the first run; identical text after the second run means
  // nothing was added or rewritten.
  std::string schema1 = One(*db, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  ASSERT_OK(Migrate(*db, {AddStoreTables}));
  std::string schema2 = One(*db, "SELECT group_concat(sql, ';') FROM (SELECT sql FROM sqlite_master ORDER BY name)");
  EXPECT_EQ(schema1, schema2);
  auto c = First<Client>(*db, "mac = ?", {std::string("AA:BB:CC:DD:EE:01")});
  ASSERT_OK(c);
  // Columns added to the existing table give the old row their defaults: zero spent and not
  // blocked.
  EXPECT_EQ(c->TotalSpent, 0);
  EXPECT_FALSE(c->IsBlocked);
  // Fifteen columns after migration: the two original ones plus everything the migration added.
  EXPECT_EQ(One(*db, "SELECT COUNT(*) FROM pragma_table_info('clients')"), "15");
}

TEST(Migration, SeedsOnlyAnEmptyRateTable) {
  TempDir dir;
  auto db = OpenIn(dir);
  ASSERT_TRUE(db);
  ASSERT_OK(Migrate(*db, {AddStoreTables}));
  auto cfg = Config::LoadFile(dir.Write("c.json", R"({"machine":{"name":"Vendo 1"}})"));
  ASSERT_OK(cfg);
  // Five default rates are seeded into the empty rate table, together with settings that take the
  // machine name from the loaded config.
  SeedDefaults(*db, **cfg);
  auto rates = Find<TimerRate>(*db, "ORDER BY sort_order");
  ASSERT_OK(rates);
  ASSERT_EQ(rates->size(), 5u);
  const double pesos[] = {1, 2, 5, 10, 20};
  const int mins[] = {10, 20, 60, 130, 300};
  for (size_t i = 0; i < 5; ++i) {
    const auto& r = (*rates)[i];
    EXPECT_EQ(r.AmountPesos, pesos[i]);
    EXPECT_EQ(r.DurationMins, mins[i]);
    EXPECT_EQ(r.SortOrder, static_cast<int>(i + 1));
    EXPECT_EQ(r.RateType, "time");
    EXPECT_TRUE(r.IsActive);
    EXPECT_FALSE(r.IsPromo);
    EXPECT_FALSE(r.DataLimitMB.has_value());
  }
  EXPECT_EQ(GetSetting(*db, "machineName").value(), "Vendo 1");
  EXPECT_EQ(GetSetting(*db, "timezone").value(), "Asia/Manila");
  EXPECT_EQ(One(*db, "SELECT category FROM settings WHERE key = 'timezone'"), "general");
  // Rows left inactive still count: nothing is seeded again.
  ASSERT_OK(db->Exec("UPDATE timer_rates SET is_active = 0"));
  ASSERT_OK(db->Exec("DELETE FROM settings"));
  SeedDefaults(*db, **cfg);
  EXPECT_EQ(Count<TimerRate>(*db).value(), 5);
  EXPECT_EQ(Count<Settings>(*db).value(), 0);
}

}  // namespace
}  // namespace qv
