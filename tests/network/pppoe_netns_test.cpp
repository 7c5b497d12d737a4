// The subscriber road on the real kernel: inside the test bed's gateway
// namespace, with the real firewall table and real tc, a PPP interface (a
// veth named ppp0, as this kernel has no PPP) is connected, shaped,
// disconnected by force and expired.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/netns.hpp"
#include "support/pppoe_bed.hpp"
#include "support/status_matchers.hpp"

namespace qv::test {
namespace {

using std::chrono::hours;
using std::chrono::seconds;

QV_SUITE_TIME_LIMIT(PPPoENetns, 30);

// Each test gets a fresh test bed and a new veth pair named ppp0 in the bed's gateway namespace.
// It also gets a PPPoE bed whose firewall table is created inside that namespace, so every check
// reads the real nft set and the real tc state.
class PPPoENetns : public ::testing::Test {
 protected:
  void SetUp() override {
    // Namespaces cannot be made without root, so the test is skipped rather than failed. pppoe_
    // then stays null, and TearDown checks for that before cleaning up.
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    bed_ = std::make_unique<Testbed>("qvppp", 1, false);
    ASSERT_TRUE(bed_->ok()) << bed_->status().message();
    // Both ends are brought up because a veth reports its link as up only when its peer is up too.
    for (const Argv& a : {Argv{"ip", "link", "add", "ppp0", "type", "veth", "peer", "name", "ppp0-peer"},
                          Argv{"ip", "link", "set", "ppp0", "up"}, Argv{"ip", "link", "set", "ppp0-peer", "up"}}) {
      auto r = RunInNs(bed_->gw(), a);
      ASSERT_OK(r);
    }
    PPPoEBedOptions o;
    // Both the service and the firewall get UnlimitedRunner, so their ip, tc and nft commands
    // reach the kernel rather than a recorder.
    o.runner = &UnlimitedRunner();
    o.firewall_runner = &UnlimitedRunner();
    pppoe_ = std::make_unique<PPPoEBed>(o);
    // The ASSERT inside the lambda only leaves the lambda. InGateway's own ASSERT checks that the
    // switch into the namespace worked.
    InGateway([&] { ASSERT_OK(pppoe_->firewall->Init()); });
  }
  void TearDown() override {
    // The Cleanup status is dropped so that teardown always goes on to release the PPPoE bed.
    if (pppoe_) InGateway([&] { (void)pppoe_->firewall->Cleanup(); });
    // Released here, before the fixture's destructor drops bed_ and with it the gateway namespace.
    pppoe_.reset();
  }
  void InGateway(const std::function<void()>& fn) { ASSERT_OK(RunInNetns(bed_->gw(), fn)); }
  std::string Gw(const Argv& argv) {
    auto c = CaptureInNs(bed_->gw(), argv);
    // stdout and stderr are joined, so a tool's error text shows up in the failure message and a
    // search for the expected text simply fails.
    return c.out + c.err;
  }
  std::string AllowedIPs() { return Gw({"nft", "list", "set", "inet", "quelvano", "allowed_ips"}); }
  std::string Qdiscs() { return Gw({"tc", "qdisc", "show", "dev", "ppp0"}); }

  std::unique_ptr<Testbed> bed_;
  std::unique_ptr<PPPoEBed> pppoe_;
};

TEST_F(PPPoENetns, ConnectShapeDisconnect) {
  // The 1000 given here is what the qdisc check below expects tc to print as 1Mbit.
  auto sub = pppoe_->Add("alice", "pw", hours(1), 1000, 500);
  // The capture starts before the connect so that a warning about upload shaping is caught.
  LogCapture logs;
  InGateway([&] { pppoe_->service->HandleIPUp("alice", "10.0.1.10", "ppp0"); });
  EXPECT_NE(AllowedIPs().find("10.0.1.10"), std::string::npos) << AllowedIPs();
  std::string q = Qdiscs();
  // CAKE where the kernel has it, else the token bucket; the rate either way.
  EXPECT_TRUE(q.find("qdisc cake") != std::string::npos || q.find("qdisc tbf") != std::string::npos) << q;
  EXPECT_NE(q.find("1Mbit"), std::string::npos) << q;
  EXPECT_NE(q.find("qdisc ingress ffff:"), std::string::npos) << q;
  std::string filters = Gw({"tc", "filter", "show", "dev", "ppp0", "parent", "ffff:"});
  // Either an ingress police filter exists or the service logged that upload shaping failed; both
  // count as a pass.
  EXPECT_TRUE(filters.find("police") != std::string::npos || logs.Has("pppoe: tc upload shaping failed"))
      << "a kernel without the police action only warns: " << filters;

  InGateway([&] { pppoe_->service->HandleIPDown("alice", "ppp0"); });
  // After the link goes down, the address leaves the set and every shaping qdisc is gone, root and
  // ingress alike.
  EXPECT_EQ(AllowedIPs().find("10.0.1.10"), std::string::npos) << AllowedIPs();
  q = Qdiscs();
  EXPECT_EQ(q.find("tbf"), std::string::npos) << q;
  EXPECT_EQ(q.find("cake"), std::string::npos) << q;
  EXPECT_EQ(q.find("ingress"), std::string::npos) << q;
  EXPECT_FALSE(pppoe_->Row(sub.ID).Connected());
}

TEST_F(PPPoENetns, ForcedDisconnectAndExpiry) {
  // Upload is 0 here, and the 90-second lifetime is used up exactly by the clock step below.
  auto sub = pppoe_->Add("bob", "pw", seconds(90), 1000, 0);
  InGateway([&] { pppoe_->service->HandleIPUp("bob", "10.0.1.10", "ppp0"); });
  ASSERT_NE(AllowedIPs().find("10.0.1.10"), std::string::npos);
  InGateway([&] { ASSERT_OK(pppoe_->service->DisconnectSubscriber(sub.ID)); });
  EXPECT_EQ(AllowedIPs().find("10.0.1.10"), std::string::npos);
  // A forced disconnect also sets the interface down, which ip -o prints as state DOWN.
  EXPECT_NE(Gw({"ip", "-o", "link", "show", "ppp0"}).find("state DOWN"), std::string::npos);
  EXPECT_EQ(Qdiscs().find("tbf"), std::string::npos);

  // The link must be brought up by hand before the second connect, because the forced disconnect
  // left it down.
  ASSERT_OK(RunInNs(bed_->gw(), {"ip", "link", "set", "ppp0", "up"}));
  InGateway([&] { pppoe_->service->HandleIPUp("bob", "10.0.1.10", "ppp0"); });
  ASSERT_NE(AllowedIPs().find("10.0.1.10"), std::string::npos);
  // Advancing by exactly the lifetime is enough for CheckExpired to treat bob as expired, so the
  // boundary itself counts as expired.
  pppoe_->clock.Advance(seconds(90));
  InGateway([&] { pppoe_->service->CheckExpired(); });
  EXPECT_EQ(AllowedIPs().find("10.0.1.10"), std::string::npos);
  EXPECT_FALSE(pppoe_->Row(sub.ID).IsActive);
  // An expired subscriber is also removed from the CHAP secrets, so the name no longer appears
  // there.
  EXPECT_EQ(pppoe_->ChapSecrets().find("bob"), std::string::npos);
}

}  // namespace
}  // namespace qv::test
