// The administration routes on the real kernel: the real server, firewall,
// shaping and game-priority chain run inside the test bed's gateway
// namespace (the server's threads are started there), and their effects are
// checked with real traffic from the bed's clients and WAN host. The
// resolver is a table that answers addresses of the WAN host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <thread>

#include <nlohmann/json.hpp>

#include "admin/admin_routes_server.hpp"
#include "admin/tables.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "network/port_priority.hpp"
#include "store/config.hpp"
#include "support/loopback_client.hpp"
#include "support/netns.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;
using test::CaptureInNs;
using test::RunInNetns;
using test::Testbed;

// Real traffic, and shaped downloads measured for seconds.
QV_SUITE_TIME_LIMIT(AdminNetns, 60);

// Each test gets a two-client bed, a configuration holding a 200000 kbit/s total and a 2000 kbit/s
// per-client download, the real firewall, shaping and port-priority chain, and an admin server
// whose resolver reads a fixed table. Tests call the server through the gateway's loopback and
// judge its effects by curl run inside the client namespaces.
class AdminNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Namespaces need root, so without it every test is skipped rather than failed.
    if (!test::IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    bed_ = std::make_unique<Testbed>("qvadm", 2);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    config_ = test::ConfigInFile(w_.dir);
    ASSERT_NE(config_, nullptr);
    {
      // The rates are changed in memory only, under the write lock; nothing here saves the file.
      ConfigWriteLock l(*config_);
      config_->bandwidth.globalDownKbps = 200000;
      config_->bandwidth.defaultDownKbps = 2000;
    }
    NetworkPaths np;
    np.lease_files = {w_.dir.str() + "/leases"};
    np.setup_script = w_.dir.str() + "/network-setup.sh";
    network_ = std::make_unique<NetworkManager>(*config_, np);
    firewall_ = std::make_unique<FirewallManager>(Testbed::kLanIf, Testbed::kWanIf, Testbed::kGatewayIP);
    // The first and third rates match the global and default download set in the configuration
    // above, so shaping and configuration agree when a test begins.
    bandwidth_ = std::make_unique<BandwidthManager>(Testbed::kLanIf, ShapingRates{200000, 0, 2000, 0});
    chain_ = std::make_unique<PortPriorityChain>();
    base_ = std::make_unique<AdminBase>(AdminBase{
        w_.db(), *w_.sessions, *network_, *firewall_, bandwidth_.get(), *config_, nullptr, nullptr, nullptr, {}});
    const std::map<std::string, std::vector<std::string>> dns = {
        {"pay.example", {Testbed::kWanHost}},
        {"bad.example", {"198.18.0.4"}},
    };
    server_ = std::make_unique<test::AdminRoutesServer>(
        *base_, *chain_, [dns](const std::string& host) -> Result<std::vector<std::string>> {
          auto it = dns.find(host);
          if (it == dns.end()) return Status::Error("resolve " + host + ": Name or service not known");
          return it->second;
        });

    // Everything that runs commands lives in the gateway: the firewall's
    // Init, the shaping's Init and the server's threads.
    ASSERT_OK(RunInNetns(bed_->gw(), [&] {
      ASSERT_OK(firewall_->Init());
      ASSERT_OK(bandwidth_->Init());
      ASSERT_OK(server_->Start());
    }));
  }
  void TearDown() override {
    // server_ is null when SetUp stopped before making it (no root, a bed that failed), and then
    // there is nothing to shut down.
    if (server_) {
      EXPECT_OK(server_->Shutdown());
    }
  }

  using Answer = test::AdminRoutesServer::Answer;
  // A request to the server from inside the gateway (its loopback).
  Answer Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    Answer a;
    // When the namespace cannot be entered, a stays default-constructed and the caller's status
    // check fails instead.
    EXPECT_OK(RunInNetns(bed_->gw(), [&] { a = server_->Call(method, path, body); }));
    return a;
  }
  void Allow(int client) {
    // The client is let through as a paying one, so block and priority tests start from a client
    // that already reaches the WAN.
    ASSERT_OK(RunInNetns(
        bed_->gw(), [&] { ASSERT_OK(firewall_->AllowClient(Testbed::ClientMAC(client), Testbed::ClientIP(client))); }));
  }
  // HTTP GET from a client: the body, or "" when it failed.
  std::string Get(int client, const std::string& url, int seconds = 3) {
    // -m bounds the whole transfer; any non-zero curl exit (refused, dropped, timed out) gives "",
    // so a blocked address and an unreachable one read alike.
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-m", std::to_string(seconds), url});
    return c.code == 0 ? c.out : "";
  }
  // Bytes per second of a 3-second download from the WAN host.
  double DownRate(int client) {
    // -m 3 cuts the transfer at three seconds, and %{speed_download} makes curl print the average
    // bytes per second of what arrived.
    auto c = CaptureInNs(bed_->client(client), {"curl", "-s", "-o", "/dev/null", "-m", "3", "-w", "%{speed_download}",
                                                "http://198.18.0.2:8080/bytes/100000000000"});
    // Output that is not a number, as after a failed run, reads as 0.
    return atof(c.out.c_str());
  }
  std::string InNs(const std::string& ns, const test::Argv& argv) {
    // The command's output, or "" once the failure has been recorded as a test failure.
    auto r = test::RunInNs(ns, argv);
    EXPECT_OK(r);
    return r.ok() ? *r : "";
  }

  // Declared first, so it is built before and destroyed after the members below that use its
  // database and sessions; server_, declared last, is destroyed first.
  test::ServiceStack w_{test::WithTables({AddAdminTables})};
  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<Config> config_;
  std::unique_ptr<NetworkManager> network_;
  std::unique_ptr<FirewallManager> firewall_;
  std::unique_ptr<BandwidthManager> bandwidth_;
  std::unique_ptr<PortPriorityChain> chain_;
  std::unique_ptr<AdminBase> base_;
  std::unique_ptr<test::AdminRoutesServer> server_;
};

