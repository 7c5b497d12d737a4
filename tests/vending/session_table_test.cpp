// Starting, extending, pausing, resuming, kicking and ending sessions, over a
// real database and recording firewall/shaping fakes.
#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "support/refused_write.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;

// A MAC's first purchase creates its client and session rows, allows the pair, adds a data counter
// and shaping, and emits a single start event. 61 seconds is chosen because it falls just past a
// whole minute, so the event's rounded-up minutes (2) differ from plain division (1).
TEST(SessionStart, NewSessionWritesRowClientFirewallShapingCounterAndEvent) {
  ServiceStack w;
  const SysTime t0 = w.clock.Now();
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 61, "voucher", {512, 2048, 1048576}));

  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_EQ(s.RemainingSecs, 61);
  // With no tick between start and read, expiry is exactly the fake clock's start time plus the 61
  // purchased seconds.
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
  // The row stores start and expiry as times, and their gap in Unix seconds must equal the
  // purchase.
  EXPECT_EQ(row.ExpiresAt.Unix() - row.StartedAt.Unix(), 61);
  EXPECT_EQ(row.ClientID, w.ClientRow(kMacA).ID);
  EXPECT_EQ(w.ClientRow(kMacA).IPAddress, "10.0.0.2");

  // The firewall fake records calls in order: the allow comes before the counter, and a new
  // session gets no block or flush.
  EXPECT_EQ(w.firewall.Calls(),
            (std::vector<std::string>{"AllowClient AA:BB:CC:DD:EE:01 10.0.0.2", "AddDataCounter 10.0.0.2"}));
  EXPECT_EQ(w.shaper.Calls(), (std::vector<std::string>{"AddClientShaping AA:BB:CC:DD:EE:01 10.0.0.2 512 2048"}));

  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:start");
  // remainingSecs keeps the exact 61 seconds, while durationMins is the ceiling of 61/60, which is
  // 2.
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA},
                                        {"ip", "10.0.0.2"},
                                        {"sessionId", s.SessionID},
                                        {"durationMins", 2},
                                        {"remainingSecs", 61},
                                        {"type", "voucher"}}));
}

// Each pair is the seconds bought and the minutes the event reports. The minutes are rounded up,
// so 61 gives 2 and 1 gives 1, while 0 stays 0. A fresh stack per case leaves exactly one event to
// read.
TEST(SessionStart, DurationMinutesRoundUp) {
  for (auto [secs, mins] : std::vector<std::pair<int, int>>{{60, 1}, {61, 2}, {1, 1}, {0, 0}, {3600, 60}}) {
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", secs, "coin"));
    auto ev = w.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].data["durationMins"], mins) << secs;
  }
}

TEST(SessionStart, ExistingClientRowIsReusedWithNewIP) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin"));
  ASSERT_OK(w.sessions->KickSession(kMacA));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.9", 60, "coin"));
  auto clients = Find<Client>(w.db(), "mac = ?", {kMacA}).value_or({});
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].IPAddress, "10.0.0.9");
  EXPECT_EQ(w.Rows().size(), 2u);
}

// A purchase while the MAC has a running session extends that session. It keeps the same id, has
// 600 + 300 = 900 s left, and its expiry moves 300 s later. The purchase's own address, type,
// speeds and data limit are not applied. No firewall or shaping call is made, since the pair is
// already in place.
TEST(SessionStart, PurchaseOnRunningSessionExtendsAndKeepsItsTerms) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "voucher", {512, 2048, 0}));
  const ActiveSession before = w.Live(kMacA);
  w.firewall.ClearCalls();
  w.shaper.ClearCalls();
  w.ClearEvents();

  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.77", 300, "coin", {0, 0, 5000}));
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.SessionID, before.SessionID);
  EXPECT_EQ(s.RemainingSecs, 900);
  EXPECT_EQ(s.ExpiresAt, before.ExpiresAt + seconds(300));
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_EQ(s.SpeedUp, 512);
  // The running session's limit of 0 counts as unlimited, so the purchase's 5000 bytes are not
  // added to it.
  EXPECT_EQ(s.DataLimit, 0) << "an unlimited session stays unlimited";
  Session row = w.Row(s.SessionID);
  EXPECT_EQ(row.RemainingSecs, 900);
  EXPECT_EQ(row.Type, "voucher");
  // The row's expiry is the in-memory expiry after the same local-time conversion.
  EXPECT_EQ(row.ExpiresAt, Time::Local(s.ExpiresAt));
  EXPECT_EQ(w.Rows().size(), 1u);
  EXPECT_TRUE(w.firewall.Calls().empty());
  EXPECT_TRUE(w.shaper.Calls().empty());
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:extend");
  // The extend event carries the session's own address, the new total and only the seconds added.
  EXPECT_EQ(ev[0].data,
            (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"remainingSecs", 900}, {"addedSecs", 300}}));
}

