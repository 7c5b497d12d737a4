// Starting, extending, pausing, resuming, kicking and ending sessions, over a
// real database and recording firewall/shaping fakes.
#include <gtest/gtest.h>

#include "vending/session_fixture.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

TEST(SessionStart, NewSessionWritesRowClientFirewallShapingCounterAndEvent) {
  SessionWorld w;
  const SysTime t0 = w.clock.Now();
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 61, "voucher", 512, 2048, 1048576).ok());

  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_EQ(s.RemainingSecs, 61);
  EXPECT_EQ(s.ExpiresAt, t0 + seconds(61));
  EXPECT_FALSE(s.PausedAt);
  EXPECT_EQ(s.DataLimit, 1048576);

  Session row = w.Row(s.SessionID);
  EXPECT_TRUE(row.IsActive);
  EXPECT_FALSE(row.IsPaused);
  EXPECT_EQ(row.Type, "voucher");
  EXPECT_EQ(row.RemainingSecs, 61);
  EXPECT_EQ(row.SpeedUpKbps, 512);
  EXPECT_EQ(row.SpeedDownKbps, 2048);
  EXPECT_EQ(row.DataLimitBytes, 1048576);
  EXPECT_EQ(row.ExpiresAt.Unix() - row.StartedAt.Unix(), 61);
  EXPECT_EQ(row.ClientID, w.ClientRow(kMacA).ID);
  EXPECT_EQ(w.ClientRow(kMacA).IPAddress, "10.0.0.2");

  EXPECT_EQ(w.fw.Calls(), (std::vector<std::string>{"AllowClient AA:BB:CC:DD:EE:01 10.0.0.2",
                                                      "AddDataCounter 10.0.0.2"}));
  EXPECT_EQ(w.sh.Calls(), (std::vector<std::string>{"AddClientShaping AA:BB:CC:DD:EE:01 10.0.0.2 512 2048"}));

  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:start");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA},
                                         {"ip", "10.0.0.2"},
                                         {"sessionId", s.SessionID},
                                         {"durationMins", 2},
                                         {"remainingSecs", 61},
                                         {"type", "voucher"}}));
}

TEST(SessionStart, DurationMinutesRoundUp) {
  for (auto [secs, mins] : std::vector<std::pair<int, int>>{{60, 1}, {61, 2}, {1, 1}, {0, 0}, {3600, 60}}) {
    SessionWorld w;
    ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", secs, "coin", 0, 0, 0).ok());
    auto ev = w.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data["durationMins"], mins) << secs;
  }
}

TEST(SessionStart, ExistingClientRowIsReusedWithNewIP) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.9", 60, "coin", 0, 0, 0).ok());
  auto clients = Find<Client>(w.db(), "mac = ?", {kMacA}).value_or({});
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].IPAddress, "10.0.0.9");
  EXPECT_EQ(w.Rows().size(), 2u);
}

TEST(SessionStart, PurchaseOnRunningSessionExtendsAndKeepsItsTerms) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "voucher", 512, 2048, 0).ok());
  const ActiveSession before = w.Live(kMacA);
  w.fw.ClearCalls();
  w.sh.ClearCalls();
  w.ClearEvents();

  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.77", 300, "coin", 0, 0, 5000).ok());
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.SessionID, before.SessionID);
  EXPECT_EQ(s.RemainingSecs, 900);
  EXPECT_EQ(s.ExpiresAt, before.ExpiresAt + seconds(300));
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_EQ(s.SpeedUp, 512);
  EXPECT_EQ(s.DataLimit, 0) << "an unlimited session stays unlimited";
  Session row = w.Row(s.SessionID);
  EXPECT_EQ(row.RemainingSecs, 900);
  EXPECT_EQ(row.Type, "voucher");
  EXPECT_EQ(row.ExpiresAt, Time::Local(s.ExpiresAt));
  EXPECT_EQ(w.Rows().size(), 1u);
  EXPECT_TRUE(w.fw.Calls().empty());
  EXPECT_TRUE(w.sh.Calls().empty());
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:extend");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"remainingSecs", 900}, {"addedSecs", 300}}));
}

