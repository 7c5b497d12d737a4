// The link-layer probe of an address, between two namespaces joined by a
// veth: "here" (10.78.0.1/24) asks, "there" (10.78.0.2/24, MAC
// 02:78:00:00:00:02) answers for its own address only.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "identity/neighbour.hpp"
#include "support/neighbour_netns.hpp"
#include "support/netns.hpp"
#include "support/status_matchers.hpp"
#include "support/time_limit.hpp"

namespace qv::test {
namespace {

// Two namespaces and a veth: seconds alone, far more beside other beds.
QV_SUITE_TIME_LIMIT(ArpProbeNetns, 60);

class ArpProbeNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces";
    here_ = std::make_unique<Netns>("qvarph");
    there_ = std::make_unique<Netns>("qvarpt");
    ASSERT_TRUE(here_->ok() && there_->ok());
    const std::string& h = here_->name();
    const std::string& t = there_->name();
    QV_IP("-n", h, "link", "add", "qa0", "address", "02:78:00:00:00:01", "type", "veth", "peer", "name", "qa1",
          "address", "02:78:00:00:00:02", "netns", t);
    QV_IP("-n", h, "addr", "add", "10.78.0.1/24", "dev", "qa0");
    QV_IP("-n", t, "addr", "add", "10.78.0.2/24", "dev", "qa1");
    QV_IP("-n", h, "link", "set", "qa0", "up");
    QV_IP("-n", t, "link", "set", "qa1", "up");
    // The machine's neighbour tables are shared: a pinned entry lets the
    // answering side reply however full they are.
    QV_IP("-n", t, "neigh", "replace", "10.78.0.1", "lladdr", "02:78:00:00:00:01", "dev", "qa1", "nud", "permanent");
  }

  std::unique_ptr<Netns> here_, there_;
};

TEST_F(ArpProbeNetns, AnAddressAnswersOnlyWithItsOwnMAC) {
  using neighbour::LinkAnswer;
  struct Case {
    const char* ip;
    const char* mac;
    LinkAnswer want;
  } cases[] = {
      {"10.78.0.2", "02:78:00:00:00:02", LinkAnswer::kAnswers},
      {"10.78.0.2", "02-78-00-00-00-02", LinkAnswer::kAnswers},  // any spelling
      {"10.78.0.2", "02:78:00:00:00:09", LinkAnswer::kSilent},   // answered, by another MAC
      {"10.78.0.3", "02:78:00:00:00:02", LinkAnswer::kSilent},   // nobody there
      {"192.0.2.7", "02:78:00:00:00:02", LinkAnswer::kUnknown},  // no interface holds its subnet
      {"fd00::2", "02:78:00:00:00:02", LinkAnswer::kUnknown},
      {"10.78.0.2", "not a mac", LinkAnswer::kUnknown},
  };
  const neighbour::ProbeOptions quick{2, std::chrono::milliseconds(200)};
  ASSERT_OK(RunInNetns(here_->name(), [&] {
    for (const auto& c : cases) {
      EXPECT_EQ(neighbour::ProbeIPv4(c.ip, c.mac, quick), c.want) << c.ip << " " << c.mac;
    }
  }));
  // Once its address is gone, the device no longer answers for it.
  QV_IP("-n", there_->name(), "addr", "del", "10.78.0.2/24", "dev", "qa1");
  ASSERT_OK(RunInNetns(here_->name(), [&] {
    EXPECT_EQ(neighbour::ProbeIPv4("10.78.0.2", "02:78:00:00:00:02", quick), LinkAnswer::kSilent);
  }));
}

}  // namespace
}  // namespace qv::test
