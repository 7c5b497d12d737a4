// Merge, conversion to a voucher and transfer.
#include <gtest/gtest.h>

#include <functional>

#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;
// One mebibyte in bytes; the data limits and usage figures in the cases below are byte counts.
constexpr int64_t MB = 1048576;

// Checks the order of MergeSessions' refusals. With no session at all, the missing source is
// reported first, even though source and target are the same MAC. Once A is live, the same-MAC
// check comes before the target lookup. None of the refusals touch A's 600 seconds.
TEST(SessionMerge, Refusals) {
  ServiceStack w;
  EXPECT_EQ(w.sessions->MergeSessions(kMacA, kMacA).message(), "no active session for source MAC " + kMacA);
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  EXPECT_EQ(w.sessions->MergeSessions(kMacA, kMacA).message(), "source and target MAC are the same");
  EXPECT_EQ(w.sessions->MergeSessions(kMacA, kMacB).message(), "no active session for target MAC " + kMacB);
  EXPECT_EQ(w.Live(kMacA).RemainingSecs, 600);
}

// Each case gives the moved data as the source's limit minus its usage: 100 MB less 40 MB used
// moves 60 MB onto the target's 50 MB, giving 110 MB. A source limit of 0 moves nothing. A target
// limit of 0 stays 0 even when the source has 100 MB. A limit of 100 bytes with 99 used moves 1
// byte.
TEST(SessionMerge, MovesTimeAndOnlyBytesLeftBetweenDataSessions) {
  struct Case {
    int64_t srcLimit, srcUsed, dstLimit;
    int64_t moved;
  };
  const std::vector<Case> cases = {
      {100 * MB, 40 * MB, 50 * MB, 60 * MB},
      {0, 0, 50 * MB, 0},
      {100 * MB, 0, 0, 0},
      {100, 99, 50, 1},
  };
  for (const auto& c : cases) {
    ServiceStack w;
    // The trailing triple is speed up, speed down and data limit, as
    // SessionTransfer.StartsAnEqualSessionOnTheNewMAC reads them back.
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, c.srcLimit}));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 300, "coin", {0, 0, c.dstLimit}));
    // The target is paused so that the merge can be seen to keep its pause state and leave its
    // clock alone while the source ticks.
    ASSERT_OK(w.sessions->PauseSession(kMacB));
    w.firewall.SetUsage("10.0.0.2", c.srcUsed);
    // Five ticks take the source from 600 to 595 seconds, which is the amount the merge moves. The
    // paused target stays at 300.
    w.Ticks(5);
    const uint32_t srcID = w.Live(kMacA).SessionID;
    // The target is snapshotted before the merge so that its expiry can be compared afterwards: it
    // moves by exactly the 595 moved seconds.
    const ActiveSession dst0 = w.Live(kMacB);
    // Events are cleared so that only what the merge emits is counted: a single session:merge, and
    // nothing for the source's end.
    w.ClearEvents();
    ASSERT_OK(w.sessions->MergeSessions(kMacA, kMacB));

    EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
    ActiveSession d = w.Live(kMacB);
    EXPECT_EQ(d.RemainingSecs, 300 + 595);
    EXPECT_EQ(d.ExpiresAt, dst0.ExpiresAt + seconds(595));
    EXPECT_EQ(d.DataLimit, c.dstLimit + c.moved);
    EXPECT_TRUE(d.PausedAt) << "the target keeps its pause state";
    // The stored row must agree with the live session: 300 + 595 = 895 seconds, and the combined
    // limit.
    Session row = w.Row(d.SessionID);
    EXPECT_EQ(row.RemainingSecs, 895);
    EXPECT_EQ(row.DataLimitBytes, c.dstLimit + c.moved);
    EXPECT_FALSE(w.Row(srcID).IsActive);
    EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
    auto ev = w.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].name, "session:merge");
    EXPECT_EQ(ev[0].data, (nlohmann::json{{"sourceMac", kMacA},
                                          {"targetMac", kMacB},
                                          {"transferredSecs", 595},
                                          {"transferredData", c.moved},
                                          {"remainingSecs", 895}}));
  }
}

