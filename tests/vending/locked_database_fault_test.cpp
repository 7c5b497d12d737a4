// The database held locked by another connection for longer than the busy
// time-out (shortened to 100 ms here): every caller gets an error it
// handles, nothing is acknowledged that was not stored, and everything works
// again once the lock is released.
//
// The lock is a second SQLite connection of its own holding BEGIN IMMEDIATE,
// as a backup or a maintenance tool would; readers are not blocked (WAL).
#include <gtest/gtest.h>

#include <chrono>

#include "http/router.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/write_lock.hpp"
#include "vending/acceptors/esp32_handler.hpp"
#include "vending/acceptors/esp32_service.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using namespace std::chrono_literals;

StackOptions ShortBusyTimeout() {
  StackOptions o;
  o.busy_timeout = 100ms;
  return o;
}

class LockedDatabaseFault : public ::testing::Test {
 protected:
  LockedDatabaseFault() : lock_(w_.DatabasePath()) {}

  double Accumulated(const std::string& mac) {
    for (const auto& s : w_.billing->CoinslotStatusAll())
      if (s.value("mac", "") == mac) return s.value("accumulated", 0.0);
    return 0;
  }
  int64_t Count(const std::string& sql) { return std::stoll(w_.Scalar(sql)); }

  ServiceStack w_{ShortBusyTimeout()};
  WriteLock lock_;
};

// A network acceptor's coin whose row cannot be written is refused, so the
// board sends it again; a coin already in the machine's own box is credited
// for the run all the same. After the lock both reach the sale.
TEST_F(LockedDatabaseFault, ACoinIsAcknowledgedOnlyWhenItsRowIsStored) {
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);
  lock_.Take();
  EXPECT_EQ(w_.billing->HandleCoinInsertAnonymous(5, 0, true), BillingEngine::CoinResult::kNotRecorded);
  EXPECT_EQ(Accumulated(kA), 0);
  EXPECT_EQ(w_.billing->HandleCoinInsertAnonymous(1, 0), BillingEngine::CoinResult::kCredited);
  EXPECT_EQ(Accumulated(kA), 1);
  lock_.Release();

  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions"), 0);  // neither row was written
  // The board sends its coin again, now stored.
  EXPECT_EQ(w_.billing->HandleCoinInsertAnonymous(5, 0, true), BillingEngine::CoinResult::kCredited);
  EXPECT_EQ(Accumulated(kA), 6);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions WHERE status = 'pending'"), 1);

  ASSERT_TRUE(w_.billing->ReleaseCoinslotEarlyForSlot(kA, 0));
  auto live = w_.sessions->GetActiveByMAC(kA);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 70 * 60);  // 5 pesos = 60 min, 1 peso = 10 min
  EXPECT_EQ(w_.Scalar("SELECT status || ' ' || amount_pesos FROM transactions"), "completed 6.0");
}

// The board's answer: 503 with a text that tells it to send the coin again,
// never "accepted" for a coin that was not stored.
TEST_F(LockedDatabaseFault, TheBoardIsToldToSendTheCoinAgain) {
  {
    ConfigWriteLock l(w_.config);
    w_.config.coinslot.esp32Enabled = true;
    w_.config.coinslot.esp32Token = "0123456789abcdef0123456789abcdef";
    w_.config.coinslot.pulseValue = 1;
  }
  ESP32CoinslotService svc(w_.db(), w_.config, w_.clock);
  ESP32Handler handler(svc, *w_.billing, w_.config);
  Router root;
  handler.RegisterDeviceRoutes(root);
  auto post = [&](const std::string& path, const std::string& body) {
    Request r;
    r.method = "POST";
    r.target = r.path = path;
    r.remote_addr = "10.0.0.57:49152";
    r.headers.Add("Content-Type", "application/json");
    r.headers.Add("X-ESP32-Token", "0123456789abcdef0123456789abcdef");
    r.body = body;
    return root.Serve(r);
  };
  ASSERT_EQ(post("/api/esp32/register", R"({"deviceId":"B1","firmwareVer":"1"})").status, 200);
  w_.Exec("UPDATE esp32_devices SET status = 'approved'");
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kA, "10.0.0.2", 0).ok);

  lock_.Take();
  Response refused = post("/api/esp32/coin", R"({"deviceId":"B1","pulses":5})");
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find(kNotRecordedText), std::string::npos) << refused.body;
  EXPECT_EQ(Accumulated(kA), 0);
  lock_.Release();

  Response accepted = post("/api/esp32/coin", R"({"deviceId":"B1","pulses":5})");
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(Accumulated(kA), 5);
}