// Plain HTTP to port 8080; the tests expect "wan-ok\n" from it once a client may pass.
const std::string kWanURL = "http://198.18.0.2:8080/";

TEST_F(AdminNetns, WalledGardenOpensADomainToUnpaidClientsUntilRemoved) {
  EXPECT_EQ(Get(1, kWanURL), "");  // unpaid: refused
  auto a = Admin("POST", "/api/admin/walled-garden", R"({"domain":"pay.example"})");
  ASSERT_EQ(a.status, 201);
  // The answer carries the address the table resolved, the one the firewall now lets through.
  EXPECT_EQ(a.body["ip"], Testbed::kWanHost);
  EXPECT_EQ(Get(1, kWanURL), "wan-ok\n");
  EXPECT_EQ(Get(1, "http://198.18.0.5:8080/"), "");  // only that address

  // The id from the POST's answer is the key the DELETE route takes.
  ASSERT_EQ(Admin("DELETE", "/api/admin/walled-garden/" + std::to_string(a.body["id"].get<uint64_t>())).status, 200);
  EXPECT_EQ(Get(1, kWanURL), "");
}

TEST_F(AdminNetns, SiteBlockCutsAPaidClientOffOneAddressUntilRemoved) {
  Allow(1);
  EXPECT_EQ(Get(1, "http://198.18.0.4:8080/"), "wan-ok\n");
  auto a = Admin("POST", "/api/admin/site-blocks", R"({"domain":"bad.example"})");
  ASSERT_EQ(a.status, 201);
  EXPECT_EQ(a.body["ip"], "198.18.0.4");
  // The 2-second limit bounds this call's wait when no answer comes.
  EXPECT_EQ(Get(1, "http://198.18.0.4:8080/", 2), "");
  EXPECT_EQ(Get(1, "http://198.18.0.5:8080/"), "wan-ok\n");  // the rest of the internet still works
  EXPECT_EQ(Get(1, kWanURL), "wan-ok\n");

  ASSERT_EQ(Admin("DELETE", "/api/admin/site-blocks/" + std::to_string(a.body["id"].get<uint64_t>())).status, 200);
  EXPECT_EQ(Get(1, "http://198.18.0.4:8080/"), "wan-ok\n");
}

// A one-connection TCP server in a client's namespace that answers "dmz-ok".
class OneShotServer {
 public:
  // The listener lives in the client's namespace and answers every connection it accepts with one
  // line, then closes it, until the object is destroyed.
  OneShotServer(const std::string& ns, uint16_t port) {
    thread_ = std::thread([this, ns, port] {
      (void)RunInNetns(ns, [&] {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        // Lets the bind succeed while a port of an earlier test is still in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // Zeroed, so the address is INADDR_ANY and the server listens on every address of the
        // namespace.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        // On failure ready_ is still set, so the constructor stops waiting; the DMZ test then
        // reads "" where it expects the reply.
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 4) != 0) {
          close(fd);
          ready_ = true;
          return;
        }
        ready_ = true;
        while (!stop_) {
          pollfd p{fd, POLLIN, 0};
          // The 100 ms timeout makes the loop look at stop_ at least ten times a second, which
          // bounds the destructor's join.
          if (poll(&p, 1, 100) <= 0) continue;
          int c = accept(fd, nullptr, nullptr);
          if (c < 0) continue;
          const char msg[] = "dmz-ok\n";
          (void)!write(c, msg, sizeof msg - 1);
          close(c);
        }
        close(fd);
      });
      // Set again after RunInNetns returns, covering a namespace that could not be entered at all.
      ready_ = true;
    });
    // Waits at most 500 × 10 ms = 5 seconds for the listener.
    for (int i = 0; i < 500 && !ready_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~OneShotServer() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> ready_{false}, stop_{false};
  std::thread thread_;
};

