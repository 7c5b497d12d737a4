// ESP32 device and administration routes.
#include "vending/acceptors/esp32_routes.hpp"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <memory>

#include "app/routes.hpp"
#include "store/config.hpp"
#include "http/json_helpers.hpp"
#include "core/log.hpp"
#include "http/router.hpp"
#include "vending/billing_engine.hpp"
#include "vending/acceptors/esp32_service.hpp"

namespace qv {

bool TokenMatches(std::string_view presented, std::string_view expected) {
  // Either text being empty is refused before hashing, so an unset token can never match an empty
  // header.
  if (expected.empty() || presented.empty()) return false;
  // Digests first, so the comparison is over equal lengths whatever was sent.
  unsigned char a[SHA256_DIGEST_LENGTH], b[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(presented.data()), presented.size(), a);
  SHA256(reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), b);
  // CRYPTO_memcmp returns 0 only for equal digests, and its time does not depend on the first
  // differing byte; "abc" and "abcd" both compare 32 digest bytes.
  return CRYPTO_memcmp(a, b, sizeof a) == 0;
}

// On each request the flag and the token are copied under the config read lock, and the lock is
// dropped before next runs. Disabled is tested before the token, so a disabled coinslot answers
// 503 even to a wrong token.
Handler ESP32Handler::Esp32Auth(Handler next) const {
  Config* cfg = &cfg_;
  return [cfg, next = std::move(next)](Request& req) -> Response {
    bool enabled;
    std::string token;
    {
      ConfigReadLock l(*cfg);
      enabled = cfg->coinslot.esp32Enabled;
      token = cfg->coinslot.esp32Token;
    }
    if (!enabled) return WriteError(503, "ESP32 coinslot is disabled");
    if (token.empty()) return WriteError(503, "ESP32 token not configured");
    if (!TokenMatches(req.Header("X-ESP32-Token"), token)) return WriteError(401, "invalid or missing ESP32 token");
    return next(req);
  };
}

Response ESP32Handler::Register(Request& req) {
  std::string device_id, firmware;
  if (!DecodeJSON(req, {JField("deviceId", &device_id), JField("firmwareVer", &firmware)}).ok())
    return WriteError(400, "invalid request body");
  if (device_id.empty()) return WriteError(400, "deviceId is required");
  auto d = esp32Svc_.RegisterDevice(device_id, firmware, req.remote_addr);
  // Every service error, including the Invalid length refusal, is answered 500 with the service's
  // message.
  if (!d.ok()) return WriteError(500, d.status().message());
  return WriteJSON(200, json(*d));
}

Response ESP32Handler::Heartbeat(Request& req) {
  std::string device_id;
  if (!DecodeJSON(req, {JField("deviceId", &device_id)}).ok()) return WriteError(400, "invalid request body");
  if (device_id.empty()) return WriteError(400, "deviceId is required");
  // Any heartbeat failure, a database error included, is answered 404 with the service's message.
  if (Status s = esp32Svc_.Heartbeat(device_id, req.remote_addr); !s.ok()) return WriteError(404, s.message());
  return WriteJSON(200, {{"status", "ok"}});
}

Response ESP32Handler::Coin(Request& req) {
  std::string device_id;
  int64_t pulses = 0;
  if (!DecodeJSON(req, {JField("deviceId", &device_id), JField("pulses", &pulses)}).ok())
    return WriteError(400, "invalid request body");
  if (device_id.empty() || pulses <= 0) return WriteError(400, "deviceId and positive pulses are required");
  auto pesos = esp32Svc_.ReportCoin(device_id, pulses);
  if (!pesos.ok()) {
    const std::string& msg = pesos.status().message();
    // The reply is 404 only when the message is exactly "device not found: " plus this id, as
    // ReportCoin builds it; every other refusal or lookup error is 400.
    return WriteError(msg == "device not found: " + device_id ? 404 : 400, msg);
  }
  // Credits the amount through the billing engine, with 0 as the second argument, before the
  // accepted reply.
  billing_.HandleCoinInsertAnonymous(*pesos, 0);
  return WriteJSON(200, {{"amount", *pesos}, {"status", "accepted"}});
}

Response ESP32Handler::ListDevices(Request&) {
  auto all = esp32Svc_.ListDevices();
  // A listing failure is 500 with the service's wrapped message.
  if (!all.ok()) return WriteError(500, all.status().message());
  json arr = json::array();
  for (const auto& d : *all) arr.push_back(d);
  return WriteJSON(200, arr);
}

namespace {

// Parses {id}. NotFound from the action becomes 404 with a fixed text, any other error becomes
// 500, and success answers {"status": done}.
template <class Fn>
Response ById(Request& req, Fn fn, const char* done) {
  auto id = ParseUintParam(req.Param("id"));
  if (!id.ok()) return WriteError(400, "invalid device ID");
  Status s = fn(*id);
  if (s.Is(Code::kNotFound)) return WriteError(404, "device not found");
  if (!s.ok()) return WriteError(500, s.message());
  return WriteJSON(200, {{"status", done}});
}

}  // namespace

Response ESP32Handler::Approve(Request& req) {
  return ById(req, [this](uint64_t id) { return esp32Svc_.ApproveDevice(id); }, "approved");
}
Response ESP32Handler::Block(Request& req) {
  return ById(req, [this](uint64_t id) { return esp32Svc_.BlockDevice(id); }, "blocked");
}
Response ESP32Handler::Delete(Request& req) {
  return ById(req, [this](uint64_t id) { return esp32Svc_.DeleteDevice(id); }, "deleted");
}

// Each route's closure copies owner, so every registered route holds a reference that keeps this
// handler alive as long as the router keeps the route. Esp32Auth wraps the closure before
// registration.
void ESP32Handler::RegisterDeviceRoutes(Router& esp32, std::shared_ptr<void> owner) {
  auto route = [this, owner](Response (ESP32Handler::*fn)(Request&)) {
    return Esp32Auth([this, owner, fn](Request& r) { return (this->*fn)(r); });
  };
  esp32.Post("/api/esp32/register", route(&ESP32Handler::Register));
  esp32.Post("/api/esp32/heartbeat", route(&ESP32Handler::Heartbeat));
  esp32.Post("/api/esp32/coin", route(&ESP32Handler::Coin));
}

void ESP32Handler::RegisterAdminRoutes(Router& admin, std::shared_ptr<void> owner) {
  // Ownership works as for the device routes but with no device check; access control is left to
  // the admin group.
  auto route = [this, owner](Response (ESP32Handler::*fn)(Request&)) -> Handler {
    return [this, owner, fn](Request& r) { return (this->*fn)(r); };
  };
  admin.Get("/esp32/devices", route(&ESP32Handler::ListDevices));
  admin.Post("/esp32/devices/{id}/approve", route(&ESP32Handler::Approve));
  admin.Post("/esp32/devices/{id}/block", route(&ESP32Handler::Block));
  admin.Delete("/esp32/devices/{id}", route(&ESP32Handler::Delete));
}

// Skips registration when any of the three services is missing. Otherwise the shared handler is
// passed as owner, so after this returns only the routes keep it alive. A null group just skips
// its route set.
void RegisterESP32Routes(const RouteGroups& g, const DidiDeps& d) {
  if (d.ESP32 == nullptr || d.Billing == nullptr || d.Config == nullptr) return;
  auto h = std::make_shared<ESP32Handler>(*d.ESP32, *d.Billing, *d.Config);
  if (g.esp32 != nullptr) h->RegisterDeviceRoutes(*g.esp32, h);
  if (g.admin != nullptr) h->RegisterAdminRoutes(*g.admin, h);
}

}  // namespace qv
