// The boot reload, the shutdown file, the stop, and power loss (a manager
// abandoned without Stop, reloaded from the same database).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

TEST(SessionBootReload, RunningPausedAndStaleRows) {
  ServiceStack w;
  const uint64_t running = w.PutSessionRow(kMacA, "10.0.0.2", 120, false, 0, 0, 512, 2048);
  const uint64_t paused = w.PutSessionRow(kMacB, "10.0.0.3", 300, true, 10000, 4000);
  const uint64_t stale = w.PutSessionRow(kMacC, "10.0.0.4", 0, false);
  w.clock.Advance(seconds(86400));  // the machine was off for a day
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());

  ActiveSession a = w.Live(kMacA);
  EXPECT_EQ(a.SessionID, running);
  EXPECT_EQ(a.ExpiresAt, w.clock.Now() + seconds(120));
  EXPECT_EQ(a.SpeedUp, 512);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_EQ(w.shaper.Shaped()[Lc(kMacA)].down_kbps, 2048);

  ActiveSession b = w.Live(kMacB);
  EXPECT_EQ(b.SessionID, paused);
  EXPECT_TRUE(b.PausedAt);
  EXPECT_EQ(b.DataUsed, 4000);
  EXPECT_EQ(b.DataUsedBaseline, 4000);
  EXPECT_FALSE(w.firewall.MACAllowed(kMacB));
  EXPECT_FALSE(w.shaper.HasClient(kMacB));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.3"));

  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacC));
  EXPECT_FALSE(w.Row(stale).IsActive);
  EXPECT_EQ(w.firewall.CallsOf("BlockClient"), (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:03 10.0.0.4"}));
  EXPECT_EQ(w.shaper.CallsOf("RemoveClientShaping"),
            (std::vector<std::string>{"RemoveClientShaping AA:BB:CC:DD:EE:03"}));
  EXPECT_EQ(w.ClientRow(kMacC).TotalTimeSecs, 0);
  EXPECT_TRUE(w.Events().empty()) << "the boot reload queues no events";

  // After a resume, the next poll adds new traffic to the stored bytes.
  ASSERT_OK(w.sessions->ResumeSession(kMacB));
  w.firewall.SetUsage("10.0.0.3", 100);
  w.Ticks(5);
  EXPECT_EQ(w.Live(kMacB).DataUsed, 4100);
}

TEST(SessionBootReload, AppliesFirewallAndShapingInBatchesAndFallsBackOneByOne) {
  ServiceStack w;
  // Two metered, one of them paused: their counters go into the same
  // transaction as the allowed clients.
  for (int i = 0; i < 5; ++i) {
    w.PutSessionRow("AA:00:00:00:00:0" + std::to_string(i), "10.0.1." + std::to_string(i), 600, i == 4,
                    i >= 3 ? 1000 : 0);
  }
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"AllowClientsWithCounters 4 2"}));
  EXPECT_EQ(w.shaper.Calls(), (std::vector<std::string>{"AddClientShapings 4"}));
  EXPECT_EQ(w.firewall.AllowedMACs().size(), 4u);
  EXPECT_TRUE(w.firewall.HasCounter("10.0.1.3"));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.1.4"));

  ServiceStack v;
  LogCapture logs;
  for (int i = 0; i < 3; ++i) {
    v.PutSessionRow("AA:00:00:00:00:0" + std::to_string(i), "10.0.1." + std::to_string(i), 600, i == 2,
                    i == 2 ? 1000 : 0);
  }
  v.RestartSessions();
  v.firewall.Fail("AllowClient", 2, "AA:00:00:00:00:01");  // the batch and the single retry fail
  v.shaper.Fail("AddClientShaping", 2, "AA:00:00:00:00:00");
  ASSERT_OK(v.sessions->Start());
  // The failed batches are logged with their cause; their clients are done
  // one by one on the boot worker.
  EXPECT_TRUE(logs.Has("session_manager: firewall batch failed, allowing one by one"));
  EXPECT_TRUE(logs.Has("session_manager: shaping batch failed, shaping one by one"));
  EXPECT_TRUE(logs.Has("AllowClientsWithCounters: injected failure"));
  v.sessions->WaitForTickWork();
  EXPECT_TRUE(v.firewall.HasCounter("10.0.1.2")) << "added one by one after the batch failed";
  EXPECT_EQ(v.sessions->GetAllActive().size(), 3u) << "a failing client is still loaded";
  EXPECT_EQ(v.firewall.AllowedMACs(), (std::set<std::string>{"aa:00:00:00:00:00"}));
  EXPECT_EQ(logs.Count("session_manager: failed to re-allow client"), 1u);
  EXPECT_TRUE(logs.Has("mac=AA:00:00:00:00:01"));
  EXPECT_EQ(logs.Count("session_manager: failed to re-add shaping"), 1u);
  EXPECT_EQ(v.shaper.Shaped().size(), 1u);
}