// A purchase only for its own pair (a voucher, free time) meets the MAC's
// session on another address: refused before its row hook runs, nothing
// added; from the session's own address it extends as any other.
TEST(SessionStart, APurchaseForItsOwnPairAddsNothingToAnotherAddressesSession) {
  struct Case {
    const char* ip;
    bool own_pair_only;
    bool extends;
  };
  // The three cases are: an own-pair purchase from another address is refused, an own-pair
  // purchase from the session's address extends, and an unrestricted purchase from another address
  // also extends.
  for (const Case& c : {Case{"10.0.0.9", true, false}, Case{"10.0.0.2", true, true}, Case{"10.0.0.9", false, true}}) {
    SCOPED_TRACE(std::string(c.ip) + (c.own_pair_only ? " own pair only" : ""));
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "voucher"));
    bool hook_ran = false;
    SessionTerms terms;
    terms.own_pair_only = c.own_pair_only;
    // The hook is the work stored beside the row; whether it ran shows whether the purchase was
    // accepted.
    Status s = w.sessions->StartSessionSecs(kMacA, c.ip, 300, "voucher", terms, [&](Conn&) {
      hook_ran = true;
      return Status();
    });
    EXPECT_EQ(s.ok(), c.extends) << s.message();
    if (!c.extends) {
      // Callers can test the refusal by its kSessionOfAnotherPair code instead of by message text.
      EXPECT_TRUE(s.Is(kSessionOfAnotherPair)) << s.message();
    }
    EXPECT_EQ(hook_ran, c.extends);
    // An accepted purchase gives 600 + 300 = 900; a refused one leaves 600. Either way the address
    // stays 10.0.0.2.
    EXPECT_EQ(w.Live(kMacA).RemainingSecs, c.extends ? 900 : 600);
    EXPECT_EQ(w.Live(kMacA).IP, "10.0.0.2");
  }
}

// Buying while paused adds 60 s to the 600 left, giving 660, without resuming. Both the in-memory
// session and its row stay paused.
TEST(SessionStart, PurchaseOnPausedSessionKeepsItPaused) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin"));
  ActiveSession s = w.Live(kMacA);
  EXPECT_TRUE(s.PausedAt);
  EXPECT_EQ(s.RemainingSecs, 660);
  EXPECT_TRUE(w.Row(s.SessionID).IsPaused);
}

// On a data-limited session the two limits add, 100 MiB + 50 MiB = 150 MiB, both in memory and in
// the row.
TEST(SessionStart, DataPurchaseOnLiveDataSessionRaisesItsLimit) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 86400, "coin", {0, 0, 100 * 1048576LL}));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 86400, "coin", {0, 0, 50 * 1048576LL}));
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.DataLimit, 150 * 1048576LL);
  EXPECT_EQ(w.Row(s.SessionID).DataLimitBytes, 150 * 1048576LL);
}

