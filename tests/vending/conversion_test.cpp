// Conversion of released pesos: the greedy loop over the rates (as a table),
// the session it starts, the transaction and the day's sales row, a failed
// start, data mode, and the local-day client count. Real SQLite.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

// One row of the greedy table: an amount in pesos and the rates it meets, with either the units
// and remainder expected back or the exact error message expected.
struct GreedyCase {
  const char* name;
  std::vector<TimerRate> rates;  // empty: the default rates
  double pesos;
  // Minutes bought. The time conversion reports them as a count, so they stay exact even when the
  // amount is far past what a double holds to the peso.
  int64_t units;
  double remainder;
  std::string error;  // "" when the conversion succeeds
};

class ConversionGreedyTest : public ::testing::TestWithParam<GreedyCase> {};

// Each case gets its own ServiceStack, so rates one case replaces never reach the next.
TEST_P(ConversionGreedyTest, TimeRates) {
  const GreedyCase& c = GetParam();
  ServiceStack w;
  if (!c.rates.empty()) w.ReplaceRates(c.rates);
  // Only the conversion is asked for. Nothing is claimed or released, so no session or transaction
  // is written here.
  auto r = w.billing->GetTotalMinutesForAmount(c.pesos);
  // A case that names an error must fail with exactly that message. The units and remainder are
  // then not looked at.
  if (!c.error.empty()) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), c.error);
    return;
  }
  ASSERT_OK(r);
  EXPECT_EQ(r->units, c.units);
  EXPECT_DOUBLE_EQ(r->remainder, c.remainder);
}

// The case names become the test names, so a failure reports its case by name.
INSTANTIATE_TEST_SUITE_P(
    Table, ConversionGreedyTest,
    ::testing::Values(
        GreedyCase{"seeded_27", {}, 27, 380, 0, ""}, GreedyCase{"seeded_7_5", {}, 7.5, 80, 0.5, ""},
        GreedyCase{"seeded_0_5", {}, 0.5, 0, 0, "no rate for 0.50 pesos (minimum is 1.00)"},
        GreedyCase{"seeded_20", {}, 20, 300, 0, ""}, GreedyCase{"seeded_39", {}, 39, 300 + 130 + 60 + 20 + 20, 0, ""},
        GreedyCase{"ten_tenths_buy_one_peso", {}, 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1 + 0.1, 10, 0, ""},
        GreedyCase{"remainder_rounded", {}, 1.239, 10, 0.24, ""},
        GreedyCase{"greedy_not_optimal", {Rate(4, 50), Rate(3, 40)}, 6, 50, 2, ""},
        GreedyCase{"zero_price_skipped", {Rate(0, 999), Rate(1, 10)}, 3, 30, 0, ""},
        GreedyCase{"zero_minute_rate_consumes", {Rate(5, 0), Rate(1, 10)}, 6, 10, 0, ""},
        GreedyCase{"only_zero_minutes_fails", {Rate(5, 0)}, 5, 0, 0, "no rate for 5.00 pesos (minimum is 5.00)"},
        GreedyCase{"data_rates_ignored", {Rate(1, 10), Rate(5, 500, "data", 100)}, 5, 50, 0, ""},
        GreedyCase{"no_time_rate", {Rate(5, 500, "data", 100)}, 5, 0, 0, "no active rates configured"},
        // Taking one price at a time, 9e15 pesos took 4.5e14 rounds.
        GreedyCase{"huge_amount_is_divided", {}, 9e15, 135000000000000000, 0, ""},
        GreedyCase{"huge_amount_with_remainder", {}, 1e12 + 3.5, 15000000000000 + 30, 0.5, ""}),
    [](const auto& i) { return std::string(i.param.name); });

// At 9e18 pesos "rest - 20" is rest again: a loop that takes one price at a
// time never ends. The division ends, and the minutes stay a count.
TEST(ConversionRatesTest, AmountsBeyondDoublePrecisionEnd) {
  // One ServiceStack with its default rates serves both amounts. Neither call writes anything, so
  // the order does not matter.
  ServiceStack w;
  for (double pesos : {9e18, 1e300}) {
    auto r = w.billing->GetTotalMinutesForAmount(pesos);
    ASSERT_OK(r);
    // Only a lower bound is checked, because the exact count this far out rests on how the doubles
    // round.
    EXPECT_GT(r->units, int64_t{1} << 50) << pesos;
    EXPECT_GE(r->remainder, 0) << pesos;
  }
}

