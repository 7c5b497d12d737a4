// The one-second tick, expiry, data polling, the event queue and its pump,
// and main's relay to the hub.
#include <gtest/gtest.h>

#include <atomic>
#include <set>

#include "support/fake_broadcaster.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"
#include "support/refused_write.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

TEST(SessionTick, CountsDownRunningSessionsOnlyAndReportsEachTick) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 100, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 100, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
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
  EXPECT_EQ(
      ev[2].data,
      (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"remainingSecs", 97}, {"dataUsed", 0}, {"dataLimit", 0}}));
  EXPECT_EQ(w.sessions->TickCount(), 3);
}

TEST(SessionTick, RowIsWrittenEveryThirtySecondsAndTheEndWritesZero) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 31, "coin"));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.Ticks(1);  // 30 left: written
  Session row = w.Row(id);
  EXPECT_EQ(row.RemainingSecs, 30);
  EXPECT_EQ(row.ExpiresAt.Unix(), Time::Local(w.clock.Now() + seconds(30)).Unix());
  w.Ticks(1);  // 29 left: not written
  EXPECT_EQ(w.Row(id).RemainingSecs, 30);
  w.ClearEvents();
  w.Ticks(29);  // the 31st tick would leave 0: ends it
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  row = w.Row(id);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.RemainingSecs, 0);
  auto names = w.EventNames();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.back(), "session:expire");
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:tick"), 28);
}

// A loaded board runs the tick late and skips slots: the seconds that
// passed are charged all the same, so a session keeps to the wall clock
// (counting ticks gave minutes of free time under load), and a late tick
// that jumps over a multiple of 30 s still writes the row.
TEST(SessionTick, LateTicksChargeTheSecondsThatPassed) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 100, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 3, "coin"));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.Ticks(1);  // 99 and 2 left
  struct Step {
    std::chrono::milliseconds gap;  // since the previous tick
    int32_t left;
  };
  // 4.5 s late: 4 charged, the half second carried into the next tick.
  for (const Step& c : {Step{std::chrono::milliseconds(4500), 95}, Step{std::chrono::milliseconds(1500), 93},
                        Step{std::chrono::milliseconds(1000), 92}, Step{std::chrono::milliseconds(3000), 89}}) {
    w.clock.Advance(c.gap);
    w.sessions->Tick();
    w.sessions->WaitForTickWork();
    EXPECT_EQ(w.Live(kMacA).RemainingSecs, c.left) << "after a gap of " << c.gap.count() << " ms";
  }
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacB)) << "the short session ended on the late tick, at 0, not below";
  EXPECT_EQ(w.Row(id).RemainingSecs, 89) << "the last late tick jumped over 90: written";
  w.clock.Advance(seconds(2));
  w.sessions->Tick();  // 89 -> 87: not crossing 60
  w.sessions->WaitForTickWork();
  EXPECT_EQ(w.Row(id).RemainingSecs, 89);
  w.clock.Advance(seconds(40));
  w.sessions->Tick();  // 87 -> 47: crossed 60
  w.sessions->WaitForTickWork();
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 47);
  EXPECT_EQ(w.Row(id).RemainingSecs, 47) << "a late tick over a multiple of 30 s writes the row";
}

// Ticks that come early (or a clock that does not move) charge one second
// each, never none: the countdown never stalls on the clock.
TEST(SessionTick, TicksWithoutTimePassingStillChargeOneSecondEach) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 10, "coin"));
  for (int i = 0; i < 3; ++i) w.sessions->Tick();
  w.sessions->WaitForTickWork();
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 7);
}

TEST(SessionTick, ExpiryEventsCleanupAndTotals) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 1, "coin"));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.firewall.ClearCalls();
  w.ClearEvents();
  w.Ticks(1);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:expire");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"sessionId", id}}));
  EXPECT_EQ(w.firewall.Calls(),
            (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2", "FlushConntrack 10.0.0.2"}));
  EXPECT_FALSE(w.shaper.HasClient(kMacA));
  EXPECT_EQ(w.ClientRow(kMacA).TotalTimeSecs, 1);
}

// A session that runs out while its row cannot be written is cut off all
// the same, and its row's end is written once the disk takes it: neither the
// shutdown file nor the next start brings it back.
TEST(SessionTick, AnExpiryTheRowDidNotTakeIsStoredLaterAndNeverComesBack) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 2, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.Exec(test::RefuseWrites("refuse_end", "UPDATE OF is_active ON sessions", "NEW.is_active = 0"));
  w.Ticks(4);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.Row(id).IsActive);  // the disk has not taken the end yet
  ASSERT_OK(w.sessions->PersistSessions());
  EXPECT_EQ(ReadFile(w.PersistPath()).find(kMacA), std::string::npos);

  w.Exec("DROP TRIGGER refuse_end");
  w.Ticks(1);
  EXPECT_FALSE(w.Row(id).IsActive);
  EXPECT_EQ(w.Row(id).RemainingSecs, 0);
  EXPECT_EQ(w.ClientRow(kMacA).TotalTimeSecs, 2);

  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.sessions->RestoreSessions(), 0);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacB));
}