// A failed allow undoes the start: there is no in-memory session, session row, shaping, counter or
// event. The client row written earlier is kept. The message is the firewall's error prefixed with
// "firewall allow: ".
TEST(SessionStart, FirewallFailureRollsBackEntryAndRowButKeepsClient) {
  ServiceStack w;
  w.firewall.Fail("AllowClient");
  Status s = w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", {0, 0, 1000});
  EXPECT_EQ(s.message(), "firewall allow: AllowClient: injected failure");
  EXPECT_TRUE(s.Is(kFirewallAllowFailed));
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.Rows().empty());
  EXPECT_EQ(w.ClientRow(kMacA).MAC, kMacA);
  EXPECT_TRUE(w.shaper.Calls().empty());
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.Events().empty());
  // With work stored beside the row (a sale, a spent voucher): the same
  // named failure, and the work never ran.
  w.firewall.Fail("AllowClient");
  int hooked = 0;
  // When the allow fails the hook is never called, so a refused start records none of the work
  // stored beside its row.
  Status with_row = w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 60, "voucher", {}, [&](Conn&) {
    ++hooked;
    return Status();
  });
  EXPECT_EQ(with_row.message(), "firewall allow: AllowClient: injected failure");
  EXPECT_TRUE(with_row.Is(kFirewallAllowFailed));
  EXPECT_EQ(hooked, 0);
  EXPECT_TRUE(w.Rows().empty());
  // A failed allow that let the client in all the same is taken back: a
  // refused start leaves nobody let through.
  w.firewall.Fail("AllowClientApplied");
  Status applied = w.sessions->StartSessionSecs(kMacC, "10.0.0.4", 60, "voucher", {}, [&](Conn&) {
    ++hooked;
    return Status();
  });
  EXPECT_TRUE(applied.Is(kFirewallAllowFailed)) << applied.message();
  EXPECT_EQ(hooked, 0);
  EXPECT_FALSE(w.firewall.MACAllowed(kMacC));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.4"));
}

// A firewall too busy to take the allow up in time: the start is refused
// as busy (the caller answers "try again", not a firewall fault) with
// nothing done, its stored work never run; a start whose payment is
// already taken waits for the firewall instead and is carried out.
TEST(SessionStart, BusyFirewallRefusesTheStartUntouchedUnlessPaidAlready) {
  ServiceStack w;
  // A count of -1 makes every call fail, as the three failed BlockClient attempts in the pause
  // retry case also show.
  w.firewall.Fail("AllowClientBy", -1);
  int hooked = 0;
  auto hook = [&](Conn&) {
    ++hooked;
    return Status();
  };
  Status s = w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "voucher", {0, 0, 1000}, hook);
  // Busy has its own code, separate from kFirewallAllowFailed, and it also matches the generic
  // kUnavailable code.
  EXPECT_TRUE(s.Is(kFirewallBusy)) << s.message();
  EXPECT_FALSE(s.Is(kFirewallAllowFailed));
  EXPECT_TRUE(s.Is(Code::kUnavailable));
  EXPECT_EQ(hooked, 0);
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_TRUE(w.Rows().empty());
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.shaper.Calls().empty());
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.Events().empty());

  // The failure is still injected, and the fourth terms field set to true is what lets this start
  // through. The hook then runs once and a 60 s session is stored.
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", {0, 0, 1000, true}, hook));
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 60);
  EXPECT_EQ(w.Rows().size(), 1u);
}

// Shaping and counter come after the allow. If they fail, only a log line is written; the session
// stays running and the start still returns OK.
TEST(SessionStart, ShapingAndCounterFailuresAreLoggedNotReturned) {
  ServiceStack w;
  LogCapture logs;
  w.shaper.Fail("AddClientShaping");
  w.firewall.Fail("AddDataCounter");
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin", {0, 0, 1000}));
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_TRUE(logs.Has("session_manager: failed to add bandwidth shaping"));
  EXPECT_TRUE(logs.Has("session_manager: failed to add data counter"));
}

// Lookups compare the MAC as exact text: kMacA passed through Lc finds no session. Extending it
// reports "no session" with that form in the message.
TEST(SessionStart, MACKeyIsExactText) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin"));
  EXPECT_FALSE(w.sessions->GetActiveByMAC(Lc(kMacA)));
  EXPECT_EQ(w.sessions->ExtendSession(Lc(kMacA), 5).message(), "no active session for MAC " + Lc(kMacA));
}

