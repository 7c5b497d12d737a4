// Firewall reconciliation: the pure comparison as a table, whole passes
// against the recording firewall, and the sessions it moves when their
// MAC's DHCP lease moved.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/log_capture.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

using std::chrono::seconds;
using Pairs = std::vector<std::pair<std::string, std::string>>;

Pairs Of(const std::vector<ClientAddr>& v) {
  Pairs out;
  for (const auto& c : v) out.emplace_back(c.mac, c.ip);
  return out;
}

TEST(SessionReconcileActions, Table) {
  struct Case {
    std::string name;
    std::set<std::string> allowed;
    std::map<std::string, std::string> running, paused, last_ips;
    Pairs allow, block;
  };
  const std::vector<Case> cases = {
      {"in step", {"aa"}, {{"aa", "10.0.0.2"}}, {}, {}, {}, {}},
      {"running missing is allowed", {}, {{"aa", "10.0.0.2"}}, {}, {}, {{"aa", "10.0.0.2"}}, {}},
      {"paused allowed is blocked with its ip", {"bb"}, {}, {{"bb", "10.0.0.3"}}, {}, {}, {{"bb", "10.0.0.3"}}},
      {"paused not allowed: nothing", {}, {}, {{"bb", "10.0.0.3"}}, {}, {}, {}},
      {"stray without history: mac only", {"cc"}, {}, {}, {}, {}, {{"cc", ""}}},
      {"stray with its ended session's ip", {"cc"}, {}, {}, {{"cc", "10.0.0.9"}}, {}, {{"cc", "10.0.0.9"}}},
      {"stray whose old ip a running session uses",
       {"cc"},
       {{"aa", "10.0.0.9"}},
       {},
       {{"cc", "10.0.0.9"}},
       {{"aa", "10.0.0.9"}},
       {{"cc", ""}}},
      {"paused whose ip a running session uses",
       {"aa", "bb"},
       {{"aa", "10.0.0.5"}},
       {{"bb", "10.0.0.5"}},
       {},
       {},
       {{"bb", ""}}},
      {"mixed",
       {"aa", "cc", "dd"},
       {{"aa", "1"}, {"bb", "2"}},
       {{"dd", "4"}},
       {},
       {{"bb", "2"}},
       {{"dd", "4"}, {"cc", ""}}},
  };
  for (const auto& c : cases) {
    auto r = SessionManager::ComputeReconcileActions(c.allowed, c.running, c.paused, c.last_ips);
    EXPECT_EQ(Of(r.allow), c.allow) << c.name;
    EXPECT_EQ(Of(r.block), c.block) << c.name;
  }
}

TEST(SessionReconcile, RepairsDriftInBothDirections) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
  w.firewall.RemoveAllowedMAC(kMacA);             // lost from the set
  w.firewall.InjectAllowed(kMacB, "10.0.0.3");    // paused but allowed
  w.firewall.InjectAllowed("aa:bb:cc:dd:ee:99");  // no session at all
  w.firewall.ClearCalls();
  LogCapture logs;
  w.sessions->ReconcileFirewall();
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{
                                    "ListAllowedMACs",
                                    "AllowClient aa:bb:cc:dd:ee:01 10.0.0.2",
                                    "BlockClient aa:bb:cc:dd:ee:02 10.0.0.3",
                                    "FlushConntrack 10.0.0.3",
                                    "BlockClient aa:bb:cc:dd:ee:99 ",
                                }));
  EXPECT_TRUE(logs.Has("session_manager: reconciliation — re-allowing missing MAC"));
  EXPECT_EQ(logs.Count("session_manager: reconciliation — blocking MAC that should not have internet"), 2u);
  EXPECT_EQ(w.firewall.AllowedMACs(), (std::set<std::string>{"aa:bb:cc:dd:ee:01"}));
}

TEST(SessionReconcile, EndedSessionsIPIsRemovedFromTheAllowedSet) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.firewall.Fail("BlockClient", 3);  // the clean-up gives up: the client keeps access
  ASSERT_OK(w.sessions->KickSession(kMacA));
  ASSERT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  w.sessions->ReconcileFirewall();
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_EQ(w.firewall.CallsOf("FlushConntrack").back(), "FlushConntrack 10.0.0.2");
}

