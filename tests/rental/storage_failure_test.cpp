// The rental's money routes while the database cannot be written (a write
// lock held past the busy time-out): each says the failure as one (500 and
// SQLite's own words), takes no money and sends the tablet nothing; once the
// lock goes the same requests succeed.
#include <gtest/gtest.h>

#include <functional>

#include "rental_bed.hpp"
#include "support/write_lock.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

}  // namespace
QV_SUITE_TIME_LIMIT(RentalStorageFailureTest, 30);
namespace {

// A 100 ms busy time-out makes each write blocked by the held lock give up quickly, so the five
// requests finish well within the suite's limit.
BedOptions ShortBusyTimeout() {
  BedOptions o;
  o.stack.busy_timeout = 100ms;
  return o;
}

// Before the lock is taken, the customer gets a 600-second balance and one voucher is made. The
// checks after the release compare against these starting values.
TEST(RentalStorageFailureTest, MoneyRoutesAnswerAFailedWriteWith500) {
  RentalBed b(ShortBusyTimeout());
  auto [t, ws] = b.OnlineTablet("uuid-storage");
  auto made = b.Admin("POST", "/rental/customers", {{"phone", "09171234567"}, {"name", "Ana"}, {"pin", "1234"}});
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string customer = "/rental/customers/" + std::to_string(RentalBed::Json(made).value("id", uint64_t{0}));
  ASSERT_EQ(b.Admin("POST", customer + "/adjust", {{"deltaSeconds", 600}}).status, 200);
  auto batch = b.Admin("POST", "/rental/vouchers/generate", {{"count", 1}, {"durationSecs", 60}, {"pricePesos", 5}});
  ASSERT_EQ(batch.status, 201) << batch.body;
  // The redeem case reuses this voucher's code.
  const std::string code = RentalBed::Json(batch)["vouchers"][0]["code"];
  const std::string unlock = "/rental/tablets/" + std::to_string(t.id) + "/unlock";

  struct Case {
    const char* name;
    std::function<HttpAnswer()> send;
  };
  const Case cases[] = {
      {"unlock",
       [&] {
         return b.Admin("POST", unlock, {{"seconds", 60}, {"pesos", 5}, {"coins", 1}});
       }},
      {"adjust",
       [&] {
         return b.Admin("POST", customer + "/adjust", {{"deltaSeconds", 100}});
       }},
      {"use-time",
       [&] {
         return b.Open("/api/rental/customer/use-time",
                       {{"phone", "09171234567"}, {"pin", "1234"}, {"tabletId", t.id}, {"seconds", 60}});
       }},
      {"generate",
       [&] {
         return b.Admin("POST", "/rental/vouchers/generate", {{"count", 2}, {"durationSecs", 60}});
       }},
      {"redeem",
       [&] {
         return b.Open("/api/rental/voucher/redeem", {{"code", code}, {"tabletId", t.id}});
       }},
  };

  // The lock is taken only after setup, so only the requests in the cases meet it.
  WriteLock lock(b.w.DatabasePath());
  lock.Take();
  for (const Case& c : cases) {
    HttpAnswer a = c.send();
    EXPECT_EQ(a.status, 500) << c.name << " " << a.body;
    EXPECT_NE(RentalBed::Json(a).value("error", std::string()).find("database is locked"), std::string::npos)
        << c.name << " " << a.body;
  }
  // Waiting 100 ms with nothing read shows that no unlock or redeem event reached the tablet.
  EXPECT_EQ(ws->Read(100ms), "");  // nothing was sent
  lock.Release();

  // Every failed write left the tables as they were: no session log, still one voucher, the
  // balance still at 600 and the voucher unused.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs"), "0");
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_vouchers"), "1");
  EXPECT_EQ(b.w.Scalar("SELECT balance_seconds FROM rental_customers"), "600");
  EXPECT_EQ(b.w.Scalar("SELECT is_used FROM rental_vouchers"), "0");
  // Once the lock is released, the same requests succeed. A status below 300 accepts both 200 and
  // 201.
  for (const Case& c : cases) {
    HttpAnswer a = c.send();
    EXPECT_LT(a.status, 300) << c.name << " " << a.body;
  }
}

}  // namespace
}  // namespace qv::test