TEST(SessionStart, PurchaseOnPausedSessionKeepsItPaused) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 0).ok());
  ActiveSession s = w.Live(kMacA);
  EXPECT_TRUE(s.PausedAt);
  EXPECT_EQ(s.RemainingSecs, 660);
  EXPECT_TRUE(w.Row(s.SessionID).IsPaused);
}

TEST(SessionStart, DataPurchaseOnLiveDataSessionRaisesItsLimit) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 86400, "coin", 0, 0, 100 * 1048576LL).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 86400, "coin", 0, 0, 50 * 1048576LL).ok());
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.DataLimit, 150 * 1048576LL);
  EXPECT_EQ(w.Row(s.SessionID).DataLimitBytes, 150 * 1048576LL);
}

TEST(SessionStart, FirewallFailureRollsBackEntryAndRowButKeepsClient) {
  SessionWorld w;
  w.fw.Fail("AllowClient");
  Status s = w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 1000);
  EXPECT_EQ(s.message(), "firewall allow: AllowClient: injected failure");
  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.Rows().empty());
  EXPECT_EQ(w.ClientRow(kMacA).MAC, kMacA);
  EXPECT_TRUE(w.sh.Calls().empty());
  EXPECT_FALSE(w.fw.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.Events().empty());
}

TEST(SessionStart, ShapingAndCounterFailuresAreLoggedNotReturned) {
  SessionWorld w;
  LogLines logs;
  w.sh.Fail("AddClientShaping");
  w.fw.Fail("AddDataCounter");
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 1000).ok());
  EXPECT_TRUE(w.mgr->GetActiveByMAC(kMacA));
  EXPECT_TRUE(logs.Has("session_manager: failed to add bandwidth shaping"));
  EXPECT_TRUE(logs.Has("session_manager: failed to add data counter"));
}

TEST(SessionStart, MACKeyIsExactText) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 0).ok());
  EXPECT_FALSE(w.mgr->GetActiveByMAC(Lc(kMacA)));
  EXPECT_EQ(w.mgr->ExtendSession(Lc(kMacA), 5).message(), "no active session for MAC " + Lc(kMacA));
}

TEST(SessionReaders, CopiesAreSnapshots) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.3", 60, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacB).ok());
  auto all = w.mgr->GetAllActive();
  EXPECT_EQ(all.size(), 2u);
  all[0].RemainingSecs = 99999;
  for (const auto& s : w.mgr->GetAllActive()) EXPECT_EQ(s.RemainingSecs, 60);
}

// ---- extend -------------------------------------------------------------------

TEST(SessionExtend, LimitsAndRefusalsChangeNothing) {
  struct Case {
    int32_t startSecs;
    int32_t minutes;
    std::string error;  // "" = accepted
  };
  const std::vector<Case> cases = {
      {600, 0, "extension duration must be positive"},
      {600, -5, "extension duration must be positive"},
      {600, 1441, "extension exceeds maximum of 1440 minutes"},
      {600, 1, ""},
      {600, 1440, ""},
      {259200 - 1440 * 60, 1440, ""},  // exactly 259200 s
      {259200 - 1440 * 60 + 1, 1440, "extension would exceed maximum session duration of 72 hours"},
      {259200, 1, "extension would exceed maximum session duration of 72 hours"},
  };
  for (const auto& c : cases) {
    SessionWorld w;
    ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", c.startSecs, "coin", 0, 0, 0).ok());
    const ActiveSession before = w.Live(kMacA);
    w.ClearEvents();
    Status s = w.mgr->ExtendSession(kMacA, c.minutes);
    ActiveSession after = w.Live(kMacA);
    if (c.error.empty()) {
      EXPECT_TRUE(s.ok()) << s.message();
      EXPECT_EQ(after.RemainingSecs, c.startSecs + c.minutes * 60);
      EXPECT_EQ(after.ExpiresAt, before.ExpiresAt + seconds(c.minutes * 60));
      EXPECT_EQ(w.Row(after.SessionID).RemainingSecs, after.RemainingSecs);
      auto ev = w.Events();
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].data["addedSecs"], c.minutes * 60);
    } else {
      EXPECT_EQ(s.message(), c.error) << c.minutes;
      EXPECT_EQ(after.RemainingSecs, before.RemainingSecs);
      EXPECT_EQ(after.ExpiresAt, before.ExpiresAt);
      EXPECT_EQ(w.Row(after.SessionID).RemainingSecs, c.startSecs);
      EXPECT_TRUE(w.Events().empty());
    }
  }
}