// A batch cut after some of its parts: the clients it shaped are left as
// they are, and only the others are shaped one by one.
TEST(SessionBootReload, ABatchCutPartWayShapesOnlyTheRestOneByOne) {
  ServiceStack w;
  for (int i = 0; i < 6; ++i)
    w.PutSessionRow("AA:00:00:00:00:0" + std::to_string(i), "10.0.1." + std::to_string(i), 600, false);
  w.RestartSessions();
  w.shaper.Fail("AddClientShapingsPartly");
  ASSERT_OK(w.sessions->Start());
  w.sessions->WaitForTickWork();
  EXPECT_EQ(w.shaper.Shaped().size(), 6u);
  EXPECT_EQ(w.shaper.CallsOf("AddClientShaping").size(), 3u) << "a client the batch shaped was shaped again";
}

TEST(SessionBootReload, SupersededDuplicateRowIsClosed) {
  ServiceStack w;
  const uint64_t older = w.PutSessionRow(kMacA, "10.0.0.2", 100, false);
  const uint64_t newer = w.PutSessionRow(kMacA, "10.0.0.2", 500, false);
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.Live(kMacA).SessionID, newer);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 500);
  EXPECT_FALSE(w.Row(older).IsActive);
  EXPECT_TRUE(w.Row(newer).IsActive);
  EXPECT_EQ(w.ActiveRows().size(), 1u);
}

TEST(SessionBootReload, ExhaustedDataRowEndsOnItsFirstPoll) {
  ServiceStack w;
  w.PutSessionRow(kMacA, "10.0.0.2", 600, false, 1000, 1000);
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  w.Ticks(5);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
}

TEST(SessionStop, SavesClocksAndLeavesRowsActive) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 100, "coin", {0, 0, 1000}));
  w.firewall.SetUsage("10.0.0.2", 77);
  w.Ticks(7);
  const uint32_t id = w.Live(kMacA).SessionID;
  w.sessions->Stop();
  w.sessions->Stop();  // once only
  Session row = w.Row(id);
  EXPECT_TRUE(row.IsActive);
  EXPECT_EQ(row.RemainingSecs, 93);
  EXPECT_EQ(row.DataUsedBytes, 77);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA)) << "firewall state is left for main to tear down";
}

TEST(SessionPowerLoss, AbandonedManagerLosesAtMostTheTimeSinceTheLastRowWrite) {
  // SIGKILL equivalent: the manager never stops; the next one reloads from
  // the rows as of the last 30-second write. SIGTERM equivalent: Stop first.
  for (bool clean : {false, true}) {
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 1000, "coin"));
    ASSERT_OK(w.sessions->PauseSession(kMacB));
    w.Ticks(45);  // A: 555 left; last write at 570
    if (clean) w.sessions->Stop();
    // A second manager on the same database file, as after a restart.
    auto db2 = Database::Open((w.dir.path() / "quelvano.db").string());
    ASSERT_OK(db2);
    FakeFirewall fw;
    FakeShaper sh;
    SessionManager next(**db2, fw, sh, w.clock, w.SessionOptions());
    ASSERT_OK(next.Start());
    auto a = next.GetActiveByMAC(kMacA);
    ASSERT_TRUE(a);
    if (clean) {
      EXPECT_EQ(a->RemainingSecs, 555);
    } else {
      EXPECT_EQ(a->RemainingSecs, 570);
      EXPECT_LE(a->RemainingSecs - 555, 30);
    }
    auto b = next.GetActiveByMAC(kMacB);
    ASSERT_TRUE(b);
    EXPECT_TRUE(b->PausedAt);
    EXPECT_EQ(b->RemainingSecs, 1000);
    EXPECT_TRUE(fw.MACAllowed(kMacA));
    EXPECT_FALSE(fw.MACAllowed(kMacB));
    next.Stop();
  }
}

