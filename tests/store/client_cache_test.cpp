// Row-change reports (Database::Watch) and the clients cache built on them:
// every way a clients row is written reaches the cache, through single
// statements and transactions, and a held answer costs no statement.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.hpp"
#include "store/client_cache.hpp"
#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

using std::chrono::seconds;

class ClientCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = Database::Open((dir_ / "quelvano.db").string(), 3);
    ASSERT_OK(r);
    db_ = std::move(r).value();
    ASSERT_OK(Migrate(*db_, {AddStoreTables}));
  }
  uint64_t AddClient(const std::string& mac, const std::string& host = "") {
    Client c;
    c.MAC = mac;
    c.Hostname = host;
    EXPECT_OK(Insert(*db_, c));
    return c.ID;
  }
  void Exec(const std::string& sql, const SqlParams& params = {}) { ASSERT_OK(db_->Exec(sql, params)); }

  test::TempDir dir_;
  std::unique_ptr<Database> db_;
  ManualClock clock_;
};

TEST_F(ClientCacheTest, WritesAreReportedOnceCommittedWithTheirRows) {
  std::vector<std::pair<RowChange::Kind, int64_t>> seen;
  const uint64_t id = db_->Watch("clients", [&](const RowChange& c) { seen.emplace_back(c.kind, c.rowid); });
  const uint64_t a = AddClient("AA:00:00:00:00:01");
  Exec("UPDATE clients SET hostname = 'x' WHERE id = ?", {static_cast<int64_t>(a)});
  Exec("UPDATE settings SET value = '' WHERE key = 'none'");  // another table: nothing
  using P = std::pair<RowChange::Kind, int64_t>;
  EXPECT_EQ(seen, (std::vector<P>{{RowChange::kInsert, a}, {RowChange::kUpdate, a}}));

  // Inside a transaction nothing is reported until it has ended.
  seen.clear();
  ASSERT_OK(db_->Transaction([&](Conn& c) -> Status {
    EXPECT_OK(c.Exec("UPDATE clients SET is_blocked = 1 WHERE id = ?", {static_cast<int64_t>(a)}));
    EXPECT_TRUE(seen.empty());
    return Status();
  }));
  EXPECT_EQ(seen, (std::vector<P>{{RowChange::kUpdate, a}}));
  // A rolled-back one is reported too (a watcher only drops what it kept).
  seen.clear();
  EXPECT_FALSE(db_->Transaction([&](Conn& c) -> Status {
                    EXPECT_OK(c.Exec("UPDATE clients SET notes = 'n' WHERE id = ?", {static_cast<int64_t>(a)}));
                    return Status::Error("no");
                  })
                   .ok());
  EXPECT_EQ(seen, (std::vector<P>{{RowChange::kUpdate, a}}));

  // A DELETE without WHERE still names its rows, and still deletes them;
  // more rows than a report holds are one kMany.
  const uint64_t b = AddClient("AA:00:00:00:00:02");
  seen.clear();
  Exec("DELETE FROM clients");
  EXPECT_EQ(seen, (std::vector<P>{{RowChange::kDelete, a}, {RowChange::kDelete, b}}));
  EXPECT_EQ(Count<Client>(*db_).value(), 0);
  seen.clear();
  Exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO clients (mac) SELECT printf('BB:00:00:00:%02X:%02X', i / 256, i % 256) FROM n");
  EXPECT_EQ(seen, (std::vector<P>{{RowChange::kMany, 0}}));

  db_->Unwatch(id);
  seen.clear();
  AddClient("AA:00:00:00:00:03");
  EXPECT_TRUE(seen.empty());
}

// Each writer of clients rows, as the program's parts write them: the
// cached answer follows at once, and held answers run no statement.
TEST_F(ClientCacheTest, AnswersFollowEveryWriteAndHitsRunNoStatement) {
  ClientCache cache(*db_, clock_);
  const std::string mac = "AA:00:00:00:00:01";
  EXPECT_FALSE(cache.Get(mac));  // no row yet: remembered too
  const uint64_t before = db_->Statements();
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(cache.Get(mac));
  EXPECT_EQ(db_->Statements(), before);

  const uint64_t id = AddClient(mac, "phone");  // the session manager's first start
  ASSERT_TRUE(cache.Get(mac));
  EXPECT_EQ(cache.Get(mac)->Hostname, "phone");
  struct Case {
    const char* name;
    std::function<void()> write;
    std::function<bool(const Client&)> shows;
  };
  const Case cases[] = {
      {"renamed", [&] { Exec("UPDATE clients SET hostname = 'juan' WHERE mac = ?", {mac}); },
       [](const Client& c) { return c.Hostname == "juan"; }},
      {"blocked by the operator",
       [&] {
         Exec("UPDATE clients SET is_blocked = ?, last_seen = ? WHERE mac = ?", {int64_t{1}, "2026-01-01", mac});
       },
       [](const Client& c) { return c.IsBlocked; }},
      {"address of a new session",
       [&] {
         ASSERT_OK(UpdateColumns<Client>(*db_, id, {{"ip_address", std::string("10.0.0.9")}}));
       },
       [](const Client& c) { return c.IPAddress == "10.0.0.9"; }},
      {"fingerprint in a transaction",
       [&] {
         ASSERT_OK(db_->Transaction([&](Conn& c) {
           return c.Exec("UPDATE clients SET device_fingerprint = 'fp' WHERE id = ?", {static_cast<int64_t>(id)})
               .status();
         }));
       },
       [](const Client& c) { return c.DeviceFingerprint == "fp"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    auto row = cache.Get(mac);
    ASSERT_TRUE(row);
    EXPECT_TRUE(c.shows(*row));
    const uint64_t n = db_->Statements();
    std::optional<Client> held;
    EXPECT_TRUE(cache.Peek(mac, &held));
    EXPECT_TRUE(held && c.shows(*held));
    EXPECT_EQ(db_->Statements(), n);
  }
  Exec("DELETE FROM clients WHERE id = ?", {static_cast<int64_t>(id)});
  EXPECT_FALSE(cache.Get(mac));

  // An answer past its age is read again (a write of another process).
  std::optional<Client> held;
  EXPECT_TRUE(cache.Peek(mac, &held));
  clock_.Advance(seconds(60));
  EXPECT_FALSE(cache.Peek(mac, &held));
}

TEST_F(ClientCacheTest, ARaceWithAWriteKeepsNothingStaleAndTheSizeIsBounded) {
  ClientCache small(*db_, clock_, ClientCache::Options{3, seconds(60)});
  for (int i = 0; i < 4; ++i) (void)small.Get("CC:00:00:00:00:0" + std::to_string(i));
  EXPECT_LE(small.GetStats().entries, 3u);

  // Readers and a writer at once: once the writer is done, the answer is
  // its last value. Two readers, so that one of the three connections is
  // always there for the writer.
  ClientCache cache(*db_, clock_);
  const std::string mac = "AA:00:00:00:00:01";
  const uint64_t id = AddClient(mac);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!stop.load()) {
        (void)cache.Get(mac);
        std::this_thread::yield();
      }
    });
  for (int i = 0; i < 100; ++i)
    Exec("UPDATE clients SET notes = ? WHERE id = ?", {std::to_string(i), static_cast<int64_t>(id)});
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(cache.Get(mac)->Notes, "99");
}

}  // namespace
}  // namespace qv