// Ends not yet stored when the program stops are written by the stop.
TEST(SessionTick, TheStopStoresAnExpiryTheRowDidNotTake) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 1, "coin"));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.Exec(test::RefuseWrites("refuse_end", "UPDATE OF is_active ON sessions", "NEW.is_active = 0"));
  w.Ticks(1);
  ASSERT_TRUE(w.Row(id).IsActive);
  w.Exec("DROP TRIGGER refuse_end");
  w.sessions->Stop();
  EXPECT_FALSE(w.Row(id).IsActive);
}

// The sessions one tick ends are all cut before any flush, and all flushed
// before any shaping goes: the last of many loses its access as soon as the
// first.
TEST(SessionTick, SessionsEndingTogetherAreCutFirstThenFlushedThenUnshaped) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 1, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 1, "coin"));
  w.firewall.ClearCalls();
  bool unshaped_before_last_flush = false;
  w.firewall.on_call = [&](const std::string& line) {
    if (line.rfind("FlushConntrack", 0) == 0 && !w.shaper.CallsOf("RemoveClientShaping").empty()) {
      unshaped_before_last_flush = true;
    }
  };
  w.Ticks(1);
  // In the table's order, whichever that is.
  const auto calls = w.firewall.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(
      (std::set<std::string>{calls[0], calls[1]}),
      (std::set<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2", "BlockClient AA:BB:CC:DD:EE:02 10.0.0.3"}));
  EXPECT_EQ((std::set<std::string>{calls[2], calls[3]}),
            (std::set<std::string>{"FlushConntrack 10.0.0.2", "FlushConntrack 10.0.0.3"}));
  EXPECT_FALSE(unshaped_before_last_flush);
  EXPECT_EQ(w.shaper.CallsOf("RemoveClientShaping").size(), 2u);
}

TEST(SessionTick, ZeroSecondSessionEndsOnTheNextTick) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 0, "coin"));
  w.Ticks(1);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_EQ(w.ClientRow(kMacA).TotalTimeSecs, 0);
}

TEST(SessionTick, DataIsPolledEveryFifthTickInOneListingAndJudgedOnTheNext) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin", {0, 0, 1000}));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacC, "10.0.0.4", 600, "coin"));
  w.firewall.SetUsage("10.0.0.2", 999);
  w.Ticks(4);
  EXPECT_TRUE(w.firewall.CallsOf("GetDataUsages").empty()) << "ticks 1-4 poll nothing";
  EXPECT_EQ(w.Live(kMacA).DataUsed, 0);
  w.Ticks(1);  // tick 5 asks for a poll of the two metered sessions
  EXPECT_EQ(w.firewall.CallsOf("GetDataUsages"), (std::vector<std::string>{"GetDataUsages 2"}));
  EXPECT_EQ(w.Live(kMacA).DataUsed, 999);
  w.firewall.SetUsage("10.0.0.2", 1000);
  w.ClearEvents();
  w.Ticks(5);  // tick 10 polls: the limit is reached...
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA)) << "...and judged by the next tick";
  w.Ticks(1);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacB));
  EXPECT_TRUE(w.firewall.CallsOf("GetDataUsage").empty()) << "never one listing per session";
  auto names = w.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:expire"), 1);
  Session row = w.Rows()[0];
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.DataUsedBytes, 1000);
  EXPECT_EQ(row.RemainingSecs, 589);
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_EQ(w.ClientRow(kMacA).TotalDataBytes, 1000);
}

TEST(SessionTick, FailedPollChangesNothingAndTheNextOneCatchesUp) {
  ServiceStack w;
  LogCapture logs;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  w.firewall.SetUsage("10.0.0.2", 1000);
  w.firewall.Fail("GetDataUsages", 1);
  w.Ticks(6);
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_EQ(w.Live(kMacA).DataUsed, 0);
  EXPECT_TRUE(logs.Has("session_manager: data usage poll failed"));
  w.Ticks(5);  // tick 10 polls, tick 11 judges
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
}

