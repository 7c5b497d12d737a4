// The whole road of a coin on the machine's own acceptor: claim (relay
// file on), pulses from a scripted edge source, coins to the billing engine,
// "coin:inserted", release (relay file off), the session, the transaction
// and the day's sales row. Fake sysfs tree, real SQLite, real session
// manager.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/fake_gpio.hpp"
#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"

namespace qv::test {
namespace {

const std::string kMac = "AA:BB:CC:DD:EE:01";

TEST(BillingRoadTest, PulsesBecomeASessionATransactionAndTheDaysSales) {
  ServiceStack w;
  FakeGpioSysfs sys(17, {27});

  ManualClock edge_clock;  // the detector's own time, apart from the engine's
  ScriptedEdges* edges = nullptr;
  GpioOptions o;
  o.sysfs_root = sys.root();
  o.export_settle = milliseconds(0);
  o.clock = &edge_clock;
  o.edge_source = [&](int) {
    auto s = std::make_unique<ScriptedEdges>(edge_clock, std::vector<int64_t>{});
    edges = s.get();
    return s;
  };
  GpioService gpio(17, 27, 1, 50, o);
  CoinSink delivered;
  gpio.SetCoinCallback([&](double pesos) {
    w.billing->HandleCoinInsertAnonymous(pesos, 0);
    delivered.Add(pesos);
  });
  w.billing->SetRelayCallback([&](int slot, bool on) {
    if (slot == 0) {
      EXPECT_OK(gpio.SetRelay(!on));
    }
  });
  ASSERT_OK(gpio.Start());
  auto relay = [&] { return sys.Read("gpio27/value"); };
  EXPECT_EQ(relay(), "0");

  ASSERT_TRUE(w.billing->ClaimCoinslotForSlot(kMac, "10.0.0.23", 0).ok);
  EXPECT_EQ(relay(), "1");  // acceptor enabled while the slot is held

  edges->Push({0, 100, 200, 300, 400, 1000, 1100, 1200, 1300, 1400, 1500, 1600, 1700, 1800, 1900});
  EXPECT_EQ(delivered.WaitFor(2), (std::vector<double>{5, 10}));

  auto coins = w.broadcaster.ToPortal(kMac, "coin:inserted");
  ASSERT_EQ(coins.size(), 2u);
  EXPECT_EQ(coins[0].data, (nlohmann::json{{"added", 5}, {"total", 5}}));
  EXPECT_EQ(coins[1].data, (nlohmann::json{{"added", 10}, {"total", 15}}));

  ASSERT_TRUE(w.billing->ReleaseCoinslotEarlyForSlot(kMac, 0));
  EXPECT_EQ(relay(), "0");

  auto s = w.sessions->GetActiveByMAC(kMac);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->RemainingSecs, (130 + 60) * 60);  // 10 + 5 pesos
  EXPECT_EQ(s->IP, "10.0.0.23");
  EXPECT_TRUE(w.firewall.MACAllowed(kMac));

  auto txs = w.Transactions();
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0].Status, "completed");
  EXPECT_EQ(txs[0].AmountPesos, 15);
  EXPECT_EQ(txs[0].DurationMins, 190);
  EXPECT_TRUE(txs[0].SessionID);

  auto day = w.Today();
  ASSERT_TRUE(day);
  EXPECT_EQ(day->CoinTotal, 15);
  EXPECT_EQ(day->TotalIncome, 15);
  EXPECT_EQ(day->TotalSessions, 1);
  EXPECT_EQ(day->TotalClients, 1);

  gpio.Stop();
  EXPECT_EQ(sys.Read("unexport"), "27");
}

}  // namespace
}  // namespace qv::test
