// The admin token wall over the route table as the program builds it,
// through the real server: every administration route answers 401 with
// the middleware's own texts to a request without a valid token, and the
// sign-in routes stay open.
//
// Adding administration routes: append them to kAdminRoutes (method and
// path as a client sends them; any value in place of a {name}).
#include <gtest/gtest.h>

#include <ctime>

#include "app/routes.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "network/port_priority.hpp"
#include "portal/spin_wheel_service.hpp"
#include "support/admin_stack.hpp"
#include "support/loopback_server.hpp"
#include "support/test_tokens.hpp"
#include "vending/acceptors/esp32_service.hpp"

namespace qv {
namespace {

struct RouteCase {
  const char* method;
  const char* path;
};

constexpr RouteCase kAdminRoutes[] = {
    // dashboard, sessions, clients
    {"GET", "/api/admin/dashboard"},
    {"GET", "/api/admin/sessions"},
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/kick"},
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/pause"},
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/resume"},
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/extend"},
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/transfer"},
    {"GET", "/api/admin/clients?page=1"},
    {"POST", "/api/admin/clients/aa:bb:cc:dd:ee:01/block"},
    {"POST", "/api/admin/clients/aa:bb:cc:dd:ee:01/unblock"},
    // password change
    {"POST", "/api/admin/settings/password"},
    // vending administration
    {"POST", "/api/admin/sessions/aa:bb:cc:dd:ee:01/to-voucher"},
    {"POST", "/api/admin/sessions/merge"},
    {"GET", "/api/admin/timer-rates"},
    {"POST", "/api/admin/timer-rates"},
    {"PUT", "/api/admin/timer-rates/1"},
    {"DELETE", "/api/admin/timer-rates/1"},
    {"GET", "/api/admin/vouchers"},
    {"POST", "/api/admin/vouchers/generate"},
    {"POST", "/api/admin/vouchers/1/revoke"},
    {"GET", "/api/admin/coinslot/status"},
    {"POST", "/api/admin/coinslot/force-release"},
    // sales and cash
    {"GET", "/api/admin/sales?period=week"},
    {"GET", "/api/admin/collections/onhand"},
    {"GET", "/api/admin/collections"},
    {"POST", "/api/admin/collections"},
    // portal theme and promotions
    {"GET", "/api/admin/theme"},
    {"PUT", "/api/admin/theme"},
    {"GET", "/api/admin/theme/templates"},
    {"POST", "/api/admin/theme/upload/background"},
    {"POST", "/api/admin/theme/upload/music"},
    {"DELETE", "/api/admin/theme/delete/background"},
    {"DELETE", "/api/admin/theme/delete/music"},
    {"GET", "/api/admin/promo-rates"},
    {"POST", "/api/admin/promo-rates"},
    {"PUT", "/api/admin/promo-rates/1"},
    {"DELETE", "/api/admin/promo-rates/1"},
    // network, settings, walled garden, site blocks, port priority, DMZ
    {"GET", "/api/admin/network"},
    {"POST", "/api/admin/network/apply"},
    {"GET", "/api/admin/settings"},
    {"PUT", "/api/admin/settings"},
    {"GET", "/api/admin/walled-garden"},
    {"POST", "/api/admin/walled-garden"},
    {"DELETE", "/api/admin/walled-garden/1"},
    {"GET", "/api/admin/site-blocks"},
    {"POST", "/api/admin/site-blocks"},
    {"DELETE", "/api/admin/site-blocks/1"},
    {"GET", "/api/admin/port-priority"},
    {"POST", "/api/admin/port-priority"},
    {"GET", "/api/admin/firewall/dmz"},
    {"POST", "/api/admin/firewall/dmz"},
    // ESP32 coin slots
    {"GET", "/api/admin/esp32/devices"},
    // e-loading
    {"GET", "/api/admin/eloading/status"},
    {"GET", "/api/admin/eloading/products"},
    {"GET", "/api/admin/eloading/transactions"},
    {"GET", "/api/admin/eloading/summary"},
    // chat
    {"GET", "/api/admin/chat/unread"},
    {"GET", "/api/admin/chat/aa:bb:cc:dd:ee:01"},
    {"POST", "/api/admin/chat/aa:bb:cc:dd:ee:01"},
    {"POST", "/api/admin/chat/aa:bb:cc:dd:ee:01/read"},
    // spin wheel
    {"GET", "/api/admin/spinwheel/prizes"},
    {"POST", "/api/admin/spinwheel/prizes"},
    {"PUT", "/api/admin/spinwheel/prizes/1"},
    {"DELETE", "/api/admin/spinwheel/prizes/1"},
    {"GET", "/api/admin/spinwheel/history"},
};

class AdminWallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deps_.DB = &stack_.svc.db();
    deps_.Config = &stack_.svc.config;
    deps_.BaseDir = QV_SOURCE_DIR;
    deps_.SessionMgr = stack_.svc.sessions.get();
    deps_.Firewall = &stack_.firewall;
    deps_.Network = &stack_.network;
    deps_.Billing = stack_.svc.billing.get();
    deps_.Vouchers = stack_.svc.vouchers.get();
    deps_.ESP32 = &esp32_;
    deps_.SpinWheel = &spin_wheel_;
    deps_.PortPriority = &port_priority_;
    deps_.Hub = &hub_;
    deps_.JWTSecret = stack_.secret;
    deps_.MacLookup = [](std::string_view) { return std::string(); };
    deps_.Partial = true;
    app_ = SetupRouter(deps_);
    server_ = std::make_unique<test::LoopbackServer>(Cors(app_.Router->AsHandler()));
    // The route table's own traits and head checks, as the program serves it.
    HttpServerOptions opts;
    opts.route_traits = app_.Router->AsTraitsFn();
    opts.head_check = app_.Router->AsHeadCheckFn();
    ASSERT_TRUE(server_->Start(opts).ok());
  }
  void TearDown() override { (void)server_->Shutdown(); }

  test::AdminStack stack_;
  PortPriorityChain port_priority_{stack_.runner};
  ESP32CoinslotService esp32_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  SpinWheelService spin_wheel_{stack_.svc.db(), stack_.svc.config, stack_.svc.clock};
  Hub hub_;
  DidiDeps deps_;
  DidiApp app_;
  std::unique_ptr<test::LoopbackServer> server_;
};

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
  for (const RouteCase& route : kAdminRoutes) {
    for (const Refusal& r : refusals) {
      test::Headers h = r.headers;
      h.emplace_back("Content-Type", "application/json");
      auto a = test::HttpRequest(server_->Port(), route.method, route.path, h, "{}");
      EXPECT_EQ(a.status, 401) << route.method << " " << route.path << ": " << r.name;
      EXPECT_EQ(a.body, r.body) << route.method << " " << route.path << ": " << r.name;
    }
  }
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
