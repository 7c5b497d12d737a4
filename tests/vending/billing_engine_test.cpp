// The coin slots: claims and their exact answers, the hold restarted by each
// coin, the grace window, releases, relay order, shutdown, and the events of
// concurrent coins. Real SQLite, the real session manager, hand-driven time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/tables.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class BillingSlotTest : public ::testing::Test {
 protected:
  ServiceStack w;
  BillingEngine& billing() { return *w.billing; }
  int32_t RemainingOf(const std::string& mac) {
    auto s = w.sessions->GetActiveByMAC(mac);
    return s ? s->RemainingSecs : -1;
  }
};

TEST_F(BillingSlotTest, ClaimContentionAnswersExactly) {
  auto first = billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0);
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(first.remaining_secs, 0);

  auto refused = billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(refused.invalid_slot);
  EXPECT_EQ(refused.remaining_secs, 60);

  w.timers.Advance(milliseconds(59500));
  refused = billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.remaining_secs, 1);

  // Another slot number is independent.
  EXPECT_TRUE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 1).ok);
}

TEST_F(BillingSlotTest, RefusedMacWaitsOnceAndHearsOnce) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kC, "10.0.0.4", 0).ok);

  EXPECT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  auto b = w.broadcaster.ToPortal(kB, "coinslot:available");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].data, (nlohmann::json{{"message", "Coinslot is now available"}}));
  EXPECT_EQ(w.broadcaster.ToPortal(kC, "coinslot:available").size(), 1u);
  EXPECT_TRUE(w.broadcaster.ToPortal(kA, "coinslot:available").empty());

  // The slot is B's turn (it waited longest; A's hold took no coin): A is
  // refused until that turn lapses.
  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  w.timers.Advance(BillingEngine::kWaiterTurn);
  // The list was handed out: the next release tells only C, whose turn it
  // now is.
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_EQ(w.broadcaster.ToPortal(kB, "coinslot:available").size(), 1u);
  EXPECT_EQ(w.broadcaster.ToPortal(kC, "coinslot:available").size(), 2u);
}

// A hold is its pair's: the holder's MAC claiming from another address (a
// copied MAC) is refused like another customer and cannot end the hold, so
// the coins dropped meanwhile are the holder's and buy time on the
// holder's address. Each event goes to its pair only.
TEST_F(BillingSlotTest, AHoldBelongsToItsPairNotToItsMAC) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  auto copier = billing().ClaimCoinslotForSlot(kA, "10.0.0.150", 0);
  EXPECT_FALSE(copier.ok);
  EXPECT_EQ(copier.remaining_secs, 60);
  EXPECT_FALSE(billing().ReleaseCoinslotEarlyForSlot(kA, 0, "10.0.0.150"));
  ASSERT_EQ(billing().HandleCoinInsertAnonymous(5, 0), BillingEngine::CoinResult::kCredited);
  auto inserted = w.broadcaster.ToPortal(kA, "coin:inserted");
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].ip, "10.0.0.2");
  EXPECT_TRUE(w.broadcaster.ToPair(kA, "10.0.0.150", "coin:inserted").empty());
  // The holder's own claim renews its hold; its release converts its coins.
  EXPECT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0, "10.0.0.2"));
  auto live = w.sessions->GetActiveByMAC(kA);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->IP, "10.0.0.2");
  // The copier waited: it hears that the slot is free, on its own address.
  auto available = w.broadcaster.ToPortal(kA, "coinslot:available");
  ASSERT_EQ(available.size(), 1u);
  EXPECT_EQ(available[0].ip, "10.0.0.150");
}