// GetAllActive returns copies of both the running and the paused session. Changing a copy leaves
// every stored session at 60 s.
TEST(SessionReaders, CopiesAreSnapshots) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 60, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
  auto all = w.sessions->GetAllActive();
  EXPECT_EQ(all.size(), 2u);
  all[0].RemainingSecs = 99999;
  for (const auto& s : w.sessions->GetAllActive()) EXPECT_EQ(s.RemainingSecs, 60);
}

// ---- extend -------------------------------------------------------------------

TEST(SessionExtend, LimitsAndRefusalsChangeNothing) {
  // startSecs is the session's first length, minutes the extension asked for, and error the
  // expected refusal message.
  struct Case {
    int32_t startSecs;
    int32_t minutes;
    std::string error;  // "" = accepted
  };
  // Three limits apply: the minutes must be above zero, at most 1440 per call, and the total left
  // must stay within 259200 s (72 h). A start of 259200 - 86400 = 172800 s plus 1440 minutes
  // reaches exactly the cap and is accepted; one second more is refused.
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
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", c.startSecs, "coin"));
    const ActiveSession before = w.Live(kMacA);
    w.ClearEvents();
    Status s = w.sessions->ExtendSession(kMacA, c.minutes);
    ActiveSession after = w.Live(kMacA);
    if (c.error.empty()) {
      EXPECT_OK(s);
      // Accepted extensions add minutes × 60. For example, 600 + 1440 × 60 = 87000 s, and the
      // expiry moves by the same amount.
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
      // A refusal leaves the row at its starting seconds and emits no event.
      EXPECT_EQ(w.Row(after.SessionID).RemainingSecs, c.startSecs);
      EXPECT_TRUE(w.Events().empty());
    }
  }
}

// Extend needs a session but not a running one: a paused session gains 5 minutes (60 + 300 = 360)
// and stays paused.
TEST(SessionExtend, NoSessionAndPausedSession) {
  ServiceStack w;
  EXPECT_EQ(w.sessions->ExtendSession(kMacA, 5).message(), "no active session for MAC " + kMacA);
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 60, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  ASSERT_OK(w.sessions->ExtendSession(kMacA, 5));
  EXPECT_TRUE(w.Live(kMacA).PausedAt);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 360);
}

// ---- pause / resume -------------------------------------------------------------

TEST(SessionPause, BlocksFlushesKeepsShapingAndCounter) {
  // Ten ticks run the session down to 590 s before the pause, and the pause stores that figure.
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  w.Ticks(10);
  w.firewall.ClearCalls();
  w.shaper.ClearCalls();
  w.ClearEvents();
  const SysTime t = w.clock.Now();
  ASSERT_OK(w.sessions->PauseSession(kMacA));

  ActiveSession s = w.Live(kMacA);
  ASSERT_TRUE(s.PausedAt);
  EXPECT_EQ(*s.PausedAt, t);
  Session row = w.Row(s.SessionID);
  EXPECT_TRUE(row.IsPaused);
  ASSERT_TRUE(row.PausedAt);
  // The row's pause time is compared in Unix seconds with the pause instant after local-time
  // conversion.
  EXPECT_EQ(row.PausedAt->Unix(), Time::Local(t).Unix());
  EXPECT_EQ(row.RemainingSecs, 590);
  // Pause issues only a block and a conntrack flush. The shaping and counter stay in place, as the
  // next two checks show.
  EXPECT_EQ(w.firewall.Calls(),
            (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2", "FlushConntrack 10.0.0.2"}));
  EXPECT_TRUE(w.shaper.HasClient(kMacA));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.2"));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:pause");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"remainingSecs", 590}}));

  // Pausing twice and pausing an unknown MAC each fail with a message of their own.
  EXPECT_EQ(w.sessions->PauseSession(kMacA).message(), "session for MAC " + kMacA + " is already paused");
  EXPECT_EQ(w.sessions->PauseSession(kMacB).message(), "no active session for MAC " + kMacB);
}

