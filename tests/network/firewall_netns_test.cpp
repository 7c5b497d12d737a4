// FirewallManager on the real kernel: the code runs inside the test bed's
// gateway namespace (real nft, real netlink), the probes are real HTTP and
// DNS traffic from the client namespaces to the bed's WAN host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>

#include "network/firewall_manager.hpp"
#include "support/fake_runner.hpp"
#include "support/gate.hpp"
#include "support/netns.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using test::CaptureInNs;
using test::RunInNetns;
using test::Testbed;

// Slow by nature: real traffic through a fresh test bed per test. Most of a
// test's time is the bed's set-up (its python servers starting) and the
// table's build, about 5 s each on two busy cores; what a test itself does
// is bounded by its own waits (the flow's end after a flush by a 2 s read).
QV_SUITE_TIME_LIMIT(FirewallNetns, 45);

class FirewallNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    bed_ = std::make_unique<Testbed>("qvfw", 2);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
  }

  // Runs fn with a firewall whose commands run in the gateway namespace.
  void InGateway(const std::function<void(FirewallManager&)>& fn) {
    Status s = RunInNetns(bed_->gw(), [&] { fn(*fw_); });
    ASSERT_OK(s);
  }
  void Init(bool antiHotspot = true) {
    fw_ = std::make_unique<FirewallManager>(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP);
    InGateway([&](FirewallManager& fw) {
      fw.SetAntiHotspot(antiHotspot);
      Status s = fw.Init();
      ASSERT_OK(s);
    });
  }
  void Allow(int client) {
    InGateway([&](FirewallManager& fw) {
      Status s = fw.AllowClient(Testbed::ClientMAC(client), Testbed::ClientIP(client));
      ASSERT_OK(s);
    });
  }

  // HTTP GET from a client; body, or "" when the request failed.
  std::string Get(int client, const std::string& url, int seconds = 3) {
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-m", std::to_string(seconds), url});
    return c.code == 0 ? c.out : "";
  }
  // curl's exit status: 7 refused, 28 timed out, 0 fine.
  int GetCode(int client, const std::string& url, int seconds = 3) {
    return CaptureInNs(bed_->client(client), {"curl", "-s", "-o", "/dev/null", "-m", std::to_string(seconds), url})
        .code;
  }
  // One DNS question over UDP to addr; the answered IPv4 address or "".
  std::string Dns(int client, const std::string& addr) {
    std::string answer;
    Status s = RunInNetns(bed_->client(client), [&] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(53);
      inet_pton(AF_INET, addr.c_str(), &to.sin_addr);
      const unsigned char q[] = {0x12, 0x34, 1,   0,   0,   1, 0,   0,   0,   0, 0, 0, 7, 'e', 'x',
                                 'a',  'm',  'p', 'l', 'e', 3, 'c', 'o', 'm', 0, 0, 1, 0, 1};
      sendto(fd, q, sizeof q, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      unsigned char buf[512];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n >= 16) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, buf + n - 4, text, sizeof text);
        answer = text;
      }
      close(fd);
    });
    EXPECT_OK(s);
    return answer;
  }
  std::string Gw(const test::Argv& argv) {
    auto r = test::RunInNs(bed_->gw(), argv);
    EXPECT_OK(r);
    return r.ok() ? *r : "";
  }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<FirewallManager> fw_;
};

const std::string kWan = "http://198.18.0.2";

TEST_F(FirewallNetns, CapturesUnpaidClientsAndLetsPaidOnesOutMasqueraded) {
  Init();
  // Unpaid: web and DNS go to the gateway, other ports are refused.
  EXPECT_EQ(Get(1, kWan + "/"), "portal\n");
  EXPECT_EQ(Get(1, kWan + ":443/"), "portal\n");  // HTTPS goes to the gateway's port 80
  EXPECT_EQ(Dns(1, "198.18.0.2"), "10.0.0.1");
  EXPECT_EQ(GetCode(1, kWan + ":8080/"), 7);  // rejected: refused at once

  Allow(1);
  EXPECT_EQ(Get(1, kWan + "/"), "wan-ok\n");
  EXPECT_EQ(Get(1, kWan + ":8080/whoami"), "198.18.0.1\n");  // masqueraded
  // The other client is still captured.
  EXPECT_EQ(Get(2, kWan + "/"), "portal\n");

  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.BlockClient(Testbed::ClientMAC(1), Testbed::ClientIP(1))); });
  EXPECT_EQ(Get(1, kWan + "/"), "portal\n");
  EXPECT_EQ(GetCode(1, kWan + ":8080/"), 7);
}