// A cut (the manager dropped without Stop) at any point of a running
// session: the next manager on the same database gives back what was paid
// minus what had run, never less, and never more by over one row interval.
TEST(SessionPowerLoss, ACutAtAnyPointGivesBackThePaidTimeWithinOneRowInterval) {
  struct Case {
    const char* name;
    int32_t paid;
    std::vector<int> ticks;  // seconds the clock moves before each tick
    int32_t added = 0;       // bought again after the first half of the ticks
  };
  auto every_second = [](int n) { return std::vector<int>(n, 1); };
  const Case cases[] = {
      {"at once", 600, {}},
      {"after 1 s", 600, every_second(1)},
      {"after 29 s", 600, every_second(29)},
      {"after 30 s", 600, every_second(30)},
      {"after 31 s", 600, every_second(31)},
      {"after 59 s", 600, every_second(59)},
      {"after 61 s", 600, every_second(61)},
      {"after 299 s", 600, every_second(299)},
      {"odd paid time", 100, every_second(25)},
      {"five seconds left", 40, every_second(35)},
      {"one late tick of 45 s", 600, {45}},
      {"late ticks across two intervals", 600, {20, 20, 25, 2}},
      {"a late tick past the end", 100, {20, 90}},
      {"bought again mid-way", 100, every_second(70), 600},
      {"bought again just before a write", 600, every_second(58), 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    w.sessions->Tick();  // the ticker runs before the customer pays
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", c.paid, "coin"));
    int32_t ran = 0;
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      if (c.added > 0 && i == c.ticks.size() / 2) {
        ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", c.added, "coin"));
      }
      w.clock.Advance(seconds(c.ticks[i]));
      w.sessions->Tick();
      w.sessions->WaitForTickWork();
      ran += c.ticks[i];
    }
    const int32_t owed = std::max(c.paid + c.added - ran, 0);
    // The cut manager is left as it is; a second one opens the same file.
    auto db2 = Database::Open(w.DatabasePath());
    ASSERT_OK(db2);
    FakeFirewall fw;
    FakeShaper sh;
    SessionManager next(**db2, fw, sh, w.clock, w.SessionOptions());
    ASSERT_OK(next.Start());
    const auto live = next.GetActiveByMAC(kMacA);
    const int32_t back = live ? live->RemainingSecs : 0;
    EXPECT_GE(back, owed);
    EXPECT_LE(back, owed + 30);
    EXPECT_EQ(fw.MACAllowed(kMacA), back > 0);
    next.Stop();
  }
}

// ---- the shutdown file -------------------------------------------------------------

nlohmann::json ReadJSON(const std::string& path) { return nlohmann::json::parse(ReadFile(path)); }