// BlockClient fails on every call and FlushConntrack on its first two. Pause gives up after three
// block attempts. The third flush succeeds, so no flush failure is logged.
TEST(SessionPause, BlockRetriesThreeTimesFiveHundredMsApartThenGivesUp) {
  ServiceStack w;
  LogCapture logs;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.firewall.Fail("BlockClient", -1);
  w.firewall.Fail("FlushConntrack", 2);
  EXPECT_OK(w.sessions->PauseSession(kMacA));
  EXPECT_EQ(w.firewall.CallsOf("BlockClient").size(), 3u);
  EXPECT_EQ(w.firewall.CallsOf("FlushConntrack").size(), 3u);
  // Every recorded wait is 500 ms, and four of them are expected across the failing block and
  // flush calls.
  EXPECT_EQ(w.Sleeps(), (std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500))));
  EXPECT_EQ(logs.Count("session_manager: BlockClient on pause failed, retrying"), 3u);
  EXPECT_TRUE(logs.Has("session_manager: failed to block client on pause after 3 attempts"));
  EXPECT_FALSE(logs.Has("failed to flush conntrack on pause"));
}

// The first block fails, and during the wait before the retry the session is resumed. The retry
// then finds the session running and issues no further block or flush, so the MAC stays allowed.
TEST(SessionPause, BlockIsSkippedWhenResumedDuringTheRetries) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.firewall.Fail("BlockClient", 1);
  bool resumed = false;
  w.on_sleep = [&] {
    if (!resumed) resumed = w.sessions->ResumeSession(kMacA).ok();
  };
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  EXPECT_TRUE(resumed);
  EXPECT_EQ(w.firewall.CallsOf("BlockClient").size(), 1u) << "no second block after the resume";
  EXPECT_TRUE(w.firewall.CallsOf("FlushConntrack").empty());
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
}

// After an hour paused, resume sets expiry to now plus the 600 s left, so the paused hour costs no
// time. Only the allow and shaping are issued again; the counter kept through the pause needs no
// call.
TEST(SessionResume, SameIPRestoresAccessAndOnlyPauseColumnsChange) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {256, 1024, 0}));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  w.clock.Advance(seconds(3600));
  w.firewall.ClearCalls();
  w.shaper.ClearCalls();
  w.ClearEvents();
  ASSERT_OK(w.sessions->ResumeSession(kMacA, "10.0.0.2"));

  ActiveSession s = w.Live(kMacA);
  EXPECT_FALSE(s.PausedAt);
  // The clock moved 3600 s during the pause, yet the full 600 s still lie ahead.
  EXPECT_EQ(s.ExpiresAt, w.clock.Now() + seconds(600));
  Session row = w.Row(s.SessionID);
  EXPECT_FALSE(row.IsPaused);
  EXPECT_FALSE(row.PausedAt);
  EXPECT_EQ(row.IPAddress, "10.0.0.2");
  EXPECT_EQ(row.ExpiresAt, Time::Local(s.ExpiresAt));
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"AllowClient AA:BB:CC:DD:EE:01 10.0.0.2"}));
  EXPECT_EQ(w.shaper.Calls(), (std::vector<std::string>{"AddClientShaping AA:BB:CC:DD:EE:01 10.0.0.2 256 1024"}));
  auto ev = w.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "session:resume");
  EXPECT_EQ(ev[0].data, (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"remainingSecs", 600}}));
  // Resuming a running session and resuming an unknown MAC fail with different messages.
  EXPECT_EQ(w.sessions->ResumeSession(kMacA).message(), "session for MAC " + kMacA + " is not paused");
  EXPECT_EQ(w.sessions->ResumeSession(kMacB).message(), "no active session for MAC " + kMacB);
}