TEST_F(AdminNetns, DMZForwardsAConnectionFromTheWanToTheChosenClient) {
  OneShotServer server1(bed_->client(1), 9090);
  auto from_wan = [&] {
    std::string got;
    EXPECT_OK(RunInNetns(bed_->wan(), [&] {
      test::RawConn c("198.18.0.1", 9090, std::chrono::milliseconds(2000));
      if (c.ok()) got = c.ReadAll();
    }));
    return got;
  };
  EXPECT_EQ(from_wan(), "");
  auto a = Admin("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.101"})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(from_wan(), "dmz-ok\n");

  // Moved to the other client: the first is no longer exposed.
  ASSERT_EQ(Admin("POST", "/api/admin/firewall/dmz", R"({"enabled":true,"hostIP":"10.0.0.102"})").status, 200);
  // Nothing listens on 9090 but in the first client, so "" shows it is no longer reached.
  EXPECT_EQ(from_wan(), "");
  ASSERT_EQ(Admin("POST", "/api/admin/firewall/dmz", R"({"enabled":false})").status, 200);
  EXPECT_EQ(from_wan(), "");
}

TEST_F(AdminNetns, PortPriorityMarksOnlyTheChosenPorts) {
  Allow(1);
  // The WAN host counts what arrives with DSCP EF, per port (its own namespace).
  InNs(bed_->wan(), {"nft", "add", "table", "inet", "seen"});
  InNs(bed_->wan(), {"nft", "add", "chain", "inet", "seen", "in", "{ type filter hook input priority 0; }"});
  InNs(bed_->wan(),
       {"nft", "add", "rule", "inet", "seen", "in", "tcp", "dport", "8080", "ip", "dscp", "ef", "counter"});
  InNs(bed_->wan(), {"nft", "add", "rule", "inet", "seen", "in", "tcp", "dport", "80", "ip", "dscp", "ef", "counter"});
  // Reads the packet count after "packets " on the rule for that port: for "tcp dport 8080 ip dscp
  // ef counter packets 12 bytes 900" it answers "12"; "?" when no such rule is listed.
  auto seen = [&](const char* port) {
    std::string chain = InNs(bed_->wan(), {"nft", "list", "chain", "inet", "seen", "in"});
    size_t at = chain.find(std::string("dport ") + port + " ");
    if (at == std::string::npos) return std::string("?");
    size_t p = chain.find("packets ", at);
    return chain.substr(p + 8, chain.find(' ', p + 8) - p - 8);
  };

  auto a = Admin("POST", "/api/admin/port-priority", R"({"enabled":true,"gamePorts":["8080/tcp","5001-5004/udp"]})");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(Get(1, kWanURL), "wan-ok\n");
  // Port 80 is not in the list, so its packets must arrive unmarked; "0" shows the rule exists and
  // counted none.
  EXPECT_EQ(Get(1, "http://198.18.0.2/"), "wan-ok\n");
  EXPECT_NE(seen("8080"), "0");
  EXPECT_NE(seen("8080"), "?");
  EXPECT_EQ(seen("80"), "0");
  // The gateway's own rule counted them too.
  std::string rules = InNs(bed_->gw(), {"nft", "list", "chain", "inet", "quelvano", "game_priority"});
  EXPECT_NE(rules.find("tcp dport 8080 ip dscp set ef counter packets"), std::string::npos) << rules;
  // A trailing "packets 0 " would mean the gateway's rule matched nothing.
  EXPECT_EQ(rules.find("tcp dport 8080 ip dscp set ef counter packets 0 "), std::string::npos) << rules;
  EXPECT_NE(rules.find("comment \"quelvano: game priority 5001-5004/udp\""), std::string::npos) << rules;

  ASSERT_EQ(Admin("POST", "/api/admin/port-priority", R"({"enabled":false})").status, 200);
  // Turning priority off deletes the chain, so listing it fails.
  EXPECT_FALSE(test::RunInNs(bed_->gw(), {"nft", "list", "chain", "inet", "quelvano", "game_priority"}).ok());
}

TEST_F(AdminNetns, NewDefaultRatesReshapeARunningClient) {
  Allow(1);
  // Both rates 0: the expected 2000 kbit/s below shows the client then follows the default rate.
  ASSERT_OK(RunInNetns(
      bed_->gw(), [&] { ASSERT_OK(bandwidth_->AddClientShaping(Testbed::ClientMAC(1), Testbed::ClientIP(1), 0, 0)); }));
  // 2000 kbit/s = 250000 B/s; generous bands, the point is that it follows.
  double before = DownRate(1);
  // 250000 × 0.5 to 250000 × 1.3, that is 125000 to 325000 B/s.
  EXPECT_GT(before, 250000 * 0.5);
  EXPECT_LT(before, 250000 * 1.3);
  // Settings are sent as strings.
  auto a = Admin("PUT", "/api/admin/settings", R"({"default_user_down_kbps":"8000"})");
  ASSERT_EQ(a.status, 200);
  double after = DownRate(1);  // 8000 kbit/s = 1000000 B/s
  // 500000 to 1300000 B/s.
  EXPECT_GT(after, 1000000 * 0.5);
  EXPECT_LT(after, 1000000 * 1.3);
}

}  // namespace
}  // namespace qv
