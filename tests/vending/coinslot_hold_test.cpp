// Coins around a restart (a cut or an orderly stop): the slot hold is kept
// in the database, so a coin that arrives after the restart within the hold
// still reaches its holder (and the hold ends when its time is up); a coin
// with nobody holding the slot is recorded as unclaimed money (never a sale) and listed for the
// operator.
#include <gtest/gtest.h>

#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using Coin = BillingEngine::CoinResult;
using std::chrono::seconds;

TEST(CoinslotHold, ARestartKeepsTheHoldForTheTimeItHadLeft) {
  ServiceStack w;
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  w.timers.Advance(seconds(20));
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true, "board-1"), Coin::kCredited);  // restarts the 60 s
  w.timers.Advance(seconds(15));

  w.RestartSessions();  // a cut: no release, no conversion
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.billing->RecoverInterruptedHolds(), 1);  // the coin before the cut: its time now
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 600);
  std::vector<std::pair<int, bool>> relay;
  w.billing->SetRelayCallback([&](int slot, bool on) { relay.emplace_back(slot, on); });
  EXPECT_EQ(w.billing->RestoreHolds(), 1);
  EXPECT_EQ(relay, (std::vector<std::pair<int, bool>>{{0, true}}));
  auto status = w.billing->CoinslotStatusAll();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["mac"], kA);
  // What it had left when last stored (the coin restarted it): the time the
  // machine was off is not known to a board without a battery clock.
  EXPECT_EQ(status[0]["remainingSecs"], 60);
  // Another customer still waits; the board re-sends a coin: the holder's.
  EXPECT_FALSE(w.billing->ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true, "board-1"), Coin::kCredited);
  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 1200);
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "0");
  EXPECT_EQ(w.Scalar("SELECT total_income FROM sales_dailies"), "2.0");
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0");
}

// An orderly stop is no worse than a cut: the coins credited before it are
// converted, the hold itself comes back after the start for the time it had
// left, and the coin the board was told to send again (refused during the
// stop) is its holder's, not money nobody holds.
TEST(CoinslotHold, AnOrderlyStopKeepsTheHoldForTheResentCoin) {
  ServiceStack w;
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true, "board-1"), Coin::kCredited);
  w.timers.Advance(seconds(20));
  w.billing->ReleaseAllForShutdown();
  EXPECT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true, "board-1"), Coin::kShuttingDown);
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 600);  // the coin before the stop
  w.sessions->Stop();
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "1");

  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.billing->RecoverInterruptedHolds(), 0);  // nothing left pending
  EXPECT_EQ(w.billing->RestoreHolds(), 1);
  auto status = w.billing->CoinslotStatusAll();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["mac"], kA);
  EXPECT_EQ(status[0]["remainingSecs"], 40);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0, true, "board-1"), Coin::kCredited);  // the resend
  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 1200);
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0");
  EXPECT_EQ(w.Scalar("SELECT total_income FROM sales_dailies"), "2.0");
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "0");
}