// The rates here are (price, minutes). Greedy takes the dearest active time rate first, so 6 pesos
// buys two 3-peso rates, 40 + 40, and the 1-peso rate is never reached.
TEST(ConversionRatesTest, EmptyOrNullRateTypeCountsAsTimeAndInactiveIsIgnored) {
  ServiceStack w;
  // ReplaceRates stores each rate as a time rate. The two updates then blank the type as '' and as
  // NULL, to show both still count as time.
  w.ReplaceRates({Rate(2, 25), Rate(3, 40), Rate(1, 10)});
  w.Exec("UPDATE timer_rates SET rate_type = '' WHERE amount_pesos = 2");
  w.Exec("UPDATE timer_rates SET rate_type = NULL WHERE amount_pesos = 3");
  auto r = w.billing->GetTotalMinutesForAmount(6);
  ASSERT_OK(r);
  EXPECT_EQ(r->units, 40 + 40);

  // With the 3-peso rate inactive, 6 pesos is three 2-peso rates: 25 * 3 = 75 minutes.
  w.Exec("UPDATE timer_rates SET is_active = 0 WHERE amount_pesos = 3");
  r = w.billing->GetTotalMinutesForAmount(6);
  ASSERT_OK(r);
  EXPECT_EQ(r->units, 25 * 3);
}

TEST(ConversionRatesTest, DataRatesNeedADataLimit) {
  ServiceStack w;
  // Rate(pesos, minutes, type, data limit). The 5-peso rate has no data limit and the 3-peso one a
  // limit of 0, so only the 10-peso rate can sell data. 19 pesos buys it once and 9 pesos remain.
  w.ReplaceRates({Rate(10, 0, "data", 1024), Rate(5, 0, "data"), Rate(3, 0, "data", 0), Rate(1, 10)});
  auto r = w.billing->GetTotalDataForAmount(19);
  ASSERT_OK(r);
  EXPECT_EQ(r->units, 1024);
  EXPECT_DOUBLE_EQ(r->remainder, 9);  // the 5- and 3-peso rates are never bought
  // 9 pesos is below the only usable data rate, yet the error names 3.00 as the minimum: the
  // cheapest data-type rate, whether or not it has a limit.
  r = w.billing->GetTotalDataForAmount(9);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no data rate for 9.00 pesos (minimum is 3.00)");

  // Only a time rate remains, so a data conversion finds no data rate at all. That is a different
  // message from having rates that are all too dear.
  w.ReplaceRates({Rate(1, 10)});
  r = w.billing->GetTotalDataForAmount(50);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "no active data rates configured");
}

// Each test gets a fresh ServiceStack w. Buy goes through the full path a customer takes: claim
// slot 0, insert the coins, release early, and the release converts the coins.
class ConversionRecordTest : public ::testing::Test {
 protected:
  ServiceStack w;
  void Buy(const std::string& mac, double pesos) {
    ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(mac, "10.0.0.9", 0).ok);
    w.billing->HandleCoinInsertAnonymous(pesos, 0);
    ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(mac, 0));
  }
};

TEST_F(ConversionRecordTest, TwentySevenPesosMakeSessionTransactionAndDay) {
  Buy(kA, 27);
  auto s = w.sessions->GetActiveByMAC(kA);
  ASSERT_TRUE(s);
  // 27 pesos buys 380 minutes, and 380 * 60 = 22800 seconds.
  EXPECT_EQ(s->RemainingSecs, 22800);
  EXPECT_EQ(s->DataLimit, 0);

  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Type, "coin");
  EXPECT_EQ(txs[0].Status, "completed");
  EXPECT_EQ(txs[0].AmountPesos, 27);
  EXPECT_EQ(txs[0].DurationMins, 380);
  EXPECT_EQ(txs[0].MAC, kA);
  ASSERT_TRUE(txs[0].SessionID);
  // The transaction points at the active session row for the MAC.
  EXPECT_EQ(std::to_string(*txs[0].SessionID),
            w.Scalar("SELECT id FROM sessions WHERE mac = ? AND is_active = 1", {kA}));

  auto day = w.Today();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->TotalIncome, 27);
  EXPECT_EQ(day->CoinTotal, 27);
  EXPECT_EQ(day->VoucherTotal, 0);
  EXPECT_EQ(day->TotalSessions, 1);
  EXPECT_EQ(day->TotalClients, 1);
  EXPECT_EQ(w.Scalar("SELECT total_spent FROM clients WHERE mac = ?", {kA}), "27.0");
}

