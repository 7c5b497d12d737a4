// The operator's first minutes with the built program, black-box in its
// sandbox (support/program.hpp): the first login with the configured
// password, the token it gives on the administration routes, and the
// stored hash that serves the next start. Needs root; skipped without.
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

// Two starts of the built program and a few bcrypt rounds.
QV_SUITE_TIME_LIMIT(AdminProgramNetns, 30);

class AdminProgramNetns : public test::ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    WriteConfig(R"({"admin":{"password":"first-pass"}})");
  }
};

TEST_F(AdminProgramNetns, FirstLoginThenTheStoredHash) {
  {
    test::Program run(dir_, Options());
    ASSERT_TRUE(run.WaitHealthy()) << run.Logs();
    EXPECT_EQ(Login(run, "wrong").status, 401);
    auto login = Login(run, "first-pass");
    ASSERT_EQ(login.status, 200) << login.body << run.Logs();
    const std::string token = json::parse(login.body)["token"];
    const test::Headers auth = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};

    auto dash = run.Http("GET", "/api/admin/dashboard", auth);
    ASSERT_EQ(dash.status, 200) << dash.body;
    for (const char* key :
         {"activeSessions", "totalClients", "todayRevenue", "revenueChart", "apWarning", "onHandCash"})
      EXPECT_TRUE(json::parse(dash.body).contains(key)) << key;
    auto rates = run.Http("GET", "/api/admin/timer-rates", auth);
    EXPECT_EQ(json::parse(rates.body).size(), 5u) << rates.body;
    auto batch = run.Http("POST", "/api/admin/vouchers/generate", auth, R"({"count":3,"durationMins":60})");
    EXPECT_EQ(batch.status, 201) << batch.body;
    EXPECT_EQ(run.Http("GET", "/api/admin/dashboard").status, 401);
    EXPECT_EQ(run.Stop(SIGTERM), 0) << run.Logs();
  }
  // The configured password is now a stored hash; the next start checks
  // logins against it, and the configuration's own password may change.
  auto file = json::parse(test::ReadFile(config_));
  file["admin"]["password"] = "changed-in-file";
  dir_.Write("quelvano.json", file.dump());
  test::Program again(dir_, Options());
  ASSERT_TRUE(again.WaitHealthy()) << again.Logs();
  EXPECT_EQ(Login(again, "first-pass").status, 200);
  EXPECT_EQ(Login(again, "changed-in-file").status, 401);
  EXPECT_EQ(again.Stop(SIGTERM), 0);
}

}  // namespace
}  // namespace qv
