// The session table over the real firewall: a session manager on the
// recording shaping and a manual clock, its FirewallManager's commands run
// in the test bed's gateway namespace (real nft, real conntrack), probes are
// real traffic from the client namespaces to the bed's WAN host.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <mutex>
#include <set>

#include "network/firewall_manager.hpp"
#include "support/netns.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "vending/test_macs.hpp"

namespace qv::test {
namespace {

QV_SUITE_TIME_LIMIT(SessionFirewallNetns, 60);

// The shared command runner, with a record of the commands it ran.
class RecordingRunner final : public CommandRunner {
 public:
  Result<std::string> Run(const std::string& name, const Args& args, const std::string& input = {}) override {
    {
      std::lock_guard l(mu_);
      std::string line = name;
      for (const auto& a : args) line += " " + a;
      lines_.push_back(line);
    }
    return QueueRunner().Run(name, args, input);
  }
  std::vector<std::string> Lines() {
    std::lock_guard l(mu_);
    return lines_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class SessionFirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    bed_ = std::make_unique<Testbed>("qvsfw", 3);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    fw_ = std::make_unique<FirewallManager>(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP, runner_);
    sessions_ = std::make_unique<SessionManager>(w_.db(), *fw_, w_.shaper, w_.clock, w_.SessionOptions());
    Inside([&] { ASSERT_OK(fw_->Init()); });
  }
  void TearDown() override { sessions_.reset(); }

  // The session manager's workers start on the thread that first posts to
  // them: the ticks run in the gateway namespace too.
  void Inside(const std::function<void()>& fn) { ASSERT_OK(RunInNetns(bed_->gw(), fn)); }
  void Ticks(int n) {
    Inside([&] {
      for (int i = 0; i < n; ++i) {
        w_.clock.Advance(std::chrono::seconds(1));
        sessions_->Tick();
        sessions_->WaitForTickWork();
      }
    });
  }
  std::set<std::string> Listed(Result<std::set<std::string>> r) {
    EXPECT_OK(r);
    return r.ok() ? *r : std::set<std::string>{};
  }
  std::string Whoami(int client) {
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-m", "3", "http://198.18.0.2:8080/whoami"});
    return c.code == 0 ? c.out : "";
  }
  bool Tracked(int client) {
    auto c = CaptureInNs(bed_->gw(), {"conntrack", "-L", "-s", Testbed::ClientIP(client)});
    return c.out.find("dport=8080") != std::string::npos;
  }