// The MAC starts a new session on a new address while its old session's
// block is being retried: the MAC stays allowed for the new session, and the
// old address goes unless a live session uses it (here once the new session
// is on the same address, once another client's).
TEST(SessionReconcile, AnEndedSessionsAddressGoesWhenTheMACMovesDuringItsCleanUp) {
  struct Case {
    const char* name;
    const char* new_ip;
    bool other_on_old_ip;
    bool old_ip_allowed_after;
  };
  const Case cases[] = {
      {"new address", "10.0.0.9", false, false},
      {"same address", "10.0.0.2", false, true},
      {"old address now another client's", "10.0.0.9", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 1000}));
    w.firewall.Fail("BlockClient", 1, kMacA);
    w.on_sleep = [&] {
      w.on_sleep = nullptr;
      if (c.other_on_old_ip) {
        EXPECT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.2", 600, "coin"));
      }
      EXPECT_OK(w.sessions->StartSessionSecs(kMacA, c.new_ip, 600, "coin"));
    };
    ASSERT_OK(w.sessions->KickSession(kMacA));
    EXPECT_TRUE(w.firewall.MACAllowed(kMacA)) << "the new session keeps its MAC";
    EXPECT_TRUE(w.firewall.IPAllowed(c.new_ip));
    EXPECT_EQ(w.firewall.IPAllowed("10.0.0.2"), c.old_ip_allowed_after);
    EXPECT_EQ(w.firewall.HasCounter("10.0.0.2"), c.old_ip_allowed_after);
  }
}

// The pass also compares the allowed addresses with the running sessions':
// a stray address is taken out even when its MAC is rightly allowed.
TEST(SessionReconcile, RemovesAllowedAddressesNoRunningSessionHas) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
  w.firewall.InjectAllowed(kMacA, "10.0.0.7");  // A's address before it moved
  w.firewall.InjectAllowed(kMacC, "10.0.0.3");  // a paused session's address
  w.firewall.RemoveAllowedMAC(kMacC);
  LogCapture logs;
  w.sessions->ReconcileFirewall();
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.7"));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.3"));
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
  EXPECT_EQ(logs.Count("session_manager: reconciliation — removing address that should not have internet"), 2u);
  auto flushes = w.firewall.CallsOf("FlushConntrack");
  EXPECT_NE(std::find(flushes.begin(), flushes.end(), "FlushConntrack 10.0.0.7"), flushes.end());
}

// A running session whose MAC is still allowed but whose address was lost
// has no way out (a client is admitted by its pair alone): the pass puts
// its pair back, and leaves a paused session's lost address out.
TEST(SessionReconcile, PutsBackTheLostPairOfARunningSession) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  ASSERT_OK(w.sessions->PauseSession(kMacB));
  w.firewall.RemoveAllowedIP("10.0.0.2");
  w.firewall.ClearCalls();
  LogCapture logs;
  w.sessions->ReconcileFirewall();
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.2"));
  EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.3"));
  EXPECT_EQ(w.firewall.CallsOf("AllowClient"), (std::vector<std::string>{"AllowClient aa:bb:cc:dd:ee:01 10.0.0.2"}));
  EXPECT_TRUE(logs.Has("session_manager: reconciliation — re-allowing missing address"));
  // A second pass finds nothing to do.
  w.firewall.ClearCalls();
  w.sessions->ReconcileFirewall();
  EXPECT_TRUE(w.firewall.CallsOf("AllowClient").empty());
}

TEST(SessionReconcile, ListingFailureSkipsThePassAndEachFailureIsLogged) {
  ServiceStack w;
  LogCapture logs;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  w.firewall.RemoveAllowedMAC(kMacA);
  w.firewall.RemoveAllowedMAC(kMacB);
  w.firewall.Fail("ListAllowedMACs");
  w.firewall.ClearCalls();
  w.sessions->ReconcileFirewall();
  EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"ListAllowedMACs"}));
  EXPECT_TRUE(logs.Has("session_manager: reconciliation failed — cannot list nftables MACs"));

  // Two to allow: one batch; it fails, so one by one, and only B fails.
  w.firewall.Fail("AllowClient", 2, kMacB);
  w.firewall.ClearCalls();
  w.sessions->ReconcileFirewall();
  EXPECT_EQ(w.firewall.Calls(),
            (std::vector<std::string>{"ListAllowedMACs", "AllowClients 2", "AllowClient aa:bb:cc:dd:ee:01 10.0.0.2",
                                      "AllowClient aa:bb:cc:dd:ee:02 10.0.0.3"}));
  EXPECT_EQ(logs.Count("session_manager: reconciliation AllowClient failed"), 1u);
  EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
}