// A device with the session's MAC on another address (a copied MAC) can
// neither pause the session nor resume it, to itself or at all; its own
// pair does both, and the session stays on its own address throughout.
TEST(SessionResume, OnlyTheSessionsOwnPairPausesAndResumesIt) {
  // A pause from another address gets the same answer as a MAC with no session, and no firewall
  // call is made.
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 10000}));
  const std::string none = "no active session for MAC " + kMacA;
  w.firewall.ClearCalls();
  w.ClearEvents();
  EXPECT_EQ(w.sessions->PauseSession(kMacA, "10.0.0.50").message(), none);
  EXPECT_FALSE(w.Live(kMacA).PausedAt);
  EXPECT_TRUE(w.firewall.Calls().empty());
  ASSERT_OK(w.sessions->PauseSession(kMacA, "10.0.0.2"));
  w.firewall.ClearCalls();
  w.shaper.ClearCalls();
  // Resumes from either other address are refused the same way, and the session's address and
  // counter do not move.
  for (const char* other : {"10.0.0.50", "10.0.0.20"}) {
    EXPECT_EQ(w.sessions->ResumeSession(kMacA, other).message(), none) << other;
  }
  ActiveSession s = w.Live(kMacA);
  EXPECT_TRUE(s.PausedAt);
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_TRUE(w.firewall.Calls().empty());
  EXPECT_TRUE(w.shaper.Calls().empty());
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.50"));

  // The session's own pair resumes it with a single allow. The event list holds just the one pause
  // and the one resume.
  ASSERT_OK(w.sessions->ResumeSession(kMacA, "10.0.0.2"));
  s = w.Live(kMacA);
  EXPECT_FALSE(s.PausedAt);
  EXPECT_EQ(s.IP, "10.0.0.2");
  EXPECT_EQ(w.Row(s.SessionID).IPAddress, "10.0.0.2");
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"AllowClient AA:BB:CC:DD:EE:01 10.0.0.2"}));
  std::vector<std::string> names;
  for (const auto& e : w.Events()) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"session:pause", "session:resume"}));
}

// If resume's allow fails, the pause time, expiry and the row's pause flag stay as they were.
TEST(SessionResume, FirewallFailureLeavesSessionPaused) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  const ActiveSession before = w.Live(kMacA);
  w.firewall.Fail("AllowClient");
  // The resume error prefixes the firewall's message with "firewall allow on resume: ".
  EXPECT_EQ(w.sessions->ResumeSession(kMacA).message(), "firewall allow on resume: AllowClient: injected failure");
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.PausedAt, before.PausedAt);
  EXPECT_EQ(s.ExpiresAt, before.ExpiresAt);
  EXPECT_TRUE(w.Row(s.SessionID).IsPaused);
}

// ---- a change the row does not take -----------------------------------------------

// A statement error on every write of the sessions table, as a full disk or a
// damaged file gives (SQLite's own code would otherwise be a constraint's).
const std::string kRefuseSessionWrites = test::RefuseWrites("refuse_update", "UPDATE ON sessions");