TEST(SessionShutdownFile, RoundTripRestoresSessionsWhoseRowsWereLost) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 300, "coin", {0, 0, 10000}));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacC, "10.0.0.4", 200, "coin"));
  w.firewall.SetUsage("10.0.0.3", 2500);
  w.Ticks(5);
  ASSERT_OK(w.sessions->PauseSession(kMacC));
  ASSERT_OK(w.sessions->PersistSessions());

  const std::string path = w.PersistPath();
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  const std::string text = ReadFile(path);
  EXPECT_NE(text.find("\n  {\n    \""), std::string::npos) << "two-space indentation";
  auto doc = ReadJSON(path);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 3u);
  std::map<std::string, nlohmann::json> byMac;
  for (auto& e : doc) {
    EXPECT_EQ(e["savedAt"], Time::Local(w.clock.Now()).Rfc3339()) << e;
    e.erase("savedAt");
    byMac[e["mac"]] = e;
  }
  EXPECT_EQ(byMac[kMacB], (nlohmann::json{{"mac", kMacB},
                                          {"ip", "10.0.0.3"},
                                          {"remainingSecs", 295},
                                          {"dataRemainingBytes", 7500},
                                          {"rateId", 0},
                                          {"paused", false}}));
  EXPECT_EQ(byMac[kMacC]["paused"], true);
  EXPECT_EQ(byMac[kMacA]["dataRemainingBytes"], 0);

  // The rows are lost (a fresh database); the file brings the sessions back.
  ServiceStack next;
  std::filesystem::create_directories(std::filesystem::path(next.PersistPath()).parent_path());
  std::filesystem::copy_file(path, next.PersistPath());
  next.RestartSessions();
  ASSERT_OK(next.sessions->Start());
  EXPECT_EQ(next.sessions->RestoreSessions(), 3);
  EXPECT_FALSE(std::filesystem::exists(next.PersistPath()));
  ActiveSession b = next.Live(kMacB);
  EXPECT_EQ(b.RemainingSecs, 295);
  EXPECT_EQ(b.DataLimit, 7500);
  EXPECT_EQ(next.Row(b.SessionID).Type, "brownout_restore");
  EXPECT_TRUE(next.Live(kMacC).PausedAt);
  EXPECT_FALSE(next.firewall.MACAllowed(kMacC));
  EXPECT_EQ(next.Live(kMacA).DataLimit, 0);
  auto names = next.EventNames();
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:start"), 3);
  EXPECT_EQ(std::count(names.begin(), names.end(), "session:pause"), 1);
}

// Once the shutdown file is being written no session changes: each change
// is refused with the stop's answer and leaves the table, the rows and the
// firewall as the file holds them; the tick still counts down.
TEST(SessionShutdownFile, EverySessionChangeIsRefusedOnceTheFileIsWritten) {
  const std::string kNew = "AA:BB:CC:DD:EE:04";
  struct Case {
    const char* name;
    std::function<Status(SessionManager&)> change;
  };
  const std::vector<Case> cases = {
      {"new session", [&](SessionManager& m) { return m.StartSessionSecs(kNew, "10.0.0.5", 600, "voucher"); }},
      {"purchase on a live session",
       [](SessionManager& m) { return m.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"); }},
      {"extend", [](SessionManager& m) { return m.ExtendSession(kMacA, 10); }},
      {"pause", [](SessionManager& m) { return m.PauseSession(kMacA); }},
      {"resume", [](SessionManager& m) { return m.ResumeSession(kMacC); }},
      {"kick", [](SessionManager& m) { return m.KickSession(kMacA); }},
      {"merge", [](SessionManager& m) { return m.MergeSessions(kMacA, kMacB); }},
      {"to-voucher", [](SessionManager& m) { return m.SessionToVoucher(kMacA).status(); }},
      {"transfer", [&](SessionManager& m) { return m.AutoTransferSession(kMacA, kNew, "10.0.0.5"); }},
      {"new address", [](SessionManager& m) { return m.AutoTransferSession(kMacA, kMacA, "10.0.0.9"); }},
  };
  auto rows_text = [](ServiceStack& w) {
    std::string out;
    for (const Session& r : w.Rows())
      out += r.MAC + " " + r.IPAddress + " " + std::to_string(r.RemainingSecs) + " " + std::to_string(r.IsActive) +
             std::to_string(r.IsPaused) + " " + r.ExpiresAt.StoredText() + "\n";
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 300, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacC, "10.0.0.4", 200, "coin"));
    ASSERT_OK(w.sessions->PauseSession(kMacC));
    ASSERT_OK(w.sessions->PersistSessions());
    const std::string rows = rows_text(w);
    const size_t firewall_calls = w.firewall.Calls().size();

    Status s = c.change(*w.sessions);
    EXPECT_TRUE(s.Is(kShuttingDown)) << s.message();
    EXPECT_EQ(s.message(), "shutting down, try again");
    EXPECT_EQ(rows_text(w), rows);
    EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM vouchers"), "0");
    EXPECT_EQ(w.sessions->GetAllActive().size(), 3u);
    EXPECT_FALSE(w.sessions->GetActiveByMAC(kNew));
    EXPECT_EQ(w.firewall.Calls().size(), firewall_calls) << "a refused change runs no command";
    EXPECT_FALSE(w.Live(kMacA).PausedAt);
    EXPECT_TRUE(w.Live(kMacC).PausedAt);

    w.Ticks(1);
    EXPECT_EQ(w.Live(kMacA).RemainingSecs, 599);
  }
}