TEST_F(FirewallNetns, WalledGardenIsReachableUnpaidAndBlockedSitesByNobody) {
  Init();
  Allow(2);
  InGateway([](FirewallManager& fw) {
    EXPECT_OK(fw.AddWalledGardenIP("198.18.0.3"));
    EXPECT_OK(fw.AddBlockedDomainIP("198.18.0.4"));
    // Removing an address that is not there is reported to the caller.
    EXPECT_FALSE(fw.RemoveBlockedDomainIP("198.18.0.9").ok());
  });
  EXPECT_EQ(Get(1, "http://198.18.0.3/"), "wan-ok\n");
  EXPECT_EQ(Get(1, "http://198.18.0.3:8080/"), "wan-ok\n");
  EXPECT_EQ(Get(1, kWan + "/"), "portal\n");
  EXPECT_EQ(GetCode(2, "http://198.18.0.4:8080/", 2), 28);  // dropped
  EXPECT_EQ(Get(2, "http://198.18.0.5:8080/"), "wan-ok\n");

  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.RemoveWalledGardenIP("198.18.0.3")); });
  EXPECT_EQ(Get(1, "http://198.18.0.3/"), "portal\n");
}

// The exact texts this nft prints decide what counts as done.
TEST_F(FirewallNetns, ReportsAMissingTableButNotARepeatedAllowOrBlock) {
  fw_ = std::make_unique<FirewallManager>(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP);
  InGateway([](FirewallManager& fw) {
    Status s = fw.AllowClient(Testbed::ClientMAC(1), Testbed::ClientIP(1));
    EXPECT_FALSE(s.ok()) << "no table yet";
    EXPECT_FALSE(fw.BlockClient(Testbed::ClientMAC(1), "").ok());
    ASSERT_OK(fw.Init());
    EXPECT_OK(fw.AllowClient(Testbed::ClientMAC(1), Testbed::ClientIP(1)));
    EXPECT_OK(fw.AllowClient(Testbed::ClientMAC(1), Testbed::ClientIP(1)));
    EXPECT_OK(fw.BlockClient(Testbed::ClientMAC(1), Testbed::ClientIP(1)));
    EXPECT_OK(fw.BlockClient(Testbed::ClientMAC(1), Testbed::ClientIP(1)));
    auto macs = fw.ListAllowedMACs();
    ASSERT_OK(macs);
    EXPECT_TRUE(macs->empty());
  });
}

