// The rental's test bed: the service stack's database, clock and
// configuration, a real hub, the rental service and handler, and the real
// HTTP server on a loopback port with the route groups the route table
// builds (tablet socket and open routes on the root, administration routes
// behind the admin token). Tablets pair and connect with the real websocket
// client. Tests use it from one thread, apart from their own bursts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "http/http_server.hpp"
#include "http/hub.hpp"
#include "http/middleware.hpp"
#include "http/router.hpp"
#include "identity/identity.hpp"
#include "rental/handler.hpp"
#include "rental/records.hpp"
#include "rental/service.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_client.hpp"
#include "support/service_stack.hpp"
#include "support/status_matchers.hpp"
#include "support/wait.hpp"

namespace qv::test {

inline const std::string kRentalSecret = "rental-test-secret";

struct BedOptions {
  rental::ServiceOptions service;
  rental::HandlerOptions handler;
  StackOptions stack;  // the rental's tables are added to it
};

// A paired tablet as the pairing answer gave it.
struct PairedTablet {
  uint64_t id = 0;
  std::string machine_uuid;
  std::string device_token;
};

class RentalBed {
 public:
  explicit RentalBed(BedOptions o = {}) : w(WithRentalTables(o.stack)) {
    o.service.clock = &w.clock;
    svc = std::make_unique<rental::Service>(w.db(), hub, &w.config, o.service);
    handler = std::make_unique<rental::Handler>(*svc, o.handler);
    handler->RegisterPhoneRoute(root);
    handler->RegisterPublicRoutes(root);
    handler->RegisterAdminRoutes(root.Group("/api/admin", {Auth(kRentalSecret)}));
    HttpServerOptions so;
    so.address = "127.0.0.1";
    so.port = 0;
    server = std::make_unique<HttpServer>(so, root.AsHandler());
    Status st = server->Start();
    if (!st.ok()) throw std::runtime_error(st.message());
    port = server->Port();
    auto token = GenerateToken("admin", kRentalSecret);
    admin_token = token.ok() ? *token : "";
  }
  ~RentalBed() { (void)server->Shutdown(std::chrono::seconds(2)); }

  HttpAnswer Admin(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    Headers h{{"Authorization", "Bearer " + admin_token}};
    if (!body.is_null()) h.emplace_back("Content-Type", "application/json");
    return HttpRequest(port, method, "/api/admin" + path, h, body.is_null() ? "" : body.dump());
  }
  HttpAnswer Open(const std::string& path, const nlohmann::json& body, const Headers& extra = {}) {
    Headers h = extra;
    h.emplace_back("Content-Type", "application/json");
    return HttpRequest(port, "POST", path, h, body.dump());
  }
  static nlohmann::json Json(const HttpAnswer& a) {
    return a.body.empty() ? nlohmann::json() : nlohmann::json::parse(a.body, nullptr, false);
  }

  // Creates a pairing token and claims it for machine_uuid.
  PairedTablet Pair(const std::string& machine_uuid, const std::string& name = "Tab") {
    auto p = Admin("POST", "/rental/pairing", {{"name", name}});
    EXPECT_EQ(p.status, 201) << p.body;
    auto c = Open("/api/rental/pair", {{"pairing_token", Json(p)["token"]}, {"machine_uuid", machine_uuid}});
    EXPECT_EQ(c.status, 200) << c.body;
    auto j = Json(c);
    return {j.value("id", uint64_t{0}), machine_uuid, j.value("device_token", std::string())};
  }
  // A socket of the tablet, open and registered in the hub.
  std::unique_ptr<WsClient> Connect(const PairedTablet& t) {
    auto c = std::make_unique<WsClient>();
    EXPECT_TRUE(c->Connect(port, "/ws/phone?token=" + t.device_token)) << c->handshake().status;
    EXPECT_TRUE(WaitUntil([&] { return hub.IsTabletOnline(t.machine_uuid); }));
    return c;
  }
  // A paired tablet with one open socket.
  std::pair<PairedTablet, std::unique_ptr<WsClient>> OnlineTablet(const std::string& machine_uuid) {
    PairedTablet t = Pair(machine_uuid);
    return {t, Connect(t)};
  }
  nlohmann::json Tablet(uint64_t id) { return Json(Admin("GET", "/rental/tablets/" + std::to_string(id))); }
  static StackOptions WithRentalTables(StackOptions o) {
    o.more_tables.push_back(AddRentalTables);
    return o;
  }

  // Declared in building order.
  LogCapture logs;  // outlives the server, which logs until it is down
  ServiceStack w;
  Hub hub;
  std::unique_ptr<rental::Service> svc;
  std::unique_ptr<rental::Handler> handler;
  Router root;
  std::unique_ptr<HttpServer> server;
  uint16_t port = 0;
  std::string admin_token;
};

// The event name and data of a frame text.
inline std::pair<std::string, nlohmann::json> Frame(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {"", nullptr};
  return {j.value("event", std::string()), j.contains("data") ? j["data"] : nlohmann::json()};
}

// Rental on or off, with its seconds a peso.
inline void EnableRental(RentalBed& b, bool on = true, int32_t per_peso = 60) {
  ConfigWriteLock l(b.w.config);
  b.w.config.rental.enabled = on;
  b.w.config.rental.secondsPerPeso = per_peso;
}

// A rate through the admin route; its id.
inline uint64_t AddRate(RentalBed& b, double pesos, int64_t duration, int64_t bonus, bool active, int64_t sort = 0) {
  auto a = b.Admin("POST", "/rental/rates",
                   {{"amountPesos", pesos},
                    {"durationSecs", duration},
                    {"bonusSecs", bonus},
                    {"isActive", active},
                    {"sortOrder", sort},
                    {"label", "r"}});
  EXPECT_EQ(a.status, 201) << a.body;
  return RentalBed::Json(a).value("id", uint64_t{0});
}

}  // namespace qv::test