TEST_F(BillingSlotTest, EachCoinRestartsTheHoldAndReportsTheTotal) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  w.timers.Advance(seconds(50));
  billing().HandleCoinInsertAnonymous(5, 0);
  w.timers.Advance(seconds(50));
  billing().HandleCoinInsertAnonymous(1, 0);
  w.timers.Advance(seconds(59));

  auto coins = w.broadcaster.ToPortal(kA, "coin:inserted");
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].data, (nlohmann::json{{"added", 5}, {"total", 5}}));
  EXPECT_EQ(coins[1].data, (nlohmann::json{{"added", 1}, {"total", 6}}));

  auto status = billing().CoinslotStatusAll();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["mac"], kA);
  EXPECT_EQ(status[0]["ip"], "10.0.0.2");
  EXPECT_EQ(status[0]["remainingSecs"], 1);
  EXPECT_EQ(status[0]["accumulated"], 6.0);
  EXPECT_EQ(RemainingOf(kA), -1);  // nothing converted yet

  w.timers.Advance(seconds(1));  // 60 s after the last coin
  EXPECT_TRUE(billing().CoinslotStatusAll().empty());
  EXPECT_EQ(RemainingOf(kA), 70 * 60);  // 5 + 1 pesos with the default rates
  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].AmountPesos, 6);
  EXPECT_EQ(txs[0].DurationMins, 70);
}

TEST_F(BillingSlotTest, TimeoutReleaseAfterSixtySecondsWithoutCoin) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  w.timers.Advance(milliseconds(59999));
  EXPECT_EQ(billing().CoinslotStatusAll().size(), 1u);
  w.timers.Advance(milliseconds(1));
  EXPECT_TRUE(billing().CoinslotStatusAll().empty());
  EXPECT_EQ(w.broadcaster.ToPortal(kB, "coinslot:available").size(), 1u);
  EXPECT_TRUE(w.Transactions().empty());  // no coins, nothing converted
  EXPECT_TRUE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
}

TEST_F(BillingSlotTest, ClaimAfterExpiredHoldReleasesItFirst) {
  // The hold has run out but its timer has not fired yet (timers are late).
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  billing().HandleCoinInsertAnonymous(2, 0);
  w.clock.Advance(seconds(61));  // time moves, no timer runs

  auto claim = billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0);
  EXPECT_TRUE(claim.ok);
  EXPECT_EQ(RemainingOf(kA), 20 * 60);  // A's 2 pesos were converted first
  auto status = billing().CoinslotStatusAll();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["mac"], kB);
}

TEST_F(BillingSlotTest, StaleTimerDoesNotEndARenewedHold) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  auto first_timer = w.timers.HandlerOf(w.timers.LastId());
  ASSERT_TRUE(first_timer);
  w.timers.Advance(seconds(60) - milliseconds(1));
  billing().HandleCoinInsertAnonymous(1, 0);  // renews the hold

  // The old timer fired at the same moment and reaches the engine late.
  first_timer();
  EXPECT_EQ(billing().CoinslotStatusAll().size(), 1u);
  EXPECT_EQ(RemainingOf(kA), -1);

  // A new holder's hold is not ended by it either.
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  first_timer();
  auto status = billing().CoinslotStatusAll();
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(status[0]["mac"], kB);
}

struct GraceCase {
  const char* name;
  int64_t after_ms;  // coin this long after the release
  bool credited;
};

class BillingGraceTest : public BillingSlotTest, public ::testing::WithParamInterface<GraceCase> {};