TEST(SessionExtend, NoSessionAndPausedSession) {
  SessionWorld w;
  EXPECT_EQ(w.mgr->ExtendSession(kMacA, 5).message(), "no active session for MAC " + kMacA);
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->ExtendSession(kMacA, 5).ok());
  EXPECT_TRUE(w.Live(kMacA).PausedAt);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 360);
}

// ---- pause / resume -------------------------------------------------------------

TEST(SessionPause, BlocksFlushesKeepsShapingAndCounter) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  w.Ticks(10);
  w.fw.ClearCalls();
  w.sh.ClearCalls();
  w.ClearEvents();
  const SysTime t = w.clock.Now();
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());

  ActiveSession s = w.Live(kMacA);
  ASSERT_TRUE(s.PausedAt);
  EXPECT_EQ(*s.PausedAt, t);
  Session row = w.Row(s.SessionID);
  EXPECT_TRUE(row.IsPaused);
  ASSERT_TRUE(row.PausedAt);
  EXPECT_EQ(row.PausedAt->Unix(), Time::Local(t).Unix());
  EXPECT_EQ(row.RemainingSecs, 590);
  EXPECT_EQ(w.fw.Calls(), (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2",
                                                      "FlushConntrack 10.0.0.2"}));
  EXPECT_TRUE(w.sh.HasClient(kMacA));
  EXPECT_TRUE(w.fw.HasCounter("10.0.0.2"));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:pause");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"remainingSecs", 590}}));

  EXPECT_EQ(w.mgr->PauseSession(kMacA).message(), "session for MAC " + kMacA + " is already paused");
  EXPECT_EQ(w.mgr->PauseSession(kMacB).message(), "no active session for MAC " + kMacB);
}

TEST(SessionPause, BlockRetriesThreeTimesFiveHundredMsApartThenGivesUp) {
  SessionWorld w;
  LogLines logs;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.fw.Fail("BlockClient", -1);
  w.fw.Fail("FlushConntrack", 2);
  EXPECT_TRUE(w.mgr->PauseSession(kMacA).ok());
  EXPECT_EQ(w.fw.CallsOf("BlockClient").size(), 3u);
  EXPECT_EQ(w.fw.CallsOf("FlushConntrack").size(), 3u);
  EXPECT_EQ(w.Sleeps(), (std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500))));
  EXPECT_EQ(logs.Count("session_manager: BlockClient on pause failed, retrying"), 3);
  EXPECT_TRUE(logs.Has("session_manager: failed to block client on pause after 3 attempts"));
  EXPECT_FALSE(logs.Has("failed to flush conntrack on pause"));
}

TEST(SessionPause, BlockIsSkippedWhenResumedDuringTheRetries) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.fw.Fail("BlockClient", 1);
  bool resumed = false;
  w.on_sleep = [&] {
    if (!resumed) resumed = w.mgr->ResumeSession(kMacA).ok();
  };
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  EXPECT_TRUE(resumed);
  EXPECT_EQ(w.fw.CallsOf("BlockClient").size(), 1u) << "no second block after the resume";
  EXPECT_TRUE(w.fw.CallsOf("FlushConntrack").empty());
  EXPECT_TRUE(w.fw.MACAllowed(kMacA));
}