TEST_F(FirewallNetns, BatchAndSingleAllowReachTheSameSets) {
  Init();
  std::vector<ClientAddr> many;
  for (int i = 0; i < 300; ++i) {
    char mac[32];
    snprintf(mac, sizeof mac, "02:AA:00:00:%02X:%02X", i / 256, i % 256);
    many.push_back({mac, "10.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250)});
  }
  many.push_back({Testbed::ClientMAC(1), Testbed::ClientIP(1)});
  InGateway([&](FirewallManager& fw) {
    ASSERT_OK(fw.AllowClients(many));
    auto macs = fw.ListAllowedMACs();
    auto ips = fw.ListAllowedIPs();
    ASSERT_TRUE(macs.ok() && ips.ok());
    EXPECT_EQ(macs->size(), 301u);
    EXPECT_EQ(ips->size(), 301u);
    EXPECT_TRUE(macs->count("02:aa:00:00:01:2b"));  // the last of the 300
    EXPECT_TRUE(macs->count(Testbed::ClientMAC(1)));
    EXPECT_TRUE(ips->count("10.0.2.50"));
    // A second batch with clients already in the sets still succeeds.
    EXPECT_OK(fw.AllowClients(many));
  });
  EXPECT_EQ(Get(1, kWan + "/"), "wan-ok\n");
}

// Allows arriving while the queue is busy (a listing held at a gate) land
// together in one real transaction, each with its own answer; when one of
// them is refused (here by a stand-in in front of the real nft, since no
// valid element makes this kernel refuse), the others still land and only
// its own call fails.
TEST_F(FirewallNetns, AllowsWaitingTogetherLandInOneTransactionAndARefusedOneFailsAlone) {
  Init();
  const std::string bad = "02:bb:00:00:00:05";
  test::SteeredRunner run(QueueRunner(), [&](const std::string& name, Args& args, std::string& input) {
    bool names_bad = input.find(bad) != std::string::npos;
    for (const auto& a : args) names_bad = names_bad || a.find(bad) != std::string::npos;
    // A set that does not exist: the kernel refuses the command or the whole transaction.
    if (name == "nft" && names_bad) {
      for (auto& a : args) {
        if (a == "allowed_macs") a = "no_such_set";
      }
      if (!input.empty()) input += "add element inet quelvano no_such_set { " + bad + " }\n";
    }
  });
  FirewallManager grouped(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP, run);
  // Clients 1 and 2 of the bed and made-up ones; in the second round the bad one too.
  auto clients = [&](int round) {
    std::vector<ClientAddr> out;
    out.push_back({Testbed::ClientMAC(round), Testbed::ClientIP(round)});
    for (int i = 0; i < 6; ++i) {
      out.push_back({"02:bb:00:00:0" + std::to_string(round) + ":0" + std::to_string(i),
                     "10.0.7." + std::to_string(round * 10 + i)});
    }
    if (round == 2) out.push_back({bad, "10.0.7.99"});
    return out;
  };
  for (int round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    const auto want = clients(round);
    std::vector<Status> got(want.size());
    const size_t before = run.Commands().size();
    test::Gate gate;
    run.Hold(gate, "list set");
    bool waiting = false;
    InGateway([&](FirewallManager&) {
      waiting = test::GatherBehindGate(
          gate, want.size(), [&] { (void)grouped.ListAllowedMACs(); },
          [&](size_t i) { return grouped.AllowClient(want[i].mac, want[i].ip); },
          [&] { return grouped.CommandsWaiting(); }, got);
    });
    ASSERT_TRUE(waiting);
    const auto cmds = run.Commands();
    const auto transactions = std::count_if(cmds.begin() + static_cast<std::ptrdiff_t>(before), cmds.end(),
                                            [](const test::RecordedCmd& c) { return c.Line() == "nft -f -"; });
    EXPECT_EQ(transactions, 1);
    InGateway([&](FirewallManager& fw) {
      auto pairs = fw.ListAllowedClients();
      ASSERT_OK(pairs);
      std::set<std::string> listed;
      for (const auto& p : *pairs) listed.insert(p.mac + " " + p.ip);
      for (size_t i = 0; i < want.size(); ++i) {
        const bool is_bad = want[i].mac == bad;
        if (is_bad) {
          EXPECT_EQ(got[i].message().rfind("allow client mac " + bad + ": ", 0), 0u) << got[i].message();
        } else {
          EXPECT_OK(got[i]) << want[i].mac;
        }
        EXPECT_EQ(listed.count(want[i].mac + " " + want[i].ip), is_bad ? 0u : 1u) << want[i].mac;
      }
    });
    // Real traffic: the bed's client of this round is let out.
    EXPECT_EQ(Get(round, kWan + "/"), "wan-ok\n");
  }
}

// A device that takes a paying client's address (and, by one gratuitous
// ARP, the gateway's neighbour entry for it) is still judged by its own MAC;
// the paying client gets through as soon as the address is its own again,
// and a PPPoE subscriber's address counts only from a PPP interface.
TEST_F(FirewallNetns, AnAddressCountsOnlyWithItsOwnMAC) {
  Init();
  Allow(1);
  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.AllowPPPoEClient(Testbed::ClientIP(2))); });
  EXPECT_EQ(Get(1, kWan + "/"), "wan-ok\n");
  // Client 2 keeps the subscriber's address of its own: no way out either.
  EXPECT_NE(GetCode(2, kWan + ":8080/whoami"), 0);

  const std::string victim = Testbed::ClientIP(1);
  auto take = [&](int client) {
    const std::string ns = bed_->client(client);
    for (const auto& argv : std::vector<test::Argv>{{"ip", "addr", "flush", "dev", "eth0"},
                                                    {"ip", "addr", "add", victim + "/24", "dev", "eth0"},
                                                    {"ip", "route", "replace", "default", "via", "10.0.0.1"}}) {
      ASSERT_OK(test::RunInNs(ns, argv));
    }
    Gw({"ip", "neigh", "replace", victim, "lladdr", Testbed::ClientMAC(client), "dev", Testbed::kLanIf});
  };
  take(2);
  EXPECT_NE(GetCode(2, kWan + ":8080/whoami"), 0);  // refused, not forwarded
  EXPECT_NE(Get(2, kWan + "/"), "wan-ok\n");        // captured, not the WAN host
  take(1);
  EXPECT_EQ(Get(1, kWan + ":8080/whoami"), "198.18.0.1\n");

  InGateway([&](FirewallManager& fw) {
    auto ips = fw.ListAllowedIPs();
    ASSERT_OK(ips);
    EXPECT_EQ(*ips, std::set<std::string>{victim});  // the subscriber's address is not a hotspot client's
    auto pppoe = fw.ListPPPoEIPs();
    ASSERT_OK(pppoe);
    EXPECT_EQ(*pppoe, std::set<std::string>{Testbed::ClientIP(2)});
    // Taking the address out leaves the MAC's own admission alone.
    EXPECT_OK(fw.DisallowIP(victim));
    ips = fw.ListAllowedIPs();
    ASSERT_OK(ips);
    EXPECT_TRUE(ips->empty());
    auto macs = fw.ListAllowedMACs();
    ASSERT_OK(macs);
    EXPECT_TRUE(macs->count(Testbed::ClientMAC(1)));
  });
}