TEST_P(BillingGraceTest, CoinAfterReleaseGoesToLastHolderOnlyInsideTheWindow) {
  const GraceCase& c = GetParam();
  LogCapture logs;
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  w.timers.Advance(milliseconds(c.after_ms));
  billing().HandleCoinInsertAnonymous(5, 0);

  EXPECT_EQ(w.broadcaster.ToPortal(kA, "coin:inserted").size(), c.credited ? 1u : 0u);
  EXPECT_EQ(logs.Has("billing: coin inserted but no pending client"), !c.credited);
  w.timers.Advance(seconds(5));  // the window has ended
  if (c.credited) {
    EXPECT_EQ(RemainingOf(kA), 60 * 60) << "the grace coin is converted when the window ends";
    ASSERT_EQ(w.Transactions().size(), 1u);
    EXPECT_EQ(w.Transactions()[0].AmountPesos, 5);
  } else {
    EXPECT_EQ(RemainingOf(kA), -1);
    // On record as a coin nobody held the slot for, never a sale.
    ASSERT_EQ(w.Transactions().size(), 1u);
    EXPECT_EQ(w.Transactions()[0].Status, "unclaimed");
    EXPECT_FALSE(w.Today().has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Window, BillingGraceTest,
                         ::testing::Values(GraceCase{"at_once", 0, true}, GraceCase{"two_s", 2000, true},
                                           GraceCase{"just_inside", 2999, true}, GraceCase{"at_three_s", 3000, false},
                                           GraceCase{"four_s", 4000, false}),
                         [](const auto& i) { return std::string(i.param.name); });

TEST_F(BillingSlotTest, GraceCoinOfAMacThatClaimsAgainWaitsForItsRelease) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  w.timers.Advance(seconds(1));
  billing().HandleCoinInsertAnonymous(1, 0);  // grace coin
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  w.timers.Advance(seconds(3));  // window ends while A holds the slot again
  EXPECT_EQ(RemainingOf(kA), -1);
  billing().HandleCoinInsertAnonymous(1, 0);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_EQ(RemainingOf(kA), 20 * 60);  // both pesos in one conversion
  EXPECT_EQ(w.Transactions().size(), 1u);
}

TEST_F(BillingSlotTest, CoinForASlotNeverClaimedOrOutOfRangeIsNotCredited) {
  LogCapture logs;
  billing().HandleCoinInsertAnonymous(5, 0);
  billing().HandleCoinInsertAnonymous(5, 99);
  billing().HandleCoinInsertAnonymous(5, -1);
  EXPECT_EQ(logs.Count("billing: coin inserted but no pending client"), 3u);
  EXPECT_TRUE(billing().CoinslotStatusAll().empty());
}

TEST_F(BillingSlotTest, SlotNumbersOutsideTheRangeAreRefused) {
  for (int slot : {-1, BillingEngine::kMaxCoinslot + 1, 1000000}) {
    auto c = billing().ClaimCoinslotForSlot(kA, "10.0.0.2", slot);
    EXPECT_FALSE(c.ok) << slot;
    EXPECT_TRUE(c.invalid_slot) << slot;
  }
  EXPECT_TRUE(billing().CoinslotStatusAll().empty());
  EXPECT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", BillingEngine::kMaxCoinslot).ok);
}

TEST_F(BillingSlotTest, EarlyAndForcedReleaseAnswers) {
  EXPECT_FALSE(billing().ForceReleaseCoinslot());
  EXPECT_FALSE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_FALSE(billing().ReleaseCoinslotEarlyForSlot(kB, 0));
  EXPECT_EQ(billing().CoinslotStatusAll().size(), 1u);
  billing().HandleCoinInsertAnonymous(10, 0);
  EXPECT_TRUE(billing().ForceReleaseCoinslot());
  EXPECT_EQ(RemainingOf(kA), 130 * 60);  // forced release converts as well
  EXPECT_FALSE(billing().ForceReleaseCoinslot());
}

TEST_F(BillingSlotTest, OneAccumulationAcrossTwoHeldSlots) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 1).ok);
  billing().HandleCoinInsertAnonymous(1, 0);
  billing().HandleCoinInsertAnonymous(1, 1);
  auto coins = w.broadcaster.ToPortal(kA, "coin:inserted");
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[1].data["total"], 2);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 1));
  EXPECT_EQ(RemainingOf(kA), 20 * 60);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));  // nothing left to convert
  EXPECT_EQ(w.Transactions().size(), 1u);
}

TEST_F(BillingSlotTest, RelayOnAtClaimAndOffBeforeTheSessionStarts) {
  // One ordered trace of the relay switches and the firewall calls.
  std::mutex mu;
  std::vector<std::string> trace;
  auto note = [&](std::string what) {
    std::lock_guard l(mu);
    trace.push_back(std::move(what));
  };
  w.firewall.on_call = [&](const std::string& line) { note(line.substr(0, line.find(' '))); };
  billing().SetRelayCallback([&](int slot, bool on) { note("relay " + std::to_string(slot) + (on ? " on" : " off")); });
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);  // the holder again: on again
  billing().HandleCoinInsertAnonymous(5, 0);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  w.firewall.on_call = nullptr;
  std::lock_guard l(mu);
  EXPECT_EQ(trace, (std::vector<std::string>{"relay 0 on", "relay 0 on", "relay 0 off", "AllowClient"}));
}

