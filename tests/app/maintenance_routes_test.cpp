// The maintenance routes in the route table as start-up builds it: every
// one behind the admin token (the middleware's own 401 texts), the schedule
// routes end to end, and the update routes without an updater.
#include <gtest/gtest.h>

#include "admin/maintenance/updater.hpp"
#include "admin/tables.hpp"
#include "app/routes.hpp"
#include "http/hub.hpp"
#include "identity/identity.hpp"
#include "network/firewall_manager.hpp"
#include "network/network_manager.hpp"
#include "support/fake_runner.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv {
namespace {

using nlohmann::json;

// Builds the route table the way start-up does, over a service stack with the admin tables and a
// fake runner, so a route that tries to run a command shows up in runner_.Lines().
class MaintenanceRoutesTest : public ::testing::Test {
 protected:
  // Members initialize in declaration order: w_ and runner_ come before network_ and firewall_,
  // which use w_.config and runner_.
  MaintenanceRoutesTest() : network_(w_.config, {}, runner_), firewall_("br-lan", "eth0", "10.0.0.1", runner_) {
    d_.DB = &w_.db();
    d_.Config = &w_.config;
    d_.SessionMgr = w_.sessions.get();
    d_.Billing = w_.billing.get();
    d_.Network = &network_;
    d_.Firewall = &firewall_;
    d_.Hub = &hub_;
    d_.JWTSecret = "s3cret";
    d_.InstallDir = w_.dir.str();
    d_.Partial = true;
    // A failed build only records a failure here, and app_ stays default;
    // EveryRouteIsBehindTheAdminToken then stops at its check on app_.System.
    auto built = SetupRouter(d_);
    EXPECT_OK(built);
    if (built.ok()) app_ = std::move(built).value();
    // Signed with the same secret as d_.JWTSecret so the middleware accepts it; if signing fails,
    // token_ is empty and Admin sends a bare "Bearer ", which is refused.
    auto t = GenerateToken("admin", "s3cret");
    EXPECT_TRUE(t.ok());
    token_ = t.ok() ? *t : "";
  }
  // Authorization is added only when non-empty, so an empty string tests the missing-header
  // refusal.
  Response Call(const std::string& method, const std::string& path, const std::string& body = "",
                const std::string& authorization = "") {
    Request r;
    r.method = method;
    r.target = r.path = path;
    r.remote_addr = "10.0.0.23:5000";
    r.headers.Add("Content-Type", "application/json");
    if (!authorization.empty()) r.headers.Add("Authorization", authorization);
    r.body = body;
    return app_.Router->Serve(r);
  }
  Response Admin(const std::string& method, const std::string& path, const std::string& body = "") {
    return Call(method, path, body, "Bearer " + token_);
  }

  test::ServiceStack w_{test::WithTables({AddAdminTables})};
  test::FakeRunner runner_;
  NetworkManager network_;
  FirewallManager firewall_;
  Hub hub_;
  DidiDeps d_;
  DidiApp app_;
  std::string token_;
};

// 13 routes times 3 refusals give 39 requests, each with a confirm body that a reboot or factory
// reset would act on; an empty runner log afterwards shows no route reached its command.
TEST_F(MaintenanceRoutesTest, EveryRouteIsBehindTheAdminToken) {
  ASSERT_NE(app_.System, nullptr);
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/admin/system/info"},      {"GET", "/api/admin/system/logs"},
      {"POST", "/api/admin/system/reboot"},   {"POST", "/api/admin/system/backup"},
      {"POST", "/api/admin/system/restore"},  {"POST", "/api/admin/system/factory-reset"},
      {"GET", "/api/admin/schedules"},        {"POST", "/api/admin/schedules"},
      {"DELETE", "/api/admin/schedules/1"},   {"GET", "/api/admin/update/check"},
      {"POST", "/api/admin/update/install"},  {"GET", "/api/admin/update/progress"},
      {"POST", "/api/admin/update/rollback"},
  };
  const std::pair<std::string, std::string> refusals[] = {
      {"", R"({"error":"missing authorization header"})"},
      {"Token abc", R"({"error":"invalid authorization format"})"},
      {"Bearer not-a-token", R"({"error":"invalid or expired token"})"},
  };
  for (const auto& [method, path] : routes) {
    for (const auto& [auth, body] : refusals) {
      Response r = Call(method, path, R"({"confirm":true})", auth);
      EXPECT_EQ(r.status, 401) << method << " " << path << " [" << auth << "]";
      EXPECT_EQ(r.body, body) << method << " " << path;
    }
  }
  EXPECT_TRUE(runner_.Lines().empty());
}

