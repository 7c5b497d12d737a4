// The route table as the entry point serves it (CORS around the router),
// in-process and over loopback.
#include <gtest/gtest.h>

#include "admin/tables.hpp"
#include "app/routes.hpp"
#include "http/http_server.hpp"
#include "http/hub.hpp"
#include "identity/identity.hpp"
#include "portal/tables.hpp"
#include "rental/records.hpp"
#include "rental/service.hpp"
#include "support/loopback_client.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/temp_dir.hpp"
#include "vending/acceptors/esp32_service.hpp"
#include "vending/voucher_service.hpp"

namespace qv {
namespace {

using namespace std::chrono_literals;

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("dist/index.html", "<!doctype html>admin");
    dir_.Write("dist/assets/app.js", "js");
    dir_.Write("static/logo.PNG", "png");
    dir_.Write("theme/background.png", "bg");
    deps_.Hub = &hub_;
    deps_.JWTSecret = "s3cret";
    deps_.AdminDist = dir_ / "dist";
    deps_.StaticDir = dir_ / "static";
    deps_.ThemeDir = dir_ / "theme";
    deps_.MacLookup = [this](std::string_view ip) {
      ++lookups_;
      return ip == "10.0.0.23" ? std::string("AA:BB:CC:DD:EE:23") : std::string();
    };
    deps_.Partial = true;
    auto built = SetupRouter(deps_);
    ASSERT_OK(built);
    app_ = std::move(built).value();
    handler_ = Cors(app_.Router->AsHandler());
  }

  Response Call(const std::string& method, const std::string& target,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = method;
    r.target = target;
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.remote_addr = "10.0.0.23:5000";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    return handler_(r);
  }

  test::TempDir dir_;
  Hub hub_;
  DidiDeps deps_;
  DidiApp app_;
  Handler handler_;
  int lookups_ = 0;
};