// Under 30 seconds the conversion is refused. Otherwise minutes round up: 30 s and 60 s give 1
// minute, and 61 s gives 2.
TEST(SessionVoucher, ThresholdAndRoundedUpMinutes) {
  struct Case {
    int32_t secs;
    int32_t mins;  // 0 = refused
  };
  for (const auto& c : std::vector<Case>{{29, 0}, {30, 1}, {60, 1}, {61, 2}}) {
    ServiceStack w;
    // The session has speeds and a 1000-byte limit, but the stored voucher carries neither. Only
    // the time goes into the voucher.
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", c.secs, "coin", {512, 512, 1000}));
    w.ClearEvents();
    auto v = w.sessions->SessionToVoucher(kMacA);
    if (c.mins == 0) {
      EXPECT_EQ(v.status().message(),
                "session for MAC " + kMacA + " has less than 30 seconds remaining — not enough to convert");
      EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
      continue;
    }
    ASSERT_OK(v);
    EXPECT_EQ(v->DurationMins, c.mins);
    EXPECT_EQ(v->Code.size(), 8u);
    // Codes are 8 characters long and never contain I, L, O, 0 or 1.
    EXPECT_EQ(v->Code.find_first_of("ILO01"), std::string::npos);
    auto stored = First<Voucher>(w.db(), "code = ?", {v->Code});
    ASSERT_OK(stored);
    EXPECT_EQ(stored->DurationMins, c.mins);
    EXPECT_FALSE(stored->IsUsed);
    EXPECT_FALSE(stored->DataLimitMB);
    EXPECT_FALSE(stored->SpeedLimitKbps);
    EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
    EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
    // A successful conversion ends the session and removes its MAC from the firewall without
    // emitting any event.
    EXPECT_TRUE(w.Events().empty()) << "no event, no session:expire";
  }
}

// The code generator fails on its first call and returns ABCDEFGH on every later call. The first
// conversion fails and the second succeeds. The third reuses a stored code, so saving it fails,
// and the session must survive each failure.
TEST(SessionVoucher, FailuresLeaveTheSessionUntouched) {
  ServiceStack w;
  auto opts = w.SessionOptions();
  int calls = 0;
  opts.voucher_code = [&]() -> Result<std::string> {
    if (++calls == 1) return Status::Error("generate voucher code: random source failed");
    return std::string("ABCDEFGH");
  };
  // The manager is rebuilt before any session starts, so that it takes the replaced generator from
  // the options.
  w.sessions = std::make_unique<SessionManager>(w.db(), w.firewall, w.shaper, w.clock, opts);
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  EXPECT_EQ(w.sessions->SessionToVoucher(kMacA).status().message(), "generate voucher code: random source failed");
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
  ASSERT_OK(w.sessions->SessionToVoucher(kMacA));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  auto dup = w.sessions->SessionToVoucher(kMacA);  // the same code again: unique column refuses it
  EXPECT_EQ(dup.status().message().rfind("save voucher: ", 0), 0u) << dup.status().message();
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
}

// The session starts at 605 seconds and loses 5 to ticks, leaving 600. Its 100 MB limit with 40 MB
// used leaves 60 MB, which becomes the new session's limit; both speeds are copied. The old MAC
// loses its firewall entry, counter and shaper client. Only session:start is emitted, and no
// conntrack flush happens.
TEST(SessionTransfer, StartsAnEqualSessionOnTheNewMAC) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 605, "coin", {512, 2048, 100 * MB}));
  w.firewall.SetUsage("10.0.0.2", 40 * MB);
  w.Ticks(5);
  const uint32_t oldID = w.Live(kMacA).SessionID;
  w.ClearEvents();
  ASSERT_OK(w.sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3"));

  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_FALSE(w.Row(oldID).IsActive);
  ActiveSession n = w.Live(kMacB);
  EXPECT_EQ(n.RemainingSecs, 600);
  EXPECT_EQ(n.SpeedUp, 512);
  EXPECT_EQ(n.SpeedDown, 2048);
  EXPECT_EQ(n.DataLimit, 60 * MB);
  EXPECT_EQ(w.Row(n.SessionID).Type, "transfer");
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_FALSE(w.shaper.HasClient(kMacA));
  EXPECT_TRUE(w.firewall.MACAllowed(kMacB));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.3"));
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"session:start"}));
  EXPECT_TRUE(w.firewall.CallsOf("FlushConntrack").empty()) << "the transfer's clean-up does not flush";
}

