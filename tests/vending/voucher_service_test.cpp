// Voucher redemption on a real SQLite file: normalisation, the refusals and
// their texts, the undo, and 16 threads racing for one code.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/database.hpp"
#include "store/mapper.hpp"
#include "store/records.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "vending/voucher_service.hpp"

namespace qv::test {
namespace {

// Each test gets a migrated SQLite file in a fresh temporary directory. The service shares the
// fixture's database and ManualClock, so Time::Now(clock_) matches the time the service stamps.
class VoucherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::Open((dir_ / "quelvano.db").string(), 8);
    ASSERT_OK(db);
    db_ = std::move(db).value();
    ASSERT_OK(Migrate(*db_, {AddStoreTables}));
    svc_ = std::make_unique<VoucherService>(*db_, clock_);
  }
  // Inserts an unused voucher for 60 minutes, 10 pesos and 500 MB in batch-1. An empty expires
  // value stores no expiry.
  void Add(const std::string& code, std::optional<Time> expires = {}) {
    Voucher v;
    v.Code = code;
    v.DurationMins = 60;
    v.PricePesos = 10;
    v.DataLimitMB = 500;
    v.BatchID = "batch-1";
    v.ExpiresAt = expires;
    ASSERT_OK(Insert(*db_, v));
  }
  // On a failed lookup this records the failure and returns a default Voucher, so the test keeps
  // running.
  Voucher Stored(const std::string& code) {
    auto v = First<Voucher>(*db_, "code = ?", {code});
    EXPECT_OK(v);
    return v.ok() ? *v : Voucher{};
  }

  TempDir dir_;
  ManualClock clock_;
  std::unique_ptr<Database> db_;
  std::unique_ptr<VoucherService> svc_;
};

TEST_F(VoucherTest, LowerCaseCodeWithBlanksRedeemsOnce) {
  Add("QV7K2M9P");
  // Surrounding blanks and the newline are trimmed and the code is upper-cased before the lookup.
  // The returned code is the stored form.
  auto v = svc_->Redeem("  qv7k2m9p \n", "AA:BB:CC:DD:EE:01");
  ASSERT_OK(v);
  EXPECT_EQ(v->Code, "QV7K2M9P");
  EXPECT_TRUE(v->IsUsed);
  EXPECT_EQ(v->UsedByMAC, "AA:BB:CC:DD:EE:01");
  ASSERT_TRUE(v->UsedAt);
  EXPECT_EQ(v->UsedAt->instant, Time::Now(clock_).instant);
  EXPECT_EQ(v->DurationMins, 60);  // the rest of the row comes back unchanged
  EXPECT_EQ(v->DataLimitMB, 500);
  EXPECT_EQ(v->BatchID, "batch-1");

  // A second redemption from another MAC is refused, and the first MAC stays recorded.
  auto again = svc_->Redeem("QV7K2M9P", "AA:BB:CC:DD:EE:02");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.status().message(), "voucher already used");
  EXPECT_EQ(Stored("QV7K2M9P").UsedByMAC, "AA:BB:CC:DD:EE:01");
}

// An expiry an hour past is reported as expired. An expiry exactly at the current time reports
// "voucher not found", not expired. Codes expiring later, or never, redeem.
TEST_F(VoucherTest, RefusalsLeaveTheRowAlone) {
  const Time now = Time::Now(clock_);
  Add("PAST0001", Time::Local(now.instant - std::chrono::hours(1)));
  Add("FUTURE01", Time::Local(now.instant + std::chrono::hours(1)));
  Add("FOREVER1");
  Add("EXACTNOW", now);

  struct Case {
    const char* code;
    const char* error;  // nullptr: redeemed
  };
  for (const Case& c : {Case{"PAST0001", "voucher has expired"}, Case{"NOSUCH01", "voucher not found"},
                        Case{"EXACTNOW", "voucher not found"}, Case{"FUTURE01", nullptr}, Case{"FOREVER1", nullptr}}) {
    auto r = svc_->Redeem(c.code, "AA:BB:CC:DD:EE:01");
    if (c.error == nullptr) {
      EXPECT_OK(r) << c.code << ": ";
    } else {
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.status().message(), c.error) << c.code;
    }
  }
  // The refused codes keep their unused state and empty use time.
  EXPECT_FALSE(Stored("PAST0001").IsUsed);
  EXPECT_FALSE(Stored("PAST0001").UsedAt);
  EXPECT_FALSE(Stored("EXACTNOW").IsUsed);
}

// UnRedeem clears the used flag, the MAC and the use time, so another MAC can redeem the code
// again.
TEST_F(VoucherTest, UnRedeemMakesItRedeemableAgain) {
  Add("UNDO2345");
  ASSERT_OK(svc_->Redeem("undo2345", "AA:BB:CC:DD:EE:01"));
  ASSERT_OK(svc_->UnRedeem("UNDO2345"));
  Voucher v = Stored("UNDO2345");
  EXPECT_FALSE(v.IsUsed);
  EXPECT_EQ(v.UsedByMAC, "");
  EXPECT_FALSE(v.UsedAt);
  EXPECT_OK(svc_->Redeem("UNDO2345", "AA:BB:CC:DD:EE:02"));
}

// UnRedeem of an unused code or a missing code reports success and changes nothing.
TEST_F(VoucherTest, UnRedeemOfAnUnusedCodeChangesNothing) {
  Add("NEVER234");
  EXPECT_OK(svc_->UnRedeem("NEVER234"));
  EXPECT_OK(svc_->UnRedeem("MISSING1"));
  EXPECT_FALSE(Stored("NEVER234").IsUsed);
}

// Each thread spins until all 16 have started, so that the Redeem calls overlap. Exactly one may
// win. The other 15 must get "voucher already used", and any other error fails the test.
TEST_F(VoucherTest, SixteenThreadsOneWinner) {
  Add("RACE2345");
  constexpr int kThreads = 16;
  std::atomic<int> ready{0};
  std::atomic<int> won{0}, used{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) std::this_thread::yield();
      auto r = svc_->Redeem("race2345", "AA:BB:CC:DD:EE:" + std::to_string(10 + i));
      if (r.ok()) {
        won.fetch_add(1);
      } else if (r.status().message() == "voucher already used") {
        used.fetch_add(1);
      } else {
        other.fetch_add(1);
        ADD_FAILURE() << r.status().message();
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(used.load(), kThreads - 1);
  EXPECT_EQ(other.load(), 0);
  EXPECT_TRUE(Stored("RACE2345").IsUsed);
}

// After the database is closed, both calls fail, and UnRedeem's message carries the "un-redeem
// voucher: " prefix.
TEST_F(VoucherTest, DatabaseFailureIsReportedWithItsContext) {
  Add("BROKEN23");
  db_->Close();
  auto r = svc_->Redeem("BROKEN23", "AA:BB:CC:DD:EE:01");
  ASSERT_FALSE(r.ok());
  Status u = svc_->UnRedeem("BROKEN23");
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.message().rfind("un-redeem voucher: ", 0), 0u) << u.message();
}

}  // namespace
}  // namespace qv::test
