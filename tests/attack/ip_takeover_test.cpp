// A device on the customers' LAN that takes a paying phone's IP address
// (and, with one gratuitous ARP, the gateway's neighbour entry for it), or
// copies its MAC and keeps an address of its own, to ride the phone's paid
// time, against the built program on the test bed's gateway: the firewall
// admits a client only by the pair of MAC and address that paid, before
// and after a restart, and the phone itself keeps its access.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(IPTakeoverNetns, 90);

const std::string kTakeoverWan = "http://198.18.0.2";

class IPTakeoverNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    bed_ = std::make_unique<test::Testbed>("qvipt", 2, /*standins=*/false);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    WriteConfig(test::RouterConfig({
                                       {"admin", {{"password", "first-pass-1"}}},
                                       // The cloud is the bed's WAN host, which refuses at once: a name
                                       // that cannot be resolved here would hold the heartbeat past the stop.
                                       {"cloud", {{"cloudUrl", "http://198.18.0.2:9"}}},
                                   })
                    .dump());
  }

  test::ProgramOptions Options() const {
    test::ProgramOptions o = ProgramTest::Options();
    o.netns = bed_->gw();
    return o;
  }

  // The WAN host's answer to a client on a port the captive portal does not
  // take over: its view of the source address, or "" when refused.
  std::string Whoami(int client) {
    auto c = test::CaptureInNs(bed_->client(client), {"curl", "-s", "-m", "3", kTakeoverWan + ":8080/whoami"});
    return c.code == 0 ? c.out : "";
  }

  // Client `client` answers for the phone's address: the address on its own
  // interface and the gateway's neighbour entry pointing at its MAC.
  void TakeAddress(int client) {
    const std::string ns = bed_->client(client);
    const std::string ip = test::Testbed::ClientIP(1);
    for (const auto& argv : std::vector<test::Argv>{{"ip", "addr", "flush", "dev", "eth0"},
                                                    {"ip", "addr", "add", ip + "/24", "dev", "eth0"},
                                                    {"ip", "route", "replace", "default", "via", "10.0.0.1"}}) {
      ASSERT_OK(test::RunInNs(ns, argv));
    }
    ASSERT_OK(test::RunInNs(bed_->gw(), {"ip", "neigh", "replace", ip, "lladdr", test::Testbed::ClientMAC(client),
                                         "dev", test::Testbed::kLanIf}));
  }

  // Client `client` wears `mac` on its own address (the gateway's neighbour
  // entry for that address follows).
  void WearMAC(int client, const std::string& mac) {
    const std::string ns = bed_->client(client);
    const std::string ip = test::Testbed::ClientIP(client);
    for (const auto& argv : std::vector<test::Argv>{{"ip", "addr", "flush", "dev", "eth0"},
                                                    {"ip", "link", "set", "dev", "eth0", "address", mac},
                                                    {"ip", "addr", "add", ip + "/24", "dev", "eth0"},
                                                    {"ip", "route", "replace", "default", "via", "10.0.0.1"}}) {
      ASSERT_OK(test::RunInNs(ns, argv));
    }
    ASSERT_OK(test::RunInNs(bed_->gw(), {"ip", "neigh", "replace", test::Testbed::ClientIP(client), "lladdr", mac,
                                         "dev", test::Testbed::kLanIf}));
  }

  std::unique_ptr<test::Testbed> bed_;
};

TEST_F(IPTakeoverNetns, AnotherMACWithThePayingPhonesAddressDoesNotGetOut) {
  {
    test::Program run(dir_, Options());
    ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
    test::Headers auth = AdminHeaders(run, "first-pass-1");
    ASSERT_FALSE(auth.empty()) << run.Logs();
    auth.emplace_back("Content-Type", "application/json");
    auto batch = run.Http("POST", "/api/admin/vouchers/generate", auth, R"({"count":1,"durationMins":60})");
    ASSERT_EQ(batch.status, 201) << batch.body;
    const std::string code = json::parse(batch.body)["vouchers"][0]["code"];

    // The phone (client 1) pays.
    auto redeem = test::CaptureInNs(
        bed_->client(1), {"curl", "-s", "-m", "5", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                          json{{"code", code}}.dump(), "http://10.0.0.1:3000/api/portal/voucher"});
    ASSERT_EQ(redeem.code, 0) << redeem.err;
    ASSERT_TRUE(test::WaitUntil([&] { return Whoami(1) == "198.18.0.1\n"; })) << redeem.out << run.Logs();
    EXPECT_EQ(Whoami(2), "");  // the other device has not paid

    TakeAddress(2);
    EXPECT_EQ(Whoami(2), "") << run.RunInside({"nft", "list", "table", "inet", "quelvano"}).out;
    TakeAddress(1);
    EXPECT_EQ(Whoami(1), "198.18.0.1\n");
    // The other device copies the phone's MAC and keeps its own address.
    WearMAC(2, test::Testbed::ClientMAC(1));
    EXPECT_EQ(Whoami(2), "") << run.RunInside({"nft", "list", "table", "inet", "quelvano"}).out;
    WearMAC(2, test::Testbed::ClientMAC(2));
    EXPECT_EQ(Whoami(1), "198.18.0.1\n");
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  }

  // After a restart the boot reload admits the pair again, and only it.
  test::Program again(dir_, Options());
  ASSERT_TRUE(again.WaitHealthy()) << again.Logs();
  ASSERT_TRUE(test::WaitUntil([&] { return Whoami(1) == "198.18.0.1\n"; })) << again.Logs();
  TakeAddress(2);
  EXPECT_EQ(Whoami(2), "") << again.RunInside({"nft", "list", "table", "inet", "quelvano"}).out;
  TakeAddress(1);
  EXPECT_EQ(Whoami(1), "198.18.0.1\n");
  WearMAC(2, test::Testbed::ClientMAC(1));
  EXPECT_EQ(Whoami(2), "") << again.RunInside({"nft", "list", "table", "inet", "quelvano"}).out;
  WearMAC(2, test::Testbed::ClientMAC(2));
  EXPECT_EQ(Whoami(1), "198.18.0.1\n");
  EXPECT_EQ(again.Stop(SIGTERM), 0) << again.Logs();
}

}  // namespace
}  // namespace qv
