// Arming and coins: what a coin buys by the rates; when the arming stays or
// ends; a coin and a balance spend racing for one idle tablet; the rate
// routes. (A coin on the machine's own acceptor through the program's coin
// callback: tests/app/coin_road_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "rental_bed.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

TEST(RentalArmingTest, WhenTheArmingStaysAndWhenItEnds) {
  RentalBed b;
  EnableRental(b, true, 1);
  auto [t, ws] = b.OnlineTablet("uuid-arm");
  PairedTablet off = b.Pair("uuid-arm-off");
  struct Refusal {
    uint64_t id;
    std::string error;
  };
  for (const Refusal& r : {Refusal{999, "tablet not found"}, Refusal{off.id, "tablet is offline"}}) {
    auto a = b.Admin("POST", "/rental/arm/" + std::to_string(r.id));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(RentalBed::Json(a)["error"], r.error);
  }
  auto consume = [&](double pesos) { return b.svc->ConsumeCoin(pesos, 1); };
  auto armed = [&] { return b.svc->ArmedTablet().has_value(); };

  // A coin that buys less than a second is not consumed and keeps the arming.
  ASSERT_OK(b.svc->ArmForTablet(t.id).status());
  auto r = consume(0.4);
  EXPECT_FALSE(r.first);
  EXPECT_OK(r.second);
  EXPECT_TRUE(armed());
  r = consume(0.5);  // rounds to 1 s
  EXPECT_TRUE(r.first);
  EXPECT_EQ(Frame(ws->Read()).second["seconds"], 1);
  EXPECT_FALSE(armed());

  // The arming lives its time-to-live, the very last instant included.
  ASSERT_OK(b.svc->ArmForTablet(t.id).status());
  b.w.clock.Advance(60s);
  EXPECT_TRUE(armed());
  b.w.clock.Advance(1ms);
  EXPECT_EQ(b.Admin("GET", "/rental/arm").body, "{\"armed\":false}\n");
  EXPECT_FALSE(consume(5).first);

  // Off: arming still answers, but coins go to billing.
  EnableRental(b, false, 1);
  EXPECT_EQ(b.Admin("POST", "/rental/arm/" + std::to_string(t.id)).status, 200);
  EXPECT_FALSE(consume(5).first);
  EXPECT_TRUE(armed());
  EnableRental(b, true, 1);

  // Disarm, and a tablet that went offline ends the arming.
  EXPECT_EQ(b.Admin("DELETE", "/rental/arm").status, 204);
  EXPECT_FALSE(armed());
  ASSERT_OK(b.svc->ArmForTablet(t.id).status());
  ws->Close();
  ASSERT_TRUE(WaitUntil([&] { return !b.hub.IsTabletOnline(t.machine_uuid); }));
  r = consume(5);
  EXPECT_FALSE(r.first);
  EXPECT_OK(r.second);
  EXPECT_FALSE(armed());
}

TEST(RentalArmingTest, ACoinClearsOnlyTheArmingItRead) {
  ManualClock clock;
  rental::Arm arm(std::chrono::seconds(0), clock);
  EXPECT_EQ(arm.ttl(), 60s);
  const rental::ArmedSelection read_by_coin = arm.Set(7);
  // The operator arms again (the same tablet, a fresh time-to-live) while
  // the coin dispatches.
  clock.Advance(30s);
  const rental::ArmedSelection newer = arm.Set(7);
  EXPECT_FALSE(arm.ClearIf(read_by_coin));
  ASSERT_TRUE(arm.Current());
  EXPECT_EQ(arm.Current()->generation, newer.generation);
  EXPECT_TRUE(arm.ClearIf(newer));
  EXPECT_FALSE(arm.Current());
}

TEST(RentalArmingTest, WhatACoinBuys) {
  struct Rate {
    double pesos;
    int64_t duration, bonus;
    bool active;
    int64_t sort;
  };
  struct Case {
    const char* name;
    std::vector<Rate> rates;
    int32_t per_peso;
    double coin;
    int64_t seconds;
  };
  for (const Case& c : {
           Case{"rate_with_bonus", {{5, 600, 60, true, 0}}, 60, 5, 660},
           Case{"flat_when_no_rate", {{10, 600, 0, true, 0}}, 60, 5, 300},
           Case{"inactive_rate_skipped", {{5, 900, 0, false, 0}}, 60, 5, 300},
           Case{"lower_sort_wins", {{5, 100, 0, true, 2}, {5, 200, 0, true, 1}}, 60, 5, 200},
           Case{"lower_id_on_equal_sort", {{5, 100, 0, true, 0}, {5, 200, 0, true, 0}}, 60, 5, 100},
           Case{"exact_amount_only", {{10, 900, 0, true, 0}}, 60, 5, 300},
           Case{"half_rounds_up", {}, 1, 0.5, 1},
           Case{"below_half_is_zero", {}, 1, 0.4, 0},
           Case{"zero_coin", {}, 60, 0, 0},
           Case{"negative_coin", {}, 60, -5, 0},
       }) {
    RentalBed b;
    EnableRental(b, true, c.per_peso);
    for (const Rate& r : c.rates) AddRate(b, r.pesos, r.duration, r.bonus, r.active, r.sort);
    auto s = b.svc->SecondsForPesos(c.coin);
    ASSERT_OK(s.status()) << c.name;
    EXPECT_EQ(*s, c.seconds) << c.name;
  }
  // A flat conversion past the longest session is refused, not wrapped.
  RentalBed b;
  EnableRental(b, true, 2000000000);
  EXPECT_FALSE(b.svc->SecondsForPesos(1e12).ok());
}

