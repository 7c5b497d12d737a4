// A power cut in the middle of a coin conversion, as the database is left
// at each point: before the session was stored (coins pending), after the
// session and the coins' mark were stored together but before the sale
// (coins converting), and after a start that was undone by the firewall
// (coins converting, no session). The boot's recovery gives each customer
// the time paid exactly once and records exactly one sale.
#include <gtest/gtest.h>

#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

TEST(InterruptedConversionFault, EachCutPointGivesThePaidTimeOnce) {
  struct Case {
    const char* name;
    const char* status;    // of the two coin rows (2 + 5 pesos = 80 min)
    int32_t session_secs;  // the live session row the cut left; 0: none
    int32_t expected_secs;
  };
  const Case cases[] = {
      {"cut before the session was stored", "pending", 0, 80 * 60},
      {"cut before the session, on a live session", "pending", 600, 600 + 80 * 60},
      {"cut after the session and its mark were stored", "converting", 80 * 60, 80 * 60},
      {"cut after an extension was stored", "converting", 600 + 80 * 60, 600 + 80 * 60},
      {"start undone after its row was stored", "converting", 0, 80 * 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    if (c.session_secs > 0) w.PutSessionRow(kA, "10.0.0.2", c.session_secs, false);
    for (const char* pesos : {"2", "5"}) {
      w.Exec(std::string("INSERT INTO transactions (type, amount_pesos, mac, status, reference_id, created_at, "
                         "updated_at, duration_mins) VALUES ('coin', ") +
                 pesos + ", ?, ?, 'hold:10.0.0.2', '2026-12-16 06:00:00+00:00', '2026-12-16 06:00:00+00:00', 0)",
             {kA, std::string(c.status)});
    }
    w.RestartSessions();
    ASSERT_OK(w.sessions->Start());
    EXPECT_EQ(w.billing->RecoverInterruptedHolds(), 1);

    auto live = w.sessions->GetActiveByMAC(kA);
    ASSERT_TRUE(live);
    EXPECT_EQ(live->RemainingSecs, c.expected_secs);
    EXPECT_EQ(w.Scalar("SELECT group_concat(status || ' ' || amount_pesos || ' ' || duration_mins) FROM transactions"),
              "completed 7.0 80");
    EXPECT_EQ(w.Scalar("SELECT total_income FROM sales_dailies"), "7.0");
    // A second boot finds nothing left to do.
    w.RestartSessions();
    ASSERT_OK(w.sessions->Start());
    EXPECT_EQ(w.billing->RecoverInterruptedHolds(), 0);
    EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, c.expected_secs);
  }
}

// A release whose session start the firewall refuses: the session is undone,
// the coins become one failed record, nothing stays converting.
TEST(InterruptedConversionFault, AStartUndoneByTheFirewallLeavesAFailedRecord) {
  ServiceStack w;
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(5, 0, true), BillingEngine::CoinResult::kCredited);
  w.firewall.Fail("AllowClient");
  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kA));
  EXPECT_EQ(w.Scalar("SELECT group_concat(status || ' ' || amount_pesos) FROM transactions"), "failed 5.0");
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.billing->RecoverInterruptedHolds(), 0);
}

}  // namespace
}  // namespace qv::test
