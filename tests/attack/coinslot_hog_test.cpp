// A phone on the customers' LAN claims the coin slot again and again without
// a coin to keep everyone else from paying: the built program on the test
// bed's gateway lets a few such claims pass, then refuses the next with 429
// and frees the slot, and another customer claims it at once. A device with
// several MACs cannot pass the slot between them past a waiting customer.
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

// One device with two MACs (clients 1 and 3) hands the slot from one to the
// other without a coin while a customer (client 2) waits: once the first
// MAC lets go, the slot is the customer's, and the other MAC is refused.
TEST_F(CoinslotHogNetns, TwoMACsOfOneDeviceCannotPassTheSlotPastAWaitingCustomer) {
  ASSERT_TRUE(StartOnBed("qvcm", 3));
  auto post = [&](int client, const std::string& target) {
    test::HttpAnswer a;
    EXPECT_OK(
        test::RunInNetns(bed_->client(client), [&] { a = test::PostFrom("", test::Testbed::kGatewayIP, target, ""); }));
    return a;
  };
  EXPECT_EQ(post(1, "/api/portal/claim-coinslot").status, 200);
  const test::HttpAnswer waiting = post(2, "/api/portal/claim-coinslot");
  EXPECT_EQ(waiting.status, 409) << waiting.body;
  EXPECT_EQ(post(1, "/api/portal/release-coinslot").status, 200);
  const test::HttpAnswer other_mac = post(3, "/api/portal/claim-coinslot");
  EXPECT_EQ(other_mac.status, 409) << other_mac.body;
  EXPECT_EQ(json::parse(other_mac.body, nullptr, false).value("error", ""), "Coinslot in use") << other_mac.body;
  // The answer says the slot is kept for someone, not held.
  EXPECT_EQ(json::parse(waiting.body, nullptr, false).value("reserved", true), false) << waiting.body;
  EXPECT_EQ(json::parse(other_mac.body, nullptr, false).value("reserved", false), true) << other_mac.body;
  const test::HttpAnswer customer = post(2, "/api/portal/claim-coinslot");
  EXPECT_EQ(customer.status, 200) << customer.body << run_->Logs();
}

}  // namespace
}  // namespace qv
