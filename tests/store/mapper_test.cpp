// The record mapper's insert, update and query rules on a real database
// file, and the JSON forms of the shared records.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <nlohmann/json.hpp>

#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/log_capture.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"

namespace qv {
namespace {

// Fixes TZ for each test, so local-time stamps have a known offset, and gives each test a freshly
// migrated database in its own directory. TearDown puts TZ back exactly as it was, including
// unset.
class Mapper : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = getenv("TZ");
    // Records whether TZ was set at all, so TearDown can unset it again instead of leaving an
    // empty value.
    had_tz_ = old != nullptr;
    if (had_tz_) old_tz_ = old;
    setenv("TZ", "Asia/Manila", 1);
    // tzset makes the C library read TZ again; without it, local-time conversions could keep the
    // old zone.
    tzset();
    auto r = Database::Open((dir_ / "quelvano.db").string());
    ASSERT_OK(r);
    db_ = std::move(r).value();
    ASSERT_OK(Migrate(*db_, {AddStoreTables}));
    // Clears lines logged during open and migration, so each test counts only its own warnings.
    warnings_.Clear();
  }
  void TearDown() override {
    if (had_tz_) {
      setenv("TZ", old_tz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string One(const std::string& sql, const SqlParams& p = {}) {
    std::string v;
    // SQL NULL comes back as "NULL", so it can be told apart from empty text.
    EXPECT_OK(db_->Query(sql, p, [&](const Row& r) { v = r.IsNull(0) ? "NULL" : r.Text(0); })) << sql;
    return v;
  }
  Client NewClient(const std::string& mac) {
    Client c;
    c.MAC = mac;
    // Insert takes the record by reference and writes the new id into it, so the client returned
    // here has its ID set.
    EXPECT_OK(Insert(*db_, c));
    return c;
  }

  test::TempDir dir_;
  std::unique_ptr<Database> db_;
  test::LogCapture warnings_{test::LogStream::kDatabase};  // the mapper's warning stream
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(Mapper, InsertStoresDefaultsForZeroFieldsInRowAndRecord) {
  Transaction t;
  t.Type = "coin";
  t.AmountPesos = 5;
  t.DurationMins = 60;
  ASSERT_OK(Insert(*db_, t));
  EXPECT_GT(t.ID, 0u);
  // The zero-valued Status is replaced by the column default in the record as well as in the row.
  EXPECT_EQ(t.Status, "pending");
  EXPECT_EQ(One("SELECT status FROM transactions WHERE id = ?", {int64_t(t.ID)}), "pending");
  // A SessionID left at zero is stored as NULL, not as 0.
  EXPECT_EQ(One("SELECT session_id FROM transactions"), "NULL");

  TimerRate r;
  r.AmountPesos = 1;
  r.DurationMins = 10;
  r.IsActive = false;  // false is the zero value; the default true wins
  ASSERT_OK(Insert(*db_, r));
  EXPECT_TRUE(r.IsActive);
  EXPECT_EQ(r.RateType, "time");
  EXPECT_EQ(One("SELECT is_active || rate_type FROM timer_rates"), "1time");

  // Creation and update times are filled with the local time when zero.
  EXPECT_FALSE(r.CreatedAt.IsZero());
  // 8 * 3600 = 28800 seconds is the +08:00 offset of the pinned zone, which the stored text ends
  // with.
  EXPECT_EQ(r.CreatedAt.offset_secs, 8 * 3600);
  std::string stored = One("SELECT created_at FROM timer_rates");
  EXPECT_EQ(stored.substr(stored.size() - 6), "+08:00");
  // The text kept in the column is exactly what StoredText gives for the record's time.
  EXPECT_EQ(stored, r.CreatedAt.StoredText());
}

TEST_F(Mapper, InsertKeepsGivenTimesAndStoresTheDocumentedText) {
  Client c = NewClient("AA:BB:CC:DD:EE:01");
  Session s;
  s.ClientID = c.ID;
  s.MAC = c.MAC;
  s.Type = "coin";
  s.StartedAt = *Time::Parse("2026-06-08 01:30:00+08:00");
  s.ExpiresAt = *Time::Parse("2026-06-08 02:30:00.5+08:00");
  s.RemainingSecs = 3600;
  ASSERT_OK(Insert(*db_, s));
  // Given times are stored as they were written; the half second in expires_at is kept without
  // zero padding.
  EXPECT_EQ(One("SELECT started_at FROM sessions"), "2026-06-08 01:30:00+08:00");
  EXPECT_EQ(One("SELECT expires_at FROM sessions"), "2026-06-08 02:30:00.5+08:00");
  // SQLite's DATE() of the stored text is its UTC day.
  EXPECT_EQ(One("SELECT DATE(started_at) FROM sessions"), "2026-06-07");
  EXPECT_EQ(One("SELECT paused_at FROM sessions"), "NULL");
  EXPECT_EQ(One("SELECT is_active FROM sessions"), "1");

  auto back = First<Session>(*db_, "mac = ? AND is_active = ?", {c.MAC, int64_t{1}});
  ASSERT_OK(back);
  EXPECT_EQ(back->StartedAt, s.StartedAt);
  // The +08:00 offset, 28800 seconds, is read back from the stored text, not taken from the
  // current zone.
  EXPECT_EQ(back->StartedAt.offset_secs, 28800);
  EXPECT_EQ(back->ExpiresAt.StoredText(), "2026-06-08 02:30:00.5+08:00");
  EXPECT_FALSE(back->PausedAt.has_value());
  EXPECT_EQ(back->RemainingSecs, 3600);
  EXPECT_TRUE(back->IsActive);
  EXPECT_EQ(back->client.ID, 0u);  // not loaded with the session
}

TEST_F(Mapper, UpdateWritesOnlyNonZeroFieldsAndTouchesUpdatedAt) {
  Client c = NewClient("AA:BB:CC:DD:EE:02");
  Session s;
  s.ClientID = c.ID;
  s.MAC = c.MAC;
  s.Type = "coin";
  s.StartedAt = s.ExpiresAt = Time::Now();
  s.RemainingSecs = 600;
  s.IsPaused = true;
  // An updated_at far in the past makes the later check show that Update replaced it with the
  // current time.
  s.UpdatedAt = *Time::Parse("2020-01-01 00:00:00+08:00");
  ASSERT_OK(Insert(*db_, s));

  // An update through a record can never clear a field or set it false.
  Session change;
  change.ID = s.ID;
  change.IsActive = false;
  change.IsPaused = false;
  change.RemainingSecs = 0;
  change.DataUsedBytes = 42;
  // Only the non-zero DataUsedBytes is written. The false and zero fields are skipped, so the
  // stored values stay true, true and 600.
  ASSERT_OK(Update(*db_, change));
  auto back = First<Session>(*db_, "id = ?", {int64_t(s.ID)});
  ASSERT_OK(back);
  EXPECT_EQ(back->DataUsedBytes, 42);
  EXPECT_TRUE(back->IsActive);
  EXPECT_TRUE(back->IsPaused);
  EXPECT_EQ(back->RemainingSecs, 600);
  EXPECT_EQ(back->Type, "coin");
  EXPECT_GT(back->UpdatedAt, s.UpdatedAt);
  // Update leaves created_at as it was, while updated_at moves forward.
  EXPECT_EQ(back->CreatedAt, s.CreatedAt);

  // UpdateColumns writes exactly what it is told, zeros included, and
  // leaves updated_at alone.
  auto n = UpdateColumns<Session>(*db_, s.ID, {{"is_active", int64_t{0}}, {"remaining_secs", int64_t{0}}});
  ASSERT_OK(n);
  EXPECT_EQ(*n, 1);
  auto after = First<Session>(*db_, "id = ?", {int64_t(s.ID)});
  ASSERT_OK(after);
  EXPECT_FALSE(after->IsActive);
  EXPECT_EQ(after->RemainingSecs, 0);
  EXPECT_EQ(after->UpdatedAt, back->UpdatedAt);
  // Column names are checked, never spliced.
  auto bad = UpdateColumns<Session>(*db_, s.ID, {{"is_active = 1; DROP TABLE sessions; --", int64_t{0}}});
  EXPECT_TRUE(bad.status().Is(Code::kInvalid));
}

TEST_F(Mapper, SaveWritesZerosAndInsertsWhenTheRowIsMissing) {
  Client c = NewClient("AA:BB:CC:DD:EE:03");
  c.IsBlocked = true;
  c.Notes = "x";
  // Update writes the true flag and the "x" note, because both are non-zero.
  ASSERT_OK(Update(*db_, c));
  c.IsBlocked = false;
  c.Notes = "";
  // Save writes every field, so the false flag and the empty note replace what Update stored.
  ASSERT_OK(Save(*db_, c));
  auto back = First<Client>(*db_, "id = ?", {int64_t(c.ID)});
  ASSERT_OK(back);
  EXPECT_FALSE(back->IsBlocked);
  EXPECT_EQ(back->Notes, "");

  Settings s{"first_boot_complete", "true", "system"};
  // Settings are keyed by their text key, and Save inserts the row when no row with that key
  // exists.
  ASSERT_OK(Save(*db_, s));  // text key, no row yet: inserted
  s.Value = "false";
  ASSERT_OK(Save(*db_, s));
  EXPECT_EQ(GetSetting(*db_, "first_boot_complete").value(), "false");
  // The second Save updated the same row, so there is still only one.
  EXPECT_EQ(Count<Settings>(*db_).value(), 1);
}

TEST_F(Mapper, QueriesFirstFindCountDelete) {
  for (const char* mac : {"AA:BB:CC:DD:EE:10", "AA:BB:CC:DD:EE:11", "AA:BB:CC:DD:EE:12"}) NewClient(mac);
  // With no clause, First returns the lowest primary key, which is the first client inserted.
  auto first = First<Client>(*db_);
  ASSERT_OK(first);
  EXPECT_EQ(first->MAC, "AA:BB:CC:DD:EE:10");  // by primary key without an order
  auto last = First<Client>(*db_, "ORDER BY id DESC");
  ASSERT_OK(last);
  EXPECT_EQ(last->MAC, "AA:BB:CC:DD:EE:12");
  // "mac > ?" excludes the …10 client, and DESC puts …12 first.
  auto some = Find<Client>(*db_, "mac > ? ORDER BY mac DESC", {std::string("AA:BB:CC:DD:EE:10")});
  ASSERT_OK(some);
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ((*some)[0].MAC, "AA:BB:CC:DD:EE:12");
  EXPECT_EQ(Count<Client>(*db_, "mac LIKE ?", {std::string("AA:BB:%")}).value(), 3);

  warnings_.Clear();
  // The quote-laden text is bound as a value, so it matches no MAC and changes nothing in the
  // query.
  auto none = First<Client>(*db_, "mac = ?", {std::string("' OR 1=1 --")});
  EXPECT_TRUE(none.status().Is(Code::kNotFound));
  EXPECT_EQ(none.status().message(), "record not found");
  ASSERT_EQ(warnings_.Lines().size(), 1u);  // reported on the mapper's warning stream
  // Not finding a record gives kNotFound with a fixed message and also writes exactly one warning
  // line.
  EXPECT_TRUE(warnings_.Has("record not found"));

  // Delete returns the number of rows removed: 1 the first time, 0 once the row is gone.
  EXPECT_EQ(Delete<Client>(*db_, first->ID).value(), 1);
  EXPECT_EQ(Delete<Client>(*db_, first->ID).value(), 0);
  EXPECT_EQ(Count<Client>(*db_).value(), 2);
}

TEST_F(Mapper, UniqueViolationIsAConflictAndTransactionsUseTheirConnection) {
  NewClient("AA:BB:CC:DD:EE:20");
  Client dup;
  dup.MAC = "AA:BB:CC:DD:EE:20";
  Status s = Insert(*db_, dup);
  // The unique index on mac makes a second client with the same MAC a conflict.
  EXPECT_TRUE(s.Is(Code::kConflict)) << s.message();

  Status t = db_->Transaction([](Conn& c) -> Status {
    Client a;
    a.MAC = "AA:BB:CC:DD:EE:21";
    // The Conn overload of Insert runs on the transaction's own connection, so the duplicate below
    // rolls back this insert as well.
    if (Status e = Insert(c, a); !e.ok()) return e;
    Client b;
    b.MAC = "AA:BB:CC:DD:EE:20";  // duplicate: the whole transaction goes
    return Insert(c, b);
  });
  EXPECT_FALSE(t.ok());
  // Only the client from the start remains; the transaction left nothing behind.
  EXPECT_EQ(Count<Client>(*db_).value(), 1);
}

TEST_F(Mapper, ReadRowMapsRawQueriesByColumnName) {
  Client c = NewClient("AA:BB:CC:DD:EE:30");
  std::vector<Client> rows;
  // The columns come in an order different from the record's fields, and ReadRow still fills ID
  // and MAC because it matches by column name.
  ASSERT_TRUE(
      db_->Query("SELECT notes, mac, id FROM clients", {}, [&](const Row& r) { rows.push_back(ReadRow<Client>(r)); })
          .ok());
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, c.ID);
  EXPECT_EQ(rows[0].MAC, c.MAC);
}

TEST_F(Mapper, JsonFormsUseDataModelKeysAndRfc3339) {
  Voucher v;
  v.ID = 7;
  v.Code = "ABCD2345";
  v.DurationMins = 60;
  v.PricePesos = 10;
  v.DataLimitMB = 0;  // present even though zero
  v.CreatedAt = *Time::Parse("2026-06-08 01:30:00.5+08:00");
  nlohmann::json j = v;
  EXPECT_EQ(j["code"], "ABCD2345");
  // An optional that is set to 0 stays a number in the JSON, while the unset optionals come out as
  // null.
  EXPECT_EQ(j["dataLimitMb"], 0);
  EXPECT_TRUE(j["speedLimitKbps"].is_null());
  EXPECT_TRUE(j["usedAt"].is_null());
  // Times use RFC 3339 with 'T' as the separator, and the half second is kept.
  EXPECT_EQ(j["createdAt"], "2026-06-08T01:30:00.5+08:00");
  EXPECT_EQ(j["usedByMac"], "");
  EXPECT_EQ(j["batchId"], "");

  Session s;
  s.PausedAt = *Time::Parse("2026-06-07 17:30:00+00:00");
  nlohmann::json sj = s;
  // A zero offset is written as "Z".
  EXPECT_EQ(sj["pausedAt"], "2026-06-07T17:30:00Z");
  // The nested client is always present, as an object with zero values, even though it was never
  // loaded.
  EXPECT_TRUE(sj["client"].is_object());
  EXPECT_EQ(sj["client"]["mac"], "");
  EXPECT_EQ(sj["isActive"], true);
  // An unset time is written as year 1 at midnight UTC.
  EXPECT_EQ(sj["startedAt"], "0001-01-01T00:00:00Z");

  Transaction t;
  nlohmann::json tj = t;
  EXPECT_TRUE(tj["sessionId"].is_null());
  // An unset sessionId is null, and there is no nested session key at all.
  EXPECT_FALSE(tj.contains("session"));
  EXPECT_EQ(nlohmann::json(SalesDaily{})["totalDataMb"], 0.0);
  // nlohmann::json keeps object keys in sorted order by default, so the dump lists category, key,
  // value.
  EXPECT_EQ(nlohmann::json(Settings{"k", "v", "c"}).dump(), R"({"category":"c","key":"k","value":"v"})");
}

}  // namespace
}  // namespace qv