TEST_F(MaintenanceRoutesTest, SchedulesEndToEnd) {
  // An empty schedule list is written as "[]" followed by a newline.
  EXPECT_EQ(Admin("GET", "/api/admin/schedules").body, "[]\n");
  struct Case {
    const char* body;
    int status;
    const char* error;
  };
  // The action check is case-sensitive ("Reboot" is refused) and runs before the cronExpr check,
  // and an empty cronExpr counts as missing.
  for (const Case& c :
       {Case{"not json", 400, "invalid request body"},
        Case{R"({"action":"Reboot","cronExpr":"0 3 * * *"})", 400, "action must be 'reboot' or 'backup'"},
        Case{R"({"action":"shutdown"})", 400, "action must be 'reboot' or 'backup'"},
        Case{R"({"action":"backup"})", 400, "cronExpr is required"},
        Case{R"({"action":"backup","cronExpr":""})", 400, "cronExpr is required"}}) {
    Response r = Admin("POST", "/api/admin/schedules", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(json::parse(r.body)["error"], c.error) << c.body;
  }
  Response created = Admin("POST", "/api/admin/schedules", R"({"action":"backup","cronExpr":"0 2 * * 0"})");
  ASSERT_EQ(created.status, 201) << created.body;
  json row = json::parse(created.body);
  EXPECT_EQ(row["action"], "backup");
  EXPECT_EQ(row["cronExpr"], "0 2 * * 0");
  EXPECT_EQ(row["isActive"], true);
  EXPECT_TRUE(row["lastRunAt"].is_null());
  const std::string id = std::to_string(row["id"].get<uint64_t>());
  json list = json::parse(Admin("GET", "/api/admin/schedules").body);
  ASSERT_EQ(list.size(), 1u);
  // The list row must match the creation answer field for field, lastRunAt null included.
  EXPECT_EQ(list[0], row);

  EXPECT_EQ(json::parse(Admin("DELETE", "/api/admin/schedules/abc").body)["error"], "invalid schedule ID");
  // With one row stored, the id with a 9 appended (1 becomes 19) names no row, which gives 404
  // where "abc" gives a parse error.
  Response gone = Admin("DELETE", "/api/admin/schedules/" + id + "9");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(json::parse(gone.body)["error"], "schedule not found");
  Response deleted = Admin("DELETE", "/api/admin/schedules/" + id);
  EXPECT_EQ(deleted.status, 200);
  // success comes back as the string "true", not a boolean.
  EXPECT_EQ(json::parse(deleted.body), (json{{"success", "true"}}));
  EXPECT_EQ(Admin("GET", "/api/admin/schedules").body, "[]\n");
}

// With no updater, the read routes still answer, check with available false and progress with
// idle, while install and rollback refuse with 400.
TEST_F(MaintenanceRoutesTest, UpdateRoutesWithoutAnUpdater) {
  EXPECT_EQ(json::parse(Admin("GET", "/api/admin/update/check").body),
            (json{{"available", false}, {"error", "updater not configured"}}));
  EXPECT_EQ(json::parse(Admin("GET", "/api/admin/update/progress").body), (json{{"status", "idle"}}));
  for (const char* path : {"/api/admin/update/install", "/api/admin/update/rollback"}) {
    Response r = Admin("POST", path, R"({"version":"1.6.0"})");
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(json::parse(r.body)["error"], "updater not configured") << path;
  }
}

// With an updater whose service cannot be reached: the installation starts,
// then fails on its own task, and the progress route shows why.
TEST_F(MaintenanceRoutesTest, UpdateRoutesWithAnUpdater) {
  UpdaterOptions o;
  o.current_version = "1.5.0";
  o.install_dir = w_.dir.str();
  // Manifest and storage point at loopback port 1, which the test expects to be unreachable, so
  // fetching the manifest fails.
  o.manifest_url = "http://127.0.0.1:1/manifest.json";
  o.storage_base = "http://127.0.0.1:1";
  o.runner = &runner_;
  o.connect_timeout = std::chrono::milliseconds(2000);
  Updater updater(o);
  d_.Updater = &updater;
  // The router is rebuilt so its handlers see d_.Updater, and the new app replaces the fixture's.
  auto built = SetupRouter(d_);
  ASSERT_OK(built);
  app_ = std::move(built).value();
  // Without a version the install is refused before any task starts.
  Response missing = Admin("POST", "/api/admin/update/install", "{}");
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(json::parse(missing.body)["error"], "version is required");
  Response started = Admin("POST", "/api/admin/update/install", R"({"version":"1.6.0"})");
  EXPECT_EQ(started.status, 200);
  EXPECT_EQ(json::parse(started.body), (json{{"status", "started"}, {"version", "1.6.0"}}));
  json progress;
  // The install answers at once and fails on its own task, so progress is polled until its stage
  // is error, keeping the last answer for the checks below.
  EXPECT_TRUE(test::WaitUntil([&] {
    progress = json::parse(Admin("GET", "/api/admin/update/progress").body);
    return progress["stage"] == "error";
  }));
  // rfind from position 0 returning 0 checks that the error starts with this text.
  EXPECT_EQ(progress["error"].get<std::string>().rfind("failed to fetch manifest", 0), 0u) << progress;
  json check = json::parse(Admin("GET", "/api/admin/update/check").body);
  EXPECT_EQ(check["available"], false);
  EXPECT_EQ(check["currentVersion"], "1.5.0");
  // Rollback fails with 500 because no earlier version was ever installed under install_dir.
  Response rollback = Admin("POST", "/api/admin/update/rollback");
  EXPECT_EQ(rollback.status, 500);
  EXPECT_EQ(json::parse(rollback.body)["error"], "no previous version to rollback to");
  EXPECT_TRUE(runner_.Lines().empty());
  app_ = DidiApp{};  // the handlers go before the updater they point at
}

}  // namespace
}  // namespace qv