// The data poll runs on its own worker, outside the session lock: with the
// listing stuck, every tick still returns and counts its second, and the
// clean-up of a session a tick ends goes ahead.
TEST(SessionTick, NeverWaitsOnTheDataPoll) {
  Gate gate;  // holds the firewall inside the listing
  ServiceStack w;
  w.firewall.on_call = [&](const std::string& line) {
    if (line.rfind("GetDataUsages", 0) == 0) gate.Wait();
  };
  constexpr int kMetered = 100;
  for (int i = 0; i < kMetered; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:01:%02X", i);
    EXPECT_OK(w.sessions->StartSessionSecs(mac, "10.0.1." + std::to_string(i + 2), 600, "coin", {0, 0, 1 << 30}));
  }
  EXPECT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 1, "coin"));  // ends on tick 1
  auto ticks = [&](int n) {
    for (int i = 0; i < n; ++i) {
      w.clock.Advance(seconds(1));
      w.sessions->Tick();
    }
  };
  ticks(5);
  EXPECT_TRUE(gate.WaitForWaiters(1)) << "the poll of tick 5 waits at the gate, not the tick";
  ticks(10);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_EQ(w.Live("AA:00:00:00:01:00").RemainingSecs, 600 - 15);
  gate.Open();
  w.sessions->WaitForTickWork();
  // The poll of tick 5 ran; those of ticks 10 and 15 piled up behind it and ran once.
  EXPECT_EQ(w.firewall.CallsOf("GetDataUsages"), (std::vector<std::string>{"GetDataUsages 100", "GetDataUsages 100"}));
  EXPECT_TRUE(w.firewall.CallsOf("GetDataUsage").empty());
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  w.firewall.on_call = nullptr;
}

TEST(SessionTick, PausedDataSessionsAreNotPolled) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  w.firewall.SetUsage("10.0.0.2", 5000);
  w.Ticks(10);
  EXPECT_TRUE(w.firewall.CallsOf("GetDataUsages").empty());
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
}

TEST(SessionTick, TimeAndDataRunningOutTogetherEndOnce) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 5, "coin", {0, 0, 100}));
  w.firewall.SetUsage("10.0.0.2", 100);
  w.Ticks(5);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  auto names = w.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:expire"), 1);
  EXPECT_EQ(w.firewall.CallsOf("BlockClient").size(), 1u);
}

TEST(SessionTick, EverySixtiethTickStartsAReconciliationPass) {
  ServiceStack w;
  w.Ticks(59);
  w.sessions->WaitForReconciliation();
  EXPECT_TRUE(w.firewall.CallsOf("ListAllowedMACs").empty());
  w.Ticks(1);
  w.sessions->WaitForReconciliation();
  EXPECT_EQ(w.firewall.CallsOf("ListAllowedMACs").size(), 1u);
  w.Ticks(60);
  w.sessions->WaitForReconciliation();
  EXPECT_EQ(w.firewall.CallsOf("ListAllowedMACs").size(), 2u);
}

TEST(SessionEvents, FullQueueDropsAndWarnsAtMostOnceAMinuteWithTheCount) {
  Gate gate;  // holds the pump inside the callback so the queue fills up
  std::atomic<int> seen{0};
  StackOptions small;
  small.event_queue_capacity = 4;
  ServiceStack w(small);
  LogCapture logs;
  w.sessions->SetEventCallback([&](const std::string&, const nlohmann::json&) {
    seen++;
    gate.Wait();
  });
  EXPECT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  EXPECT_TRUE(gate.WaitForWaiters(1));  // the pump holds "session:start"
  for (int i = 0; i < 10; ++i) EXPECT_OK(w.sessions->ExtendSession(kMacA, 1));
  w.Ticks(3);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 600 + 600 - 3);
  EXPECT_EQ(w.sessions->DroppedEvents(), 9u);
  const std::string warning = "session_manager: event channel full, dropping event";
  EXPECT_EQ(logs.Count(warning), 1u) << "one line for the first drop of the minute";
  EXPECT_EQ(logs.Count("dropped=1"), 1u);

  // A minute later the next drop reports every drop since the last line.
  w.clock.Advance(std::chrono::seconds(60));
  EXPECT_OK(w.sessions->ExtendSession(kMacA, 1));
  EXPECT_EQ(logs.Count(warning), 2u);
  EXPECT_EQ(logs.Count("dropped=9"), 1u);
  gate.Open();
  w.sessions->WaitForEvents();
  EXPECT_EQ(seen.load(), 5);
}