TEST(SessionReconcile, ActionsAreCheckedAgainstTheLiveTableBeforeIssuing) {
  ServiceStack w;
  ASSERT_OK(w.sessions->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  w.firewall.RemoveAllowedMAC(kMacA);
  w.firewall.InjectAllowed(kMacB);
  // Right after the listing, A is kicked and B starts a session.
  w.firewall.on_call = [&](const std::string& line) {
    if (line != "ListAllowedMACs") return;
    w.firewall.on_call = nullptr;
    ASSERT_OK(w.sessions->KickSession(kMacA));
    ASSERT_OK(w.sessions->StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
  };
  w.firewall.ClearCalls();
  w.sessions->ReconcileFirewall();
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA)) << "the ended session is not allowed again";
  EXPECT_TRUE(w.firewall.MACAllowed(kMacB)) << "the new session is not blocked";
  for (const auto& c : w.firewall.Calls()) {
    EXPECT_NE(c, "AllowClient aa:bb:cc:dd:ee:01 10.0.0.2");
    EXPECT_NE(c.rfind("BlockClient aa:bb:cc:dd:ee:02", 0), 0u) << c;
  }
}

// A paying client whose address changed at a DHCP renewal: the pass reads
// the lease file and moves the session's pair and shaping to the leased
// address once the old address is gone, unless the lease is no sound word
// on it (missing or garbled file, an expired lease, an address another
// session has, several addresses for the MAC) or the old address still
// answers with the MAC (a lease taken in a talking payer's name) or cannot
// be asked.
// Ten stacks, one per case.
QV_TEST_TIME_LIMIT(SessionReconcile, FollowsTheDhcpLeaseOfARunningSession, 20);
TEST(SessionReconcile, FollowsTheDhcpLeaseOfARunningSession) {
  struct Case {
    const char* name;
    // The lease file's text; "{now+}" is an expiry an hour ahead, "{now-}"
    // one an hour ago. nullptr: no file.
    const char* leases;
    std::string ip_after;
    // What the session's own address says when the move is due.
    neighbour::LinkAnswer old_address = neighbour::LinkAnswer::kSilent;
  } cases[] = {
      {"moved", "{now+} aa:bb:cc:dd:ee:01 10.0.0.9 phone *\n", "10.0.0.9"},
      {"moved, a lease that never expires", "0 aa:bb:cc:dd:ee:01 10.0.0.9 * *\n", "10.0.0.9"},
      {"moved, among other lines",
       "duid 00:01\n{now+} aa:bb:cc:dd:ee:07 10.0.0.7 * *\nbad line\n"
       "{now+} aa:bb:cc:dd:ee:01 10.0.0.9 * *\n",
       "10.0.0.9"},
      {"the lease still names the session's address", "{now+} aa:bb:cc:dd:ee:01 10.0.0.2 phone *\n", "10.0.0.2"},
      {"another running session's address", "{now+} aa:bb:cc:dd:ee:01 10.0.0.3 * *\n", "10.0.0.2"},
      {"a paused session's address", "{now+} aa:bb:cc:dd:ee:01 10.0.0.4 * *\n", "10.0.0.2"},
      {"expired lease", "{now-} aa:bb:cc:dd:ee:01 10.0.0.9 * *\n", "10.0.0.2"},
      {"two other addresses", "{now+} aa:bb:cc:dd:ee:01 10.0.0.9 * *\n{now+} aa:bb:cc:dd:ee:01 10.0.0.10 * *\n",
       "10.0.0.2"},
      {"garbled file", "{now+} aa:bb:cc:dd:ee:01 10.0.0.999 * *\n\x01\x02 aa:bb 10.0.0.9\n{now+} 10.0.0.9\n",
       "10.0.0.2"},
      {"no lease file", nullptr, "10.0.0.2"},
      {"the payer still answers from its address", "{now+} aa:bb:cc:dd:ee:01 10.0.0.9 phone *\n", "10.0.0.2",
       neighbour::LinkAnswer::kAnswers},
      {"the old address cannot be asked", "{now+} aa:bb:cc:dd:ee:01 10.0.0.9 phone *\n", "10.0.0.2",
       neighbour::LinkAnswer::kUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    const std::string lease_file = w.dir.str() + "/dhcp.leases";
    SessionManagerOptions o = w.SessionOptions();
    o.lease_files = {w.dir.str() + "/missing.leases", lease_file};
    std::vector<std::string> probed;
    o.link_probe = [&](const std::string& ip, const std::string& mac) {
      probed.push_back(mac + " " + ip);
      return c.old_address;
    };
    SessionManager sessions(w.db(), w.firewall, w.shaper, w.clock, o);
    ASSERT_OK(sessions.Start());
    ASSERT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {512, 2048, 0}));
    ASSERT_OK(sessions.StartSessionSecs(kMacB, "10.0.0.3", 600, "coin"));
    ASSERT_OK(sessions.StartSessionSecs(kMacC, "10.0.0.4", 600, "coin"));
    ASSERT_OK(sessions.PauseSession(kMacC));
    if (c.leases) {
      const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count();
      std::string text = c.leases;
      for (auto [mark, at] : {std::pair{"{now+}", now + 3600}, std::pair{"{now-}", now - 3600}})
        for (size_t i; (i = text.find(mark)) != std::string::npos;) text.replace(i, 6, std::to_string(at));
      std::ofstream(lease_file) << text;
    }
    const int32_t remaining = sessions.GetActiveByMAC(kMacA)->RemainingSecs;
    LogCapture logs;
    sessions.ReconcileFirewall();
    auto a = sessions.GetActiveByMAC(kMacA);
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->IP, c.ip_after);
    EXPECT_EQ(a->RemainingSecs, remaining);
    EXPECT_TRUE(w.firewall.MACAllowed(kMacA));
    EXPECT_TRUE(w.firewall.IPAllowed(c.ip_after));
    EXPECT_EQ(w.shaper.Shaped()["aa:bb:cc:dd:ee:01"].ip, c.ip_after);
    EXPECT_EQ(w.shaper.Shaped()["aa:bb:cc:dd:ee:01"].down_kbps, 2048);
    // The other clients keep what they had.
    EXPECT_EQ(sessions.GetActiveByMAC(kMacB)->IP, "10.0.0.3");
    EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.3"));
    EXPECT_FALSE(w.firewall.IPAllowed("10.0.0.4"));
    const bool moved = c.ip_after != "10.0.0.2";
    EXPECT_EQ(w.firewall.IPAllowed("10.0.0.2"), !moved) << "the old address goes with the move";
    EXPECT_EQ(logs.Has("session_manager: reconciliation — moving session to its renewed address"), moved);
    // Only a lease naming one free address asks the old address at all.
    const bool asked = moved || c.old_address != neighbour::LinkAnswer::kSilent;
    EXPECT_EQ(probed, asked ? std::vector<std::string>{kMacA + " 10.0.0.2"} : std::vector<std::string>{});
    // A second pass finds the session where its lease is.
    w.firewall.ClearCalls();
    w.shaper.ClearCalls();
    sessions.ReconcileFirewall();
    EXPECT_EQ(w.firewall.Calls(), (std::vector<std::string>{"ListAllowedMACs"}));
    EXPECT_TRUE(w.shaper.Calls().empty());
  }
}