TEST(SessionTransfer, ToALiveSessionAddsOnlyTheSeconds) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {512, 512, 0}));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 100, "voucher"));
  w.ClearEvents();
  ASSERT_OK(w.sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.9"));
  ActiveSession b = w.Live(kMacB);
  EXPECT_EQ(b.RemainingSecs, 700);
  EXPECT_EQ(b.IP, "10.0.0.3");
  EXPECT_EQ(b.SpeedUp, 0);
  EXPECT_EQ(w.Row(b.SessionID).Type, "voucher");
  EXPECT_EQ(w.EventNames(), (std::vector<std::string>{"session:extend"}));
}

TEST(SessionTransfer, FailedStartKeepsTheOldSession) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  // One injected AllowClient failure for B makes the new session's start fail, and its message is
  // wrapped twice.
  w.firewall.Fail("AllowClient", 1, kMacB);
  EXPECT_EQ(w.sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3").message(),
            "start transferred session: firewall allow: AllowClient: injected failure");
  ActiveSession a = w.Live(kMacA);
  EXPECT_EQ(a.RemainingSecs, 600);
  EXPECT_TRUE(w.Row(a.SessionID).IsActive);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacB));

  // Same MAC, new address, and the start fails: the time comes back.
  w.firewall.Fail("AllowClient", 1, kMacA);
  // Moving a session onto the same MAC at a new address ends the old session before starting the
  // new one. When the start fails, the 600 seconds and the old IP must come back as a single
  // active row.
  EXPECT_FALSE(w.sessions->AutoTransferSession(kMacA, kMacA, "10.0.0.7").ok());
  a = w.Live(kMacA);
  EXPECT_EQ(a.RemainingSecs, 600);
  EXPECT_EQ(a.IP, "10.0.0.2");
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_EQ(w.ActiveRows().size(), 1u);

  // Without an injected failure, the same-MAC transfer moves the firewall allowance from the old
  // address to 10.0.0.7.
  ASSERT_OK(w.sessions->AutoTransferSession(kMacA, kMacA, "10.0.0.7"));
  EXPECT_EQ(w.Live(kMacA).IP, "10.0.0.7");
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.7"));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.2"));
}

TEST(SessionTransfer, NoAllowanceLeftIsRefused) {
  // Reloaded with its allowance used up, before the poll that ends it: a
  // transfer would start an unlimited session.
  ServiceStack w;
  // The row is written straight to the table with its whole 1000-byte allowance used. Restarting
  // and calling Start loads it into memory before any poll runs.
  w.PutSessionRow(kMacA, "10.0.0.2", 600, false, 1000, 1000);
  w.RestartSessions();
  ASSERT_OK(w.sessions->Start());
  EXPECT_EQ(w.sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.3").message(),
            "session for MAC " + kMacA + " has no data allowance left — nothing to transfer");
  EXPECT_TRUE(w.sessions->GetActiveByMAC(kMacA));
  EXPECT_FALSE(w.sessions->GetActiveByMAC(kMacB));
}

