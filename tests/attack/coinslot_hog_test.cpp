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
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(CoinslotHogNetns, 60);

class CoinslotHogNetns : public test::HostileLanTest {};

TEST_F(CoinslotHogNetns, ReClaimsWithoutACoinFreeTheSlotForTheNext) {
  ASSERT_TRUE(StartOnBed("qvch", 2));

  std::vector<int> statuses;
  std::string last;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
    for (int i = 0; i < 8; ++i) {
      const test::HttpAnswer a = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/claim-coinslot", "");
      statuses.push_back(a.status);
      last = a.body;
    }
  }));
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 429, 429, 429, 429})) << last << run_->Logs();
  EXPECT_EQ(json::parse(last, nullptr, false).value("error", ""), "too many coin slot claims without a coin");

  test::HttpAnswer neighbour;
  ASSERT_OK(test::RunInNetns(bed_->client(2), [&] {
    neighbour = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/claim-coinslot", "");
  }));
  EXPECT_EQ(neighbour.status, 200) << neighbour.body;
}

}  // namespace
}  // namespace qv