// The boot takes from the file only the sessions with no row ended after
// it: one that ended after the file was written (here run out on the tick)
// does not come back, whatever the file holds. A file of an older version
// (no "savedAt") is judged by its modification time.
TEST(SessionShutdownFile, ASessionEndedAfterTheFileIsNotBroughtBack) {
  {
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 3, "coin"));
    ASSERT_OK(w.sessions->PersistSessions());
    w.Ticks(4);  // B runs out after the file
    ASSERT_FALSE(w.sessions->GetActiveByMAC(kMacB));
    w.sessions->Stop();
    // A's rows are lost (only the file brings A back); B's ended row stays.
    w.Exec("DELETE FROM sessions WHERE mac = ?", {kMacA});
    w.RestartSessions();
    ASSERT_OK(w.sessions->Start());
    EXPECT_EQ(w.sessions->RestoreSessions(), 1);
    EXPECT_EQ(w.Live(kMacA).RemainingSecs, 600);
    EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacB)) << "ended after the file, brought back";
  }
  struct OldFile {
    int mtime_after_end_secs;  // the file's time against the row's end
    bool restored;
  };
  for (const OldFile c : {OldFile{-10, false}, OldFile{10, true}}) {
    SCOPED_TRACE(c.mtime_after_end_secs);
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
    ASSERT_OK(w.sessions->KickSession(kMacB));  // its row ends at the clock's now
    std::filesystem::create_directories(std::filesystem::path(w.PersistPath()).parent_path());
    std::ofstream(w.PersistPath()) << R"([{"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.3","remainingSecs":600}])";
    const auto mtime = w.clock.Now() + seconds(c.mtime_after_end_secs);
    const auto since_epoch = std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count();
    const timespec at{static_cast<time_t>(since_epoch / 1000000000), static_cast<long>(since_epoch % 1000000000)};
    const timespec times[2] = {at, at};
    ASSERT_EQ(::utimensat(AT_FDCWD, w.PersistPath().c_str(), times, 0), 0);
    w.RestartSessions();
    ASSERT_OK(w.sessions->Start());
    EXPECT_EQ(w.sessions->RestoreSessions(), c.restored ? 1 : 0);
    EXPECT_EQ(w.sessions->GetActiveByMAC(kMacB).has_value(), c.restored);
  }
}

TEST(SessionShutdownFile, SessionsWithActiveRowsAreSkippedAndTheFileDeleted) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->PersistSessions());
  w.sessions->Stop();
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.sessions->RestoreSessions(), 0);
  EXPECT_FALSE(std::filesystem::exists(w.PersistPath()));
  EXPECT_EQ(w.Rows().size(), 1u);
}

TEST(SessionShutdownFile, NothingToPersistLeavesNoFile) {
  ServiceStack w;
  LogCapture logs;
  ASSERT_OK(w.sessions->PersistSessions());
  EXPECT_FALSE(std::filesystem::exists(w.PersistPath()));
  EXPECT_TRUE(logs.Has("[BROWNOUT] No active sessions to persist"));
}

TEST(SessionShutdownFile, ExhaustedDataSessionIsLeftOut) {
  // Reloaded at boot with its allowance used up, before the poll that ends it.
  ServiceStack w;
  w.PutSessionRow(kMacA, "10.0.0.2", 600, false, 1000, 1000);
  w.PutSessionRow(kMacB, "10.0.0.3", 600, false, 1000, 999);
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  ASSERT_EQ(w.sessions->GetAllActive().size(), 2u);
  ASSERT_OK(w.sessions->PersistSessions());
  auto doc = ReadJSON(w.PersistPath());
  ASSERT_EQ(doc.size(), 1u);
  EXPECT_EQ(doc[0]["mac"], kMacB);
  EXPECT_EQ(doc[0]["dataRemainingBytes"], 1);

  // Only exhausted sessions: nothing to write, no file.
  ServiceStack v;
  v.PutSessionRow(kMacA, "10.0.0.2", 600, false, 1000, 1200);
  v.RestartSessions();
  ASSERT_OK(v.sessions->Start());
  ASSERT_OK(v.sessions->PersistSessions());
  EXPECT_FALSE(std::filesystem::exists(v.PersistPath()));
}