// The old MAC is dropped, but the shared address keeps its allowance and counter. The 1000-byte
// limit, with no usage recorded, carries over whole.
TEST(SessionTransfer, ToAnotherMACOnTheSameIPKeepsTheAddressAllowed) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
  ASSERT_OK(w.sessions->AutoTransferSession(kMacA, kMacB, "10.0.0.2"));
  EXPECT_EQ(w.Live(kMacB).DataLimit, 1000);
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.2"));
}

// Each tool moves time off a session: the other half (the target's time,
// the voucher, the new MAC's session) and the source's end are stored in
// one transaction. With the end refused by the database, each tool fails,
// stores nothing and keeps the table; a restart right after (a power cut)
// finds the time where it was, once. Let through, each is stored whole, and
// a restart finds the same time, once, where the tool put it.
TEST(SessionTools, TheSourcesEndAndTheOtherHalfAreStoredTogether) {
  // The after field lists the sessions in the order A, B, C that live scans them, with their
  // remaining seconds. voucher_secs is the stored voucher time: 600 s becomes 10 minutes, which
  // reads back as 600.
  struct Case {
    const char* name;
    std::function<Status(SessionManager&)> run;
    std::vector<std::pair<std::string, int32_t>> after;  // live sessions once it ran
    int64_t voucher_secs;
  };
  const Case cases[] = {
      {"merge", [](SessionManager& m) { return m.MergeSessions(kMacA, kMacB); }, {{kMacB, 900}}, 0},
      {"voucher", [](SessionManager& m) { return m.SessionToVoucher(kMacA).status(); }, {{kMacB, 300}}, 600},
      {"transfer",
       [](SessionManager& m) { return m.AutoTransferSession(kMacA, kMacC, "10.0.0.4"); },
       {{kMacB, 300}, {kMacC, 600}},
       0},
      {"transfer to a live session",
       [](SessionManager& m) { return m.AutoTransferSession(kMacA, kMacB, "10.0.0.3"); },
       {{kMacB, 900}},
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 300, "coin"));
    // Scans in a fixed order, so the comparison with before and after is order-sensitive.
    auto live = [&] {
      std::vector<std::pair<std::string, int32_t>> got;
      for (const std::string& mac : {kMacA, kMacB, kMacC})
        if (auto s = w.sessions->GetActiveByMAC(mac)) got.emplace_back(mac, s->RemainingSecs);
      return got;
    };
    const std::vector<std::pair<std::string, int32_t>> before = {{kMacA, 600}, {kMacB, 300}};
    // Rebuilds the manager from the database alone, which is the power-cut case the comment above
    // describes.
    auto restart = [&] {
      w.RestartSessions();
      ASSERT_OK(w.sessions->Start());
    };

    // The trigger aborts any update that sets is_active to 0. The source's end therefore fails,
    // and the other half, sharing its transaction, must roll back with it.
    w.Exec(
        "CREATE TRIGGER no_end BEFORE UPDATE OF is_active ON sessions WHEN NEW.is_active = 0 "
        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
    Status refused = c.run(*w.sessions);
    EXPECT_NE(refused.message().find("refused by the test"), std::string::npos) << refused.message();
    EXPECT_EQ(live(), before);
    EXPECT_FALSE(w.firewall.MACAllowed(kMacC));
    // The scalar comes back as text, so the count is compared with "0".
    EXPECT_EQ(w.Scalar("SELECT COUNT(*) FROM vouchers"), "0");
    restart();
    EXPECT_EQ(live(), before) << "after a restart";

    // With the trigger gone, the same manager runs the tool again on the untouched state.
    w.Exec("DROP TRIGGER no_end");
    ASSERT_OK(c.run(*w.sessions));
    EXPECT_EQ(live(), c.after);
    restart();
    EXPECT_EQ(live(), c.after) << "after a restart";
    // COALESCE turns an empty vouchers table into 0 instead of NULL.
    EXPECT_EQ(w.Scalar("SELECT COALESCE(SUM(duration_mins) * 60, 0) FROM vouchers"), std::to_string(c.voucher_secs));
  }
}

}  // namespace
}  // namespace qv::test