TEST(SessionResume, SameIPRestoresAccessAndOnlyPauseColumnsChange) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 256, 1024, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  w.clock.Advance(seconds(3600));
  w.fw.ClearCalls();
  w.sh.ClearCalls();
  w.ClearEvents();
  ASSERT_TRUE(w.mgr->ResumeSession(kMacA, "10.0.0.2").ok());

  ActiveSession s = w.Live(kMacA);
  EXPECT_FALSE(s.PausedAt);
  EXPECT_EQ(s.ExpiresAt, w.clock.Now() + seconds(600));
  Session row = w.Row(s.SessionID);
  EXPECT_FALSE(row.IsPaused);
  EXPECT_FALSE(row.PausedAt);
  EXPECT_EQ(row.IPAddress, "10.0.0.2");
  EXPECT_EQ(row.ExpiresAt, Time::Local(s.ExpiresAt));
  EXPECT_EQ(w.fw.Calls(), (std::vector<std::string>{"AllowClient AA:BB:CC:DD:EE:01 10.0.0.2"}));
  EXPECT_EQ(w.sh.Calls(), (std::vector<std::string>{"AddClientShaping AA:BB:CC:DD:EE:01 10.0.0.2 256 1024"}));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:resume");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"remainingSecs", 600}}));
  EXPECT_EQ(w.mgr->ResumeSession(kMacA).message(), "session for MAC " + kMacA + " is not paused");
  EXPECT_EQ(w.mgr->ResumeSession(kMacB).message(), "no active session for MAC " + kMacB);
}

TEST(SessionResume, NewIPMovesTheDataCounterAndPollsContinueFromCountedBytes) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 10000).ok());
  w.fw.SetUsage("10.0.0.2", 3000);
  w.Ticks(5);
  ASSERT_EQ(w.Live(kMacA).DataUsed, 3000);
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->ResumeSession(kMacA, "10.0.0.50").ok());

  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.IP, "10.0.0.50");
  EXPECT_EQ(s.DataUsedBaseline, 3000);
  EXPECT_FALSE(w.fw.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.fw.HasCounter("10.0.0.50"));
  EXPECT_EQ(w.Row(s.SessionID).IPAddress, "10.0.0.50");
  EXPECT_EQ(w.ClientRow(kMacA).IPAddress, "10.0.0.50");

  w.fw.SetUsage("10.0.0.50", 500);
  w.Ticks(5);
  EXPECT_EQ(w.Live(kMacA).DataUsed, 3500);
}

TEST(SessionResume, FirewallFailureLeavesSessionPaused) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  const ActiveSession before = w.Live(kMacA);
  w.fw.Fail("AllowClient");
  EXPECT_EQ(w.mgr->ResumeSession(kMacA).message(), "firewall allow on resume: AllowClient: injected failure");
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.PausedAt, before.PausedAt);
  EXPECT_EQ(s.ExpiresAt, before.ExpiresAt);
  EXPECT_TRUE(w.Row(s.SessionID).IsPaused);
}

// ---- kick and the end of a session -----------------------------------------------

TEST(SessionKick, EndsWithTotalsCleanupAndKickEventOnly) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 10000).ok());
  const uint32_t id = w.Live(kMacA).SessionID;
  w.fw.SetUsage("10.0.0.2", 1234);
  w.Ticks(100);
  w.fw.ClearCalls();
  w.ClearEvents();
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());

  EXPECT_FALSE(w.mgr->GetActiveByMAC(kMacA));
  Session row = w.Row(id);
  EXPECT_FALSE(row.IsActive);
  EXPECT_EQ(row.RemainingSecs, 500);
  EXPECT_EQ(row.DataUsedBytes, 1234);
  Client c = w.ClientRow(kMacA);
  EXPECT_EQ(c.TotalTimeSecs, 100);
  EXPECT_EQ(c.TotalDataBytes, 1234);
  EXPECT_EQ(w.fw.Calls(), (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2",
                                                      "FlushConntrack 10.0.0.2",
                                                      "RemoveDataCounter 10.0.0.2"}));
  EXPECT_FALSE(w.sh.HasClient(kMacA));
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"session:kick"}));
  EXPECT_EQ(w.Events()[0].data, (nlohmann::json{{"mac", kMacA}, {"sessionId", id}}));
  EXPECT_EQ(w.mgr->KickSession(kMacA).message(), "no active session for MAC " + kMacA);
}