// A device that copies a paying client's MAC but keeps an address of its
// own does not ride the paying client's session: the MAC counts only with
// the address it paid from, in the forward and the captive redirect alike.
TEST_F(FirewallNetns, AMACCountsOnlyWithItsOwnAddress) {
  Init();
  Allow(1);
  EXPECT_EQ(Get(1, kWan + ":8080/whoami"), "198.18.0.1\n");
  auto wear = [&](const std::string& mac) {
    ASSERT_OK(test::RunInNs(bed_->client(2), {"ip", "link", "set", "dev", "eth0", "address", mac}));
    Gw({"ip", "neigh", "replace", Testbed::ClientIP(2), "lladdr", mac, "dev", Testbed::kLanIf});
  };
  wear(Testbed::ClientMAC(1));
  EXPECT_NE(GetCode(2, kWan + ":8080/whoami"), 0);  // refused, not forwarded
  EXPECT_NE(Get(2, kWan + "/"), "wan-ok\n");        // captured, not the WAN host
  wear(Testbed::ClientMAC(2));
  EXPECT_EQ(Get(1, kWan + ":8080/whoami"), "198.18.0.1\n");
}

TEST_F(FirewallNetns, FlushStopsAnEstablishedDownloadThatABlockAloneDoesNot) {
  Init();
  Allow(1);
  std::atomic<int64_t> received{0};
  std::atomic<bool> ended{false};
  std::thread reader([&] {
    Status s = RunInNetns(bed_->client(1), [&] {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      timeval tv{2, 0};  // a stalled flow ends the read
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(8080);
      inet_pton(AF_INET, "198.18.0.2", &to.sin_addr);
      if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        const char req[] = "GET /bytes/1000000000000 HTTP/1.1\r\nHost: wan\r\n\r\n";
        (void)!write(fd, req, sizeof req - 1);
        char buf[65536];
        for (;;) {
          ssize_t n = recv(fd, buf, sizeof buf, 0);
          if (n <= 0) break;
          received += n;
          // Slow reader: the flow lasts for the whole test.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
      }
      close(fd);
      ended = true;
    });
    EXPECT_OK(s);
  });
  auto wait_bytes = [&](int64_t more) {
    int64_t start = received.load();
    for (int i = 0; i < 500 && !ended && received.load() < start + more; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return received.load() >= start + more;
  };
  EXPECT_TRUE(wait_bytes(1 << 20));
  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.BlockClient(Testbed::ClientMAC(1), Testbed::ClientIP(1))); });
  // Still flowing: its tracked connection is established.
  EXPECT_TRUE(wait_bytes(1 << 20)) << "the established flow should outlive the block";
  InGateway([](FirewallManager& fw) {
    // IPv4-mapped form names the same client.
    EXPECT_OK(fw.FlushConntrack("::ffff:" + Testbed::ClientIP(1)));
  });
  reader.join();
  int64_t at_end = received.load();
  EXPECT_TRUE(ended.load());
  EXPECT_LT(at_end, int64_t{1000000000000});
  // Nothing of this client is tracked any more.
  auto left = Gw({"conntrack", "-L", "-s", Testbed::ClientIP(1)});
  EXPECT_EQ(left.find("dport=8080"), std::string::npos) << left;
}

