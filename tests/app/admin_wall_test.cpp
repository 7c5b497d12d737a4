// The admin token wall over the route table as the program builds it (every
// service given), through the real server: every route the table holds
// under "/api/admin" answers 401 with the middleware's own texts to a
// request without a valid token, except the sign-in routes, which stay open.
// The routes come from the router's own list, so a new administration route
// is asked too, whoever registered it.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admin/chat_service.hpp"
#include "admin/maintenance/updater.hpp"
#include "app/routes.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "network/bandwidth_manager.hpp"
#include "network/port_priority.hpp"
#include "network/pppoe/pppoe_service.hpp"
#include "portal/eloading_service.hpp"
#include "portal/spin_wheel_service.hpp"
#include "portal/tables.hpp"
#include "rental/records.hpp"
#include "rental/service.hpp"
#include "support/admin_stack.hpp"
#include "support/loopback_server.hpp"
#include "support/status_matchers.hpp"
#include "support/test_tokens.hpp"
#include "vending/acceptors/esp32_service.hpp"

namespace qv {
namespace {

// The open routes under "/api/admin": the operator signs in through them.
const std::vector<std::pair<std::string, std::string>> kSignInRoutes = {
    {"POST", "/api/admin/login"}, {"POST", "/api/admin/forgot-password"}, {"POST", "/api/admin/reset-password"}};

// A request path the pattern matches: "1" in place of every {name}.
std::string PathOf(const Router::RouteInfo& route) {
  if (route.prefix) return route.pattern + "x";
  std::string out;
  for (size_t i = 0; i < route.pattern.size(); ++i) {
    if (route.pattern[i] != '{') {
      out += route.pattern[i];
      continue;
    }
    out += '1';
    i = route.pattern.find('}', i);
  }
  return out;
}

PPPoEOptions PPPoEIn(const test::TempDir& dir) {
  PPPoEOptions o;
  o.paths.ppp_dir = (dir / "ppp").string();
  o.paths.chap_secrets = (dir / "ppp/chap-secrets").string();
  o.paths.server_options = (dir / "ppp/pppoe-server-options").string();
  o.paths.ip_up_link = (dir / "ppp/ip-up.d/quelvano").string();
  o.paths.ip_down_link = (dir / "ppp/ip-down.d/quelvano").string();
  o.paths.run_dir = dir.str();
  return o;
}

UpdaterOptions UpdaterIn(const test::TempDir& dir) {
  UpdaterOptions o;
  o.install_dir = (dir / "install").string();
  o.service_init = (dir / "init").string();
  o.temp_dir = dir.str();
  return o;
}

class AdminWallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.DB = &stack_.svc.db();
    deps_.Config = &stack_.svc.config;
    deps_.BaseDir = QV_SOURCE_DIR;
    deps_.SessionMgr = stack_.svc.sessions.get();
    deps_.Firewall = &stack_.firewall;
    deps_.Bandwidth = &bandwidth_;
    deps_.Network = &stack_.network;
    deps_.Updater = &updater_;
    deps_.PPPoE = &pppoe_;
    deps_.Chat = &chat_;
    deps_.Billing = stack_.svc.billing.get();
    deps_.Vouchers = stack_.svc.vouchers.get();
    deps_.ELoading = &eloading_;
    deps_.ESP32 = &esp32_;
    deps_.SpinWheel = &spin_wheel_;
    deps_.Rental = &rental_;
    deps_.PortPriority = &port_priority_;
    deps_.Hub = &hub_;
    deps_.JWTSecret = stack_.secret;
    deps_.InstallDir = (stack_.svc.dir / "install").string();
    deps_.BackupsDir = (stack_.svc.dir / "backups").string();
    deps_.AdminDist = stack_.svc.dir / "dist";
    deps_.StaticDir = stack_.svc.dir / "static";
    deps_.ThemeDir = stack_.svc.dir / "theme";
    deps_.NetworkSetupScript = (stack_.svc.dir / "network-setup.sh").string();
    deps_.DropbearInit = (stack_.svc.dir / "dropbear").string();
    deps_.MacLookup = [](std::string_view) { return std::string(); };
    ASSERT_OK(CheckServices(deps_));  // the whole table
    auto built = SetupRouter(deps_);
    ASSERT_OK(built);
    app_ = std::move(built).value();
    server_ = std::make_unique<test::LoopbackServer>(Cors(app_.Router->AsHandler()));
    // The route table's own traits and head checks, as the program serves it.
    HttpServerOptions opts;
    opts.route_traits = app_.Router->AsTraitsFn();
    opts.head_check = app_.Router->AsHeadCheckFn();
    ASSERT_TRUE(server_->Start(opts).ok());
  }
  void TearDown() override { (void)server_->Shutdown(); }

  test::AdminStack stack_{test::WithTables({AddPortalTables, AddRentalTables})};
  test::FakeRunner quiet_runner_;
  BandwidthManager bandwidth_{"qv-test-lan", ShapingRates{}, quiet_runner_};
  Updater updater_{UpdaterIn(stack_.svc.dir)};
  PPPoEService pppoe_{stack_.svc.db(), stack_.svc.config, stack_.firewall, PPPoEIn(stack_.svc.dir)};
  ChatService chat_{stack_.svc.db()};
  ELoadingService eloading_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  PortPriorityChain port_priority_{stack_.runner};
  ESP32CoinslotService esp32_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  SpinWheelService spin_wheel_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  Hub hub_;
  rental::Service rental_{stack_.svc.db(), hub_, &stack_.svc.config};
  DidiDeps deps_;
  DidiApp app_;
  std::unique_ptr<test::LoopbackServer> server_;
};

