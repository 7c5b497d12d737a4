// A phone on the customers' LAN floods the operator chat: the built program
// on the test bed's gateway stores a few of its messages a minute and
// answers the rest 429 with a plain sentence, while another customer's
// message is still taken at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

QV_SUITE_TIME_LIMIT(ChatFloodNetns, 60);

class ChatFloodNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for namespaces";
    ASSERT_TRUE(std::filesystem::exists(test::ProgramPath())) << test::ProgramPath();
  }
};

TEST_F(ChatFloodNetns, OneDeviceGetsAFewMessagesAMinute) {
  test::Testbed bed("qvcf", 2, /*standins=*/false);
  ASSERT_TRUE(bed.ok()) << bed.status().message();
  for (int i = 1; i <= 2; ++i)
    ASSERT_TRUE(test::PinNeighbours(bed, bed.client(i), {test::Testbed::ClientIP(i)}, test::Testbed::ClientMAC(i),
                                    {test::Testbed::kGatewayIP}));
  test::TempDir dir;
  test::Program run(dir, test::HostileLanOptions(bed, dir));
  ASSERT_TRUE(run.started());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();

  constexpr int kFlood = 300;
  const std::string message = json{{"message", std::string(500, 'x')}}.dump();
  int stored = 0, refused = 0, other = 0;
  std::string refusal;
  ASSERT_OK(test::RunInNetns(bed.client(1), [&] {
    for (int i = 0; i < kFlood; ++i) {
      const test::HttpAnswer a = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/chat", message);
      if (a.status == 201) {
        ++stored;
      } else if (a.status == 429) {
        ++refused;
        refusal = a.body;
      } else {
        ++other;
        refusal = std::to_string(a.status) + " " + a.body;
      }
    }
  }));
  EXPECT_EQ(other, 0) << refusal << run.Logs();
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(refused, kFlood - 5);
  EXPECT_EQ(json::parse(refusal, nullptr, false).value("error", ""),
            "You are sending messages too fast. Please wait a minute and try again.");

  // Another customer is answered at once.
  test::HttpAnswer neighbour;
  ASSERT_OK(test::RunInNetns(bed.client(2), [&] {
    neighbour = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/chat", json{{"message", "hello"}}.dump());
  }));
  EXPECT_EQ(neighbour.status, 201) << neighbour.body;

  // What was stored, as the operator sees it.
  const test::HttpAnswer login = run.Http("POST", "/api/admin/login", {{"Content-Type", "application/json"}},
                                          json{{"password", "first-pass"}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  const test::Headers auth = {{"Authorization", "Bearer " + json::parse(login.body)["token"].get<std::string>()}};
  const test::HttpAnswer flooder =
      run.Http("GET", "/api/admin/chat/" + test::Testbed::ClientMAC(1) + "?limit=200", auth);
  ASSERT_EQ(flooder.status, 200) << flooder.body;
  EXPECT_EQ(json::parse(flooder.body).size(), 5u);
}

}  // namespace
}  // namespace qv