TEST_F(FirewallNetns, FlushRemovesFlowsWhereTheAddressIsOnlyTheReplyDestination) {
  Init();
  Allow(1);
  // The gateway's own masqueraded flow: the WAN host's reply goes to 198.18.0.1.
  EXPECT_EQ(Get(1, kWan + ":8080/whoami"), "198.18.0.1\n");
  auto before = Gw({"conntrack", "-L", "-d", "198.18.0.2"});
  ASSERT_NE(before.find("dport=8080"), std::string::npos) << before;
  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.FlushConntrack("198.18.0.1")); });
  auto after = Gw({"conntrack", "-L", "-d", "198.18.0.2"});
  EXPECT_EQ(after.find("dport=8080"), std::string::npos) << after;
}

TEST_F(FirewallNetns, CountersCountOneClientsDownloadOnlyAndOnlyOnce) {
  Init();
  Allow(1);
  Allow(2);
  InGateway([](FirewallManager& fw) {
    EXPECT_OK(fw.AddDataCounter(Testbed::ClientIP(1)));
    EXPECT_OK(fw.AddDataCounter(Testbed::ClientIP(1)));  // again: must not count twice
    EXPECT_OK(fw.AddDataCounter(Testbed::ClientIP(2)));
  });
  auto c = CaptureInNs(bed_->client(1), {"curl", "-s", "-o", "/dev/null", "-m", "20", kWan + ":8080/bytes/5000000"});
  ASSERT_EQ(c.code, 0) << c.err;
  InGateway([](FirewallManager& fw) {
    auto one = fw.GetDataUsage(Testbed::ClientIP(1));
    ASSERT_OK(one);
    EXPECT_GE(*one, 5000000);
    EXPECT_LT(*one, 5000000 * 12 / 10);
    auto both = fw.GetDataUsages({Testbed::ClientIP(1), Testbed::ClientIP(2)});
    ASSERT_OK(both);
    EXPECT_EQ(both->at(Testbed::ClientIP(1)), *one);
    EXPECT_LT(both->at(Testbed::ClientIP(2)), 10000);

    EXPECT_OK(fw.RemoveDataCounter(Testbed::ClientIP(1)));
    auto gone = fw.GetDataUsage(Testbed::ClientIP(1));
    ASSERT_OK(gone);
    EXPECT_EQ(*gone, 0);
  });
  auto chain = Gw({"nft", "list", "chain", "inet", "quelvano", "data_count"});
  EXPECT_EQ(chain.find(Testbed::ClientIP(1) + " "), std::string::npos) << chain;
  EXPECT_NE(chain.find("ip saddr " + Testbed::ClientIP(2)), std::string::npos) << chain;
}