// Up to a few thousand loopback requests.
QV_TEST_TIME_LIMIT(AdminWallTest, EveryAdminRouteRefusesWithoutAValidToken, 30);

TEST_F(AdminWallTest, EveryAdminRouteRefusesWithoutAValidToken) {
  const long long now = static_cast<long long>(std::time(nullptr));
  const std::string secret = stack_.secret;
  struct Refusal {
    const char* name;
    test::Headers headers;
    const char* body;
  } refusals[] = {
      {"no header", {}, R"({"error":"missing authorization header"})"},
      {"wrong scheme", {{"Authorization", "Basic YWRtaW46cGFzcw=="}}, R"({"error":"invalid authorization format"})"},
      {"bare token",
       {{"Authorization", test::SignHS256(test::AdminClaims(now, now + 3600), secret)}},
       R"({"error":"invalid authorization format"})"},
      {"forged",
       {{"Authorization", "Bearer " + test::SignHS256(test::AdminClaims(now, now + 3600), "another-secret")}},
       R"({"error":"invalid or expired token"})"},
      {"expired",
       {{"Authorization", "Bearer " + test::SignHS256(test::AdminClaims(now - 7200, now - 60), secret)}},
       R"({"error":"invalid or expired token"})"},
      {"alg none",
       {{"Authorization", "Bearer " + test::UnsignedToken(test::AdminClaims(now, now + 3600))}},
       R"({"error":"invalid or expired token"})"},
      {"garbage", {{"Authorization", "Bearer not.a.token"}}, R"({"error":"invalid or expired token"})"},
  };
  std::set<std::pair<std::string, std::string>> open_seen;
  size_t walled = 0;
  for (const Router::RouteInfo& route : app_.Router->Routes()) {
    if (route.pattern != "/api/admin" && !route.pattern.starts_with("/api/admin/")) continue;
    const std::vector<std::string> methods = route.methods.empty() ? std::vector<std::string>{"GET"} : route.methods;
    for (const std::string& method : methods) {
      const std::pair<std::string, std::string> key{method, route.pattern};
      if (std::find(kSignInRoutes.begin(), kSignInRoutes.end(), key) != kSignInRoutes.end()) {
        open_seen.insert(key);
        continue;
      }
      ++walled;
      const std::string path = PathOf(route);
      for (const Refusal& r : refusals) {
        test::Headers h = r.headers;
        h.emplace_back("Content-Type", "application/json");
        auto a = test::HttpRequest(server_->Port(), method, path, h, "{}");
        EXPECT_EQ(a.status, 401) << method << " " << path << ": " << r.name;
        EXPECT_EQ(a.body, r.body) << method << " " << path << ": " << r.name;
      }
    }
  }
  // The sign-in routes are in the table (the list above names real routes),
  // and the walk met the administration groups, not an empty table.
  EXPECT_EQ(open_seen.size(), kSignInRoutes.size());
  EXPECT_GT(walled, 100u);
  EXPECT_EQ(stack_.svc.Scalar("SELECT COUNT(*) FROM timer_rates WHERE id = 1"), "1") << "nothing ran behind the wall";
}

// The sign-in routes are open: they answer with their own texts, never the wall's.
TEST_F(AdminWallTest, SignInRoutesNeedNoToken) {
  {
    ConfigWriteLock l(stack_.svc.config);
    stack_.svc.config.admin.password = "first-pass";
  }
  const test::Headers json_type = {{"Content-Type", "application/json"}};
  auto login =
      test::HttpRequest(server_->Port(), "POST", "/api/admin/login", json_type, R"({"password":"first-pass"})");
  EXPECT_EQ(login.status, 200) << login.body;
  auto forgot = test::HttpRequest(server_->Port(), "POST", "/api/admin/forgot-password", json_type, "");
  EXPECT_EQ(forgot.status, 400) << forgot.body;  // not linked to a cloud account
  auto reset = test::HttpRequest(server_->Port(), "POST", "/api/admin/reset-password", json_type,
                                 R"({"token":"t","newPassword":"12345678"})");
  EXPECT_EQ(reset.status, 400);
  EXPECT_EQ(reset.body, "{\"error\":\"invalid or expired reset token\"}\n");

  // With the token from the login, the wall lets the request through; the
  // dashboard's cash on hand is the vending handler's coin total.
  stack_.svc.Exec(
      "INSERT INTO transactions (type, amount_pesos, duration_mins, mac, status, created_at, updated_at) "
      "VALUES ('coin', 25, 60, 'AA:BB:CC:00:00:01', 'completed', '2026-01-01 10:00:00+00:00', "
      "'2026-01-01 10:00:00+00:00')");
  std::string token = nlohmann::json::parse(login.body)["token"];
  auto dash = test::HttpRequest(server_->Port(), "GET", "/api/admin/dashboard", {{"Authorization", "Bearer " + token}});
  ASSERT_EQ(dash.status, 200) << dash.body;
  EXPECT_EQ(nlohmann::json::parse(dash.body)["onHandCash"], 25.0);
}

}  // namespace
}  // namespace qv