// A session start that cannot write its rows is refused with the cause, and
// leaves no live session and no firewall opening behind; the same start
// succeeds after the lock. An extension of a live session keeps the time in
// the table and stores it with the next write.
TEST_F(LockedDatabaseFault, ASessionStartIsRefusedCleanly) {
  lock_.Take();
  Status refused = w_.sessions->StartSessionSecs(kA, "10.0.0.2", 600, "coin");
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.message().find("database is locked"), std::string::npos) << refused.message();
  EXPECT_FALSE(w_.sessions->GetActiveByMAC(kA));
  EXPECT_FALSE(w_.firewall.MACAllowed(kA));
  lock_.Release();

  ASSERT_OK(w_.sessions->StartSessionSecs(kA, "10.0.0.2", 600, "coin"));
  EXPECT_TRUE(w_.firewall.MACAllowed(kA));
  EXPECT_EQ(w_.ActiveRows().size(), 1u);
}

// A row mirror that meets the lock is written by the next tick that can,
// not 30 s later: a cut after the lock still gives back no more than one
// row interval beyond what was paid minus what ran.
TEST_F(LockedDatabaseFault, AMirrorWriteThatMeetsTheLockIsWrittenByTheNextTick) {
  ASSERT_OK(w_.sessions->StartSessionSecs(kA, "10.0.0.2", 600, "coin"));
  const uint64_t id = w_.Live(kA).SessionID;
  w_.Ticks(29);
  lock_.Take();
  w_.Ticks(2);  // 570 and 569 left; neither can be written
  EXPECT_EQ(w_.Row(id).RemainingSecs, 600);
  lock_.Release();
  w_.Ticks(1);
  EXPECT_EQ(w_.Row(id).RemainingSecs, 568);
  w_.Ticks(24);  // 544 left: the cut comes before the next multiple of 30
  auto db2 = Database::Open(w_.DatabasePath());
  ASSERT_OK(db2);
  FakeFirewall fw;
  FakeShaper sh;
  SessionManager next(**db2, fw, sh, w_.clock, w_.SessionOptions());
  ASSERT_OK(next.Start());
  const auto live = next.GetActiveByMAC(kA);
  ASSERT_TRUE(live);
  EXPECT_GE(live->RemainingSecs, 544);
  EXPECT_LE(live->RemainingSecs, 544 + 30);
  next.Stop();
}

// An extension whose row cannot be written: the operator's is refused and
// changes nothing (it is told, and may try again); a purchase's, whose money
// is already in, keeps the time in the table and the next tick after the
// lock stores it.
TEST_F(LockedDatabaseFault, AnExtensionThatMeetsTheLockIsRefusedOrStoredByTheNextTick) {
  ASSERT_OK(w_.sessions->StartSessionSecs(kA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w_.sessions->StartSessionSecs(kB, "10.0.0.3", 600, "coin"));
  const uint64_t a = w_.Live(kA).SessionID, b = w_.Live(kB).SessionID;
  lock_.Take();
  Status refused = w_.sessions->ExtendSession(kA, 10);
  EXPECT_TRUE(refused.Is(Code::kError)) << refused.message();
  EXPECT_NE(refused.message().find("database is locked"), std::string::npos) << refused.message();
  EXPECT_OK(w_.sessions->StartSessionSecs(kB, "10.0.0.3", 600, "coin"));
  lock_.Release();
  EXPECT_EQ(w_.Live(kA).RemainingSecs, 600);
  EXPECT_EQ(w_.Row(a).RemainingSecs, 600);
  w_.Ticks(1);
  EXPECT_EQ(w_.Row(a).RemainingSecs, 600) << "the refused extension came back";
  EXPECT_EQ(w_.Row(b).RemainingSecs, 1199);
}

// A release that cannot store the sale keeps the coins' pending rows, so the
// money is still there: the next start converts it (no coin lost, none
// counted twice).
TEST_F(LockedDatabaseFault, ACoinsSaleThatCannotBeStoredIsNotLost) {
  ASSERT_TRUE(w_.billing->ClaimCoinslotForSlot(kB, "10.0.0.3", 0).ok);
  ASSERT_EQ(w_.billing->HandleCoinInsertAnonymous(2, 0, true), BillingEngine::CoinResult::kCredited);
  lock_.Take();
  ASSERT_TRUE(w_.billing->ReleaseCoinslotEarlyForSlot(kB, 0));
  lock_.Release();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions WHERE status = 'completed'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM transactions WHERE status = 'pending'"), 1);

  w_.RestartSessions();
  ASSERT_OK(w_.sessions->Start());
  EXPECT_EQ(w_.billing->RecoverInterruptedHolds(), 1);
  auto live = w_.sessions->GetActiveByMAC(kB);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->RemainingSecs, 20 * 60);
  EXPECT_EQ(w_.Scalar("SELECT group_concat(status || ' ' || amount_pesos) FROM transactions"), "completed 2.0");
  EXPECT_EQ(w_.billing->RecoverInterruptedHolds(), 0);
}

}  // namespace
}  // namespace qv::test