// The second purchase adds to the live session rather than starting one. With the default rates, 5
// pesos gave 60 minutes and 1 peso gave 10, so 70 minutes in all.
TEST_F(ConversionRecordTest, SecondPurchaseExtendsTheLiveSession) {
  Buy(kA, 5);
  Buy(kA, 1);
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 70 * 60);
  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 2u);
  EXPECT_EQ(txs[0].SessionID, txs[1].SessionID);
  auto day = w.Today();
  // The day counts a session for each purchase, two here, even though only one session row exists.
  // The one MAC is one client.
  EXPECT_EQ(day->TotalSessions, 2);
  EXPECT_EQ(day->TotalClients, 1);
}

// The client row already holds 3 pesos spent, so the failed purchase must add to it, 3 + 5 = 8,
// rather than create a new row.
TEST_F(ConversionRecordTest, FailedStartKeepsTheMoneyAsAFailedTransaction) {
  LogCapture logs;
  w.Exec(
      "INSERT INTO clients (mac, total_spent, first_seen, last_seen) VALUES (?, 3, '2026-01-01 00:00:00+00:00', "
      "'2026-01-01 00:00:00+00:00')",
      {kA});
  // The firewall double refuses AllowClient, so the session cannot start after the coins are
  // converted.
  w.firewall.Fail("AllowClient", -1);
  Buy(kA, 5);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kA));
  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Status, "failed");
  EXPECT_EQ(txs[0].AmountPesos, 5);
  EXPECT_FALSE(txs[0].SessionID);
  EXPECT_EQ(w.Scalar("SELECT total_spent FROM clients WHERE mac = ?", {kA}), "8.0");
  // Unlike money that could not be converted, a start that failed still counts as the day's
  // income, because the coins were taken.
  EXPECT_EQ(w.Today()->TotalIncome, 5);
  EXPECT_TRUE(logs.Has("coins kept, transaction recorded as failed"));
  EXPECT_FALSE(logs.Has("refunded"));
}

// Data mode: 15 pesos buys the 10- and 5-peso data rates, 500 + 200 = 700 of data. The session
// gets a whole day, 86400 seconds, and the data limit is 700 * 1048576.
TEST_F(ConversionRecordTest, DataModeBuysADayWithADataLimit) {
  w.SetBillingMode("data");
  w.ReplaceRates({Rate(1, 10), Rate(10, 0, "data", 500), Rate(5, 0, "data", 200)});
  Buy(kA, 15);
  auto s = w.sessions->GetActiveByMAC(kA);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemainingSecs, 86400);
  EXPECT_EQ(s->DataLimit, int64_t{700} * 1048576);
  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].DurationMins, 0);
  EXPECT_EQ(txs[0].AmountPesos, 15);
}