TEST(SessionShutdownFile, BadFormsAreLoggedDeletedAndRestoreNothing) {
  struct Case {
    std::string content;
    std::string log;
  };
  const std::vector<Case> cases = {
      {"{\"mac\": \"AA:BB:CC:DD:EE:01\"}", "[BROWNOUT] Failed to parse persisted sessions"},
      {"not json", "[BROWNOUT] Failed to parse persisted sessions"},
      {"[{\"mac\": \"AA:BB:CC:DD:EE:01\", \"remainingSecs\": 1.5}]", "[BROWNOUT] Failed to parse persisted sessions"},
      {"[{\"mac\": \"AA:BB:CC:DD:EE:01\", \"remainingSecs\": \"60\"}]",
       "[BROWNOUT] Failed to parse persisted sessions"},
      {"[{\"mac\": \"AA:BB:CC:DD:EE:01\", \"remainingSecs\": 99999999999}]",
       "[BROWNOUT] Failed to parse persisted sessions"},
      {"[]", "[BROWNOUT] Persisted sessions file was empty"},
      {"[{\"mac\": \"AA:BB:CC:DD:EE:01\", \"ip\": \"10.0.0.2\", \"remainingSecs\": 0}]",
       "[BROWNOUT] Restored 0 sessions from previous shutdown"},
  };
  for (const auto& c : cases) {
    ServiceStack w;
    LogCapture logs;
    std::filesystem::create_directories(std::filesystem::path(w.PersistPath()).parent_path());
    std::ofstream(w.PersistPath()) << c.content;
    EXPECT_EQ(w.sessions->RestoreSessions(), 0) << c.content;
    EXPECT_TRUE(logs.Has(c.log)) << c.content;
    EXPECT_FALSE(std::filesystem::exists(w.PersistPath())) << c.content;
    EXPECT_TRUE(w.sessions->GetAllActive().empty());
  }
}

TEST(SessionShutdownFile, MissingFileIsACleanBootAndAFailedStartIsSkipped) {
  ServiceStack w;
  EXPECT_EQ(w.sessions->RestoreSessions(), 0);
  LogCapture logs;
  std::filesystem::create_directories(std::filesystem::path(w.PersistPath()).parent_path());
  std::ofstream(w.PersistPath()) << R"([{"mac":"AA:BB:CC:DD:EE:01","ip":"10.0.0.2","remainingSecs":60,"paused":true},
                                        {"mac":"AA:BB:CC:DD:EE:02","ip":"10.0.0.3","remainingSecs":60}])";
  w.firewall.Fail("AllowClient", 1, kMacA);
  EXPECT_EQ(w.sessions->RestoreSessions(), 1);
  EXPECT_TRUE(logs.Has("[BROWNOUT] Failed to restore paused session"));
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacB));
}

TEST(SessionShutdownFile, WriteFailuresReturnTheirErrorAndKeepTheOldFile) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->PersistSessions());
  const std::string before = ReadFile(w.PersistPath());
  // The ".tmp" path is taken by a directory: the write fails, the old file stays.
  std::filesystem::create_directories(w.PersistPath() + ".tmp/x");
  w.Ticks(2);
  Status s = w.sessions->PersistSessions();
  EXPECT_EQ(s.message().rfind("write persisted sessions: ", 0), 0u) << s.message();
  EXPECT_EQ(ReadFile(w.PersistPath()), before);

  // The directory cannot be created: a file stands where it should be.
  ServiceStack v;
  v.RestartSessions();
  std::ofstream((v.dir.path() / "data").string()) << "x";
  ASSERT_OK(v.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  s = v.sessions->PersistSessions();
  EXPECT_EQ(s.message().rfind("create persist directory: ", 0), 0u) << s.message();
}

}  // namespace
}  // namespace qv::test
