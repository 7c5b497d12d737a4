// The one-second tick, expiry, data polling, the event queue and its pump,
// and main's relay to the hub.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "support/fake_broadcaster.hpp"
#include "support/wait.hpp"
#include "vending/session_fixture.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

TEST(SessionTick, CountsDownRunningSessionsOnlyAndReportsEachTick) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 100, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.3", 100, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacB).ok());
  const ActiveSession a0 = w.Live(kMacA);
  w.ClearEvents();
  w.Ticks(3);
  ActiveSession a = w.Live(kMacA);
  EXPECT_EQ(a.RemainingSecs, 97);
  EXPECT_EQ(a.ExpiresAt, a0.ExpiresAt) << "the tick never moves the expiry";
  EXPECT_EQ(w.Live(kMacB).RemainingSecs, 100);
  EXPECT_EQ(w.Row(w.Live(kMacB).SessionID).RemainingSecs, 100);
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 3u);
  for (const auto& e : ev) EXPECT_EQ(e.data["mac"], kMacA);
  EXPECT_EQ(ev[2].name, "session:tick");
  EXPECT_EQ(ev[2].data, (nlohmann::json{{"mac", kMacA}, {"remainingSecs", 97}, {"dataUsed", 0}, {"dataLimit", 0}}));
  EXPECT_EQ(w.mgr->TickCount(), 3);
}

TEST(SessionTick, RowIsWrittenEveryThirtySecondsAndTheEndWritesZero) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 31, "coin", 0, 0, 0).ok());
  const uint32_t id = w.Live(kMacA).SessionID;
  w.Ticks(1);  // 30 left: written
  Session row = w.Row(id);
  EXPECT_EQ(row.RemainingSecs, 30);
  EXPECT_EQ(row.ExpiresAt.Unix(), Time::Local(w.clock.Now() + seconds(30)).Unix());
  w.Ticks(1);  // 29 left: not written
  EXPECT_EQ(w.Row(id).RemainingSecs, 30);
  w.ClearEvents();
  w.Ticks(29);  // the 31st tick would leave 0: ends it
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  row = w.Row(id);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.RemainingSecs, 0);
  auto names = w.EventNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "session:expire");
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:tick"), 28);
}

TEST(SessionTick, ExpiryEventsCleanupAndTotals) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 1, "coin", 0, 0, 0).ok());
  const uint32_t id = w.Live(kMacA).SessionID;
  w.fw.ClearCalls();
  w.ClearEvents();
  w.Ticks(1);
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:expire");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"sessionId", id}}));
  EXPECT_EQ(w.fw.Calls(), (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2",
                                                      "FlushConntrack 10.0.0.2"}));
  EXPECT_FALSE(w.sh.HasClient(kMacA));
  EXPECT_EQ(w.ClientRow(kMacA).TotalTimeSecs, 1);
}

TEST(SessionTick, ZeroSecondSessionEndsOnTheNextTick) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 0, "coin", 0, 0, 0).ok());
  w.Ticks(1);
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  EXPECT_EQ(w.ClientRow(kMacA).TotalTimeSecs, 0);
}

TEST(SessionTick, DataLimitIsJudgedOnlyOnPollingTicks) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin", 0, 0, 1000).ok());
  w.fw.SetUsage("10.0.0.2", 999);
  w.Ticks(4);
  EXPECT_TRUE(w.fw.CallsOf("GetDataUsage").empty()) << "ticks 1-4 poll nothing";
  EXPECT_EQ(w.Live(kMacA).DataUsed, 0);
  w.Ticks(1);  // tick 5
  EXPECT_EQ(w.Live(kMacA).DataUsed, 999);
  w.fw.SetUsage("10.0.0.2", 1000);
  w.fw.Fail("GetDataUsage", 1, "10.0.0.3");
  w.ClearEvents();
  w.Ticks(4);
  EXPECT_TRUE(w.mgr->GetActiveByMAC(kMacA)) << "between polls it only counts down";
  w.Ticks(1);  // tick 10
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.mgr->GetActiveByMAC(kMacB)) << "a failed poll of another session changes nothing";
  auto names = w.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:expire"), 1);
  Session row = w.Rows()[0];
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.DataUsedBytes, 1000);
  EXPECT_EQ(row.RemainingSecs, 590);
  EXPECT_FALSE(w.fw.HasCounter("10.0.0.2"));
  EXPECT_EQ(w.ClientRow(kMacA).TotalDataBytes, 1000);
}