// Extend, pause, resume and kick whose row cannot be written fail with the
// cause and change nothing: not the table, not the firewall, not the rows,
// and no event; so a restart finds what the operator was told.
TEST(SessionRowRefused, ExtendPauseResumeAndKickChangeNothing) {
  // B is paused before writes are refused, so resume and the kick of a paused session are covered
  // as well as those of a running one.
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
  const ActiveSession a = w.Live(kMacA), b = w.Live(kMacB);
  const std::vector<Session> rows = w.Rows();
  w.ClearEvents();
  w.Exec(kRefuseSessionWrites);

  struct Case {
    const char* error;
    std::function<Status()> change;
  };
  // Each message is the operation's prefix followed by the database error; kick adds a nested "end
  // session: " step.
  const Case cases[] = {
      {"extend session: integer overflow", [&] { return w.sessions->ExtendSession(kMacA, 30); }},
      {"pause session: integer overflow", [&] { return w.sessions->PauseSession(kMacA); }},
      {"resume session: integer overflow", [&] { return w.sessions->ResumeSession(kMacB); }},
      {"kick session: end session: integer overflow", [&] { return w.sessions->KickSession(kMacA); }},
      {"kick session: end session: integer overflow", [&] { return w.sessions->KickSession(kMacB); }},
  };
  for (const Case& c : cases) {
    Status s = c.change();
    // Every refusal is reported under the generic kError code.
    EXPECT_TRUE(s.Is(Code::kError)) << s.message();
    EXPECT_EQ(s.message(), c.error);
  }
  const ActiveSession a2 = w.Live(kMacA), b2 = w.Live(kMacB);
  EXPECT_EQ(a2.RemainingSecs, a.RemainingSecs);
  EXPECT_EQ(a2.ExpiresAt, a.ExpiresAt);
  EXPECT_FALSE(a2.PausedAt);
  EXPECT_EQ(b2.PausedAt, b.PausedAt);
  EXPECT_EQ(b2.ExpiresAt, b.ExpiresAt);
  // A stays allowed and B stays blocked: no refused change touched the firewall.
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_FALSE(w.firewall.MACAllowed(kMacB)) << "a resume not stored left the client online";
  EXPECT_TRUE(w.EventNames().empty());
  const std::vector<Session> after = w.Rows();
  ASSERT_EQ(after.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(after[i].IsActive, rows[i].IsActive);
    EXPECT_EQ(after[i].IsPaused, rows[i].IsPaused);
    EXPECT_EQ(after[i].RemainingSecs, rows[i].RemainingSecs);
  }

  // Once the rows can be written, the same changes go through.
  w.Exec("DROP TRIGGER refuse_update");
  // Once writes work again, a 30-minute extension stores 600 + 1800 = 2400 s in the row.
  ASSERT_OK(w.sessions->ExtendSession(kMacA, 30));
  EXPECT_EQ(w.Row(a.SessionID).RemainingSecs, 600 + 1800);
  ASSERT_OK(w.sessions->ResumeSession(kMacB));
  EXPECT_FALSE(w.Row(b.SessionID).IsPaused);
  ASSERT_OK(w.sessions->KickSession(kMacA));
  EXPECT_FALSE(w.Row(a.SessionID).IsActive);
}

// ---- kick and the end of a session -----------------------------------------------

TEST(SessionKick, EndsWithTotalsCleanupAndKickEventOnly) {
  // The kick comes after 100 ticks with 1234 bytes counted. The row keeps 500 s left and the
  // bytes, and the client's totals gain 100 s and 1234 bytes.
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 10000}));
  const uint32_t id = w.Live(kMacA).SessionID;
  w.firewall.SetUsage("10.0.0.2", 1234);
  w.Ticks(100);
  w.firewall.ClearCalls();
  w.ClearEvents();
  ASSERT_OK(w.sessions->KickSession(kMacA));

  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  Session row = w.Row(id);
  EXPECT_FALSE(row.IsActive);
  // 600 bought minus 100 ticked leaves 500 in the ended row.
  EXPECT_EQ(row.RemainingSecs, 500);
  EXPECT_EQ(row.DataUsedBytes, 1234);
  Client c = w.ClientRow(kMacA);
  EXPECT_EQ(c.TotalTimeSecs, 100);
  EXPECT_EQ(c.TotalDataBytes, 1234);
  // Cleanup order is block, flush, then counter removal. Shaping is removed as well, and the only
  // event is the kick.
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"BlockClient AA:BB:CC:DD:EE:01 10.0.0.2",
                                                          "FlushConntrack 10.0.0.2", "RemoveDataCounter 10.0.0.2"}));
  EXPECT_FALSE(w.shaper.HasClient(kMacA));
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"session:kick"}));
  EXPECT_EQ(w.Events()[0].data, (nlohmann::json{{"mac", kMacA}, {"ip", "10.0.0.2"}, {"sessionId", id}}));
  // Once ended, the session is gone, so a second kick finds nothing.
  EXPECT_EQ(w.sessions->KickSession(kMacA).message(), "no active session for MAC " + kMacA);
}