// The lease file as dnsmasq writes it, naming `ip` for kMacA an hour ahead.
void WriteLease(const ServiceStack& w, const std::string& path, const std::string& ip) {
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(w.clock.Now().time_since_epoch()).count();
  std::ofstream(path) << now + 3600 << " aa:bb:cc:dd:ee:01 " << ip << " phone 01:aa:bb:cc:dd:ee:01\n";
}

// The stack's options with the lease file `path`, where every old address
// is gone.
SessionManagerOptions GoneOldAddress(ServiceStack& w, const std::string& path) {
  SessionManagerOptions o = w.SessionOptions();
  o.lease_files = {path};
  o.link_probe = [](const std::string&, const std::string&) { return neighbour::LinkAnswer::kSilent; };
  return o;
}

// A request of the session's MAC from another address moves the session
// there only when the MAC's lease names that address and the old one is
// silent; an old address that still answered is not asked again for the
// same move for a while, so a device asking again and again costs one probe.
TEST(SessionLeases, AClientOnANewAddressIsFollowedOnlyOnItsLeaseOffAGoneAddress) {
  struct Case {
    const char* name;
    const char* leased;  // the address kMacA's lease names
    const char* asking;  // the request's address
    neighbour::LinkAnswer old_address;
    bool moved;
    int probes;  // after asking twice
  } cases[] = {
      {"renewed", "10.0.0.9", "10.0.0.9", neighbour::LinkAnswer::kSilent, true, 1},
      {"the payer still talks", "10.0.0.9", "10.0.0.9", neighbour::LinkAnswer::kAnswers, false, 1},
      {"cannot be asked", "10.0.0.9", "10.0.0.9", neighbour::LinkAnswer::kUnknown, false, 1},
      {"the lease names another address", "10.0.0.9", "10.0.0.10", neighbour::LinkAnswer::kSilent, false, 0},
      {"the lease still names the session's", "10.0.0.2", "10.0.0.9", neighbour::LinkAnswer::kSilent, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceStack w;
    const std::string lease_file = w.dir.str() + "/dhcp.leases";
    SessionManagerOptions o = w.SessionOptions();
    o.lease_files = {lease_file};
    int probes = 0;
    o.link_probe = [&](const std::string& ip, const std::string&) {
      EXPECT_EQ(ip, "10.0.0.2");
      ++probes;
      return c.old_address;
    };
    SessionManager sessions(w.db(), w.firewall, w.shaper, w.clock, o);
    ASSERT_OK(sessions.Start());
    ASSERT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    WriteLease(w, lease_file, c.leased);
    EXPECT_TRUE(sessions.FollowClient(kMacA, "10.0.0.2")) << "its own pair needs no move";
    EXPECT_EQ(sessions.FollowClient(kMacA, c.asking), c.moved);
    EXPECT_EQ(sessions.FollowClient(kMacA, c.asking), c.moved);
    EXPECT_EQ(probes, c.probes);
    EXPECT_EQ(sessions.GetActiveByMAC(kMacA)->IP, c.moved ? c.asking : "10.0.0.2");
    EXPECT_EQ(w.firewall.IPAllowed("10.0.0.2"), !c.moved);
    if (c.probes > 0 && !c.moved) {
      w.clock.Advance(seconds(6));
      EXPECT_FALSE(sessions.FollowClient(kMacA, c.asking));
      EXPECT_EQ(probes, c.probes + 1) << "a refusal stands only a while";
    }
  }
}

// A paused session follows its lease by its address alone: still paused,
// its data counter on the new address and its count kept; it resumes from
// the new pair, not from the old one.
TEST(SessionLeases, APausedSessionMovesStillPausedWithItsDataCounter) {
  ServiceStack w;
  const std::string lease_file = w.dir.str() + "/dhcp.leases";
  SessionManager sessions(w.db(), w.firewall, w.shaper, w.clock, GoneOldAddress(w, lease_file));
  ASSERT_OK(sessions.Start());
  ASSERT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin", {0, 0, 10000}));
  w.firewall.SetUsage("10.0.0.2", 3000);
  sessions.PollDataUsage();
  ASSERT_EQ(sessions.GetActiveByMAC(kMacA)->DataUsed, 3000);
  ASSERT_OK(sessions.PauseSession(kMacA, "10.0.0.2"));
  WriteLease(w, lease_file, "10.0.0.50");
  sessions.ReconcileFirewall();

  ActiveSession s = *sessions.GetActiveByMAC(kMacA);
  EXPECT_EQ(s.IP, "10.0.0.50");
  EXPECT_TRUE(s.PausedAt);
  EXPECT_EQ(s.DataUsedBaseline, 3000);
  EXPECT_FALSE(w.firewall.HasCounter("10.0.0.2"));
  EXPECT_TRUE(w.firewall.HasCounter("10.0.0.50"));
  EXPECT_FALSE(w.firewall.MACAllowed(kMacA));
  EXPECT_EQ(w.Row(s.SessionID).IPAddress, "10.0.0.50");
  EXPECT_EQ(w.ClientRow(kMacA).IPAddress, "10.0.0.50");

  EXPECT_EQ(sessions.ResumeSession(kMacA, "10.0.0.2").message(), "no active session for MAC " + kMacA);
  ASSERT_OK(sessions.ResumeSession(kMacA, "10.0.0.50"));
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.50"));
  w.firewall.SetUsage("10.0.0.50", 500);
  sessions.PollDataUsage();
  EXPECT_EQ(sessions.GetActiveByMAC(kMacA)->DataUsed, 3500);
}

// The tick notices the lease file's change and follows it at once, not at
// the next minute's pass.
TEST(SessionLeases, TheTickFollowsALeaseChangeAtOnce) {
  ServiceStack w;
  const std::string lease_file = w.dir.str() + "/dhcp.leases";
  SessionManager sessions(w.db(), w.firewall, w.shaper, w.clock, GoneOldAddress(w, lease_file));
  ASSERT_OK(sessions.Start());
  ASSERT_OK(sessions.StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
  WriteLease(w, lease_file, "10.0.0.2");
  sessions.Tick();
  sessions.WaitForTickWork();
  ASSERT_EQ(sessions.GetActiveByMAC(kMacA)->IP, "10.0.0.2");
  WriteLease(w, lease_file, "10.0.0.19");  // another size, whatever the clock's grain
  w.clock.Advance(seconds(1));
  sessions.Tick();
  sessions.WaitForTickWork();
  EXPECT_EQ(sessions.GetActiveByMAC(kMacA)->IP, "10.0.0.19");
  EXPECT_TRUE(w.firewall.IPAllowed("10.0.0.19"));
  EXPECT_LT(sessions.TickCount(), 60);
}

}  // namespace
}  // namespace qv::test
