// A phone on the customers' LAN claims the coin slot again and again without
// a coin to keep everyone else from paying: the built program on the test
// bed's gateway lets a few such claims pass, then refuses the next with 429
// and frees the slot, and another customer claims it at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "attack/hostile_lan.hpp"
#include "support/netns.hpp"
#include "support/program.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(CoinslotHogNetns, 60);

class CoinslotHogNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(std::filesystem::exists(test::ProgramPath())) << test::ProgramPath();
  }
};

TEST_F(CoinslotHogNetns, ReClaimsWithoutACoinFreeTheSlotForTheNext) {
  test::Testbed bed("qvch", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  for (int i = 1; i <= 2; ++i)
    ASSERT_TRUE(test::PinNeighbours(bed, bed.client(i), {test::Testbed::ClientIP(i)}, test::Testbed::ClientMAC(i),
                                    {test::Testbed::kGatewayIP}));
  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  std::vector<int> statuses;
  std::string last;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    for (int i = 0; i < 8; ++i) {
      const test::HttpAnswer a = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/claim-coinslot", "");
      statuses.push_back(a.status);
      last = a.body;
    }
  }));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429, 429, 429, 429})) << last << run.Logs();
  EXPECT_EQ(json::parse(last, nullptr, false).value("error", ""), "too many coin slot claims without a coin");

  test::HttpAnswer neighbour;
  ASSERT_OK(test::RunInNetns(bed.client(2), [&] {
    neighbour = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/claim-coinslot", "");
  }));
  EXPECT_EQ(neighbour.status, 200) << neighbour.body;
}

}  // namespace
}  // namespace qv