// The boot reload's batch: clients and counters in one transaction; a
// counter already on an address is replaced, so its traffic counts once.
TEST_F(FirewallNetns, BatchWithCountersAllowsAndCountsOnce) {
  Init();
  InGateway([](FirewallManager& fw) {
    EXPECT_OK(fw.AddDataCounter(Testbed::ClientIP(1)));  // left from before the restart
    ASSERT_OK(fw.AllowClientsWithCounters({{Testbed::ClientMAC(1), Testbed::ClientIP(1)}},
                                          {Testbed::ClientIP(1), Testbed::ClientIP(2)}));
    ASSERT_OK(fw.AllowClientsWithCounters({}, {Testbed::ClientIP(2)}));  // counters alone, again
  });
  auto chain = Gw({"nft", "list", "chain", "inet", "quelvano", "data_count"});
  for (int client : {1, 2}) {
    for (const char* dir : {"saddr ", "daddr "}) {
      const std::string rule = std::string("ip ") + dir + Testbed::ClientIP(client) + " ";
      size_t first = chain.find(rule);
      ASSERT_NE(first, std::string::npos) << rule << chain;
      EXPECT_EQ(chain.find(rule, first + 1), std::string::npos) << "one rule each: " << rule << chain;
    }
  }
  auto c = CaptureInNs(bed_->client(1), {"curl", "-s", "-o", "/dev/null", "-m", "20", kWan + ":8080/bytes/2000000"});
  ASSERT_EQ(c.code, 0) << c.err;
  InGateway([](FirewallManager& fw) {
    auto one = fw.GetDataUsage(Testbed::ClientIP(1));
    ASSERT_OK(one);
    EXPECT_GE(*one, 2000000);
    EXPECT_LT(*one, 2000000 * 12 / 10);
  });
}

TEST_F(FirewallNetns, AntiHotspotDropsTrafficWhoseTtlWasDecrementedBefore) {
  Init();
  Allow(1);
  Allow(2);
  // Client 2 stands in for a device tethered behind a phone: its packets
  // arrive with one hop already taken.
  ASSERT_OK(test::RunInNs(bed_->client(2), {"sysctl", "-qw", "net.ipv4.ip_default_ttl=63"}));
  EXPECT_EQ(Get(1, kWan + ":8080/"), "wan-ok\n");
  EXPECT_EQ(GetCode(2, kWan + ":8080/", 2), 28);

  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.ApplyAntiHotspot(false)); });
  EXPECT_EQ(Get(2, kWan + ":8080/"), "wan-ok\n");
  InGateway([](FirewallManager& fw) {
    EXPECT_OK(fw.ApplyAntiHotspot(true));
    EXPECT_OK(fw.ApplyAntiHotspot(true));
  });
  EXPECT_EQ(GetCode(2, kWan + ":8080/", 2), 28);
  // Exactly one TTL rule, directly before the allowed-pair accept rule.
  auto chain = Gw({"nft", "list", "chain", "inet", "quelvano", "forward"});
  size_t first = chain.find("anti-hotspot");
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(chain.find("anti-hotspot", first + 1), std::string::npos) << chain;
  size_t next_line = chain.find('\n', first) + 1;
  EXPECT_EQ(chain.compare(next_line, 0, ""), 0);
  std::string following = chain.substr(next_line, chain.find('\n', next_line) - next_line);
  EXPECT_NE(following.find("ether saddr . ip saddr @allowed_clients oifname @wan_interfaces accept"), std::string::npos)
      << chain;
}

TEST_F(FirewallNetns, DmzForwardsWanTrafficToOneHostAndMovesWithIt) {
  Init();
  InGateway([](FirewallManager& fw) {
    EXPECT_OK(fw.SetDMZ("10.0.0.101"));
    EXPECT_OK(fw.SetDMZ("10.0.0.102"));
  });
  std::string all = Gw({"nft", "list", "table", "inet", "quelvano"});
  EXPECT_EQ(all.find("10.0.0.101"), std::string::npos) << all;
  EXPECT_NE(all.find("dnat ip to 10.0.0.102 comment \"dmz\""), std::string::npos) << all;
  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.ClearDMZ()); });
  all = Gw({"nft", "list", "table", "inet", "quelvano"});
  EXPECT_EQ(all.find("dmz"), std::string::npos) << all;
}

TEST_F(FirewallNetns, InitReplacesAnExistingTableAndCleanupLeavesNothing) {
  Init();
  Allow(1);
  Init();  // a second instance, as after a crash: starts from an empty table
  EXPECT_EQ(Get(1, kWan + "/"), "portal\n");
  InGateway([](FirewallManager& fw) { EXPECT_OK(fw.Cleanup()); });
  EXPECT_EQ(Gw({"nft", "list", "ruleset"}), "");
}

}  // namespace
}  // namespace qv