TEST(SessionKick, TotalsOfAPausedSessionIncludeThePausedSpanAndUnlimitedAddsNoBytes) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.Ticks(100);
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  w.clock.Advance(seconds(1000));
  ASSERT_TRUE(w.mgr->ResumeSession(kMacA).ok());
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());
  Client c = w.ClientRow(kMacA);
  // Row span: start .. resume + 500 = 1100 + 500 = 1600; minus 500 left.
  EXPECT_EQ(c.TotalTimeSecs, 1100);
  EXPECT_EQ(c.TotalDataBytes, 0);
}

TEST(SessionKick, CleanupBlockRetriesAndLogsWhenTheFirewallKeepsFailing) {
  SessionWorld w;
  LogLines logs;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.fw.Fail("BlockClient", -1);
  w.fw.Fail("FlushConntrack", -1);
  w.sh.Fail("RemoveClientShaping");
  EXPECT_TRUE(w.mgr->KickSession(kMacA).ok());
  EXPECT_EQ(w.fw.CallsOf("BlockClient").size(), 3u);
  EXPECT_EQ(w.fw.CallsOf("FlushConntrack").size(), 1u) << "flush once, failure ignored";
  EXPECT_EQ(w.Sleeps().size(), 2u);
  EXPECT_EQ(logs.Count("session_manager: BlockClient attempt failed, retrying"), 3);
  EXPECT_TRUE(logs.Has("session_manager: failed to block after 3 attempts — client may have free internet"));
  EXPECT_TRUE(logs.Has("session_manager: failed to remove shaping on expire"));
}

TEST(SessionKick, CleanupLeavesTheMACsNextSessionAlone) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  w.fw.Fail("BlockClient", 1);
  bool restarted = false;
  // While the clean-up waits to retry its block, the customer buys again.
  w.on_sleep = [&] {
    if (!restarted) restarted = w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 300, "coin", 0, 0, 1000).ok();
  };
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());
  ASSERT_TRUE(restarted);
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.RemainingSecs, 300);
  EXPECT_TRUE(w.fw.MACAllowed(kMacA));
  EXPECT_TRUE(w.fw.IPAllowed("10.0.0.2"));
  EXPECT_TRUE(w.sh.HasClient(kMacA));
  EXPECT_TRUE(w.fw.HasCounter("10.0.0.2"));
  EXPECT_EQ(w.fw.CallsOf("BlockClient").size(), 1u);
  EXPECT_TRUE(w.fw.CallsOf("RemoveDataCounter").empty());
  EXPECT_TRUE(w.sh.CallsOf("RemoveClientShaping").empty());
}

TEST(SessionKick, CleanupKeepsAnIPThatAnotherSessionNowUses) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  // DHCP gave the address to another device whose session started since.
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.2", 600, "coin", 0, 0, 1000).ok());
  ASSERT_TRUE(w.mgr->KickSession(kMacA).ok());
  EXPECT_FALSE(w.fw.MACAllowed(kMacA));
  EXPECT_TRUE(w.fw.IPAllowed("10.0.0.2"));
  EXPECT_TRUE(w.fw.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.fw.CallsOf("FlushConntrack").empty());
}

TEST(SessionAfterStop, OperationsChangeTableAndRowsButQueueNothing) {
  SessionWorld w;
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", 0, 0, 0).ok());
  w.mgr->Stop();
  const size_t before = w.Events().size();
  ASSERT_TRUE(w.mgr->PauseSession(kMacA).ok());
  EXPECT_TRUE(w.Live(kMacA).PausedAt);
  EXPECT_TRUE(w.Row(w.Live(kMacA).SessionID).IsPaused);
  ASSERT_TRUE(w.mgr->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin", 0, 0, 0).ok());
  w.Ticks(3);
  EXPECT_EQ(w.Events().size(), before);
}

}  // namespace
}  // namespace qv::test