// The queue absorbs a slow listener; it does not cap the table. A tick's
// events travel as one entry, so every session's tick arrives while the
// listener keeps up, however many sessions run.
TEST(SessionEvents, TicksOfMoreSessionsThanTheQueueHoldsAreDeliveredWhole) {
  ServiceStack w;
  LogCapture logs;
  constexpr int kSessions = 300;
  for (int i = 0; i < kSessions; ++i) {
    char mac[32];
    std::snprintf(mac, sizeof mac, "AA:00:00:00:%02X:%02X", i / 256, i % 256);
    w.PutSessionRow(mac, "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250), 600, false);
  }
  ASSERT_OK(w.sessions->Start());
  w.ClearEvents();
  w.Ticks(3);
  auto events = w.Events();
  ASSERT_EQ(events.size(), 3u * kSessions);
  std::set<std::string> macs;
  for (const auto& e : events) {
    EXPECT_EQ(e.name, "session:tick");
    macs.insert(e.data["mac"].get<std::string>());
  }
  EXPECT_EQ(macs.size(), static_cast<size_t>(kSessions));
  EXPECT_EQ(w.sessions->DroppedEvents(), 0u);
  EXPECT_FALSE(logs.Has("event channel full"));
}

TEST(SessionEvents, PumpDeliversInOrderOutsideTheLockAndWithoutCallbackDiscards) {
  ServiceStack w;
  std::vector<std::string> got;
  w.sessions->SetEventCallback(nullptr);
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.sessions->WaitForEvents();
  // The callback may call back into the manager (it would deadlock if it
  // ran under the session lock).
  w.sessions->SetEventCallback([&](const std::string& e, const nlohmann::json&) {
    (void)w.sessions->GetAllActive();
    got.push_back(e);
  });
  ASSERT_OK(w.sessions->ExtendSession(kMacA, 1));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  ASSERT_OK(w.sessions->ResumeSession(kMacA));
  ASSERT_OK(w.sessions->KickSession(kMacA));
  w.sessions->WaitForEvents();
  EXPECT_EQ(got, (std::vector<std::string>{"session:extend", "session:pause", "session:resume", "session:kick"}));
}

TEST(SessionEvents, EventsQueuedBeforeStopAreDeliveredAndNoneAfter) {
  Gate gate;  // holds the pump inside the first event
  ServiceStack w;
  LogCapture logs;
  std::mutex m;
  std::vector<std::string> got;
  w.sessions->SetEventCallback([&](const std::string& e, const nlohmann::json&) {
    gate.Wait();
    std::lock_guard l(m);
    got.push_back(e);
  });
  EXPECT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  EXPECT_OK(w.sessions->ExtendSession(kMacA, 1));
  std::thread stopper([&] { w.sessions->Stop(); });
  // Stop has closed the queue and waits for the pump, which is still
  // delivering the first event.
  EXPECT_TRUE(logs.WaitFor("session_manager: stopped"));
  gate.Open();
  stopper.join();
  ASSERT_OK(w.sessions->ExtendSession(kMacA, 1));
  EXPECT_EQ(got, (std::vector<std::string>{"session:start", "session:extend"}));
}

TEST(SessionRelay, AdminAlwaysPortalToTheSessionsPair) {
  ServiceStack w;
  FakeBroadcaster hub;
  w.sessions->SetEventCallback(SessionEventRelay(hub));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  ASSERT_OK(w.sessions->MergeSessions(kMacA, kMacB));
  w.sessions->WaitForEvents();
  EXPECT_EQ(hub.Events("admin"), (std::vector<std::string>{"session:start", "session:start", "session:merge"}));
  auto portal = hub.Feed("portal");
  ASSERT_EQ(portal.size(), 2u);
  EXPECT_EQ(portal[0].target, kMacA);
  EXPECT_EQ(portal[1].target, kMacB);
  EXPECT_EQ(portal[0].event, "session:start");
  // Each to its session's pair, never to the whole MAC.
  EXPECT_EQ(portal[0].ip, "10.0.0.2");
  EXPECT_EQ(portal[1].ip, "10.0.0.3");
  EXPECT_FALSE(portal[0].every_address || portal[1].every_address);
  // An event that names no address reaches the admin feed only.
  hub.Clear();
  SessionEventRelay(hub)("session:kick", {{"mac", kMacA}, {"sessionId", 1}});
  EXPECT_EQ(hub.Events("admin"), (std::vector<std::string>{"session:kick"}));
  EXPECT_TRUE(hub.Feed("portal").empty());
}

}  // namespace
}  // namespace qv::test