TEST(SessionTick, PausedDataSessionsAreNotPolled) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  w.fw.SetUsage("10.0.0.2", 5000);
  w.Ticks(10);
  EXPECT_TRUE(w.fw.CallsOf("GetDataUsage").empty());
  EXPECT_TRUE(w.mgr->GetActiveByMAC(kMacA));
}

TEST(SessionTick, TimeAndDataRunningOutTogetherEndOnce) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 5, "coin", 0, 0, 100).ok());
  w.fw.SetUsage("10.0.0.2", 100);
  w.Ticks(5);
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  auto names = w.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:expire"), 1);
  EXPECT_EQ(w.fw.CallsOf("BlockClient").size(), 1u);
}

TEST(SessionTick, EverySixtiethTickStartsAReconciliationPass) {
  SessionWorld w;
  w.Ticks(59);
  w.mgr->WaitForReconciliation();
  EXPECT_TRUE(w.fw.CallsOf("ListAllowedMACs").empty());
  w.Ticks(1);
  w.mgr->WaitForReconciliation();
  EXPECT_EQ(w.fw.CallsOf("ListAllowedMACs").size(), 1u);
  w.Ticks(60);
  w.mgr->WaitForReconciliation();
  EXPECT_EQ(w.fw.CallsOf("ListAllowedMACs").size(), 2u);
}

TEST(SessionEvents, FullQueueDropsWithAWarningAndTheTickGoesOn) {
  SessionWorld w;
  w.capacity = 4;
  w.Make();
  LogLines logs;
  // Hold the pump inside the callback so the queue fills up.
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> seen{0};
  w.mgr->SetEventCallback([&](const std::string&, const nlohmann::json&) {
    seen++;
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
  });
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  while (seen.load() == 0) std::this_thread::yield();  // the pump holds "session:start"
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(w.mgr->ExtendSession(kMacA, 1).ok());
  w.Ticks(3);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 600 + 600 - 3);
  EXPECT_EQ(w.mgr->DroppedEvents(), 9u);
  EXPECT_EQ(logs.Count("session_manager: event channel full, dropping event"), 9);
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  w.mgr->WaitForEvents();
  EXPECT_EQ(seen.load(), 5);
}

TEST(SessionEvents, PumpDeliversInOrderOutsideTheLockAndWithoutCallbackDiscards) {
  SessionWorld w;
  std::vector<std::string> got;
  w.mgr->SetEventCallback(nullptr);
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.mgr->WaitForEvents();
  // The callback may call back into the manager (it would deadlock if it
  // ran under the session lock).
  w.mgr->SetEventCallback([&](const std::string& e, const nlohmann::json&) {
    (void)w.mgr->GetAllActive();
    got.push_back(e);
  });
  ASSERT_TRUE(w.mgr->ExtendSession(kMacA, 1).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->ResumeSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());
  w.mgr->WaitForEvents();
  EXPECT_EQ(got, (std::vector<std::string>{"session:extend", "session:pause", "session:resume", "session:kick"}));
}

TEST(SessionEvents, EventsQueuedBeforeStopAreDeliveredAndNoneAfter) {
  SessionWorld w;
  LogLines logs;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::vector<std::string> got;
  w.mgr->SetEventCallback([&](const std::string& e, const nlohmann::json&) {
    std::unique_lock l(m);
    cv.wait(l, [&] { return release; });
    got.push_back(e);
  });
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->ExtendSession(kMacA, 1).ok());
  std::thread stopper([&] { w.mgr->Stop(); });
  // Stop has closed the queue and waits for the pump, which is still
  // delivering the first event.
  EXPECT_TRUE(WaitUntil([&] { return logs.Has("session_manager: stopped"); }));
  {
    std::lock_guard l(m);
    release = true;
  }
  cv.notify_all();
  stopper.join();
  ASSERT_TRUE(w.mgr->ExtendSession(kMacA, 1).ok());
  EXPECT_EQ(got, (std::vector<std::string>{"session:start", "session:extend"}));
}

TEST(SessionRelay, AdminAlwaysPortalWhenDataHasATextMac) {
  SessionWorld w;
  FakeBroadcaster hub;
  w.mgr->SetEventCallback(SessionEventRelay(hub));
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->MergeSessions(kMacA, kMacB).ok());
  w.mgr->WaitForEvents();
  EXPECT_EQ(hub.Events("admin"), (std::vector<std::string>{"session:start", "session:start", "session:merge"}));
  auto portal = hub.Feed("portal");
  ASSERT_EQ(portal.size(), 2u);
  EXPECT_EQ(portal[0].target, kMacA);
  EXPECT_EQ(portal[1].target, kMacB);
  EXPECT_EQ(portal[0].event, "session:start");
}

}  // namespace
}  // namespace qv::test
