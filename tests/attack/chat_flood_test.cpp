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
#include "support/program_test.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(ChatFloodNetns, 60);

class ChatFloodNetns : public test::HostileLanTest {};

TEST_F(ChatFloodNetns, OneDeviceGetsAFewMessagesAMinute) {
  ASSERT_TRUE(StartOnBed("qvcf", 2));

  constexpr int kFlood = 300;
  const std::string message = json{{"message", std::string(500, 'x')}}.dump();
  int stored = 0, refused = 0, other = 0;
  std::string refusal;
  ASSERT_OK(test::RunInNetns(bed_->client(1), [&] {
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
  EXPECT_EQ(other, 0) << refusal << run_->Logs();
  EXPECT_EQ(stored, 5);
  EXPECT_EQ(refused, kFlood - 5);
  EXPECT_EQ(json::parse(refusal, nullptr, false).value("error", ""),
            "You are sending messages too fast. Please wait a minute and try again.");

  // Another customer is answered at once.
  test::HttpAnswer neighbour;
  ASSERT_OK(test::RunInNetns(bed_->client(2), [&] {
    neighbour = test::PostFrom("", test::Testbed::kGatewayIP, "/api/portal/chat", json{{"message", "hello"}}.dump());
  }));
  EXPECT_EQ(neighbour.status, 201) << neighbour.body;

  // What was stored, as the operator sees it.
  const test::Headers auth = AdminHeaders(*run_, "first-pass");
  ASSERT_FALSE(auth.empty()) << run_->Logs();
  const test::HttpAnswer flooder =
      run_->Http("GET", "/api/admin/chat/" + test::Testbed::ClientMAC(1) + "?limit=200", auth);
  ASSERT_EQ(flooder.status, 200) << flooder.body;
  EXPECT_EQ(json::parse(flooder.body).size(), 5u);
}

}  // namespace
}  // namespace qv