// The paused 1000 s count toward the time total: 100 running seconds plus 1000 paused make 1100. A
// session with no data terms adds 0 bytes.
TEST(SessionKick, TotalsOfAPausedSessionIncludeThePausedSpanAndUnlimitedAddsNoBytes) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.Ticks(100);
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  w.clock.Advance(seconds(1000));
  ASSERT_OK(w.sessions->ResumeSession(kMacA));
  ASSERT_OK(w.sessions->KickSession(kMacA));
  Client c = w.ClientRow(kMacA);
  // Row span: start .. resume + 500 = 1100 + 500 = 1600; minus 500 left.
  EXPECT_EQ(c.TotalTimeSecs, 1100);
  EXPECT_EQ(c.TotalDataBytes, 0);
}

// Block fails on every call, and the cleanup gives up after three attempts with two waits between
// them. The kick still returns OK, and the shaping removal failure is only logged.
TEST(SessionKick, CleanupBlockRetriesAndLogsWhenTheFirewallKeepsFailing) {
  ServiceStack w;
  LogCapture logs;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.firewall.Fail("BlockClient", -1);
  w.firewall.Fail("FlushConntrack", -1);
  w.shaper.Fail("RemoveClientShaping");
  EXPECT_OK(w.sessions->KickSession(kMacA));
  EXPECT_EQ(w.firewall.CallsOf("BlockClient").size(), 3u);
  // Flush is tried once even though it fails, and its failure does not stop the rest of the
  // cleanup.
  EXPECT_EQ(w.firewall.CallsOf("FlushConntrack").size(), 1u) << "flush once, failure ignored";
  EXPECT_EQ(w.Sleeps().size(), 2u);
  EXPECT_EQ(logs.Count("session_manager: BlockClient attempt failed, retrying"), 3u);
  EXPECT_TRUE(logs.Has("session_manager: failed to block after 3 attempts — client may have free internet"));
  EXPECT_TRUE(logs.Has("session_manager: failed to remove shaping on expire"));
}

// The first block fails, and while the cleanup waits to retry, the same pair buys again. The
// cleanup must then leave the new session's allow, shaping and counter untouched, with no second
// block and no removals.
TEST(SessionKick, CleanupLeavesTheMACsNextSessionAlone) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  w.firewall.Fail("BlockClient", 1);
  bool restarted = false;
  // While the clean-up waits to retry its block, the customer buys again.
  w.on_sleep = [&] {
    if (!restarted) restarted = w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 300, "coin", {0, 0, 1000}).ok();
  };
  ASSERT_OK(w.sessions->KickSession(kMacA));
  ASSERT_TRUE(restarted);
  // 300 s left, not 600 + 300, shows a fresh session rather than an extension of the ended one.
  ActiveSession s = w.Live(kMacA);
  EXPECT_EQ(s.RemainingSecs, 300);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_TRUE(w.shaper.HasClient(kMacA));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_EQ(w.firewall.CallsOf("BlockClient").size(), 1u);
  EXPECT_TRUE(w.firewall.CallsOf("RemoveDataCounter").empty());
  EXPECT_TRUE(w.shaper.CallsOf("RemoveClientShaping").empty());
}

// Both sessions are on 10.0.0.2. Kicking A blocks only its MAC; the address, its counter and its
// connections are kept for B, so no flush is issued.
TEST(SessionKick, CleanupKeepsAnIPThatAnotherSessionNowUses) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  // DHCP gave the address to another device whose session started since.
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  ASSERT_OK(w.sessions->KickSession(kMacA));
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.firewall.CallsOf("FlushConntrack").empty());
}

// After Stop, pause and start still update the in-memory table and the rows, but neither they nor
// the ticks add events.
TEST(SessionAfterStop, OperationsChangeTableAndRowsButQueueNothing) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.sessions->Stop();
  const size_t before = w.Events().size();
  ASSERT_OK(w.sessions->PauseSession(kMacA));
  EXPECT_TRUE(w.Live(kMacA).PausedAt);
  EXPECT_TRUE(w.Row(w.Live(kMacA).SessionID).IsPaused);
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  w.Ticks(3);
  EXPECT_EQ(w.Events().size(), before);
}

}  // namespace
}  // namespace qv::test