  ServiceStack w_;
  RecordingRunner runner_;
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<FirewallManager> fw_;
  std::unique_ptr<SessionManager> sessions_;
};

// A connected PPPoE subscriber has no hotspot session: the pass leaves its
// address alone, while it still takes out a stray MAC with its pairs and an
// address its session no longer has.
TEST_F(SessionFirewallNetns, ReconciliationLeavesConnectedSubscribersAlone) {
  Inside([&] {
    ASSERT_OK(sessions_->StartSessionSecs(kMacA, "10.0.0.2", 600, "coin"));
    ASSERT_OK(fw_->AllowPPPoEClient("10.0.1.10"));
    ASSERT_OK(fw_->AllowClient(kMacB, "10.0.0.9"));  // no session
    ASSERT_OK(fw_->AllowClient(kMacA, "10.0.0.7"));  // A's address before it moved
    sessions_->ReconcileFirewall();
    EXPECT_EQ(Listed(fw_->ListPPPoEIPs()), std::set<std::string>{"10.0.1.10"});
    EXPECT_EQ(Listed(fw_->ListAllowedIPs()), std::set<std::string>{"10.0.0.2"});
    EXPECT_EQ(Listed(fw_->ListAllowedMACs()), std::set<std::string>{"aa:bb:cc:dd:ee:01"});
    // A second pass finds nothing to do and still leaves the subscriber in.
    sessions_->ReconcileFirewall();
    EXPECT_EQ(Listed(fw_->ListPPPoEIPs()), std::set<std::string>{"10.0.1.10"});
  });
}

// A pair left from an ended session whose address another MAC's running
// session now has is taken out by itself: the running session keeps its
// pair, MAC and traffic, and a second pass finds nothing to do.
TEST_F(SessionFirewallNetns, ReconciliationTakesOutAStrayPairOnAnAddressInUse) {
  const std::string ip1 = Testbed::ClientIP(1);
  Inside([&] {
    ASSERT_OK(sessions_->StartSessionSecs(Testbed::ClientMAC(1), ip1, 600, "coin"));
    // Client 2's pair on client 1's address, its MAC already blocked (the
    // second half of a block that failed).
    ASSERT_OK(fw_->AllowClient(Testbed::ClientMAC(2), ip1));
    ASSERT_OK(fw_->BlockClient(Testbed::ClientMAC(2), "10.0.0.250"));
    ASSERT_EQ(Listed(fw_->ListAllowedMACs()), std::set<std::string>{Testbed::ClientMAC(1)});
    sessions_->ReconcileFirewall();
    auto pairs = fw_->ListAllowedClients();
    ASSERT_OK(pairs);
    ASSERT_EQ(pairs->size(), 1u);
    EXPECT_EQ((*pairs)[0].mac, Testbed::ClientMAC(1));
    EXPECT_EQ((*pairs)[0].ip, ip1);
    EXPECT_EQ(Listed(fw_->ListAllowedMACs()), std::set<std::string>{Testbed::ClientMAC(1)});
    runner_.Clear();
    sessions_->ReconcileFirewall();
    for (const auto& line : runner_.Lines()) EXPECT_EQ(line.rfind("nft list", 0), 0u) << line;
  });
  EXPECT_EQ(Whoami(1), "198.18.0.1\n");
}

// A renewal gives a paying client another address: captive on it until the
// pass reads the lease file and moves the session's pair, then through
// again, with its old address's pair gone.
TEST_F(SessionFirewallNetns, ReconciliationMovesASessionWhoseLeaseMoved) {
  const std::string mac = Testbed::ClientMAC(1), old_ip = Testbed::ClientIP(1), new_ip = "10.0.0.151";
  const std::string lease_file = w_.dir.str() + "/dhcp.leases";
  SessionManagerOptions o = w_.SessionOptions();
  o.lease_files = {lease_file};
  sessions_.reset();
  sessions_ = std::make_unique<SessionManager>(w_.db(), *fw_, w_.shaper, w_.clock, o);
  Inside([&] { ASSERT_OK(sessions_->StartSessionSecs(mac, old_ip, 600, "coin")); });
  ASSERT_EQ(Whoami(1), "198.18.0.1\n");
  // The DHCP server hands out the new address: the client takes it and
  // drops the old one, and the lease file says so.
  ASSERT_OK(RunInNs(bed_->client(1), {"ip", "addr", "del", old_ip + "/24", "dev", "eth0"}));
  ASSERT_OK(RunInNs(bed_->client(1), {"ip", "addr", "add", new_ip + "/24", "dev", "eth0"}));
  ASSERT_OK(RunInNs(bed_->client(1), {"ip", "route", "replace", "default", "via", "10.0.0.1"}));
  std::ofstream(lease_file) << "0 " << mac << " " << new_ip << " phone 01:" << mac << "\n";
  EXPECT_EQ(Whoami(1), "") << "the pair is still the old address's";
  Inside([&] { sessions_->ReconcileFirewall(); });
  EXPECT_EQ(sessions_->GetActiveByMAC(mac)->IP, new_ip);
  Inside([&] {
    auto pairs = fw_->ListAllowedClients();
    ASSERT_OK(pairs);
    ASSERT_EQ(pairs->size(), 1u);
    EXPECT_EQ((*pairs)[0].mac, mac);
    EXPECT_EQ((*pairs)[0].ip, new_ip);
  });
  EXPECT_EQ(Whoami(1), "198.18.0.1\n");
  EXPECT_EQ(w_.shaper.Shaped()[mac].ip, new_ip);
}

// Sessions that end in the same tick lose their access together: one nft
// transaction takes out every MAC and pair, one pass over the connection
// table their tracked flows, and a session still running keeps both.
TEST_F(SessionFirewallNetns, SessionsEndingTogetherAreCutInOneBatchWithTheirFlows) {
  Inside([&] {
    for (int c : {1, 2}) {
      ASSERT_OK(sessions_->StartSessionSecs(Testbed::ClientMAC(c), Testbed::ClientIP(c), 3, "coin"));
    }
    ASSERT_OK(sessions_->StartSessionSecs(Testbed::ClientMAC(3), Testbed::ClientIP(3), 600, "coin"));
  });
  for (int c : {1, 2, 3}) {
    ASSERT_EQ(Whoami(c), "198.18.0.1\n") << c;
    ASSERT_TRUE(Tracked(c)) << c;
  }
  Ticks(2);
  Inside([&] { EXPECT_EQ(Listed(fw_->ListAllowedMACs()).size(), 3u); });
  runner_.Clear();
  Ticks(1);
  int transactions = 0, single_deletes = 0;
  for (const auto& line : runner_.Lines()) {
    if (line == "nft -f -") ++transactions;
    if (line.rfind("nft delete element", 0) == 0) ++single_deletes;
  }
  EXPECT_EQ(transactions, 1) << testing::PrintToString(runner_.Lines());
  EXPECT_EQ(single_deletes, 0) << testing::PrintToString(runner_.Lines());
  Inside([&] {
    EXPECT_EQ(Listed(fw_->ListAllowedMACs()), std::set<std::string>{Testbed::ClientMAC(3)});
    EXPECT_EQ(Listed(fw_->ListAllowedIPs()), std::set<std::string>{Testbed::ClientIP(3)});
  });
  EXPECT_FALSE(Tracked(1));
  EXPECT_FALSE(Tracked(2));
  EXPECT_TRUE(Tracked(3));
  EXPECT_EQ(Whoami(1), "");
  EXPECT_EQ(Whoami(2), "");
  EXPECT_EQ(Whoami(3), "198.18.0.1\n");
}

}  // namespace
}  // namespace qv::test