// Money the release cannot convert is never dropped: it is a "failed" row
// with its amount, its MAC and why, visible to the operator and counted in
// no sale; a whole amount that bought nothing is also told to the
// customer's page. A remainder rides along with the purchase it came with.
TEST_F(ConversionRecordTest, UnconvertedMoneyIsRecordedAsFailedAndNeverAsASale) {
  struct Case {
    const char* name;
    const char* mode;
    double pesos;
    double failed_amount;
    const char* why;
    double sold;  // the completed purchase, 0 for none
    bool told;
  };
  // Only the third case completes a purchase. 7.5 pesos buys 7 pesos' worth of time, and the 0.5
  // left over becomes the failed row.
  const Case cases[] = {
      {"below the cheapest rate", "time", 0.5, 0.5, "no rate for 0.50 pesos (minimum is 1.00)", 0, true},
      {"data mode without a data rate", "data", 20, 20, "no active data rates configured", 0, true},
      {"greedy remainder", "time", 7.5, 0.5, "remainder not enough for any rate", 7, false},
  };
  // Each case gets its own ServiceStack v, so one case's rows and sales do not add to another's.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack v;
    v.SetBillingMode(c.mode);
    ASSERT_TRUE(v.billing->ClaimCoinslotForSlot(kA, "10.0.0.9", 0).ok);
    v.billing->HandleCoinInsertAnonymous(c.pesos, 0);
    ASSERT_TRUE(v.billing->ReleaseCoinslotEarlyForSlot(kA, 0));

    std::vector<Transaction> failed, completed;
    // The transactions are split by status: the failed row is checked field by field, and the
    // completed rows are only counted.
    for (const auto& t : v.Transactions()) (t.Status == "failed" ? failed : completed).push_back(t);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].AmountPesos, c.failed_amount);
    EXPECT_EQ(failed[0].MAC, kA);
    EXPECT_EQ(failed[0].Type, "coin");
    EXPECT_EQ(failed[0].ReferenceID, std::string("unconverted: ") + c.why);
    EXPECT_FALSE(failed[0].SessionID);
    ASSERT_EQ(completed.size(), c.sold > 0 ? 1u : 0u);
    EXPECT_EQ(v.sessions->GetActiveByMAC(kA).has_value(), c.sold > 0);

    auto day = v.Today();
    // No sales row exists when nothing was sold, so an absent day counts as 0 income.
    EXPECT_EQ(day ? day->TotalIncome : 0, c.sold) << "a failed row is no sale";
    const std::string spent = v.Scalar("SELECT COALESCE(SUM(total_spent), 0) FROM clients WHERE mac = ?", {kA});
    EXPECT_EQ(std::stod(spent), c.sold);

    // Only a whole amount that bought nothing is pushed to the customer's page. A remainder is
    // recorded but not told.
    auto told = v.broadcaster.ToPortal(kA, "coin:unconverted");
    ASSERT_EQ(told.size(), c.told ? 1u : 0u);
    if (c.told) {
      EXPECT_EQ(told[0].data["amount"], c.pesos);
      EXPECT_EQ(told[0].data["reason"], c.why);
      EXPECT_NE(told[0].data["message"].get<std::string>().find("No time was added"), std::string::npos);
    }
  }
}

// Each credited coin is on disk as it is acknowledged. A power cut during
// the hold (the engine gone without a release): at boot the coins become
// the MAC's session and one sale, once, however often the boot repeats; an
// orderly release leaves nothing pending.
TEST_F(ConversionRecordTest, CoinsOfAHoldAPowerCutInterruptedAreConvertedAtBootOnce) {
  auto pending = [&] { return w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'pending'"); };
  {
    // A second engine on the same database, sessions and timers. It leaves scope without any
    // release, which is the cut.
    BillingEngine cut(w.db(), *w.sessions, nullptr, w.clock, &w.timers);
    ASSERT_TRUE(cut.ClaimCoinslotForSlot(kA, "10.0.0.9", 0).ok);
    cut.HandleCoinInsertAnonymous(5, 0);
    cut.HandleCoinInsertAnonymous(2, 0);
    EXPECT_EQ(pending(), "2") << "every coin is written as it is credited";
  }  // the power cut: no release ran
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kA));
  // Recovery runs twice over the same database. The second boot finds nothing pending, so it
  // returns 0 and adds no session time or sale.
  for (int boot = 0; boot < 2; ++boot) {
    SCOPED_TRACE(boot);
    BillingEngine after(w.db(), *w.sessions, nullptr, w.clock, &w.timers);
    EXPECT_EQ(after.RecoverInterruptedHolds(), boot == 0 ? 1 : 0);
    auto s = w.sessions->GetActiveByMAC(kA);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->IP, "10.0.0.9");
    // 5 + 2 = 7 pesos converted as one amount gives 80 minutes, which is 4800 seconds.
    EXPECT_EQ(s->RemainingSecs, 80 * 60);
    auto txs = w.Transactions();
    ASSERT_EQ(txs.size(), 1u);
    EXPECT_EQ(txs[0].Status, "completed");
    EXPECT_EQ(txs[0].AmountPesos, 7);
    EXPECT_EQ(w.Today()->TotalIncome, 7);
    EXPECT_EQ(pending(), "0");
  }
  // An orderly purchase afterwards leaves no pending row: just its own completed transaction, two
  // rows in all.
  Buy(kB, 5);
  EXPECT_EQ(pending(), "0");
  EXPECT_EQ(w.Transactions().size(), 2u);
}

