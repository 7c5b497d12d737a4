// Rental customers over loopback: phone and PIN rules, the open routes with
// their limits, the ledgered balance (adjustments, spends, a failed dispatch
// that debits nothing) and parallel whole-balance spends.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "rental_bed.hpp"
#include "support/refused_write.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

}  // namespace
QV_SUITE_TIME_LIMIT(RentalCustomerTest, 30);
namespace {

const std::string kPhone = "(0917) 123-4567";
const std::string kDigits = "09171234567";

uint64_t MakeCustomer(RentalBed& b, int64_t balance, const std::string& phone = kPhone) {
  auto a = b.Admin("POST", "/rental/customers", {{"phone", phone}, {"name", "  Ana  "}, {"pin", "1234"}});
  EXPECT_EQ(a.status, 201) << a.body;
  const uint64_t id = RentalBed::Json(a).value("id", uint64_t{0});
  if (balance != 0) {
    EXPECT_EQ(
        b.Admin("POST", "/rental/customers/" + std::to_string(id) + "/adjust", {{"deltaSeconds", balance}}).status,
        200);
  }
  return id;
}

// The ledger's sum and the stored balance agree.
void ExpectLedgerMatches(RentalBed& b, uint64_t id) {
  EXPECT_EQ(b.w.Scalar("SELECT COALESCE(SUM(delta_seconds), 0) FROM rental_customer_ledgers WHERE customer_id = ?",
                       {static_cast<int64_t>(id)}),
            b.w.Scalar("SELECT balance_seconds FROM rental_customers WHERE id = ?", {static_cast<int64_t>(id)}));
}

TEST(RentalCustomerTest, AccountRules) {
  RentalBed b;
  const uint64_t id = MakeCustomer(b, 0);
  auto c = RentalBed::Json(b.Admin("GET", "/rental/customers/" + std::to_string(id)));
  EXPECT_EQ(c["phone"], kDigits);
  EXPECT_EQ(c["name"], "Ana");
  EXPECT_EQ(c["balanceSeconds"], 0);
  EXPECT_FALSE(c.contains("pinHash"));
  EXPECT_EQ(c.dump().find("$2"), std::string::npos);  // no hash under any key
  auto list = b.Admin("GET", "/rental/customers");
  EXPECT_EQ(list.body.find("$2"), std::string::npos);

  struct Case {
    nlohmann::json body;
    std::string error;
  };
  for (const Case& k : {
           Case{{{"phone", "091712"}, {"pin", "1234"}}, "phone number must be 7–15 digits"},
           Case{{{"phone", "1234567890123456"}, {"pin", "1234"}}, "phone number must be 7–15 digits"},
           Case{{{"phone", "0917-123-4567"}, {"pin", "1234"}}, "phone number already registered"},
           Case{{{"phone", "5551234"}, {"pin", "123"}}, "PIN must be at least 4 characters"},
           Case{{{"phone", "5551234"}, {"pin", std::string(33, '9')}}, "PIN must be at most 32 characters"},
       }) {
    auto a = b.Admin("POST", "/rental/customers", k.body);
    EXPECT_EQ(a.status, 400) << k.body.dump();
    EXPECT_EQ(RentalBed::Json(a)["error"], k.error) << k.body.dump();
  }
  // +63 in place of the leading 0 is another account; two 2-byte
  // characters make a 4-byte PIN.
  EXPECT_EQ(b.Admin("POST", "/rental/customers", {{"phone", "+63 917 123 4567"}, {"pin", "ñé"}}).status, 201);
  EXPECT_EQ(b.Open("/api/rental/customer/login", {{"phone", "639171234567"}, {"pin", "ñé"}}).status, 200);

  EXPECT_EQ(RentalBed::Json(b.Admin("PUT", "/rental/customers/" + std::to_string(id), {{"pin", "12"}}))["error"],
            "PIN must be at least 4 characters");
  ASSERT_EQ(b.Admin("PUT", "/rental/customers/" + std::to_string(id), {{"isBlocked", true}}).status, 200);
  c = RentalBed::Json(b.Admin("GET", "/rental/customers/" + std::to_string(id)));
  EXPECT_EQ(c["name"], "");  // no name clears it
  EXPECT_TRUE(c["isBlocked"]);
  EXPECT_EQ(b.Admin("GET", "/rental/customers/999").status, 404);
  EXPECT_EQ(b.Admin("DELETE", "/rental/customers/999").status, 204);
}

TEST(RentalCustomerTest, OpenRoutesCheckPhoneAndPin) {
  RentalBed b;
  const uint64_t id = MakeCustomer(b, 600);
  auto login = b.Open("/api/rental/customer/login", {{"phone", kPhone}, {"pin", "1234"}});
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(RentalBed::Json(login),
            (nlohmann::json{{"id", id}, {"name", "Ana"}, {"phone", kDigits}, {"balanceSeconds", 600}}));
  EXPECT_FALSE(RentalBed::Json(b.Admin("GET", "/rental/customers/" + std::to_string(id)))["lastLoginAt"].is_null());
  EXPECT_EQ(RentalBed::Json(b.Open("/api/rental/customer/balance", {{"phone", kDigits}, {"pin", "1234"}})),
            (nlohmann::json{{"id", id}, {"balanceSeconds", 600}}));

  struct Case {
    std::string path, phone, pin;
    int status;
    std::string error;
  };
  for (const Case& c : {
           Case{"/api/rental/customer/login", kDigits, "9999", 401, "invalid phone or PIN"},
           Case{"/api/rental/customer/login", "09998887777", "1234", 401, "invalid phone or PIN"},
           Case{"/api/rental/customer/balance", "123456", "1234", 401, "phone number must be 7–15 digits"},
           Case{"/api/rental/customer/use-time", kDigits, "0000", 401, "invalid phone or PIN"},
       }) {
    auto a = b.Open(c.path, {{"phone", c.phone}, {"pin", c.pin}, {"tabletId", 1}, {"seconds", 60}});
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.phone;
    EXPECT_EQ(RentalBed::Json(a)["error"], c.error) << c.path << " " << c.phone;
  }
  EXPECT_EQ(HttpRequest(b.port, "POST", "/api/rental/customer/login", {}, "[").status, 400);

  ASSERT_EQ(b.Admin("PUT", "/rental/customers/" + std::to_string(id), {{"name", "Ana"}, {"isBlocked", true}}).status,
            200);
  auto blocked =
      b.Open("/api/rental/customer/use-time", {{"phone", kDigits}, {"pin", "1234"}, {"tabletId", 1}, {"seconds", 60}});
  EXPECT_EQ(blocked.status, 401);
  EXPECT_EQ(RentalBed::Json(blocked)["error"], "account is blocked — contact the operator");
}

// A burst of the limit per phone (and per address), then one check per
// window / limit: a held key is told how long to wait, and an IPv6 client
// counts by its /64.
TEST(RentalCustomerTest, FailedPinChecksAreLimitedPerPhoneAndPerAddress) {
  BedOptions o;
  o.handler.phone_failures = 3;
  o.handler.address_failures = 5;
  o.handler.window = std::chrono::seconds(60);  // a place each 20 s per phone, each 12 s per address
  RentalBed b(o);
  MakeCustomer(b, 0);
  MakeCustomer(b, 0, "5550001");
  auto login = [&](const std::string& phone, const std::string& pin, const std::string& from) {
    return b.Open("/api/rental/customer/login", {{"phone", phone}, {"pin", pin}}, {{"X-Forwarded-For", from}});
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(login(kDigits, "0000", "10.0.0.1").status, 401);
  // The phone is held, from any address and even with the right PIN.
  auto held = login(kDigits, "1234", "10.0.0.2");
  EXPECT_EQ(held.status, 429);
  EXPECT_EQ(RentalBed::Json(held)["error"], "too many attempts, please try again later");
  EXPECT_EQ(RentalBed::Json(held)["retryAfterSecs"], 20);
  EXPECT_EQ(held.Header("Retry-After"), "20");
  // Unknown phones count against the address like wrong PINs.
  EXPECT_EQ(login("5550002", "0000", "10.0.0.9").status, 401);
  EXPECT_EQ(login("5550003", "0000", "10.0.0.9").status, 401);
  EXPECT_EQ(login("5550001", "0000", "10.0.0.9").status, 401);
  EXPECT_EQ(login("5550004", "0000", "10.0.0.9").status, 401);
  EXPECT_EQ(login("5550005", "0000", "10.0.0.9").status, 401);
  EXPECT_EQ(login("5550001", "1234", "10.0.0.9").status, 429);
  EXPECT_EQ(login("5550001", "1234", "10.0.0.8").status, 200);
  // Addresses of one /64 are one client.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(login("555010" + std::to_string(i), "0000", "fe80::" + std::to_string(i + 1)).status, 401);
  EXPECT_EQ(login("5550001", "1234", "fe80::77").status, 429);
  EXPECT_EQ(login("5550001", "1234", "fd00:1::77").status, 200) << "another /64";
  // One interval later the phone gets one more check, not the whole burst.
  b.w.clock.Advance(20s);
  EXPECT_EQ(login(kDigits, "0000", "10.0.0.3").status, 401);
  EXPECT_EQ(login(kDigits, "1234", "10.0.0.3").status, 429);
  b.w.clock.Advance(20s);
  EXPECT_EQ(login(kDigits, "1234", "10.0.0.1").status, 200);
}

// 32 wrong PINs for one phone at once: the place is taken when a check is let
// through, so no more than the limit reach the PIN.
TEST(RentalCustomerTest, AParallelBurstOfGuessesGetsNoMoreThanTheLimit) {
  RentalBed b;  // 5 per phone
  MakeCustomer(b, 0);
  std::atomic<int> wrong{0}, held{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      auto a = b.Open("/api/rental/customer/balance", {{"phone", kDigits}, {"pin", "9" + std::to_string(100 + i)}},
                      {{"X-Forwarded-For", "10.0.1." + std::to_string(i + 1)}});
      (a.status == 401 ? wrong : a.status == 429 ? held : other).fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 5);
  EXPECT_EQ(held.load(), 27);
  EXPECT_EQ(other.load(), 0);
}

TEST(RentalCustomerTest, AdjustmentsAndTheirLedger) {
  RentalBed b;
  const uint64_t id = MakeCustomer(b, 50);
  const std::string base = "/rental/customers/" + std::to_string(id);
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;  // or the balance after
    int64_t balance;
  };
  for (const Case& c : {
           Case{{{"deltaSeconds", 0}}, 400, "delta must be non-zero", 50},
           Case{{{"deltaSeconds", -100}}, 400, "insufficient balance", 50},
           Case{{{"deltaSeconds", -50}, {"reason", "correction"}, {"note", "n"}}, 200, "", 0},
           Case{{{"deltaSeconds", 9223372036854775807LL}}, 400, "?", 0},
           Case{{{"deltaSeconds", 100}}, 200, "", 100},
       }) {
    auto a = b.Admin("POST", base + "/adjust", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.dump() << " " << a.body;
    if (c.status == 200) {
      EXPECT_EQ(RentalBed::Json(a)["balanceSeconds"], c.balance);
    } else if (c.error != "?") {
      EXPECT_EQ(RentalBed::Json(a)["error"], c.error);
    }
    EXPECT_EQ(b.w.Scalar("SELECT balance_seconds FROM rental_customers WHERE id = ?", {static_cast<int64_t>(id)}),
              std::to_string(c.balance));
  }
  ExpectLedgerMatches(b, id);
  ASSERT_EQ(b.Admin("PUT", base, {{"isBlocked", true}}).status, 200);
  EXPECT_EQ(b.Admin("POST", base + "/adjust", {{"deltaSeconds", 100}}).status, 200);
  EXPECT_EQ(RentalBed::Json(b.Admin("POST", base + "/adjust", {{"deltaSeconds", -100}}))["error"],
            "account is blocked");
  EXPECT_EQ(RentalBed::Json(b.Admin("POST", "/rental/customers/999/adjust", {{"deltaSeconds", 5}}))["error"],
            "record not found");

  auto ledger = RentalBed::Json(b.Admin("GET", base + "/ledger"))["ledger"];
  ASSERT_EQ(ledger.size(), 4u);
  EXPECT_EQ(ledger[0]["deltaSeconds"], 100);  // newest first
  EXPECT_EQ(ledger[0]["balanceAfter"], 200);
  EXPECT_EQ(ledger[0]["reason"], "topup_admin");
  EXPECT_EQ(ledger[2]["reason"], "correction");
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", base + "/ledger?limit=1"))["ledger"].size(), 1u);
}

TEST(RentalCustomerTest, SpendingTime) {
  RentalBed b;
  const uint64_t id = MakeCustomer(b, 600);
  auto [t, ws] = b.OnlineTablet("uuid-spend");
  PairedTablet off = b.Pair("uuid-spend-off");
  auto spend = [&](uint64_t tablet, int64_t seconds) {
    return b.Open("/api/rental/customer/use-time",
                  {{"phone", kDigits}, {"pin", "1234"}, {"tabletId", tablet}, {"seconds", seconds}});
  };
  struct Refusal {
    uint64_t tablet;
    int64_t seconds;
    int status;
    std::string error;
  };
  for (const Refusal& r : {
           Refusal{t.id, 601, 402, "insufficient balance"},
           Refusal{off.id, 60, 400, "tablet is offline"},
           Refusal{999, 60, 400, "tablet not found"},
           Refusal{t.id, 0, 400, "seconds must be positive"},
       }) {
    auto a = spend(r.tablet, r.seconds);
    EXPECT_EQ(a.status, r.status) << r.error;
    EXPECT_EQ(RentalBed::Json(a)["error"], r.error);
  }
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason = 'use_time'"), "0");

  // A failed dispatch debits nothing: the debit is in the dispatch's own
  // transaction. The trigger fails the insert with a statement error, as a
  // full disk or a damaged file would (a storage failure, said as one: 500).
  b.w.Exec(test::RefuseWrites("fail_log", "INSERT ON rental_session_logs"));
  auto failed = spend(t.id, 200);
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(RentalBed::Json(failed)["error"].get<std::string>().find("integer overflow"), std::string::npos);
  b.w.Exec("DROP TRIGGER fail_log");
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason IN ('use_time', 'refund')"), "0");
  EXPECT_EQ(b.w.Scalar("SELECT balance_seconds FROM rental_customers WHERE id = ?", {static_cast<int64_t>(id)}), "600");
  EXPECT_EQ(ws->Read(100ms), "");  // nothing was sent

  // A debit that cannot be stored gives no time: no session log, the
  // tablet idle, the balance as it was.
  b.w.Exec(test::RefuseWrites("fail_debit", "INSERT ON rental_customer_ledgers"));
  EXPECT_EQ(spend(t.id, 100).status, 500);
  b.w.Exec("DROP TRIGGER fail_debit");
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs"), "0");
  EXPECT_FALSE(b.Tablet(t.id).contains("activeSessionId")) << b.Tablet(t.id);
  EXPECT_EQ(b.w.Scalar("SELECT balance_seconds FROM rental_customers WHERE id = ?", {static_cast<int64_t>(id)}), "600");
  ExpectLedgerMatches(b, id);
  EXPECT_EQ(ws->Read(100ms), "");

  // The whole balance, in two spends: the first unlocks, the second adds.
  auto a = spend(t.id, 200);
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string sid = RentalBed::Json(a)["sessionId"];
  EXPECT_EQ(RentalBed::Json(a)["balanceSeconds"], 400);
  EXPECT_EQ(Frame(ws->Read()).first, "phone:unlock");
  a = spend(t.id, 400);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(RentalBed::Json(a)["sessionId"], sid);
  EXPECT_EQ(RentalBed::Json(a)["balanceSeconds"], 0);
  EXPECT_EQ(Frame(ws->Read()), std::make_pair(std::string("phone:add-time"), nlohmann::json{{"seconds", 400}}));
  // Each debit carries its session id from the start.
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason = 'use_time' AND ref_id = ?", {sid}),
            "2");
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_customer_ledgers WHERE reason = 'use_time' AND ref_id = ''"), "0");
  ExpectLedgerMatches(b, id);
}

// More spends at once than the PIN limit (5): each is a right PIN, so none
// is refused as a guess; the balance is spent once.
TEST(RentalCustomerTest, ParallelWholeBalanceSpendsOneWins) {
  RentalBed b;
  auto [t, ws] = b.OnlineTablet("uuid-burst");
  for (int round = 0; round < 4; ++round) {
    const std::string phone = "555000" + std::to_string(round + 10);
    const uint64_t id = MakeCustomer(b, 600, phone);
    constexpr int kSpends = 8;
    std::atomic<int> ok{0}, poor{0}, held{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kSpends; ++i) {
      threads.emplace_back([&] {
        auto a = b.Open("/api/rental/customer/use-time",
                        {{"phone", phone}, {"pin", "1234"}, {"tabletId", t.id}, {"seconds", 600}});
        if (a.status == 200) ++ok;
        if (a.status == 402) ++poor;
        if (a.status == 429) ++held;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(ok.load(), 1) << "round " << round;
    EXPECT_EQ(poor.load(), kSpends - 1) << "round " << round;
    EXPECT_EQ(held.load(), 0) << "round " << round << ": right PINs refused as guesses";
    EXPECT_EQ(b.w.Scalar("SELECT balance_seconds FROM rental_customers WHERE id = ?", {static_cast<int64_t>(id)}), "0");
    ExpectLedgerMatches(b, id);
  }
}

}  // namespace
}  // namespace qv::test
