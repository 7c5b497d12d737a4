// The built program's portal extras, black-box in its sandbox: the e-load
// catalogue and the wheel's prizes seeded at the first start and not again,
// a spin within the day's allowance, and a chat message from a portal
// client read by the operator. Needs root; skipped without.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "support/program.hpp"
#include "support/program_test.hpp"
#include "support/temp_dir.hpp"
#include "support/time_limit.hpp"

namespace qv {
namespace {

using nlohmann::json;

QV_SUITE_TIME_LIMIT(ExtrasProgramNetns, 30);

class ExtrasProgramNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    // Development mode: portal clients name their MAC with X-Test-MAC.
    WriteConfig(R"({"admin":{"password":"first-pass"},"machine":{"devMode":true},
        "spinWheel":{"enabled":true,"dailySpins":1}})");
  }
  static test::Headers Auth(test::Program& p) {
    test::Headers h = AdminHeaders(p, "first-pass");
    if (!h.empty()) h.emplace_back("Content-Type", "application/json");
    return h;
  }
};

TEST_F(ExtrasProgramNetns, SeededCatalogueSpinAndChat) {
  const test::Headers customer = {{"X-Test-MAC", "aa:bb:cc:00:00:91"}, {"Content-Type", "application/json"}};
  {
    test::Program run(dir_, Options());
    ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
    const test::Headers auth = Auth(run);
    ASSERT_FALSE(auth.empty()) << run.Logs();

    auto status = json::parse(run.Http("GET", "/api/admin/eloading/status", auth).body, nullptr, false);
    EXPECT_EQ(status["productCount"], 60) << status;
    EXPECT_EQ(status["locked"], true);
    auto prizes = json::parse(run.Http("GET", "/api/portal/spin/prizes", customer).body, nullptr, false);
    EXPECT_EQ(prizes.size(), 5u) << prizes;

    auto spin = run.Http("POST", "/api/portal/spin", customer);
    EXPECT_EQ(spin.status, 200) << spin.body;
    auto again = run.Http("POST", "/api/portal/spin", customer);
    EXPECT_EQ(again.status, 400);
    EXPECT_EQ(json::parse(again.body, nullptr, false).value("error", ""), "no spins remaining today");

    auto sent = run.Http("POST", "/api/portal/chat", customer, R"({"message":"no internet after paying"})");
    EXPECT_EQ(sent.status, 201) << sent.body;
    EXPECT_EQ(run.Http("GET", "/api/admin/chat/unread", auth).body, "{\"unreadCount\":1}\n");
    auto convo = json::parse(run.Http("GET", "/api/admin/chat/AA:BB:CC:00:00:91", auth).body, nullptr, false);
    ASSERT_EQ(convo.size(), 1u) << convo;
    EXPECT_EQ(convo[0]["message"], "no internet after paying");

    auto buy = run.Http("POST", "/api/portal/eloading/buy", customer,
                        R"({"mobileNumber":"09171234567","productCode":"GLB_10"})");
    EXPECT_EQ(buy.status, 503);
    // The operator removes a prize; the next start does not seed it back.
    EXPECT_EQ(run.Http("DELETE", "/api/admin/spinwheel/prizes/1", auth).status, 200);
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  }
  test::Program next(dir_, Options());
  ASSERT_TRUE(next.WaitHealthy()) << next.Logs();
  auto prizes = json::parse(next.Http("GET", "/api/portal/spin/prizes", customer).body, nullptr, false);
  EXPECT_EQ(prizes.size(), 4u) << prizes;
  EXPECT_EQ(next.Stop(SIGTERM), 0);
}

// Free minutes "0" are the default ten: taken by the settings route and
// given by the portal's free-time claim.
TEST_F(ExtrasProgramNetns, FreeMinutesZeroGiveTheDefaultTen) {
  const test::Headers customer = {{"X-Test-MAC", "aa:bb:cc:00:00:92"}, {"Content-Type", "application/json"}};
  test::Program run(dir_, Options());
  ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
  const test::Headers auth = Auth(run);
  ASSERT_FALSE(auth.empty()) << run.Logs();
  auto saved = run.Http("PUT", "/api/admin/settings", auth, R"({"free_time_enabled":"true","free_time_minutes":"0"})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  auto claimed = run.Http("POST", "/api/portal/free-time", customer);
  ASSERT_EQ(claimed.status, 200) << claimed.body;
  auto session = json::parse(run.Http("GET", "/api/portal/session", customer).body, nullptr, false);
  EXPECT_EQ(session.value("active", false), true) << session;
  EXPECT_GT(session.value("remainingSecs", 0), 590) << session;
  EXPECT_LE(session.value("remainingSecs", 0), 600) << session;
  EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
}

}  // namespace
}  // namespace qv