TEST_F(ConversionRecordTest, VoucherAndCoinShareTheDay) {
  // A voucher is recorded directly, not through the coin slot, to show it lands in the same day
  // row as a coin.
  Transaction v;
  v.Type = "voucher";
  v.AmountPesos = 20;
  v.DurationMins = 120;
  v.ReferenceID = "ABCD2345";
  v.MAC = kB;
  v.Status = "completed";
  ASSERT_OK(w.billing->RecordTransaction(v));
  // RecordTransaction fills in the new row's ID on the object it was given.
  EXPECT_GT(v.ID, 0u);
  Buy(kA, 1);
  auto day = w.Today();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->TotalIncome, 21);
  EXPECT_EQ(day->VoucherTotal, 20);
  EXPECT_EQ(day->CoinTotal, 1);
  EXPECT_EQ(day->TotalSessions, 2);
  EXPECT_EQ(day->TotalClients, 2);
}

// An empty Status is stored as "pending".
TEST_F(ConversionRecordTest, EmptyStatusIsStoredPending) {
  Transaction t;
  t.Type = "coin";
  t.AmountPesos = 1;
  ASSERT_OK(w.billing->RecordTransaction(t));
  EXPECT_EQ(w.Transactions().at(0).Status, "pending");
}

// The insert and the day's sales update must succeed or fail together. When the insert is refused,
// neither the transaction nor a sales row remains.
TEST_F(ConversionRecordTest, ATransactionThatCannotBeSavedWritesNothing) {
  Transaction t;
  t.Type = "coin";
  t.AmountPesos = 4;
  t.MAC = kA;
  t.SessionID = 424242;  // no such session: the foreign key refuses the row
  Status s = w.billing->RecordTransaction(t);
  ASSERT_FALSE(s.ok());
  // rfind with position 0 only checks whether the message starts with the prefix.
  EXPECT_EQ(s.message().rfind("save transaction: ", 0), 0u) << s.message();
  EXPECT_TRUE(w.Transactions().empty());
  EXPECT_FALSE(w.Today());
}

// 80 records from 8 threads at once. The day must show 1.5 * 80 = 120 pesos and 80 sessions; an
// increment that read stale totals would lose some.
TEST_F(ConversionRecordTest, ConcurrentRecordsLoseNoIncrement) {
  constexpr int kThreads = 8, kEach = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        Transaction tx;
        tx.Type = "coin";
        tx.AmountPesos = 1.5;
        // Each thread uses its own MAC, from ...:00 to ...:07, so the day counts exactly 8
        // clients.
        tx.MAC = "AA:00:00:00:00:0" + std::to_string(t);
        tx.Status = "completed";
        EXPECT_OK(w.billing->RecordTransaction(tx));
      }
    });
  for (auto& t : threads) t.join();
  auto day = w.Today();
  ASSERT_TRUE(day);
  EXPECT_DOUBLE_EQ(day->TotalIncome, 1.5 * kThreads * kEach);
  EXPECT_EQ(day->TotalSessions, kThreads * kEach);
  EXPECT_EQ(day->TotalClients, kThreads);
}

// The day's client count is by local day. In a zone of +08:00, 01:30 local
// time is still the previous day in UTC, where SQL DATE() would look.
TEST(ConversionLocalDayTest, ClientCountUsesTheLocalDay) {
  // TZ is saved first because the test changes the process-wide zone. It is put back, or unset if
  // it was unset, once the stack is gone.
  const char* old_tz = std::getenv("TZ");
  std::string saved = old_tz ? old_tz : "";
  // In POSIX TZ syntax "PHT-8" means 8 hours ahead of UTC.
  setenv("TZ", "PHT-8", 1);
  tzset();
  {
    // Scoped, so the stack is destroyed before the zone is restored.
    ServiceStack w;
    // 2026-06-08 01:30 at +08:00 is 2026-06-07 17:30 UTC.
    w.clock.Set(SysTime(std::chrono::seconds(1780853400)));
    ASSERT_EQ(Time::Now(w.clock).StoredText(), "2026-06-08 01:30:00+08:00");
    Transaction t;
    t.Type = "coin";
    t.AmountPesos = 5;
    t.MAC = kA;
    t.Status = "completed";
    ASSERT_OK(w.billing->RecordTransaction(t));
    // The sales row is looked up under the local date 2026-06-08; a row keyed by the UTC date,
    // 2026-06-07, would not be found.
    auto day = First<SalesDaily>(w.db(), "date = ?", {std::string("2026-06-08")});
    ASSERT_OK(day);
    EXPECT_EQ(day->TotalClients, 1);
    EXPECT_EQ(day->TotalIncome, 5);
  }
  if (old_tz) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace qv::test