TEST_F(RoutesTest, FixedRoutesOfTheTable) {
  Response health = Call("GET", "/api/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(Call("DELETE", "/api/health").status, 405);
  EXPECT_EQ(lookups_, 0);  // no client identification outside the portal groups

  for (std::string method : {"GET", "POST", "PUT"}) {
    Response r = Call(method, "/portal/anything");
    EXPECT_EQ(r.status, 302) << method;
    EXPECT_EQ(r.headers.Get("Location"), "/") << method;
  }
  EXPECT_EQ(lookups_, 3);  // the redirect sits behind client identification

  EXPECT_EQ(Call("GET", "/admin/settings/network").headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(Call("GET", "/admin/assets/app.js").headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  // The application's address without its slash (where the setup wizard sends the browser).
  Response bare = Call("GET", "/admin");
  EXPECT_EQ(bare.status, 301);
  EXPECT_EQ(bare.headers.Get("Location"), "/admin/");
  EXPECT_EQ(Call("GET", "/static/logo.PNG").headers.Get("Cache-Control"), "public, max-age=86400");
  EXPECT_EQ(Call("GET", "/theme/background.png").BodyText(), "bg");
  // A path below /api/admin that names no route is the router's 404, no token asked.
  Response none = Call("GET", "/api/admin/nothing-here");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found\n");
}

// The administration application and its API may not be shown inside
// another site's page; the portal's pages may (the phones' captive-portal
// windows), so they carry no such header.
TEST_F(RoutesTest, OnlyTheAdministrationRefusesFrames) {
  for (std::string path : {"/admin/", "/admin/settings/network", "/admin/assets/app.js"}) {
    Response r = Call("GET", path);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'") << path;
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << path;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << path;
  }
  for (std::string path : {"/portal/anything", "/static/logo.PNG", "/theme/background.png", "/api/health"}) {
    Response r = Call("GET", path);
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "") << path;
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "") << path;
  }
}

TEST_F(RoutesTest, PreflightIsAnsweredByCorsOnAnyPath) {
  for (std::string path : {"/api/admin/dashboard", "/anything", "/api/health"}) {
    Response r = Call("OPTIONS", path,
                      {{"Origin", "http://10.0.0.1"},
                       {"Access-Control-Request-Method", "PUT"},
                       {"Access-Control-Request-Headers", "Authorization"}});
    EXPECT_EQ(r.status, 204) << path;
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(r.headers.Get("Access-Control-Allow-Methods"), "PUT");
  }
  EXPECT_EQ(lookups_, 0);
}

TEST_F(RoutesTest, ServedOverLoopback) {
  HttpServerOptions o;
  o.address = "127.0.0.1";
  o.port = 0;
  o.route_traits = app_.Router->AsTraitsFn();
  HttpServer server(o, handler_);
  ASSERT_TRUE(server.Start().ok());
  auto a = test::HttpRequest(server.Port(), "GET", "/api/health", {{"Origin", "http://x"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.Header("Access-Control-Allow-Origin"), "*");
  auto redirect = test::HttpRequest(server.Port(), "GET", "//api/health");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.Header("Location"), "/api/health");
  // The admin socket needs a token.
  EXPECT_EQ(test::HttpRequest(server.Port(), "GET", "/ws/admin").body, "missing token\n");
  EXPECT_EQ(test::HttpRequest(server.Port(), "GET", "/ws/portal").body, "unable to identify client\n");
  EXPECT_TRUE(server.Shutdown(2s).ok());
}

// The program's table needs every service: a missing one is named and the
// table is not built; a test's partial table says so and gets the handlers
// of the services it gives.
TEST(RoutesHandlersTest, MissingServicesAreAnErrorUnlessPartial) {
  test::ServiceStack w{test::WithTables({AddAdminTables, AddPortalTables, AddRentalTables})};
  Hub hub;
  DidiDeps d;
  Status none = CheckServices(d);
  EXPECT_TRUE(none.Is(Code::kInvalid));
  EXPECT_EQ(none.message(),
            "route table: missing services: DB, Config, SessionMgr, Firewall, Bandwidth, Network, Updater, PPPoE, "
            "Chat, Hub, Billing, Vouchers, ELoading, ESP32, SpinWheel, Rental, PortPriority");
  d.DB = &w.db();
  d.Config = &w.config;
  d.SessionMgr = w.sessions.get();
  d.Billing = w.billing.get();
  d.Hub = &hub;
  EXPECT_EQ(CheckServices(d).message(),
            "route table: missing services: Firewall, Bandwidth, Network, Updater, PPPoE, Chat, Vouchers, ELoading, "
            "ESP32, SpinWheel, Rental, PortPriority");
  EXPECT_TRUE(SetupRouter(d).status().Is(Code::kInvalid));

  d.Partial = true;
  EXPECT_TRUE(CheckServices(d).ok());
  auto built = SetupRouter(d);
  ASSERT_OK(built);
  DidiApp app = std::move(built).value();
  EXPECT_NE(app.handlers.setup, nullptr);
  EXPECT_EQ(app.handlers.portal, nullptr);  // no vouchers
  EXPECT_EQ(app.handlers.rental, nullptr);
  Request r;
  r.method = "GET";
  r.target = r.path = "/api/health";
  EXPECT_EQ(app.Router->Serve(r).status, 200);
}

// With the services present, SetupRouter builds each handler once and its
// routes land in their groups: the device API behind its own check and no
// client identification, the probes behind client identification, the
// ESP32 administration behind the admin token.
TEST(RoutesHandlersTest, EachHandlerInItsGroups) {
  test::ServiceStack w{test::WithTables({AddAdminTables, AddPortalTables, AddRentalTables})};
  VoucherService vouchers(w.db(), w.clock);
  ESP32CoinslotService esp32(w.db(), w.config, w.clock);
  Hub hub;
  int lookups = 0;
  DidiDeps d;
  d.DB = &w.db();
  d.Config = &w.config;
  d.BaseDir = QV_SOURCE_DIR;
  d.SessionMgr = w.sessions.get();
  d.Billing = w.billing.get();
  d.Vouchers = &vouchers;
  d.ESP32 = &esp32;
  d.Hub = &hub;
  d.JWTSecret = "s3cret";
  d.MacLookup = [&](std::string_view) {
    ++lookups;
    return std::string("AA:BB:CC:DD:EE:23");
  };
  d.Partial = true;
  auto built = SetupRouter(d);
  ASSERT_OK(built);
  DidiApp app = std::move(built).value();
  ASSERT_NE(app.handlers.portal, nullptr);
  ASSERT_NE(app.handlers.esp32, nullptr);

  auto call = [&](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h = {}) {
    Request r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    r.remote_addr = "10.0.0.23:5000";
    for (auto& [k, v] : h) r.headers.Add(k, v);
    return app.Router->Serve(r);
  };
  {
    ConfigWriteLock l(w.config);
    w.config.coinslot.esp32Enabled = true;
    w.config.coinslot.esp32Token = "tok";
  }
  Response device = call("POST", "/api/esp32/register");
  EXPECT_EQ(device.status, 401);
  EXPECT_EQ(device.body, "{\"error\":\"invalid or missing ESP32 token\"}\n");
  EXPECT_EQ(lookups, 0);
  // The device routes take what the boards send, whatever its type or origin.
  Response board = call("POST", "/api/esp32/register",
                        {{"Content-Type", "text/plain"}, {"Origin", "http://elsewhere"}, {"Content-Length", "2"}});
  EXPECT_EQ(board.status, 401);

  EXPECT_EQ(call("GET", "/generate_204").status, 302);  // an unpaid client is sent to the portal
  EXPECT_EQ(lookups, 1);

  EXPECT_EQ(call("GET", "/api/admin/esp32/devices").status, 401);
  auto token = GenerateToken("admin", "s3cret");
  ASSERT_TRUE(token.ok());
  Response list = call("GET", "/api/admin/esp32/devices", {{"Authorization", "Bearer " + *token}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "[]\n");
  // The administration API is never framed, even when it refuses.
  for (const Response& r : {call("GET", "/api/admin/esp32/devices"), list}) {
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), "frame-ancestors 'none'");
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(call("GET", "/generate_204").headers.Get("X-Frame-Options"), "");
}

// The rental's routes land in their groups: the tablet socket and the open
// routes on the root without a token or client identification, the
// administration routes behind the admin token.
TEST(RoutesHandlersTest, RentalRoutesInTheirGroups) {
  test::ServiceStack w{test::WithTables({AddAdminTables, AddPortalTables, AddRentalTables})};
  Hub hub;
  rental::Service rental(w.db(), hub, &w.config);
  int lookups = 0;
  DidiDeps d;
  d.DB = &w.db();
  d.Config = &w.config;
  d.BaseDir = QV_SOURCE_DIR;
  d.Hub = &hub;
  d.Rental = &rental;
  d.JWTSecret = "s3cret";
  d.MacLookup = [&](std::string_view) {
    ++lookups;
    return std::string();
  };
  d.Partial = true;
  auto built = SetupRouter(d);
  ASSERT_OK(built);
  DidiApp app = std::move(built).value();
  ASSERT_NE(app.handlers.rental, nullptr);
  auto call = [&](std::string method, std::string path, std::vector<std::pair<std::string, std::string>> h = {}) {
    Request r;
    r.method = std::move(method);
    r.target = r.path = std::move(path);
    r.remote_addr = "10.0.0.23:5000";
    for (auto& [k, v] : h) r.headers.Add(k, v);
    return app.Router->Serve(r);
  };
  Response phone = call("GET", "/ws/phone");
  EXPECT_EQ(phone.status, 401);
  EXPECT_EQ(phone.body, "missing token\n");
  Response pair = call("POST", "/api/rental/pair");
  EXPECT_EQ(pair.status, 400);
  EXPECT_EQ(call("POST", "/api/rental/voucher/redeem").status, 400);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(call("GET", "/api/admin/rental/tablets").status, 401);
  auto token = GenerateToken("admin", "s3cret");
  ASSERT_TRUE(token.ok());
  Response list = call("GET", "/api/admin/rental/tablets", {{"Authorization", "Bearer " + *token}});
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"tablets\":[]}\n");
}

}  // namespace
}  // namespace qv