TEST(RentalArmingTest, RateRoutes) {
  RentalBed b;
  EXPECT_EQ(b.Admin("GET", "/rental/rates").body, "{\"rates\":[]}\n");
  struct Case {
    nlohmann::json body;
    std::string error;
  };
  for (const Case& c : {
           Case{{{"durationSecs", 60}}, "amount_pesos must be positive"},
           Case{{{"amountPesos", -1}, {"durationSecs", 60}}, "amount_pesos must be positive"},
           Case{{{"amountPesos", 5}}, "duration_secs must be positive"},
       }) {
    auto a = b.Admin("POST", "/rental/rates", c.body);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(RentalBed::Json(a)["error"], c.error);
  }
  const uint64_t id = AddRate(b, 5, 600, 60, true, 3);
  AddRate(b, 1, 60, 0, true, 1);
  auto rates = RentalBed::Json(b.Admin("GET", "/rental/rates"))["rates"];
  ASSERT_EQ(rates.size(), 2u);
  EXPECT_EQ(rates[0]["amountPesos"], 1.0);  // by sort order
  ASSERT_EQ(b.Admin("PUT", "/rental/rates/" + std::to_string(id), {{"label", "x"}}).status, 200);
  rates = RentalBed::Json(b.Admin("GET", "/rental/rates"))["rates"];
  auto r = rates[0]["id"] == id ? rates[0] : rates[1];
  EXPECT_EQ(r["label"], "x");
  EXPECT_EQ(r["amountPesos"], 0.0);
  EXPECT_EQ(r["durationSecs"], 0);
  EXPECT_EQ(r["bonusSecs"], 0);
  EXPECT_EQ(r["sortOrder"], 0);
  EXPECT_FALSE(r["isActive"]);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(b.Admin("DELETE", "/rental/rates/" + std::to_string(id)).status, 204);
  EXPECT_EQ(RentalBed::Json(b.Admin("GET", "/rental/rates"))["rates"].size(), 1u);
}

TEST(RentalArmingTest, ACoinAndABalanceSpendOnOneIdleTabletUnlockItOnce) {
  RentalBed b;
  EnableRental(b);
  auto [t, ws] = b.OnlineTablet("uuid-race");
  ASSERT_OK(b.svc->CreateCustomer("09171234567", "Ana", "1234").status());
  auto cust = b.svc->GetCustomerByPhone("09171234567");
  ASSERT_TRUE(cust.ok() && *cust);
  const uint64_t cid = (*cust)->ID;
  ASSERT_OK(b.svc->AdjustBalance(cid, 100000, "topup_admin", "", "").status());
  for (int round = 0; round < 10; ++round) {
    ASSERT_OK(b.svc->ForceLock(t.id));
    ASSERT_OK(b.svc->ArmForTablet(t.id).status());
    std::atomic<bool> go{false};
    std::thread coin([&] {
      while (!go) std::this_thread::yield();
      EXPECT_TRUE(b.svc->ConsumeCoin(5, 1).first);
    });
    std::thread spend([&] {
      while (!go) std::this_thread::yield();
      EXPECT_OK(b.svc->UseTime(cid, t.id, 60).status());
    });
    go = true;
    coin.join();
    spend.join();
    // One session for both: one log with both purchases.
    auto logs = b.svc->ListSessions(t.id, std::nullopt, std::nullopt, 0);
    ASSERT_OK(logs.status());
    EXPECT_EQ(logs->front().PurchasedSeconds, 360) << "round " << round;
    EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs WHERE ended_at IS NULL"), "1") << "round " << round;
  }
  EXPECT_EQ(b.w.Scalar("SELECT COUNT(*) FROM rental_session_logs"), "10");
}

}  // namespace
}  // namespace qv::test