TEST_F(BillingSlotTest, ReleaseWithoutCoinsStillSwitchesOffAndNotifies) {
  std::vector<std::pair<int, bool>> relay;
  billing().SetRelayCallback([&](int slot, bool on) { relay.emplace_back(slot, on); });
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 2).ok);
  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 2).ok);
  ASSERT_TRUE(billing().ForceReleaseCoinslotForSlot(2));
  EXPECT_EQ(relay, (std::vector<std::pair<int, bool>>{{2, true}, {2, false}}));
  EXPECT_EQ(w.broadcaster.ToPortal(kB, "coinslot:available").size(), 1u);
  EXPECT_TRUE(w.Transactions().empty());
}

TEST_F(BillingSlotTest, WithoutHubEverythingWorksSilently) {
  billing().SetHub(nullptr);
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  billing().HandleCoinInsertAnonymous(5, 0);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kA, 0));
  EXPECT_EQ(RemainingOf(kA), 60 * 60);
  EXPECT_TRUE(w.broadcaster.ToPortal(kA).empty());
  EXPECT_TRUE(w.broadcaster.ToPortal(kB).empty());
}

TEST_F(BillingSlotTest, ShutdownConvertsHeldSlotsAndGraceCoins) {
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  billing().HandleCoinInsertAnonymous(5, 0);
  ASSERT_TRUE(billing().ClaimCoinslotForSlot(kB, "10.0.0.3", 1).ok);
  ASSERT_TRUE(billing().ReleaseCoinslotEarlyForSlot(kB, 1));
  billing().HandleCoinInsertAnonymous(2, 1);  // B's grace coin, window still open

  billing().ReleaseAllForShutdown();
  EXPECT_EQ(RemainingOf(kA), 60 * 60);
  EXPECT_EQ(RemainingOf(kB), 20 * 60);
  EXPECT_EQ(w.Transactions().size(), 2u);
  EXPECT_TRUE(billing().CoinslotStatusAll().empty());

  EXPECT_FALSE(billing().ClaimCoinslotForSlot(kC, "10.0.0.4", 0).ok);
  w.timers.Advance(seconds(10));  // no late timer converts anything twice
  EXPECT_EQ(w.Transactions().size(), 2u);
}

// Coins from several threads (the GPIO worker and ESP32 requests) while the
// holder's portal listens: nothing is lost and the totals arrive in order.
TEST(BillingConcurrencyTest, ConcurrentCoinsKeepTotalsAndEventOrder) {
  ServiceStack w;
  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  constexpr int kThreads = 8, kCoins = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCoins; ++i) w.billing->HandleCoinInsertAnonymous(1, 0);
    });
  for (auto& t : threads) t.join();

  auto coins = w.broadcaster.ToPortal(kA, "coin:inserted");
  ASSERT_EQ(coins.size(), static_cast<size_t>(kThreads * kCoins));
  for (size_t i = 0; i < coins.size(); ++i) EXPECT_EQ(coins[i].data["total"], static_cast<double>(i + 1));
  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].AmountPesos, kThreads * kCoins);
}

// The real timer thread: two releases racing for one hold convert it once.
TEST(BillingTimerThreadTest, RealTimersReleaseOnceUnderRacingRelease) {
  TempDir dir;
  auto db = Database::Open((dir / "q.db").string());
  ASSERT_OK(db);
  ASSERT_OK(Migrate(**db, {AddStoreTables, AddVendingTables}));
  Config cfg;
  SeedDefaults(**db, cfg);
  FakeFirewall fw;
  FakeShaper sh;
  SessionManagerOptions opts;
  opts.persist_path = (dir / "p.json").string();
  opts.sleep = [](std::chrono::milliseconds) {};
  SessionManager sessions(**db, fw, sh, RealClock(), opts);
  ThreadTimerService timers;
  BillingEngine billing(**db, sessions, nullptr, RealClock(), &timers);
  for (int i = 0; i < 20; ++i) {
    const std::string mac = "AA:00:00:00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    ASSERT_TRUE(billing.ClaimCoinslotForSlot(mac, "10.0.1." + std::to_string(i + 2), 0).ok);
    billing.HandleCoinInsertAnonymous(1, 0);
    std::thread racer([&] { billing.ForceReleaseCoinslot(); });
    billing.ReleaseCoinslotEarlyForSlot(mac, 0);
    racer.join();
  }
  timers.Stop();
  auto txs = Find<Transaction>(**db, "ORDER BY id");
  ASSERT_OK(txs);
  EXPECT_EQ(txs->size(), 20u);
}

}  // namespace
}  // namespace qv::test