// The clock of the next boot may stand anywhere (NTP sets it later): a hold
// comes back for what it had left whatever the clock reads. A row of an
// older version (its end on the wall clock only) still restores by its end,
// and is deleted when that has passed.
TEST(CoinslotHold, AHoldComesBackWhateverTheClockReadsAtTheBoot) {
  struct Case {
    const char* name;
    std::chrono::seconds clock_moves;
    bool old_row;       // remaining_ms NULL, as an older version stored it
    int restored_secs;  // 0: not restored
  };
  const Case cases[] = {
      {"clock 5 h ahead", std::chrono::hours(5), false, 45}, {"clock 5 h behind", -std::chrono::hours(5), false, 45},
      {"clock a minute ahead", seconds(61), false, 45},      {"old row, end to come", seconds(5), true, 40},
      {"old row, end passed", seconds(61), true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 3).ok);
    w.timers.Advance(seconds(15));
    w.billing->ReleaseAllForShutdown();  // keeps the hold with its 45 s
    if (c.old_row) w.Exec("UPDATE coinslot_holds SET remaining_ms = NULL");
    w.RestartSessions();
    w.clock.Advance(c.clock_moves);
    ASSERT_OK(w.sessions->Start());
    EXPECT_EQ(w.billing->RestoreHolds(), c.restored_secs > 0 ? 1 : 0);
    auto status = w.billing->CoinslotStatusAll();
    if (c.restored_secs == 0) {
      EXPECT_TRUE(status.empty());
      EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "0");
      EXPECT_TRUE(w.billing->ClaimCoinslotForSlot(kB, "10.0.0.3", 3).ok);
      continue;
    }
    ASSERT_EQ(status.size(), 1u);
    EXPECT_EQ(status[0]["mac"], kA);
    EXPECT_EQ(status[0]["remainingSecs"], c.restored_secs);
    ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(1, 3, true, "board-1"), Coin::kCredited);  // the resend
    EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM transactions WHERE status = 'unclaimed'"), "0");
  }
}

TEST(CoinslotHold, TheRestoredHoldEndsOnTimeAndConverts) {
  ServiceStack w;
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  w.timers.Advance(seconds(50));
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  ASSERT_EQ(w.billing->RestoreHolds(), 1);
  ASSERT_EQ(w.billing->HandleCoinInsertAnonymous(5, 0), Coin::kCredited);  // restarts a whole hold
  w.timers.Advance(seconds(59));
  EXPECT_EQ(w.billing->CoinslotStatusAll().size(), 1u);
  w.timers.Advance(seconds(2));
  EXPECT_TRUE(w.billing->CoinslotStatusAll().empty());
  EXPECT_EQ(w.sessions->GetActiveByMAC(kA)->RemainingSecs, 3600);
  EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM coinslot_holds"), "0");
}

TEST(CoinslotHold, ACoinWithNoHolderIsRecordedAsUnclaimedAndListed) {
  ServiceStack w;
  EXPECT_EQ(w.billing->HandleCoinInsertAnonymous(5, 0, true, "esp-7"), Coin::kNoHolder);
  EXPECT_EQ(w.billing->HandleCoinInsertAnonymous(1, 0), Coin::kNoHolder);  // the machine's own acceptor
  EXPECT_EQ(w.Scalar("SELECT group_concat(type || ' ' || amount_pesos || ' ' || status || ' ' || reference_id || "
                     "' [' || mac || ']', '; ') FROM transactions"),
            "coin 5.0 unclaimed board:esp-7 []; coin 1.0 unclaimed slot:0 []");
  EXPECT_FALSE(w.Today().has_value()) << "an unclaimed coin is not a sale";

  auto list = w.billing->UnclaimedCoins();
  ASSERT_OK(list);
  ASSERT_EQ((*list)["unclaimed"].size(), 2u);
  const nlohmann::json& newest = (*list)["unclaimed"][0];
  EXPECT_EQ(newest["amount"], 1.0);
  EXPECT_EQ(newest["source"], "slot:0");
  EXPECT_FALSE(newest.contains("board"));
  const nlohmann::json& board = (*list)["unclaimed"][1];
  EXPECT_EQ(board["board"], "esp-7");
  EXPECT_EQ(board["amount"], 5.0);
  EXPECT_TRUE(board["id"].is_number());
  EXPECT_FALSE(board["created_at"].get<std::string>().empty());
  EXPECT_EQ((*list)["total"], 2);
  EXPECT_EQ((*list)["totalPesos"], 6.0);

  // A write that fails: a board's coin is not acknowledged (it is sent again).
  w.Exec("CREATE TRIGGER refuse BEFORE INSERT ON transactions BEGIN SELECT RAISE(FAIL, 'disk full'); END");
  EXPECT_EQ(w.billing->HandleCoinInsertAnonymous(5, 0, true, "esp-7"), Coin::kNotRecorded);
}

}  // namespace
}  // namespace qv::test
